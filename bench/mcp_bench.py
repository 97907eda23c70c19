#!/usr/bin/env python3
"""MCP figures of the quorvel-core executable beside the reference MCP server, in one run.

    bench/mcp_bench.py [path/to/quorvel-core] [--lists N] [--inits N]

Cases (each side by side with @modelcontextprotocol/server-everything, installed by
scripts/setup under build/third_party/mcp-node):
  stdio   N `tools/list` requests piped through standard input after one initialize
          (default 10000); rate in requests per second
  http    N sequential initialize exchanges over loopback HTTP, one connection each (default
          2000): `mcp-serve --transport sse` against the reference server's streamableHttp mode
  echo    N sequential `echo` calls (default 1000) by the reference SDK client to the reference
          server over stdio: the figure bench/mcp_client_bench compares our client with
Goal: at least 5x the reference rate on stdio and 3x on HTTP; our client's per-call time at most
the SDK client's.
"""

import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NODE_DIR = os.path.join(ROOT, "build", "third_party", "mcp-node")
EVERYTHING = os.path.join(NODE_DIR, "node_modules", "@modelcontextprotocol", "server-everything", "dist", "index.js")

INIT = {"jsonrpc": "2.0", "id": 0, "method": "initialize",
        "params": {"protocolVersion": "2025-03-26", "capabilities": {},
                   "clientInfo": {"name": "bench", "version": "1"}}}
INITIALIZED = {"jsonrpc": "2.0", "method": "notifications/initialized"}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stdio_rate(argv, env, count):
    lines = [json.dumps(INIT), json.dumps(INITIALIZED)]
    lines += [json.dumps({"jsonrpc": "2.0", "id": i + 1, "method": "tools/list"}) for i in range(count)]
    data = ("\n".join(lines) + "\n").encode()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    start = time.perf_counter()
    # Feed and read at once; count replies to the tools/list ids.
    import threading
    threading.Thread(target=lambda: (proc.stdin.write(data), proc.stdin.close()), daemon=True).start()
    seen = 0
    for line in proc.stdout:
        if b'"id":' in line and b'"tools"' in line:
            seen += 1
            if seen == count:
                break
    elapsed = time.perf_counter() - start
    proc.kill()
    proc.wait()
    return count / elapsed, seen


def http_rate(port, path, headers, count):
    body = json.dumps(INIT)
    start = time.perf_counter()
    for _ in range(count):
        conn = http.client.HTTPConnection("127.0.0.1", port)
        conn.request("POST", path, body=body, headers=headers)
        resp = conn.getresponse()
        resp.read()
        if resp.status != 200:
            raise SystemExit(f"HTTP {resp.status}")
        conn.close()
    return count / (time.perf_counter() - start)


def wait_port(port, limit=20.0):
    until = time.time() + limit
    while time.time() < until:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise SystemExit(f"nothing listens on {port}")


SDK_ECHO = r"""
import path from "node:path";
import { pathToFileURL } from "node:url";
const [nodeDir, server, count] = process.argv.slice(2);
const sdk = (p) => import(pathToFileURL(path.join(nodeDir, "node_modules/@modelcontextprotocol/sdk/dist/esm", p)).href);
const { Client } = await sdk("client/index.js");
const { StdioClientTransport } = await sdk("client/stdio.js");
const client = new Client({ name: "bench", version: "1" });
await client.connect(new StdioClientTransport({ command: "node", args: [server, "stdio"], stderr: "ignore" }));
const n = Number(count);
const start = process.hrtime.bigint();
for (let i = 0; i < n; i++) await client.callTool({ name: "echo", arguments: { message: "hi" } });
const us = Number(process.hrtime.bigint() - start) / 1000 / n;
process.stdout.write(us.toFixed(1) + "\n");
await client.close();
"""


def sdk_echo_us(count):
    with tempfile.NamedTemporaryFile("w", suffix=".mjs", delete=False) as f:
        f.write(SDK_ECHO)
        script = f.name
    out = subprocess.run(["node", script, NODE_DIR, EVERYTHING, str(count)], capture_output=True, text=True, timeout=300)
    os.unlink(script)
    return float(out.stdout.strip())


def main():
    args = sys.argv[1:]
    exe = os.path.join(ROOT, "build", "release", "bin", "quorvel-core")
    lists, inits = 10000, 2000
    while args:
        a = args.pop(0)
        if a == "--lists":
            lists = int(args.pop(0))
        elif a == "--inits":
            inits = int(args.pop(0))
        else:
            exe = a
    if not os.path.exists(EVERYTHING):
        raise SystemExit("server-everything is not installed (run scripts/setup)")
    home = tempfile.mkdtemp(prefix="qorva-mcp-bench-")
    env = dict(os.environ, QUORVEL_HOME=home, HOME=home)

    ours, n1 = stdio_rate([exe, "mcp-serve"], env, lists)
    ref, n2 = stdio_rate(["node", EVERYTHING, "stdio"], env, lists)
    print(f"stdio tools/list x{lists}: quorvel-core {ours:,.0f}/s, server-everything {ref:,.0f}/s, ratio {ours / ref:.1f}x")

    port = free_port()
    token = "bench-token"
    ours_proc = subprocess.Popen([exe, "mcp-serve", "--transport", "sse", "--bind", f"127.0.0.1:{port}"],
                                 env=dict(env, QUORVEL_MCP_SERVE_TOKEN=token),
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ref_port = free_port()
    ref_proc = subprocess.Popen(["node", EVERYTHING, "streamableHttp"], env=dict(env, PORT=str(ref_port)),
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(port)
        wait_port(ref_port)
        ours_http = http_rate(port, "/mcp", {"Authorization": f"Bearer {token}", "Content-Type": "application/json"}, inits)
        ref_http = http_rate(ref_port, "/mcp", {"Content-Type": "application/json",
                                                "Accept": "application/json, text/event-stream"}, inits)
        print(f"http initialize x{inits}: quorvel-core {ours_http:,.0f}/s, server-everything {ref_http:,.0f}/s, "
              f"ratio {ours_http / ref_http:.1f}x")
    finally:
        ours_proc.kill()
        ref_proc.kill()
    print(f"echo x1000 over stdio, reference SDK client: {sdk_echo_us(1000):.1f} us per call "
          f"(ours: build/release/bin/mcp_client_bench)")


if __name__ == "__main__":
    main()
