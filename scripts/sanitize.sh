#!/usr/bin/env bash
# Builds with a sanitizer (thread or address) into build-<kind>/ and runs the
# tests matching an optional ctest regular expression, leaving out those that
# match the optional second one. --no-e2e leaves out the tests labelled e2e,
# which run whole programs and time them, and crawl under a sanitizer.
# Extra cmake arguments come in QOR_CMAKE_ARGS.
set -euo pipefail
labels=()
if [[ ${1:-} == --no-e2e ]]; then
  labels=(-LE e2e)
  shift
fi
kind=${1:?usage: sanitize.sh [--no-e2e] thread|address [ctest-regex [exclude-regex]]}
filter=${2:-}
exclude=${3:-}
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$top/build-$kind}
# shellcheck disable=SC2086
QOR_BUILD_DIR=$build "$top/scripts/build.sh" -DQOR_SANITIZER="$kind" -DBUILD_TESTING=ON ${QOR_CMAKE_ARGS:-}
export TSAN_OPTIONS="suppressions=$top/tests/sanitizers/tsan.supp halt_on_error=1 second_deadlock_stack=1 report_signal_unsafe=0"
# GLib's slice allocator hands memory between threads out of sight of the
# sanitizers; plain malloc keeps their view whole.
export G_SLICE=always-malloc
# Leaks are checked. The system GLib has no frame pointers, so the slow
# unwinder gives the stacks the suppressions match; the suppression list is
# printed nowhere, or it would land in output that tests capture. The list
# holds only what the libraries beneath us keep for the process's life.
export ASAN_OPTIONS="detect_leaks=1 abort_on_error=1 fast_unwind_on_malloc=0"
export LSAN_OPTIONS="suppressions=$top/tests/sanitizers/lsan.supp print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1"
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 900 "${labels[@]}" ${filter:+-R "$filter"} ${exclude:+-E "$exclude"}
