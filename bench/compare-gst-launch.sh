#!/usr/bin/env bash
# Runs one launch description under the engine and under gst-launch-1.0,
# several times each and interleaved, and prints per run and over all runs
# (min/median/max) the ratios engine over gst-launch.
#
#   bench/compare-gst-launch.sh [--steady] [RUNS [SECONDS]]
#
# Whole-run mode (the default): CPU time (user + system) and peak resident
# memory of each whole process, start-up and shut-down included.
# Steady-state mode (--steady): CPU time and resident memory sampled from
# /proc between two points of the run (3 s after the start and 1 s before
# the end), so start-up costs drop out; needs SECONDS >= 6.
#
# Both sides run equally long: the engine's --duration counts from the end of
# its start-up, so gst-launch-1.0 is stopped (SIGINT, as Ctrl-C) once as much
# wall time has passed as the engine's run took.
#
# The engine's side is a 1280x720 test pattern encoded to H.264 into the measuring
# output; the description it builds for that command line is printed by
# qor-launch-description and handed to gst-launch-1.0 unchanged. Both read
# the same warmed-up private registry, so neither pays for a plug-in scan.
set -euo pipefail
steady=0
if [[ ${1:-} == --steady ]]; then
  steady=1
  shift
fi
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$top/build}
runs=${1:-5}
seconds=${2:-10}
if ((steady && seconds < 6)); then
  echo "steady-state mode needs at least 6 seconds per run" >&2
  exit 1
fi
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
echo "mode: $( ((steady)) && echo "steady state (3 s to $((seconds - 1)) s)" || echo "whole run"), $runs runs of $seconds s"
echo

ticks=$(getconf CLK_TCK)
now() { date +%s.%N; }
# CPU seconds (user + system) a process has used so far.
cpu_of() {
  local stat fields
  stat=$(<"/proc/$1/stat")
  # The command name (field 2) may hold blanks: count from its closing
  # parenthesis, after which field 3 (the state) comes first.
  read -ra fields <<<"${stat##*) }"
  echo "scale=3; (${fields[11]} + ${fields[12]}) / $ticks" | bc -l
}
# Resident and peak resident memory in kilobytes.
rss_of() { awk '/^VmRSS:/ {r = $2} /^VmHWM:/ {h = $2} END {print r, h}' "/proc/$1/status"; }

# Whole run: prints "cpu-seconds peak-kilobytes wall-seconds". A run that is
# given a stop time is interrupted once that much wall time has passed.
measure_whole() {
  local stop_after=$1
  shift
  local start end
  start=$(now)
  if [[ $stop_after == - ]]; then
    /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >/dev/null 2>&1 || true
  else
    /usr/bin/time -f "%U %S %M" -o "$work/time" "$@" >/dev/null 2>&1 &
    local timer=$!
    sleep "$stop_after"
    pkill -INT -P "$timer" 2>/dev/null || true
    wait "$timer" || true
  fi
  end=$(now)
  # A non-zero exit adds a line in front.
  read -r user sys peak < <(tail -n 1 "$work/time")
  echo "$(echo "$user + $sys" | bc -l) $peak $(echo "$end - $start" | bc -l)"
}

# Steady state: prints "cpu-seconds-between rss-kilobytes-at-end peak-kilobytes wall-seconds".
measure_steady() {
  local stop_after=$1
  shift
  local start end
  start=$(now)
  "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep 3
  local cpu1 cpu2 rss peak
  cpu1=$(cpu_of "$pid")
  sleep $((seconds - 4))
  cpu2=$(cpu_of "$pid")
  read -r rss peak < <(rss_of "$pid")
  if [[ $stop_after != - ]]; then
    sleep "$(echo "$stop_after - ($(now) - $start)" | bc -l | sed 's/^-.*/0/')"
    kill -INT "$pid" 2>/dev/null || true
  fi
  wait "$pid" || true
  end=$(now)
  echo "$(echo "$cpu2 - $cpu1" | bc -l) $rss $peak $(echo "$end - $start" | bc -l)"
}

# min, median and max of the numbers on standard input.
spread() { sort -g | awk '{v[NR] = $1} END {m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
  printf "min %.3f  median %.3f  max %.3f", v[1], m, v[NR]}'; }

cpu_ratios=() mem_ratios=()
if ((steady)); then
  printf '%-4s %9s %9s %7s %11s %11s %7s %9s %9s\n' run "Corvant s" "gst s" "cpu x" "Corvant KB" "gst KB" "rss x" \
    "Corv wall" "gst wall"
else
  printf '%-4s %9s %9s %7s %11s %11s %7s %9s %9s\n' run "Corvant s" "gst s" "cpu x" "Corvant KB" "gst KB" "peak x" \
    "Corv wall" "gst wall"
fi
for ((i = 1; i <= runs; i++)); do
  if ((steady)); then
    read -r ecpu emem _ ewall < <(cd "$work" && measure_steady - "$engine" "${arguments[@]}" --duration="$seconds")
    read -r lcpu lmem _ lwall < <(cd "$work" && measure_steady "$ewall" gst-launch-1.0 -q "${words[@]}")
  else
    read -r ecpu emem ewall < <(cd "$work" && measure_whole - "$engine" "${arguments[@]}" --duration="$seconds")
    read -r lcpu lmem lwall < <(cd "$work" && measure_whole "$ewall" gst-launch-1.0 -q "${words[@]}")
  fi
  cpu_ratio=$(echo "$ecpu / $lcpu" | bc -l)
  mem_ratio=$(echo "$emem / $lmem" | bc -l)
  cpu_ratios+=("$cpu_ratio") mem_ratios+=("$mem_ratio")
  printf '%-4s %9.3f %9.3f %7.3f %11d %11d %7.3f %9.2f %9.2f\n' "$i" "$ecpu" "$lcpu" "$cpu_ratio" "$emem" "$lmem" \
    "$mem_ratio" "$ewall" "$lwall"
done
echo
what=$( ((steady)) && echo "steady-state" || echo "whole-run")
memory=$( ((steady)) && echo "resident-memory" || echo "peak-memory")
echo "$what CPU-time ratio (Corvant / gst-launch-1.0): $(printf '%s\n' "${cpu_ratios[@]}" | spread)"
echo "$what $memory ratio (Corvant / gst-launch-1.0): $(printf '%s\n' "${mem_ratios[@]}" | spread)"
