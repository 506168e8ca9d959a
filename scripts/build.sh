#!/usr/bin/env bash
# Configures and builds the shell, its tests and benchmarks into build/.
# JOBS limits the parallel compile jobs (default: one per processor);
# TARGET builds only that target (and what it needs), e.g. TARGET=kestrune.
set -euo pipefail
cd "$(dirname "$0")/.."
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" "$@" >/dev/null
target=()
if [ -n "${TARGET:-}" ]; then target=(--target "$TARGET"); fi
cmake --build build -j"${JOBS:-$(nproc)}" "${target[@]}"
