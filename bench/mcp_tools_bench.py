#!/usr/bin/env python3
"""What a tool loop costs beside an MCP server with many tools.

    bench/mcp_tools_bench.py [path/to/quorvel-core] [--tools 500,2000,5000,10000] [--rounds 10]

Runs the one-shot as the README does (`quorvel-core "..."`, the key and the endpoint in the
environment) with one MCP server in `config.toml`: a stdio server of N tools with long
descriptions. A scripted loopback Anthropic endpoint answers `--rounds` Read calls, then an answer;
a second run asks "say hi". For each N the bench prints the requests the program made, how many of
them were compaction summaries, the request body's size and the wall time of each run, and the
time beside that of the smallest N.
A round's cost is the loop's time less that of "say hi" (the start, the server's listing), over the
rounds; between two counts, its rise per extra tool is the cost per tool.
Goal: the loop makes rounds + 1 requests and "say hi" one, with no compaction, at every N; a
round's cost linear in the tools it carries: the cost per tool from 2,000 to 5,000 at most 1.5
times that from 500 to 2,000.
"""

import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_bench  # noqa: E402  (the scripted endpoint's reply and server)
from startup_bench import TEXT, tool_call  # noqa: E402  (the scripted vendor's stream)

SERVER = r'''
import json, sys
count = int(sys.argv[1])
description = "A tool of the bench server that does one small thing. " * 8
tools = [{"name": "tool%d" % i, "description": description,
          "inputSchema": {"type": "object", "properties": {"x": {"type": "string"}}}}
         for i in range(count)]
for line in sys.stdin:
    message = json.loads(line)
    if "id" not in message:
        continue
    method = message.get("method")
    if method == "initialize":
        result = {"protocolVersion": "2025-03-26", "capabilities": {"tools": {}},
                  "serverInfo": {"name": "big", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": tools}
    elif method == "tools/call":
        result = {"content": [{"type": "text", "text": "done"}]}
    else:
        result = {}
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": message["id"], "result": result}) + "\n")
    sys.stdout.flush()
'''


class Endpoint(http.server.BaseHTTPRequestHandler):
    """A user text last: a Read call, `rounds` times in a run; a tool result last once they are
    spent, or "say hi": the answer. Counts requests, summary requests and body sizes."""
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    rounds = 10
    file_path = ""
    requests = []
    calls = [0]

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("content-length", "0")))
        body = json.loads(raw or b"{}")
        system = body.get("system") or []
        summary = any("summarizing conversations" in (b.get("text") or "") for b in system)
        Endpoint.requests.append((len(raw), summary))
        messages = body.get("messages", [])
        last = messages[-1]["content"] if messages else ""
        blocks = last if isinstance(last, list) else [{"type": "text", "text": last}]
        wants_hi = any(isinstance(b, dict) and "say hi" in (b.get("text") or "") for b in blocks)
        if summary or wants_hi or Endpoint.calls[0] >= Endpoint.rounds:
            answer = TEXT
        else:
            Endpoint.calls[0] += 1
            answer = tool_call(Endpoint.calls[0], "Read", {"file_path": Endpoint.file_path})
        startup_bench.reply(self, answer)

    def log_message(self, *args):
        pass


Server = startup_bench.Server


def run_once(exe, env, cwd, prompt):
    Endpoint.requests = []
    Endpoint.calls[0] = 0
    started = time.perf_counter()
    proc = subprocess.run([exe, "--auto-approve", prompt], env=env, cwd=cwd,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
    elapsed = time.perf_counter() - started
    sizes = [size for size, summary in Endpoint.requests if not summary]
    return {"status": proc.returncode, "requests": len(Endpoint.requests),
            "summaries": sum(1 for _, summary in Endpoint.requests if summary),
            "body": max(sizes) if sizes else 0, "seconds": elapsed}


def main():
    args = sys.argv[1:]
    exe = os.path.join(ROOT, "build", "dev", "bin", "quorvel-core")
    counts, rounds = [500, 2000, 5000, 10000], 10
    while args:
        arg = args.pop(0)
        if arg == "--tools":
            counts = [int(n) for n in args.pop(0).split(",")]
        elif arg == "--rounds":
            rounds = int(args.pop(0))
        else:
            exe = os.path.abspath(arg)
    Endpoint.rounds = rounds

    server = Server(("127.0.0.1", 0), Endpoint)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]
    scratch = tempfile.mkdtemp(prefix="mcp-tools-bench-")
    try:
        script = os.path.join(scratch, "server.py")
        with open(script, "w") as f:
            f.write(SERVER)
        base = None
        per_round = {}
        print("one-shot tool loop of %d Read rounds beside one MCP server" % rounds)
        for count in counts:
            home = os.path.join(scratch, "home-%d" % count)
            project = os.path.join(home, "project")
            os.makedirs(project)
            os.makedirs(os.path.join(home, "q"))
            Endpoint.file_path = os.path.join(project, "notes.txt")
            with open(Endpoint.file_path, "w") as f:
                f.write("a line the model reads\n")
            with open(os.path.join(home, "q", "config.toml"), "w") as f:
                f.write('[mcp.servers.big]\ntransport = "stdio"\ncommand = "python3"\nargs = [%s, "%d"]\n'
                        % (json.dumps(script), count))
            env = dict(os.environ, HOME=home, QUORVEL_HOME=os.path.join(home, "q"),
                       ANTHROPIC_API_KEY="bench", BASE_URL=url)
            loop = run_once(exe, env, project, "read the notes %d times" % rounds)
            hi = run_once(exe, env, project, "say hi")
            base = base or loop["seconds"]
            print("  %5d tools: loop %2d requests (%d summaries, status %d), largest body %7d B, %6.2f s"
                  " (x%.2f of %d tools); say hi %d request(s) (%d summaries), %.2f s"
                  % (count, loop["requests"], loop["summaries"], loop["status"], loop["body"],
                     loop["seconds"], loop["seconds"] / base, counts[0], hi["requests"], hi["summaries"],
                     hi["seconds"]))
            per_round[count] = max(loop["seconds"] - hi["seconds"], 0.0) / max(rounds, 1)
        print("a round's cost, and its rise per extra tool:")
        slopes = {}
        for i, count in enumerate(counts):
            line = "  %5d tools: %7.1f ms a round" % (count, per_round[count] * 1e3)
            if i > 0:
                before = counts[i - 1]
                slopes[(before, count)] = (per_round[count] - per_round[before]) / (count - before)
                line += ", %6.2f us per tool from %d" % (slopes[(before, count)] * 1e6, before)
            print(line)
        if (500, 2000) in slopes and (2000, 5000) in slopes:
            low, high = slopes[(500, 2000)], slopes[(2000, 5000)]
            ratio = high / low if low > 0 else float("inf")
            print("goal: cost per tool 2,000 to 5,000 at most 1.5 x that of 500 to 2,000: x%.2f, %s"
                  % (ratio, "met" if ratio <= 1.5 else "NOT met"))
    finally:
        server.shutdown()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
