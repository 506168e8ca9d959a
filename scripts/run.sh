#!/usr/bin/env bash
# Installs what is needed, builds the program alone (not the tests or
# benchmarks) and runs it with the arguments given, so that a sign-in link
# can be handed to it, or through it to the copy already running:
#   scripts/run.sh 'app.kestrune://auth/callback?code=1'
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
echo "Building the program (the first build takes a few minutes)..." >&2
TARGET=kestrune scripts/build.sh
exec build/kestrune "$@"
