#!/usr/bin/env python3
"""Many one-shots at once in one data home, on a busy machine: is every answered run listed?

Starts N one-shot runs of the program at once (default 100) in one fresh home against a loopback
Anthropic endpoint, optionally beside CPU burners (busy loops, killed at the end), then checks
what a user would: every run that printed its answer exited 0, `--list-sessions` lists each of
those sessions with its full message count (2: the question and the answer), and `--resume <id>`
finds each one (and answers a further message in it). Reports the counts and the wall time of the batch.

    python3 bench/concurrent_runs_bench.py [--runs 100] [--burners 15] [path/to/quorvel-core]
"""

import http.server
import json
import os
import re
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

ANSWER_TEXT = "The answer is here."
ANSWER = "".join(
    "event: %s\ndata: %s\n\n" % (kind, json.dumps(data)) for kind, data in [
        ("message_start", {"type": "message_start", "message": {
            "id": "msg_bench", "type": "message", "role": "assistant", "model": "claude-sonnet-4-6",
            "content": [], "usage": {"input_tokens": 11, "output_tokens": 1}}}),
        ("content_block_start", {"type": "content_block_start", "index": 0,
                                 "content_block": {"type": "text", "text": ""}}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                 "delta": {"type": "text_delta", "text": ANSWER_TEXT}}),
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                           "usage": {"output_tokens": 5}}),
        ("message_stop", {"type": "message_stop"}),
    ]).encode()


class Instant(http.server.BaseHTTPRequestHandler):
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


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 1024  # a burst of clients must not meet SYN retries


def main():
    args = sys.argv[1:]
    runs, burners = 100, 0
    for name in ("--runs", "--burners"):
        if name in args:
            i = args.index(name)
            value = int(args[i + 1])
            del args[i:i + 2]
            if name == "--runs":
                runs = value
            else:
                burners = value
    exe = os.path.abspath(args[0] if args else os.path.join(
        os.path.dirname(__file__), "..", "build", "dev", "bin", "quorvel-core"))

    server = Server(("127.0.0.1", 0), Instant)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]

    burning = [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in range(burners)]
    try:
        with tempfile.TemporaryDirectory(prefix="concurrent-runs-") as home:
            env = {k: v for k, v in os.environ.items()
                   if k not in ("PROVIDER", "API_KEY", "BASE_URL", "MODEL", "ANTHROPIC_API_KEY")}
            env.update({"HOME": home, "QUORVEL_HOME": os.path.join(home, "q")})
            os.makedirs(env["QUORVEL_HOME"])
            with open(os.path.join(env["QUORVEL_HOME"], "config.toml"), "w") as f:
                f.write("[session]\nmax_sessions = %d\n" % (runs + 10))
            base = [exe, "--provider", "anthropic", "--api-key", "test", "--base-url", url, "--no-color"]
            start = time.perf_counter()
            procs = [subprocess.Popen(base + ["question number %d" % i], env=env, cwd=home,
                                      stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) for i in range(runs)]
            results = []
            for proc in procs:
                out, err = proc.communicate(timeout=600)
                results.append((proc.returncode, out.decode(), err.decode()))
            wall = time.perf_counter() - start
            for p in burning:
                p.kill()
            burning = []

            listing = subprocess.run(base + ["--list-sessions"], env=env, cwd=home,
                                     capture_output=True, text=True, timeout=120)
            listed = {}
            for line in listing.stdout.splitlines()[1:]:
                m = re.match(r"(\S+)\s+\S+\s+\S+\s+(\d+)\s+question number (\d+)$", line)
                if m:
                    listed[int(m.group(3))] = (m.group(1), int(m.group(2)))
            answered = [i for i, (_, out, _) in enumerate(results) if ANSWER_TEXT in out]
            failed_answered = [i for i in answered if results[i][0] != 0]
            short = [i for i in answered if i not in listed or listed[i][1] != 2]
            unreachable = []
            for i in answered:
                if i not in listed:
                    unreachable.append(i)
                    continue
                resumed = subprocess.run(base + ["--resume", listed[i][0], "one more"], env=env,
                                         cwd=home, capture_output=True, text=True, timeout=120)
                if resumed.returncode != 0 or "Resumed session %s (2 messages" % listed[i][0] not in resumed.stderr:
                    unreachable.append(i)
            waited = sum(1 for _, _, err in results if "waiting for the session index lock" in err)
            print("runs %d, burners %d, wall %.1f s" % (runs, burners, wall))
            print("answered %d; answered but exit != 0: %d; not listed with 2 messages: %d; "
                  "unreachable: %d; said they waited for the lock: %d; --list-sessions exit %d"
                  % (len(answered), len(failed_answered), len(short), len(unreachable), waited,
                     listing.returncode))
            for i in failed_answered[:5]:
                print("  run %d exit %d: %s" % (i, results[i][0], results[i][2].strip()[-300:]))
            ok = not failed_answered and not short and not unreachable and len(answered) == runs
            return 0 if ok else 1
    finally:
        for p in burning:
            p.kill()
        server.shutdown()


if __name__ == "__main__":
    sys.exit(main())
