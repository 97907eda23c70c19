#!/usr/bin/env python3
"""Local clients that only wait, and whether a normal client still gets through.

    bench/server_crowd_bench.py [path/to/quorvel-core] [--case NAME]... [--seconds N] [--crowd N]

Each case starts the program as the README tells a user to (`acp serve` under its own D-Bus
session with an unlocked gnome-keyring, a loopback Anthropic model that answers at once;
`mcp-serve --transport sse` with its token in the environment), gathers a crowd of local
clients that open connections and then only wait, and meanwhile runs a normal client every half
second. Cases:
  idle-h2          N (default 600) HTTP/2 connections that send the preface and an empty
                   SETTINGS, ACK the server's, open no stream and PING every 10 s (reopened when
                   closed); the normal client: health over HTTP/1.1 and h2c, a new session, a
                   prompt to its first event and to `done`
  slow-bodies      N keyless `POST /v1/sessions` with `Content-Length: 1000`, the body sent one
                   byte a second (reopened when answered or closed); the same normal client
  mcp-slow-bodies  200 slow bodies carrying the bearer on `mcp-serve --transport sse`; the normal
                   client: `tools/list`
  approval-proxy   a prompt whose turn asks for approval, read through a loopback proxy that
                   closes its client right after `approval_required` and its side to the server
                   when the server next writes; then the session's next prompt, directly: the
                   time from the close to its first event
  approval-h2-reset the same over HTTP/2, the client resetting the stream and keeping its
                   connection open
  h2load           `h2load -n 10000 -m 100` on /v1/health over h2c, with 1 and with 10
                   connections (h2load is in Debian's nghttp2-client)
Printed per case: the normal client's slowest answers and any that failed, what the crowd saw
(closed, answered with which status), and the server's threads and descriptors.
Goals: every normal request answered, each within 1 s; the next prompt after a dropped approval
within 2 s; h2load no slower than before.
"""

import asyncio
import http.client
import http.server
import json
import os
import re
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from acp_soak_bench import KEYRING_UNLOCKED, proc_counts, server_pid  # noqa: E402
from cli_bench import ANSWER  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"


