#!/usr/bin/env bash
# Whether this machine keeps the engine's built-in performance suite in real
# time: runs it (the default source at 1920x1080, 30 fps at 5000 kbps and
# 60 fps at 15000 kbps) and prints its report with what each check measured,
# then how many checks passed. The test command judges only that the suite's
# verdicts follow from its figures; this is the question it leaves out.
#
#   bench/performance-suite.sh [ENGINE-ARGUMENTS...]
#
# Without arguments the output is the measuring one (--streaming-protocol=fake),
# which leaves the full case out; give an output URL (an RTMP server or an SRT
# listener, see the README) to run it too. Takes about a minute; exits with
# the engine's code (0 when every check passed).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$top/build}
engine="$build/apps/cli/Corvant"
[[ -x $engine ]] || { echo "missing $engine: build first (scripts/build.sh)" >&2; exit 1; }
(($#)) || set -- --streaming-protocol=fake

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "cores: $(nproc), load: $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
(cd "$work" && "$engine" --performance-test "$@") | tee "$work/report.txt" || status=$?
passed=$(grep -c '\[SUCCESS\]' "$work/report.txt" || true)
failed=$(grep -c '\[FAILURE\]' "$work/report.txt" || true)
echo "checks: $passed passed, $failed failed; exit $status"
exit "$status"
