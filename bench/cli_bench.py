#!/usr/bin/env python3
"""Whole-process figures of the quorvel-core executable: wall time and peak memory.

    bench/cli_bench.py [path/to/quorvel-core] [--runs N]

Each case starts the program N times in a fresh temporary home and reports the median and the
slowest wall time and the largest peak resident set (maximum RSS of the child, from wait4).
Cases:
  true         /bin/true: the cost of starting any process here
  empty-linked an empty C program linked against every shared library the program loads
               (what loading and relocating them costs)
  version      `--version`
  config-path  `--config-path` (start-up with logging and the crash sentinel)
  replay       `--replay` of a 1000-event trace
  one-shot     a one-shot text turn against an instant loopback Anthropic endpoint
Goals: `--version` under 5 ms, the one-shot turn under 10 ms (release build).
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

ANSWER = "".join(
    "event: %s\ndata: %s\n\n" % (kind, json.dumps(data)) for kind, data in [
        ("message_start", {"type": "message_start", "message": {
            "id": "msg_bench", "type": "message", "role": "assistant", "model": "claude-sonnet-4-6",
            "content": [], "usage": {"input_tokens": 11, "output_tokens": 1}}}),
        ("content_block_start", {"type": "content_block_start", "index": 0,
                                 "content_block": {"type": "text", "text": ""}}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                 "delta": {"type": "text_delta", "text": "Hello there."}}),
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                           "usage": {"output_tokens": 5}}),
        ("message_stop", {"type": "message_stop"}),
    ]).encode()


class Instant(http.server.BaseHTTPRequestHandler):
    """Answers every Messages request at once with the same short text stream."""
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        self.rfile.read(int(self.headers.get("content-length", "0")))
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("content-length", str(len(ANSWER)))
        self.end_headers()
        self.wfile.write(ANSWER)

    def log_message(self, *args):
        pass


def empty_linked_program(exe, workdir):
    """An empty C program linked against the shared libraries `exe` loads (from ldd)."""
    libs = []
    for line in subprocess.run(["ldd", exe], capture_output=True, text=True).stdout.splitlines():
        parts = line.split()
        if "=>" in parts and len(parts) >= 3 and parts[2].startswith("/"):
            libs.append(parts[2])
    source = os.path.join(workdir, "empty.c")
    with open(source, "w") as f:
        f.write("int main(void) { return 0; }\n")
    out = os.path.join(workdir, "empty-linked")
    subprocess.run(["cc", "-O2", source, "-o", out, "-Wl,--no-as-needed"] + libs, check=True)
    return out, len(libs)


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
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Instant)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d" % server.server_address[1]
        empty, count = empty_linked_program(exe, home)
        print("shared libraries loaded by %s: %d" % (os.path.basename(exe), count))
        cases = [
            ("true", ["/bin/true"]),
            ("empty-linked", [empty]),
            ("version", [exe, "--version"]),
            ("config-path", [exe, "--config-path"]),
            ("replay", [exe, "--replay", trace, "--replay-diff", trace]),
            ("one-shot", [exe, "--provider", "anthropic", "--api-key", "bench", "--base-url", url,
                          "--no-color", "say hi"]),
        ]
        print("%-12s %10s %10s %10s" % ("case", "median ms", "max ms", "peak MiB"))
        for name, argv in cases:
            times, peak, (code, _, err) = measure(argv, env, home, runs)
            if code != 0:
                print("%-12s failed with %d: %s" % (name, code, err.decode(errors="replace")))
                continue
            print("%-12s %10.2f %10.2f %10.2f" % (name, statistics.median(times) * 1000,
                                                  max(times) * 1000, peak / 1024))
        server.shutdown()


if __name__ == "__main__":
    main()
