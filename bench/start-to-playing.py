#!/usr/bin/env python3
"""Start-to-PLAYING of one pipeline, three ways, side by side in one run.

  bench/start-to-playing.py ENGINE PARSE_AND_PLAY STARTS -- ENGINE-ARGUMENTS...

- web API: POST /pipeline/start to a running `Corvant --web-api-mode`, from
  the request's send until the pipeline has reached PLAYING;
- gst-launch: a `gst-launch-1.0` process of the very description the engine
  builds, from its spawn until its pipeline has reached PLAYING;
- in process: bench/qor-parse-and-play, a long-lived process that parses the
  description and sets it playing, as a pipeline daemon's create-and-play.

The first two learn of PLAYING from the framework's own state log
(GST_STATES at level 4, on standard error, read as it is written); the third
asks the pipeline for its state. All three run with that log on, so each pays
for it alike. The runs go in blocks of ten, one block of each in turn; the
ratios are taken per block and summarised with their spread.
"""
import http.client
import json
import os
import queue
import re
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time

PLAYING = re.compile(rb"<pipeline\d+> completed state change to PLAYING")
DEBUG = ["--gst-debug=GST_STATES:4", "--gst-debug-no-color"]
BLOCK = 10


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def watch_playing(stream, events):
    """Puts the arrival time of every pipeline's PLAYING line into events."""
    for line in iter(stream.readline, b""):
        if PLAYING.search(line):
            events.put(time.monotonic())


class Engine:
    def __init__(self, program, env):
        self.process = subprocess.Popen(
            [program, "--web-api-mode", f"--web-api-port={free_port()}"] + DEBUG,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
        line = self.process.stdout.readline().decode()
        match = re.search(r"listening on port :(\d+)", line)
        if not match:
            raise SystemExit(f"the engine did not listen: {line!r}")
        self.port = int(match.group(1))
        self.events = queue.Queue()
        threading.Thread(target=watch_playing, args=(self.process.stderr, self.events), daemon=True).start()

    def request(self, method, path, body=None):
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Connection": "close"}
        if body is not None:
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=body, headers=headers)
        reply = connection.getresponse()
        reply.read()
        connection.close()
        return reply.status

    def start_to_playing(self, pipeline_id, params):
        body = json.dumps({"pipelineId": pipeline_id, "pipelineParams": params})
        while not self.events.empty():
            self.events.get_nowait()
        started = time.monotonic()
        status = self.request("POST", "/pipeline/start", body)
        if status != 200:
            raise SystemExit(f"start answered {status}")
        reached = self.events.get(timeout=30)
        ms = (reached - started) * 1000
        self.request("DELETE", f"/pipeline/{pipeline_id}")
        return ms

    def stop(self):
        self.process.stdin.write(b"q\n")
        self.process.stdin.close()
        self.process.wait(timeout=30)


def gst_launch_to_playing(words, env):
    started = time.monotonic()
    process = subprocess.Popen(["gst-launch-1.0"] + DEBUG + words, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    reached = None
    for line in iter(process.stderr.readline, b""):
        if PLAYING.search(line):
            reached = time.monotonic()
            break
    process.send_signal(signal.SIGINT)
    # What it still logs on the way out must not fill the pipe and stall it.
    threading.Thread(target=process.stderr.read, daemon=True).start()
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    if reached is None:
        raise SystemExit("gst-launch-1.0 did not reach PLAYING")
    return (reached - started) * 1000


def in_process_to_playing(program, description, rounds, env):
    out = subprocess.run([program] + DEBUG + [description, str(rounds)], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=env, check=True).stdout
    return [float(x) for x in out.split()]


def spread(values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, int(len(values) * 0.9 + 0.999) - 1)]
    return statistics.median(values), values[0], p90, values[-1]


def main():
    if len(sys.argv) < 5 or sys.argv[4] != "--":
        raise SystemExit(__doc__)
    engine_program, play_program, starts = sys.argv[1], sys.argv[2], int(sys.argv[3])
    arguments = sys.argv[5:]
    env = dict(os.environ)
    description = subprocess.run([os.path.join(os.path.dirname(play_program), "qor-launch-description")] + arguments,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                                 check=True).stdout.decode().strip()
    # gst-launch-1.0 wants the description as words; it quotes nothing.
    words = description.split()
    params = " ".join(arguments)

    engine = Engine(engine_program, env)
    web, launch, inproc = [], [], []
    ratios_launch, ratios_inproc = [], []
    try:
        # One untimed start warms the engine's side as the others are warmed.
        engine.start_to_playing("bench-warm", params)
        gst_launch_to_playing(words, env)
        n = 0
        while len(web) < starts:
            block = min(BLOCK, starts - len(web))
            w = [engine.start_to_playing(f"bench-{n + i}", params) for i in range(block)]
            n += block
            g = [gst_launch_to_playing(words, env) for _ in range(block)]
            p = in_process_to_playing(play_program, description, block, env)
            web += w
            launch += g
            inproc += p
            ratios_launch.append(statistics.median(w) / statistics.median(g))
            ratios_inproc.append(statistics.median(w) / statistics.median(p))
            print(f"block {len(ratios_launch)}: web API {statistics.median(w):7.1f} ms, gst-launch "
                  f"{statistics.median(g):7.1f} ms, in process {statistics.median(p):7.1f} ms", flush=True)
    finally:
        engine.stop()

    print()
    print(f"start to PLAYING, {starts} runs each (ms):   median     min     p90     max")
    for name, values in (("web API start", web), ("gst-launch-1.0 process", launch),
                         ("in-process parse and play", inproc)):
        print("  {:<34}{:8.1f}{:8.1f}{:8.1f}{:8.1f}".format(name, *spread(values)))
    print(f"ratios of block medians ({len(ratios_launch)} blocks):     median     min     max")
    for name, values in (("web API / gst-launch-1.0", ratios_launch), ("web API / in process", ratios_inproc)):
        m, lo, _, hi = spread(values)
        print(f"  {name:<34}{m:8.2f}{lo:8.2f}{hi:8.2f}")


if __name__ == "__main__":
    main()
