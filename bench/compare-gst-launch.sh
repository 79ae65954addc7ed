#!/usr/bin/env bash
# Runs one launch description under the engine and under gst-launch-1.0,
# several times each and interleaved, and prints the ratios of CPU time
# (user + system) and of peak resident memory, engine over gst-launch.
#
#   bench/compare-gst-launch.sh [RUNS [SECONDS]]
#
# The engine's side is a 1280x720 test pattern encoded to H.264 into the measuring
# output; the description it builds for that command line is printed by
# qor-launch-description and handed to gst-launch-1.0 unchanged. Both read
# the same warmed-up private registry, so neither pays for a plug-in scan.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$top/build}
runs=${1:-5}
seconds=${2:-10}
engine="$build/apps/cli/Corvant"
describe="$build/bench/qor-launch-description"
for tool in "$engine" "$describe" "$build/bench/plugins/libgstqorvideoscale.so"; do
  [[ -e $tool ]] || { echo "missing $tool: build first (scripts/build.sh)" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GST_REGISTRY="$work/registry.bin" GST_PLUGIN_PATH="$build/bench/plugins" GST_DEBUG=0 LC_ALL=C.UTF-8
arguments=(--video-source-type=test --audio-source-id=-1 --streaming-protocol=fake --width=1280 --height=720)
description=$(cd "$work" && "$describe" "${arguments[@]}" 2>/dev/null)
gst-inspect-1.0 qorvideoscale >/dev/null
# gst-launch-1.0 wants the description as words; this one quotes nothing.
read -ra words <<<"$description"
echo "launch description: $description"
echo

# One measured run: prints "cpu-seconds peak-kilobytes".
measure() {
  /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >/dev/null 2>&1 || true
  # A non-zero exit (the timeout ending gst-launch) adds a line in front.
  read -r user sys peak < <(tail -n 1 "$work/time")
  echo "$(echo "$user + $sys" | bc -l) $peak"
}

engine_cpu=0 engine_mem=0 launch_cpu=0 launch_mem=0
printf '%-4s %14s %14s %16s %16s\n' run "Corvant cpu s" "gst cpu s" "Corvant peak KB" "gst peak KB"
for ((i = 1; i <= runs; i++)); do
  read -r ecpu emem < <(cd "$work" && measure "$engine" "${arguments[@]}" --duration="$seconds")
  read -r lcpu lmem < <(cd "$work" && measure timeout -s INT "$seconds" gst-launch-1.0 -q "${words[@]}")
  printf '%-4s %14.3f %14.3f %16d %16d\n' "$i" "$ecpu" "$lcpu" "$emem" "$lmem"
  engine_cpu=$(echo "$engine_cpu + $ecpu" | bc -l); launch_cpu=$(echo "$launch_cpu + $lcpu" | bc -l)
  engine_mem=$((engine_mem + emem)); launch_mem=$((launch_mem + lmem))
done
echo
printf 'CPU-time ratio (Corvant / gst-launch-1.0): %.3f\n' "$(echo "$engine_cpu / $launch_cpu" | bc -l)"
printf 'Peak-memory ratio (Corvant / gst-launch-1.0): %.3f\n' "$(echo "$engine_mem / $launch_mem" | bc -l)"
