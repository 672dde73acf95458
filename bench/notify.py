#!/usr/bin/env python3
"""Benchmarks of the notification listener, run on demand (not in CI):

  idle     CPU time a connected listener uses in 10 s without events
           (goal: at most 20 ms in total)
  latency  time from the emulator sending cluster_created (its log's
           ws_send timestamp) to quillctl's exit with the kubeconfig written
           (goal: median at most 15 ms on loopback TLS)

Usage: bench/notify.py [--runs N]. Uses build/quillctl and
build/quillfen-emulator (Release, from scripts/build) unless QUILLCTL_BIN and
QUILLFEN_EMULATOR_BIN name others.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
os.environ.setdefault("QUILLCTL_BIN", os.path.join(ROOT, "build", "quillctl"))
os.environ.setdefault("QUILLFEN_EMULATOR_BIN", os.path.join(ROOT, "build", "quillfen-emulator"))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))

from emulator import Emulator  # noqa: E402
from harness import QUILLCTL, clean_env  # noqa: E402

CREATED = {"status": 200, "json": {"message": "queued", "id": 1, "identifier": "c-1"}}
KUBECONFIG = {"status": 200, "json": {"kubeconfig": "apiVersion: v1\n", "expires_at": "x"}}
EVENT = json.dumps({"channel_id": "quillfen_infra_user-1",
                    "message": json.dumps({"resource_id": "c-1", "event": "cluster_created"})})


def cpu_ms(pid):
    """CPU time of all the process's threads, in ms (nanosecond counters,
    finer than the clock ticks of /proc/PID/stat)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total / 1e6


def wait_for_line(proc, text, timeout=15):
    deadline = time.monotonic() + timeout
    seen = b""
    while text.encode() not in seen:
        if time.monotonic() > deadline:
            raise RuntimeError(f"no {text!r} in {seen!r}")
        line = proc.stdout.readline()
        if not line:
            raise RuntimeError(f"quillctl ended: {seen!r}")
        seen += line


def idle(home):
    scenario = Emulator.scripted({"POST /provisioner//cluster": CREATED},
                                 websocket=[{"frames": [], "then": "hold"}])
    with Emulator(scenario=scenario) as emu:
        env = emu.env(clean_env(home))
        env["QUILLCTL_SESSION_TOKEN"] = "bench-token"
        proc = subprocess.Popen([QUILLCTL, "create", "demo"], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        try:
            wait_for_line(proc, "WebSocket connection established")
            time.sleep(0.2)  # let the start-up work settle
            before = cpu_ms(proc.pid)
            time.sleep(10)
            used = cpu_ms(proc.pid) - before
        finally:
            proc.kill()
            proc.wait()
    return used, before


def latency(home, runs):
    samples = []
    for _ in range(runs):
        scenario = Emulator.scripted(
            {"POST /provisioner//cluster": CREATED,
             "GET /provisioner//cluster/c-1/temp-kubeconfig": KUBECONFIG},
            websocket=[{"frames": [{"type": "text", "data": EVENT, "delay_ms": 300}]}])
        with tempfile.TemporaryDirectory(dir=home) as run_home:
            with Emulator(scenario=scenario) as emu:
                env = emu.env(clean_env(run_home))
                env["QUILLCTL_SESSION_TOKEN"] = "bench-token"
                proc = subprocess.run([QUILLCTL, "create", "demo"], env=env,
                                      capture_output=True, timeout=30)
                exited = time.time()
                sent = [e["t"] for e in emu.log()
                        if e["kind"] == "ws_send" and e["data"] == EVENT]
            if proc.returncode != 0 or not sent or not os.path.exists(
                    os.path.join(run_home, ".kube", "config")):
                raise RuntimeError(f"run failed: {proc!r}")
            samples.append((exited - sent[0]) * 1000)
    return samples


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=20, help="latency runs (default 20)")
    parser.add_argument("--home-dir", default=None,
                        help="where the throw-away homes live (default: the temporary "
                             "directory); the kubeconfig and saved id are written with fsync, "
                             "so the file system's sync cost is part of the latency")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.home_dir) as home:
        used, start_up = idle(home)
        print(f"idle: {used:.2f} ms CPU in 10 s connected (goal <= 20 ms; "
              f"{start_up:.1f} ms from start to connected)")
        samples = latency(home, args.runs)
    print(f"latency: median {statistics.median(samples):.1f} ms, min {min(samples):.1f} ms, "
          f"max {max(samples):.1f} ms over {len(samples)} runs (goal: median <= 15 ms)")


if __name__ == "__main__":
    main()