def frame(kind, flags, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + b"\0\0\0\0" + payload


SETTINGS, SETTINGS_ACK, PING = frame(4, 0), frame(4, 1), frame(6, 0, b"benchpng")


def sse(events):
    return "".join("event: %s\ndata: %s\n\n" % (e["type"], json.dumps(e)) for e in events).encode()


# A turn that asks to run a shell command (which needs approval), then one short text.
TOOL_USE = sse([
    {"type": "message_start", "message": {"id": "msg_t", "type": "message", "role": "assistant",
                                          "model": "claude-sonnet-4-6", "content": [],
                                          "usage": {"input_tokens": 11, "output_tokens": 1}}},
    {"type": "content_block_start", "index": 0,
     "content_block": {"type": "tool_use", "id": "toolu_bench", "name": "Bash", "input": {}}},
    {"type": "content_block_delta", "index": 0,
     "delta": {"type": "input_json_delta", "partial_json": json.dumps({"command": "echo approved"})}},
    {"type": "content_block_stop", "index": 0},
    {"type": "message_delta", "delta": {"stop_reason": "tool_use"}, "usage": {"output_tokens": 5}},
    {"type": "message_stop"},
])


class Model(http.server.BaseHTTPRequestHandler):
    """Answers at once: a tool call when the prompt says "run", else (and after any tool result)
    one short text."""
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", "0"))) or b"{}")
        messages = body.get("messages", [])
        last = json.dumps(messages[-1]) if messages else ""
        answer = TOOL_USE if ("run" in last and "tool_result" not in last) else ANSWER
        self.send_response(200)
        self.send_header("content-type", "text/event-stream")
        self.send_header("content-length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


class Model_Server(http.server.ThreadingHTTPServer):
    request_queue_size = 1024


def start_home(model_port):
    home = tempfile.mkdtemp(prefix="server-crowd-")
    os.makedirs(os.path.join(home, "quorvel"), exist_ok=True)
    with open(os.path.join(home, "quorvel", "config.toml"), "w") as config:
        config.write('[default]\nprovider = "anthropic"\n\n[providers.anthropic]\napi_key = "bench"\n'
                     'base_url = "http://127.0.0.1:%d"\n' % model_port)
    project = os.path.join(home, "project")
    os.makedirs(project)
    env = dict(os.environ, HOME=home, QUORVEL_HOME=os.path.join(home, "quorvel"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"))
    return home, project, env


class AcpServer:
    def __init__(self, exe, model_port):
        _, project, env = start_home(model_port)
        script = KEYRING_UNLOCKED + "ulimit -n 20000 2>/dev/null; exec \"$0\" acp serve --bind 127.0.0.1:0"
        self.proc = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", script, exe], cwd=project, env=env,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
        self.key, self.port = None, None
        seen = []
        for line in self.proc.stderr:
            seen.append(line)
            match = re.match(r"^  ([0-9a-f]{64})$", line.rstrip("\n"))
            if match:
                self.key = match.group(1)
            match = re.search(r"serving on http://127\.0\.0\.1:(\d+)/", line)
            if match:
                self.port = int(match.group(1))
                break
        threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True).start()
        if self.key is None or self.port is None:
            raise SystemExit("server did not start:\n" + "".join(seen))
        self.pid = server_pid(self.proc.pid, exe)

    def stop(self):
        # The server, not the D-Bus session around it, is what SIGTERM stops.
        try:
            os.kill(self.pid, 15)
        except OSError:
            pass
        self.proc.wait(timeout=60)


def request(port, method, path, headers, body=None, timeout=30):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request(method, path, body=body, headers=headers)
    answer = conn.getresponse()
    data = answer.read()
    conn.close()
    return answer.status, data


def prompt_timings(port, key, sid, text, timeout=30):
    """(status, seconds to the first event, seconds to the end, body) of one prompt."""
    started = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("POST", "/v1/sessions/%s/prompt" % sid, body=json.dumps({"text": text}),
                 headers={"X-API-Key": key, "Content-Type": "application/json"})
    answer = conn.getresponse()
    first, body = None, b""
    while True:
        line = answer.readline()
        if not line:
            break
        body += line
        if first is None and line.startswith(b"event:"):
            first = time.monotonic() - started
    conn.close()
    return answer.status, first, time.monotonic() - started, body


class Probe:
    """The normal client: runs its round every half second and keeps the slowest and failed."""

    def __init__(self, name, steps):
        self.name, self.steps = name, steps
        self.slowest = {}
        self.failed = []
        self.rounds = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            for step, call in self.steps:
                started = time.monotonic()
                try:
                    ok, detail = call()
                except Exception as error:  # noqa: BLE001  (any failure is a failed request)
                    ok, detail = False, repr(error)
                took = time.monotonic() - started
                self.slowest[step] = max(self.slowest.get(step, 0.0), took)
                if not ok:
                    self.failed.append("%s: %s" % (step, detail))
            self.rounds += 1
            self.stop.wait(0.5)

    def report(self):
        print("  normal client: %d rounds" % self.rounds)
        for step, took in self.slowest.items():
            print("    %-22s slowest %7.3f s" % (step, took))
        print("    failed %d%s" % (len(self.failed), (": " + "; ".join(self.failed[:5])) if self.failed else ""))


def acp_probe(server):
    key, port = server.key, server.port
    auth = {"X-API-Key": key}
    state = {}

    def health():
        status, _ = request(port, "GET", "/v1/health", auth, timeout=5)
        return status == 200, status

    def health_h2c():
        out = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{http_version}",
                              "--http2-prior-knowledge", "--max-time", "5", "--noproxy", "*", "-H", "X-API-Key: " + key,
                              "http://127.0.0.1:%d/v1/health" % port], capture_output=True, text=True).stdout
        return out == "200 2", out

    def new_session():
        status, body = request(port, "POST", "/v1/sessions", dict(auth, **{"Content-Type": "application/json"}),
                               "{}", timeout=5)
        if status == 200:
            state["sid"] = json.loads(body)["session_id"]
        return status == 200, status

    def prompt():
        if "sid" not in state:
            return False, "no session"
        sid = state.pop("sid")
        status, first, _, body = prompt_timings(port, key, sid, "hello", timeout=5)
        state["first"] = first
        # The session goes, so that a long run does not pile engines up.
        request(port, "DELETE", "/v1/sessions/" + sid, auth, timeout=5)
        return status == 200 and b'"kind":"done"' in body, status

    return Probe("acp", [("health (HTTP/1.1)", health), ("health (h2c)", health_h2c),
                         ("new session", new_session), ("prompt to done", prompt)])


class Crowd:
    """N connections of one kind, each reopened when the server closes it."""

    def __init__(self, port, count, behave):
        self.port, self.count, self.behave = port, count, behave
        self.open = 0
        self.closed = 0
        self.statuses = {}
        self.refused = 0

    async def one(self):
        while True:
            try:
                reader, writer = await asyncio.open_connection("127.0.0.1", self.port)
            except OSError:
                self.refused += 1
                await asyncio.sleep(1)
                continue
            self.open += 1
            try:
                await self.behave(self, reader, writer)
                self.closed += 1
            except (OSError, asyncio.IncompleteReadError):
                self.closed += 1
            finally:
                self.open -= 1
                writer.close()
            await asyncio.sleep(0.1)

    async def run(self, seconds):
        tasks = [asyncio.ensure_future(self.one()) for _ in range(self.count)]
        await asyncio.sleep(seconds)
        for task in tasks:
            task.cancel()
        await asyncio.wait(tasks, timeout=10)

    def report(self):
        print("  crowd: %d connections; closed by the server %d times, reconnect failures %d, answers %s" %
              (self.count, self.closed, self.refused, self.statuses or "none"))


async def idle_h2(crowd, reader, writer):
    writer.write(PREFACE + SETTINGS)
    await writer.drain()
    head = await reader.readexactly(9)
    await reader.readexactly(int.from_bytes(head[:3], "big"))
    writer.write(SETTINGS_ACK)
    await writer.drain()

    async def drain():
        while await reader.read(4096):
            pass

    reading = asyncio.ensure_future(drain())
    try:
        while not reading.done():
            try:
                await asyncio.wait_for(asyncio.shield(reading), 10)
            except asyncio.TimeoutError:
                writer.write(PING)
                await writer.drain()
    finally:
        reading.cancel()


def slow_body(head):
    async def behave(crowd, reader, writer):
        writer.write(head)
        await writer.drain()

        async def trickle():
            for _ in range(1000):
                await asyncio.sleep(1)
                writer.write(b"x")
                await writer.drain()

        sending = asyncio.ensure_future(trickle())
        try:
            answer = await reader.read(64)
            if answer:
                status = answer.split(b" ", 2)[1].decode(errors="replace") if b" " in answer else "?"
                crowd.statuses[status] = crowd.statuses.get(status, 0) + 1
        finally:
            sending.cancel()
    return behave


def run_crowd(server_pid_, port, crowd, probe, seconds):
    before = proc_counts(server_pid_)
    thread = threading.Thread(target=probe.run)
    loop = asyncio.new_event_loop()
    peak = [before[0], before[1]]

    async def watch():
        while True:
            threads, fds, _ = proc_counts(server_pid_)
            peak[0], peak[1] = max(peak[0], threads), max(peak[1], fds)
            await asyncio.sleep(1)

    async def main():
        watcher = asyncio.ensure_future(watch())
        await asyncio.sleep(0)
        thread.start()
        await crowd.run(seconds)
        watcher.cancel()

    loop.run_until_complete(main())
    probe.stop.set()
    thread.join()
    loop.close()
    crowd.report()
    probe.report()
    print("  server threads %d -> peak %d, descriptors %d -> peak %d" % (before[0], peak[0], before[1], peak[1]))
    return not probe.failed and all(t <= 1.0 for t in probe.slowest.values())


def case_idle_h2(exe, model_port, seconds, count):
    server = AcpServer(exe, model_port)
    try:
        print("idle-h2: %d idle HTTP/2 connections, PING every 10 s, for %d s" % (count, seconds))
        return run_crowd(server.pid, server.port, Crowd(server.port, count, idle_h2), acp_probe(server), seconds)
    finally:
        server.stop()


def case_slow_bodies(exe, model_port, seconds, count):
    server = AcpServer(exe, model_port)
    head = (b"POST /v1/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            b"Content-Length: 1000\r\n\r\n")
    try:
        print("slow-bodies: %d keyless slow bodies, for %d s" % (count, seconds))
        return run_crowd(server.pid, server.port, Crowd(server.port, count, slow_body(head)), acp_probe(server),
                         seconds)
    finally:
        server.stop()


def case_mcp_slow_bodies(exe, model_port, seconds, count):
    _, project, env = start_home(model_port)
    port = free_port()
    env["QUORVEL_MCP_SERVE_TOKEN"] = "bench-token"
    proc = subprocess.Popen([exe, "mcp-serve", "--transport", "sse", "--bind", "127.0.0.1:%d" % port], cwd=project,
                            env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            try:
                request(port, "POST", "/", {"Host": "127.0.0.1"}, "", timeout=1)
                break
            except OSError:
                time.sleep(0.05)
        auth = {"Host": "127.0.0.1", "Authorization": "Bearer bench-token", "Content-Type": "application/json"}
        head = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer bench-token\r\n"
                b"Content-Length: 1000\r\n\r\n")

        def tools_list():
            status, body = request(port, "POST", "/", auth, json.dumps({"jsonrpc": "2.0", "id": 1,
                                                                         "method": "tools/list"}), timeout=5)
            return status == 200 and b'"tools"' in body, status

        print("mcp-slow-bodies: %d slow bodies with the bearer on mcp-serve --transport sse, for %d s" %
              (count, seconds))
        return run_crowd(proc.pid, port, Crowd(port, count, slow_body(head)), Probe("mcp", [("tools/list", tools_list)]),
                         seconds)
    finally:
        proc.terminate()
        proc.wait(timeout=60)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


async def closing_proxy(upstream_port, closed_at):
    """A proxy that forwards one client to the server and closes its client once the answer has
    carried `approval_required`; like many proxies, it finds out that the client is gone only
    when it next has something to write to it, and then closes its side to the server."""
    async def serve(client_reader, client_writer):
        up_reader, up_writer = await asyncio.open_connection("127.0.0.1", upstream_port)

        async def forward():
            while True:
                data = await client_reader.read(65536)
                if not data:
                    return
                up_writer.write(data)
                await up_writer.drain()

        forwarding = asyncio.ensure_future(forward())
        seen = b""
        while True:
            data = await up_reader.read(65536)
            if not data:
                break
            client_writer.write(data)
            await client_writer.drain()
            seen += data
            if b"approval_required" in seen:
                break
        closed_at.append(time.monotonic())
        forwarding.cancel()
        client_writer.close()
        # The next bytes from the server find no client to go to: only then does the proxy end
        # the upstream connection.
        await up_reader.read(65536)
        up_writer.close()

    return await asyncio.start_server(serve, "127.0.0.1", 0)


def hpack_literal(headers):
    """A header block of literal fields without indexing (no Huffman): what any decoder takes."""
    out = b""
    for name, value in headers:
        out += b"\0" + bytes([len(name)]) + name.encode() + bytes([len(value)]) + value.encode()
    return out


def h2_frame(kind, flags, stream, payload=b""):
    return len(payload).to_bytes(3, "big") + bytes([kind, flags]) + stream.to_bytes(4, "big") + payload


def prompt_over_h2_then_reset(port, key, sid, text):
    """Prompts on stream 1 of an HTTP/2 connection, reads until `approval_required`, then resets
    the stream (RST_STREAM CANCEL) and keeps the connection open; the time of the reset."""
    import socket
    conn = socket.create_connection(("127.0.0.1", port))
    body = json.dumps({"text": text}).encode()
    block = hpack_literal([(":method", "POST"), (":scheme", "http"), (":authority", "127.0.0.1"),
                           (":path", "/v1/sessions/%s/prompt" % sid), ("content-type", "application/json"),
                           ("x-api-key", key), ("content-length", str(len(body)))])
    conn.sendall(PREFACE + SETTINGS + h2_frame(1, 4, 1, block) + h2_frame(0, 1, 1, body))
    seen = b""
    conn.settimeout(30)
    while b"approval_required" not in seen:
        data = conn.recv(65536)
        if not data:
            return None, conn
        seen += data
    conn.sendall(h2_frame(3, 0, 1, (8).to_bytes(4, "big")))
    return time.monotonic(), conn


def case_approval_h2_reset(exe, model_port, rounds):
    server = AcpServer(exe, model_port)
    auth = {"X-API-Key": server.key, "Content-Type": "application/json"}
    waits, ok = [], True
    try:
        print("approval-h2-reset: %d prompts whose HTTP/2 stream the client resets at approval_required, "
              "its connection kept open" % rounds)
        for _ in range(rounds):
            _, body = request(server.port, "POST", "/v1/sessions", auth, "{}")
            sid = json.loads(body)["session_id"]
            reset_at, conn = prompt_over_h2_then_reset(server.port, server.key, sid, "please run it")
            if reset_at is None:
                print("  the stream ended before approval_required")
                ok = False
                continue
            status, first, total, body = prompt_timings(server.port, server.key, sid, "hello")
            waits.append(time.monotonic() - reset_at - total + (first or total))
            conn.close()
            if status != 200 or b'"kind":"done"' not in body:
                print("  next prompt: %d %r" % (status, body[-300:]))
                ok = False
        if waits:
            print("  next prompt's first event after the reset: slowest %.3f s, median %.3f s" %
                  (max(waits), sorted(waits)[len(waits) // 2]))
        return ok and waits and max(waits) <= 2.0
    finally:
        server.stop()


def case_approval_proxy(exe, model_port, rounds):
    server = AcpServer(exe, model_port)
    auth = {"X-API-Key": server.key, "Content-Type": "application/json"}
    loop = asyncio.new_event_loop()
    closed_at = []
    proxy = loop.run_until_complete(closing_proxy(server.port, closed_at))
    proxy_port = proxy.sockets[0].getsockname()[1]
    threading.Thread(target=loop.run_forever, daemon=True).start()
    waits = []
    ok = True
    try:
        print("approval-proxy: %d prompts whose stream a proxy closes at approval_required" % rounds)
        for _ in range(rounds):
            status, body = request(server.port, "POST", "/v1/sessions", auth, "{}")
            sid = json.loads(body)["session_id"]
            closed_at.clear()
            status, _, _, body = prompt_timings(proxy_port, server.key, sid, "please run it")
            if b"approval_required" not in body or not closed_at:
                print("  the proxied stream did not reach approval_required: %d %r" % (status, body[-300:]))
                ok = False
                continue
            status, first, total, body = prompt_timings(server.port, server.key, sid, "hello")
            waited = time.monotonic() - closed_at[0] - total + (first or total)
            waits.append(waited)
            if status != 200 or b'"kind":"done"' not in body:
                print("  next prompt: %d %r" % (status, body[-300:]))
                ok = False
        if waits:
            print("  next prompt's first event after the proxy closed: slowest %.3f s, median %.3f s" %
                  (max(waits), sorted(waits)[len(waits) // 2]))
        return ok and waits and max(waits) <= 2.0
    finally:
        loop.call_soon_threadsafe(loop.stop)
        server.stop()


def case_h2load(exe, model_port):
    server = AcpServer(exe, model_port)
    try:
        ok = True
        for clients in (1, 10):
            out = subprocess.run(["h2load", "-n", "10000", "-c", str(clients), "-m", "100", "-H",
                                  "X-API-Key: " + server.key, "http://127.0.0.1:%d/v1/health" % server.port],
                                 capture_output=True, text=True).stdout
            finished = re.search(r"finished in ([0-9.]+\w+), ([0-9.]+) req/s", out)
            statuses = re.search(r"status codes: (.*)", out)
            print("h2load -n 10000 -c %d -m 100: %s req/s (%s); %s" %
                  (clients, finished.group(2) if finished else "?", finished.group(1) if finished else "?",
                   statuses.group(1) if statuses else out[-300:]))
            ok = ok and finished is not None
        return ok
    finally:
        server.stop()


def main():
    args = sys.argv[1:]
    exe = os.path.join(ROOT, "build", "dev", "bin", "quorvel-core")
    cases, seconds, count = [], 60, 600
    while args:
        a = args.pop(0)
        if a == "--case":
            cases.append(args.pop(0))
        elif a == "--seconds":
            seconds = int(args.pop(0))
        elif a == "--crowd":
            count = int(args.pop(0))
        else:
            exe = os.path.abspath(a)
    cases = cases or ["idle-h2", "slow-bodies", "mcp-slow-bodies", "approval-proxy", "approval-h2-reset", "h2load"]
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))
    model = Model_Server(("127.0.0.1", 0), Model)
    threading.Thread(target=model.serve_forever, daemon=True).start()
    model_port = model.server_address[1]
    results = {}
    for case in cases:
        if case == "idle-h2":
            results[case] = case_idle_h2(exe, model_port, seconds, count)
        elif case == "slow-bodies":
            results[case] = case_slow_bodies(exe, model_port, seconds, count)
        elif case == "mcp-slow-bodies":
            results[case] = case_mcp_slow_bodies(exe, model_port, seconds, min(count, 200))
        elif case == "approval-proxy":
            results[case] = case_approval_proxy(exe, model_port, 5)
        elif case == "approval-h2-reset":
            results[case] = case_approval_h2_reset(exe, model_port, 5)
        elif case == "h2load":
            results[case] = case_h2load(exe, model_port)
        else:
            raise SystemExit("unknown case " + case)
    model.shutdown()
    print("goals met: " + ", ".join("%s %s" % (c, "yes" if ok else "NO") for c, ok in results.items()))
    return 0 if all(results.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
