#!/usr/bin/env bash
# Installs what is needed, builds the shell and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
exec build/kestrune
