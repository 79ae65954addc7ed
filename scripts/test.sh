#!/usr/bin/env bash
# Fresh-machine test entry: installs packages, builds with warnings as errors
# and runs every test; then builds again with AddressSanitizer and
# UndefinedBehaviorSanitizer (leaks checked) and runs the unit and component
# tests of both programs there, leaving out the end-to-end runs of whole
# programs. QOR_SANITIZER_PASS=0 skips that second pass.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/check-format.sh"
"$top/scripts/check-layering.sh"
# The tests and mirro, also in a build folder that the main job configured
# without them.
"$top/scripts/build.sh" -DQOR_WERROR=ON -DBUILD_TESTING=ON -DQOR_BUILD_CONTROLLER=ON "$@"
build=${QOR_BUILD_DIR:-$top/build}
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 300)
if [[ ${QOR_SANITIZER_PASS:-1} != 0 ]]; then
  QOR_BUILD_DIR=${QOR_SANITIZER_BUILD_DIR:-$build-address} QOR_CMAKE_ARGS="-DQOR_WERROR=ON ${QOR_CMAKE_ARGS:-}" \
    "$top/scripts/sanitize.sh" --no-e2e address
fi
