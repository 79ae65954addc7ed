#!/usr/bin/env bash
# Fresh-machine entry for the main job: installs packages, builds, then runs a
# live test pattern encoded to H.264 through the engine's pipeline class for
# ten seconds (arguments replace the launch description and the seconds).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
build=${QOR_BUILD_DIR:-$top/build}
description=${1:-"videotestsrc is-live=true ! video/x-raw,width=1280,height=720,framerate=30/1 ! videoconvert ! openh264enc ! h264parse ! fakesink"}
exec "$build/tests/support/qor-pipeline-example" "$description" "${2:-10}"
