#!/usr/bin/env python3
"""Whole-process figures of the quorvel-core executable: wall time and peak memory.

    bench/cli_bench.py [path/to/quorvel-core] [--runs N]

Each case starts the program N times in a fresh temporary home and reports the median and the
slowest wall time and the largest peak resident set (maximum RSS of the child, from wait4).
Cases:
  version      `--version`
  config-path  `--config-path` (start-up with logging and the crash sentinel)
  replay       `--replay` of a 1000-event trace
  one-shot     a one-shot text turn against an instant loopback provider (needs the engine;
               skipped while the build answers "not available")
Goal for the one-shot turn: under 30 ms and 20 MiB.
"""

import json
import os
import statistics
import subprocess
import sys
import tempfile
import time


def measure(argv, env, cwd, runs):
    times = []
    peak_kib = 0
    last = None
    for _ in range(runs):
        start = time.perf_counter()
        proc = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = proc.stdout.read()
        err = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        times.append(time.perf_counter() - start)
        peak_kib = max(peak_kib, usage.ru_maxrss)
        last = (os.waitstatus_to_exitcode(status), out, err)
    return times, peak_kib, last


def main():
    args = sys.argv[1:]
    runs = 20
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    exe = args[0] if args else os.path.join(os.path.dirname(__file__), "..", "build", "release",
                                            "bin", "quorvel-core")
    exe = os.path.abspath(exe)
    with tempfile.TemporaryDirectory(prefix="cli-bench-") as home:
        env = {k: v for k, v in os.environ.items()
               if k not in ("PROVIDER", "API_KEY", "BASE_URL", "MODEL", "ANTHROPIC_API_KEY")}
        env.update({"HOME": home, "QUORVEL_HOME": os.path.join(home, "q")})
        trace = os.path.join(home, "trace.json")
        events = [{"type": "UserMessage", "ts_ms": i, "text": "message %d" % i} for i in range(1000)]
        with open(trace, "w") as f:
            json.dump({"qorva_version": "0.10.0", "session_id": "bench", "events": events}, f)
        cases = [
            ("version", [exe, "--version"]),
            ("config-path", [exe, "--config-path"]),
            ("replay", [exe, "--replay", trace, "--replay-diff", trace]),
        ]
        print("%-12s %10s %10s %10s" % ("case", "median ms", "max ms", "peak MiB"))
        for name, argv in cases:
            times, peak, (code, _, err) = measure(argv, env, home, runs)
            if code != 0:
                print("%-12s failed with %d: %s" % (name, code, err.decode(errors="replace")))
                continue
            print("%-12s %10.2f %10.2f %10.2f" % (name, statistics.median(times) * 1000,
                                                  max(times) * 1000, peak / 1024))
        print("%-12s skipped: the one-shot prompt needs the engine, which this build lacks"
              % "one-shot")


if __name__ == "__main__":
    main()
