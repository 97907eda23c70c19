#!/usr/bin/env python3
"""Start-up cost of the memory store: one-shot turns against an instant loopback provider with
the store off ([memory] enabled = false, skills lifecycle off) and on, in the same run.

    bench/memory_start_bench.py [path/to/quorvel-core] [--runs N]

Both cases reuse their home and project, so the store is opened warm (its files exist) after the
first run; the first run of each case is not counted. Goal: the store adds at most 3 ms.
"""

import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

EVENTS = [
    ("message_start", {"type": "message_start", "message": {"id": "m", "type": "message",
     "role": "assistant", "model": "claude-sonnet-4-6", "content": [], "stop_reason": None,
     "usage": {"input_tokens": 1, "output_tokens": 1}}}),
    ("content_block_start", {"type": "content_block_start", "index": 0,
                             "content_block": {"type": "text", "text": ""}}),
    ("content_block_delta", {"type": "content_block_delta", "index": 0,
                             "delta": {"type": "text_delta", "text": "ok"}}),
    ("content_block_stop", {"type": "content_block_stop", "index": 0}),
    ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn",
                       "stop_sequence": None}, "usage": {"output_tokens": 1}}),
    ("message_stop", {"type": "message_stop"}),
]
BODY = "".join("event: %s\ndata: %s\n\n" % (n, json.dumps(p)) for n, p in EVENTS).encode()


class Instant(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", 0)))
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("content-length", str(len(BODY)))
        self.end_headers()
        self.wfile.write(BODY)

    def log_message(self, *args):
        pass


def run_case(exe, url, root, config, runs):
    home = os.path.join(root, "home")
    project = os.path.join(root, "project")
    os.makedirs(os.path.join(home, "q"), exist_ok=True)
    os.makedirs(project, exist_ok=True)
    with open(os.path.join(home, "q", "config.toml"), "w") as f:
        f.write(config)
    env = {k: v for k, v in os.environ.items()
           if k not in ("PROVIDER", "API_KEY", "BASE_URL", "MODEL", "ANTHROPIC_API_KEY")}
    env.update({"HOME": home, "QUORVEL_HOME": os.path.join(home, "q"),
                "QORVA_MEMORY_DIR": os.path.join(root, "mem")})
    argv = [exe, "--provider", "anthropic", "--api-key", "k", "--base-url", url, "hi"]
    times = []
    for i in range(runs + 1):
        start = time.perf_counter()
        done = subprocess.run(argv, env=env, cwd=project, stdin=subprocess.DEVNULL,
                              capture_output=True)
        elapsed = time.perf_counter() - start
        if done.returncode != 0:
            raise SystemExit("run failed: " + done.stderr.decode(errors="replace"))
        if i > 0:
            times.append(elapsed)
    return times


def main():
    args = sys.argv[1:]
    runs = 20
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    exe = os.path.abspath(args[0] if args else os.path.join(
        os.path.dirname(__file__), "..", "build", "release", "bin", "quorvel-core"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Instant)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]
    off = "[memory]\nenabled = false\n\n[observability]\nskills_lifecycle = false\n"
    on = "[memory]\nenabled = true\n"
    with tempfile.TemporaryDirectory(prefix="memory-start-") as root:
        results = {}
        # Interleaved rounds, so that machine load hits both cases alike.
        for _ in range(2):
            for name, config in (("memory off", off), ("memory on", on)):
                results.setdefault(name, []).extend(
                    run_case(exe, url, os.path.join(root, name.replace(" ", "-")), config, runs // 2))
        print("%-12s %10s %10s" % ("case", "median ms", "min ms"))
        for name, times in results.items():
            print("%-12s %10.2f %10.2f" % (name, statistics.median(times) * 1000, min(times) * 1000))
    server.shutdown()


if __name__ == "__main__":
    main()
