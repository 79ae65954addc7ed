#!/usr/bin/env bash
# Fresh-machine entry for the main job: installs packages, builds, then shows
# what the engine does with real parts: it streams the (stand-in) monitor with
# the test tone for ten seconds over SRT to a local receiver that this script
# starts (srt-live-transmit, writing what arrives to a file under the build
# folder), and then prints what arrived, as ffprobe reads it.
#
# Arguments replace the engine's arguments and skip the receiver, e.g.
#   scripts/run.sh --video-source-type=test --duration=5 rtmp://host/live/key
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
# The build and the receiver and probe the job runs; the test framework, the
# formatter, the tests' stream servers, the benchmark and fuzz packages are
# the test command's.
"$top/scripts/install-deps.sh" base run
build=${QOR_BUILD_DIR:-$top/build}
engine="$build/apps/cli/Corvant"
# Only the engine (its plug-ins and stand-ins come with it): the tests, the
# fuzzers and mirro are the test command's. A new build folder is configured
# without them, so that configuring needs neither GoogleTest nor the RTSP
# server library; one configured already keeps its configuration. The
# build says nothing unless it fails; the first one, which takes minutes,
# shows its progress.
mkdir -p "$build"
build_log="$build/main-job-build.log"
if [[ -f $build/CMakeCache.txt ]]; then
  QOR_BUILD_TARGETS=Corvant "$top/scripts/build.sh" >"$build_log" 2>&1 ||
    { tail -n 60 "$build_log" >&2; echo "The build failed (whole log: $build_log)" >&2; exit 1; }
else
  echo "Building the engine into $build"
  QOR_BUILD_TARGETS=Corvant "$top/scripts/build.sh" -DBUILD_TESTING=OFF -DQOR_BUILD_CONTROLLER=OFF
fi

# The words as they can be pasted into a shell: a word that holds more than
# plain characters is single-quoted, so that neither history expansion (the
# "!" of an SRT stream id) nor globbing or a comment sign touches it.
pasteable() {
  local words=() word
  for word in "$@"; do
    if [[ $word =~ ^[A-Za-z0-9_./:=,@%+-]+$ ]]; then
      words+=("$word")
    else
      words+=("'${word//\'/\'\\\'\'}'")
    fi
  done
  echo "${words[*]}"
}

if (($# > 0)); then
  code=0
  "$engine" "$@" || code=$?
  echo "Corvant exited with code $code"
  exit "$code"
fi

out="$build/main-job"
mkdir -p "$out"
received="$out/received.ts"
rm -f "$received"
# The receiver listens on a loopback port picked at random; a port that is
# taken makes it exit at once, and another is tried.
receiver=
for _ in 1 2 3 4 5; do
  port=$((20000 + RANDOM % 20000))
  srt-live-transmit -a:no "srt://127.0.0.1:$port?mode=listener" "file://con" >"$received" 2>"$out/receiver.log" &
  receiver=$!
  sleep 0.5
  kill -0 "$receiver" 2>/dev/null && break
  receiver=
done
[[ -n $receiver ]] || { echo "srt-live-transmit did not start (see $out/receiver.log)" >&2; exit 1; }
trap 'kill "$receiver" 2>/dev/null || true' EXIT

url="srt://127.0.0.1:$port?streamid=#!::r=live/main-job,m=publish"
arguments=(--audio-source-type=test --duration=10 "$url")
echo "Streaming the monitor with the test tone for 10 s to $url"
echo "  $(pasteable "$engine" "${arguments[@]}")"
code=0
"$engine" "${arguments[@]}" || code=$?
echo "Corvant exited with code $code"
sleep 1
kill "$receiver" 2>/dev/null || true
wait "$receiver" 2>/dev/null || true
trap - EXIT

echo
echo "What srt-live-transmit received, in $received ($(stat -c %s "$received" 2>/dev/null || echo 0) bytes):"
if [[ -s $received ]]; then
  # Streams appear twice (on their own and in their program): one line each.
  duration=$(ffprobe -v error -of csv=p=0 -show_entries format=duration "$received")
  ffprobe -v error -count_packets -of compact=p=0 \
    -show_entries stream=index,codec_type,codec_name,width,height,sample_rate,channels,nb_read_packets "$received" |
    awk -v duration="$duration" '{
      delete v
      n = split($0, fields, "|")
      for (i = 1; i <= n; i++) { split(fields[i], kv, "="); v[kv[1]] = kv[2] }
      if (v["index"] == "" || seen[v["index"]]++) next
      if (v["codec_type"] == "video")
        printf "  video: %s %sx%s, %.2f frames/s (%d frames)\n", v["codec_name"], v["width"], v["height"],
          v["nb_read_packets"] / duration, v["nb_read_packets"]
      else
        printf "  %s: %s, %s Hz, %s channels\n", v["codec_type"], v["codec_name"], v["sample_rate"], v["channels"]
    }'
  ffprobe -v error -of default=noprint_wrappers=1 -show_entries format=format_name,duration,size,bit_rate "$received" |
    sed 's/^/  /'
else
  echo "nothing arrived (see $out/receiver.log)"
fi
exit "$code"
