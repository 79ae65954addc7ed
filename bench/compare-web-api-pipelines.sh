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
for tool in "$engine" "$describe" "$play" gst-launch-1.0 python3 wrk curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool (build first, and install scripts/packages/*.txt)" >&2; exit 1; }
done
# The engine's default picture, 1920x1080 at 30 fps in H.264, with audio, from
# the test sources (the stand-in screen and sound sources are no framework
# elements that gst-launch-1.0 could load).
params="--video-source-type=test --audio-source-type=test --width=1920 --height=1080 --framerate=30 --streaming-protocol=fake"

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

export GST_REGISTRY="$work/registry.bin" LC_ALL=C.UTF-8
gst-inspect-1.0 >/dev/null

# (a) Start to PLAYING, the web API beside a gst-launch-1.0 process and the
# framework's own in-process parse-and-play of the same description.
echo "pipeline: $params"
# shellcheck disable=SC2086
(cd "$work" && python3 "$top/bench/start-to-playing.py" "$engine" "$play" "$starts" -- $params)
echo

# (b) The engine without its state log, for the status route's throughput,
# with five small pipelines whose encoders leave the processor to wrk.
params="--video-source-type=test --audio-source-type=test --streaming-protocol=fake"
# Its standard input stays an open pipe: "q" on it stops the engine.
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
