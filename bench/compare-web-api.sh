#!/usr/bin/env bash
# Throughput of the engine's web server against nginx on loopback, in one run:
# wrk sends GET /info/app with "Connection: close" (a new connection for every
# request, as the web API's clients do) to the server with its stub route
# handlers, and to nginx (one worker process, access log off) serving a file
# that holds the same body. The two are measured in alternation, swapping
# which goes first each round; prints each round, then the ratio of requests
# per second (engine over nginx) with its spread, and the p99 latencies.
#
#   bench/compare-web-api.sh [ROUNDS [SECONDS [CONNECTIONS [THREADS]]]]
#
# Second mode, the engine itself with its pipelines:
#
#   bench/compare-web-api.sh pipelines [STARTS [ROUNDS [SECONDS]]]
#
# (a) times one pipeline's start to PLAYING on the engine's default
# 1920x1080 at 30 fps with audio, three ways: POST /pipeline/start to
# `Corvant --web-api-mode`, a gst-launch-1.0 process of the very description
# the engine builds, and bench/qor-parse-and-play (the framework's parse and
# play in a long-lived process, as a pipeline daemon does it), in blocks of
# ten; prints median, min, p90 and max of each and the ratios of the block
# medians with their spread (bench/start-to-playing.py); (b) with five
# pipelines running, wrk's GET /pipelines/status against GET /info/app of
# the same engine, alternating, "Connection: close".
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${QOR_BUILD_DIR:-$top/build}
if [[ ${1:-} == pipelines ]]; then
  shift
  exec bash "$top/bench/compare-web-api-pipelines.sh" "$@"
fi
rounds=${1:-5}
seconds=${2:-5}
connections=${3:-32}
threads=${4:-2}
server_program="$build/apps/QorWebServer/tests/qor-test-web-server"
for tool in "$server_program" wrk nginx; do
  command -v "$tool" >/dev/null || { echo "missing $tool (build first, and install scripts/packages/*.txt)" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid="" nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# The engine's server; it may move up from the port asked for, so the port
# is read from its listening line.
: >"$work/server.out"
"$server_program" 127.0.0.1 "$(free_port)" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do
  grep -q 'listening on port :' "$work/server.out" && break
  sleep 0.05
done
engine_port=$(sed -n 's/.*listening on port :\([0-9]*\).*/\1/p' "$work/server.out" | head -n 1)
[[ -n $engine_port ]] || { echo "the server did not listen" >&2; cat "$work/server.out" "$work/server.err" >&2; exit 1; }

# The same body, as nginx's file.
exec 3<>"/dev/tcp/127.0.0.1/$engine_port"
printf 'GET /info/app HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >&3
reply=$(cat <&3)
exec 3<&-
body=${reply#*$'\r\n\r\n'}
mkdir -p "$work/www/info" "$work/tmp"
printf '%s' "$body" >"$work/www/info/app"
# nginx's worker drops root rights; it must be able to read the files.
chmod -R a+rX "$work"

nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { }
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location = /info/app { }
  }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
nginx_pid=$!
for _ in $(seq 100); do
  (exec 4<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
  sleep 0.05
done

nginx_worker=$(pgrep -P "$nginx_pid" | head -n 1)
[[ -n $nginx_worker ]] || { echo "nginx did not start its worker" >&2; cat "$work/nginx-error.log" >&2; exit 1; }
echo "body (${#body} bytes): $body"
echo "wrk: $threads threads, $connections connections, ${seconds}s per run, Connection: close"
echo

# CPU time (user + system, in clock ticks) of a process and its threads.
cpu_ticks() {
  local stat
  read -r stat <"/proc/$1/stat"
  stat=${stat##*) }
  read -ra fields <<<"$stat"
  echo $((fields[11] + fields[12]))
}
ticks_per_second=$(getconf CLK_TCK)

# One wrk run against a port served by a process: prints "requests-per-second
# p99-milliseconds errors cpu-microseconds-per-request".
measure() {
  local out before after
  before=$(cpu_ticks "$2")
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H 'Connection: close' "http://127.0.0.1:$1/info/app")
  after=$(cpu_ticks "$2")
  awk -v cpu=$((after - before)) -v hz="$ticks_per_second" '
    /Requests\/sec:/ { rps = $2 }
    /^ +99%/ { v = $2; f = 1
               if (v ~ /us$/) f = 0.001; else if (v ~ /ms$/) f = 1; else if (v ~ /s$/) f = 1000
               sub(/[a-z]+$/, "", v); p99 = v * f }
    /Socket errors:/ { for (i = 3; i <= NF; i += 2) errors += $(i + 1) }
    /Non-2xx/ { errors += $NF }
    / requests in / { requests = $1 }
    END { printf "%.1f %.3f %d %.1f\n", rps, p99, errors, cpu / hz * 1e6 / (requests > 0 ? requests : 1) }' <<<"$out"
}

printf '%-6s %13s %13s %7s %11s %11s %11s %11s %7s\n' round "engine req/s" "nginx req/s" ratio "engine p99" \
  "nginx p99" "engine cpu" "nginx cpu" errors
ratios=() engine_p99s=() nginx_p99s=() engine_cpus=() nginx_cpus=()
for ((round = 1; round <= rounds; round++)); do
  if ((round % 2)); then
    read -r e_rps e_p99 e_err e_cpu < <(measure "$engine_port" "$server_pid")
    read -r n_rps n_p99 n_err n_cpu < <(measure "$nginx_port" "$nginx_worker")
  else
    read -r n_rps n_p99 n_err n_cpu < <(measure "$nginx_port" "$nginx_worker")
    read -r e_rps e_p99 e_err e_cpu < <(measure "$engine_port" "$server_pid")
  fi
  ratio=$(echo "$e_rps / $n_rps" | bc -l)
  ratios+=("$ratio") engine_p99s+=("$e_p99") nginx_p99s+=("$n_p99") engine_cpus+=("$e_cpu") nginx_cpus+=("$n_cpu")
  printf '%-6s %13.0f %13.0f %7.3f %9.2fms %9.2fms %9.1fus %9.1fus %7s\n' "$round" "$e_rps" "$n_rps" "$ratio" \
    "$e_p99" "$n_p99" "$e_cpu" "$n_cpu" "$((e_err + n_err))"
done
echo
# Mean, extremes and standard deviation of the arguments.
summary() {
  printf '%s\n' "$@" | sort -g | awk '{ x[NR] = $1; s += $1 } END {
    m = s / NR; for (i = 1; i <= NR; i++) v += (x[i] - m) ^ 2
    printf "%.3f (min %.3f, max %.3f, sd %.3f)", m, x[1], x[NR], sqrt(v / (NR > 1 ? NR - 1 : 1)) }'
}
echo "requests per second, engine / nginx: $(summary "${ratios[@]}")"
echo "p99 latency ms, engine: $(summary "${engine_p99s[@]}")"
echo "p99 latency ms, nginx:  $(summary "${nginx_p99s[@]}")"
echo "CPU time per request us, engine (all its threads): $(summary "${engine_cpus[@]}")"
echo "CPU time per request us, nginx (its worker):       $(summary "${nginx_cpus[@]}")"
