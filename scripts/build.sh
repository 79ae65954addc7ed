#!/usr/bin/env bash
# Configures and builds into build/ (or $QOR_BUILD_DIR). Extra arguments go to cmake.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" "$@" >/dev/null
# QOR_BUILD_TARGETS (blank-separated) builds only those targets.
targets=()
for target in ${QOR_BUILD_TARGETS:-}; do targets+=(--target "$target"); done
# Every core, unless CMAKE_BUILD_PARALLEL_LEVEL says how many jobs: cmake
# reads it itself when no -j is given.
jobs=(-j "$(nproc)")
if [[ -n ${CMAKE_BUILD_PARALLEL_LEVEL:-} ]]; then jobs=(); fi
cmake --build "$build" "${jobs[@]}" "${targets[@]}"
