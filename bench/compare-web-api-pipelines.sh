#!/usr/bin/env bash
# The pipelines mode of bench/compare-web-api.sh (see there).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$top/build}
starts=${1:-50}
rounds=${2:-5}
seconds=${3:-5}
engine="$build/apps/cli/Corvant"
describe="$build/bench/qor-launch-description"
play="$build/bench/qor-parse-and-play"
for tool in "$engine" "$describe" "$play" wrk curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (build first, and install scripts/packages/*.txt)" >&2; exit 1; }
done
params="--video-source-type=test --audio-source-type=test --streaming-protocol=fake"

work=$(mktemp -d)
engine_pid=""
cleanup() {
  exec 5>&- 2>/dev/null || true
  [[ -n $engine_pid ]] && kill "$engine_pid" 2>/dev/null && wait "$engine_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The engine's standard input stays an open pipe: "q" on it stops the engine.
mkfifo "$work/stdin"
(cd "$work" && exec "$engine" --web-api-mode --web-api-port="$(free_port)" <"$work/stdin" >"$work/engine.out" 2>"$work/engine.err") &
engine_pid=$!
exec 5>"$work/stdin"
for _ in $(seq 200); do
  grep -q 'listening on port :' "$work/engine.out" && break
  sleep 0.05
done
port=$(sed -n 's/.*listening on port :\([0-9]*\).*/\1/p' "$work/engine.out" | head -n 1)
[[ -n $port ]] || { echo "the engine did not listen" >&2; cat "$work/engine.out" "$work/engine.err" >&2; exit 1; }
api="http://127.0.0.1:$port"

# shellcheck disable=SC2086
description=$("$describe" $params)

# Median and p90 of the arguments.
percentiles() {
  printf '%s\n' "$@" | sort -g | awk '{ x[NR] = $1 } END {
    m = (NR % 2) ? x[(NR + 1) / 2] : (x[NR / 2] + x[NR / 2 + 1]) / 2
    p = int(NR * 0.9 + 0.999); if (p < 1) p = 1; if (p > NR) p = NR
    printf "%.1f %.1f", m, x[p] }'
}

echo "pipeline: $params"
echo "starts: $starts on fresh ids, in blocks of 10 alternating with the framework's own parse-and-play"
engine_ms=() framework_ms=()
id=0
while ((${#engine_ms[@]} < starts)); do
  block=$((starts - ${#engine_ms[@]} < 10 ? starts - ${#engine_ms[@]} : 10))
  for ((i = 0; i < block; i++)); do
    id=$((id + 1))
    out=$(curl -s -o /dev/null -w '%{http_code} %{time_total}' -H 'Connection: close' -H 'Content-Type: application/json' \
      -d "{\"pipelineId\":\"bench-$id\",\"pipelineParams\":\"$params\"}" "$api/pipeline/start")
    [[ ${out%% *} == 200 ]] || { echo "start answered ${out%% *}" >&2; exit 1; }
    engine_ms+=("$(awk -v s="${out#* }" 'BEGIN { printf "%.3f", s * 1000 }')")
    curl -s -o /dev/null -X DELETE -H 'Connection: close' "$api/pipeline/bench-$id"
  done
  while read -r ms; do framework_ms+=("$ms"); done < <("$play" "$description" "$block")
done
read -r e_med e_p90 <<<"$(percentiles "${engine_ms[@]}")"
read -r f_med f_p90 <<<"$(percentiles "${framework_ms[@]}")"
echo "start to 200 over the web API (ms):     median $e_med  p90 $e_p90"
echo "framework parse + PLAYING reached (ms): median $f_med  p90 $f_p90"
echo "ratio of medians, web API / framework:  $(echo "$e_med / $f_med" | bc -l | xargs printf '%.2f')"
echo

for i in 1 2 3 4 5; do
  code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Connection: close' -H 'Content-Type: application/json' \
    -d "{\"pipelineId\":\"run-$i\",\"pipelineParams\":\"$params\"}" "$api/pipeline/start")
  [[ $code == 200 ]] || { echo "start answered $code" >&2; exit 1; }
done
rps() {
  wrk -t2 -c16 -d"${seconds}s" -H 'Connection: close' "$api$1" | awk '/Requests\/sec:/ { print $2 }'
}
echo "five pipelines running; wrk 2 threads, 16 connections, ${seconds}s per run, Connection: close"
printf '%-6s %18s %14s %7s\n' round "pipelines/status" "info/app" ratio
ratios=()
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2)); then
    s=$(rps /pipelines/status); a=$(rps /info/app)
  else
    a=$(rps /info/app); s=$(rps /pipelines/status)
  fi
  ratio=$(echo "$s / $a" | bc -l)
  ratios+=("$ratio")
  printf '%-6s %18.0f %14.0f %7.3f\n' "$round" "$s" "$a" "$ratio"
done
printf '%s\n' "${ratios[@]}" | sort -g | awk '{ x[NR] = $1; s += $1 } END {
  m = s / NR; for (i = 1; i <= NR; i++) v += (x[i] - m) ^ 2
  printf "requests per second, /pipelines/status / /info/app: %.3f (min %.3f, max %.3f, sd %.3f)\n",
    m, x[1], x[NR], sqrt(v / (NR > 1 ? NR - 1 : 1)) }'

echo q >&5
exec 5>&-
wait "$engine_pid"
engine_pid=""
