#!/usr/bin/env bash
# Fresh-machine entry for the main job: installs packages, builds, then runs
# the engine for ten seconds on the (stand-in) monitor, encoded to H.264 into
# the measuring output. Arguments replace the engine's arguments, e.g.
#   scripts/run.sh --video-source-type=test --duration=5 rtmp://host/live/key
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/install-deps.sh"
"$top/scripts/build.sh"
build=${QOR_BUILD_DIR:-$top/build}
if (($# == 0)); then
  set -- --streaming-protocol=fake --audio-source-id=-1 --duration=10
fi
code=0
"$build/apps/cli/Corvant" "$@" || code=$?
echo "Corvant exited with code $code"
exit "$code"
