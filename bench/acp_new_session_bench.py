#!/usr/bin/env python3
"""New sessions of a running `acp serve`, as its users make them: separate client processes over
HTTP, each creating a session and sending it a prompt, timed to the prompt stream's first frame.

    bench/acp_new_session_bench.py [path/to/quorvel-core] [--bursts N] [--singles N]
                                   [--server-cpus 0-3] [--baseline other/quorvel-core]

The server is the program itself (`acp serve`, as the user starts it, with ANTHROPIC_API_KEY in
its environment and the base URL of an instant loopback Anthropic endpoint in its configuration),
inside a D-Bus session with an unlocked gnome-keyring that holds its own key, pinned to
`--server-cpus` (default 0-3) with taskset. The clients are Python processes started and
connected beforehand on the other cores (when the machine has any), released together by one
byte on their standard input; each prints the milliseconds from its create request to the first
byte of the prompt's event stream, and the model's first request time, as seen by the endpoint,
is kept for each burst.
Rounds: `--singles` (default 20) sessions one at a time, then `--bursts` (default 5) bursts of
50 at once; with --baseline the other build's server runs the same rounds, interleaved burst by
burst. Printed per server: p50 and p99 (and max) of the first frame for one session and for 50
at once, the server's CPU time per session (the mean over the single rounds: the kernel counts it
in ticks), where in each burst the model's requests arrived, and the load average.
Goals (release build): one new session's first frame at most 50 ms; 50 at once, p99 at most
500 ms.
"""

import http.server
import json
import os
import re
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_bench import Instant  # noqa: E402  (the model that answers one short text stream)
from acp_soak_bench import KEYRING_UNLOCKED  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# One client: connects, waits for its go byte, creates a session, prompts it and reads the
# stream to its end; prints "first_ms" (create request to the first stream byte) or "error ...".
CLIENT = r"""
import http.client, json, sys, time
port, key = int(sys.argv[1]), sys.argv[2]
headers = {"X-API-Key": key, "Content-Type": "application/json"}
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
conn.connect()
conn.sock.setsockopt(6, 1, 1)  # TCP_NODELAY
sys.stdout.write("ready\n"); sys.stdout.flush()
sys.stdin.read(1)
start = time.perf_counter()
conn.request("POST", "/sessions", body="{}", headers=headers)
answer = conn.getresponse()
body = answer.read()
if answer.status != 200:
    print("error create %d %s" % (answer.status, body[:200])); sys.exit(1)
sid = json.loads(body)["session_id"]
conn.request("POST", "/sessions/%s/messages" % sid, body=json.dumps({"text": "hello"}), headers=headers)
answer = conn.getresponse()
first = answer.read1(1)
first_ms = (time.perf_counter() - start) * 1000
rest = answer.read()
if answer.status != 200 or b"done" not in first + rest:
    print("error prompt %d %s" % (answer.status, (first + rest)[:200])); sys.exit(1)
conn.request("DELETE", "/sessions/%s" % sid, headers=headers)
conn.getresponse().read()
print("%.3f" % first_ms)
"""


class Model(Instant):
    """The instant model, noting when each request arrived."""
    arrivals = []
    lock = threading.Lock()

    def do_POST(self):
        with Model.lock:
            Model.arrivals.append(time.perf_counter())
        super().do_POST()


class ModelServer(http.server.ThreadingHTTPServer):
    """The model's listener with room for a burst's connections: with the library's queue of 5,
    the fifty sessions' connections overflow it, and a connection whose handshake the kernel
    dropped is tried again a second later, which the burst's figures then count as the server's."""
    request_queue_size = 256
    daemon_threads = True


def cpus_other_than(spec):
    taken = set()
    for part in spec.split(","):
        if "-" in part:
            a, b = part.split("-")
            taken.update(range(int(a), int(b) + 1))
        else:
            taken.add(int(part))
    rest = sorted(set(os.sched_getaffinity(0)) - taken)
    return ",".join(str(c) for c in rest) if rest else None


def server_cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Server:
    def __init__(self, exe, label, model_url, root, cpus):
        self.label = label
        home = os.path.join(root, label)
        os.makedirs(os.path.join(home, "quorvel"))
        os.makedirs(os.path.join(home, "project"))
        with open(os.path.join(home, "quorvel", "config.toml"), "w") as config:
            config.write('[default]\nprovider = "anthropic"\nmodel = "claude-sonnet-4-6"\n\n'
                         '[providers.anthropic]\nbase_url = "%s"\n' % model_url)
        env = {k: v for k, v in os.environ.items() if k not in ("QUORVEL_LOG", "PROVIDER", "API_KEY", "BASE_URL")}
        env.update(HOME=home, QUORVEL_HOME=os.path.join(home, "quorvel"), ANTHROPIC_API_KEY="bench",
                   XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"))
        script = KEYRING_UNLOCKED + "exec taskset -c \"$1\" \"$0\" acp serve --bind 127.0.0.1:0"
        self.proc = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", script, exe, cpus],
                                     cwd=os.path.join(home, "project"), env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.key = self.port = None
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
        if self.key is None or self.port is None:
            raise SystemExit("%s server did not start:\n%s" % (label, "".join(seen)))
        threading.Thread(target=lambda: [None for _ in self.proc.stderr], daemon=True).start()
        self.pid = self.find_pid(os.path.realpath(exe))
        self.single, self.burst, self.cpu_per_session = [], [], []
        self.released = 0.0

    def find_pid(self, exe):
        pending = [self.proc.pid]
        while pending:
            pid = pending.pop()
            try:
                if os.path.realpath("/proc/%d/exe" % pid) == exe:
                    return pid
                for task in os.listdir("/proc/%d/task" % pid):
                    with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                        pending += [int(c) for c in f.read().split()]
            except OSError:
                pass
        raise SystemExit("server process not found")

    def round(self, count, client_cpus):
        """`count` sessions at once; their first-frame times in ms, and the server's CPU seconds."""
        prefix = ["taskset", "-c", client_cpus] if client_cpus else []
        clients = [subprocess.Popen(prefix + [sys.executable, "-c", CLIENT, str(self.port), self.key],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                   for _ in range(count)]
        for c in clients:
            if c.stdout.readline().strip() != "ready":
                raise SystemExit("a client did not connect")
        self.wait_idle()
        cpu = server_cpu_seconds(self.pid)
        self.released = time.perf_counter()
        for c in clients:
            c.stdin.write("g")
            c.stdin.flush()
        times = []
        for c in clients:
            out = c.stdout.read().strip()
            c.wait()
            try:
                times.append(float(out))
            except ValueError:
                raise SystemExit("%s client failed: %s" % (self.label, out))
        self.wait_idle()
        return times, server_cpu_seconds(self.pid) - cpu

    def wait_idle(self):
        """Until the server used under 2 ms of CPU in 50 ms (deleted sessions are released in
        the background), at most 10 s."""
        give_up = time.monotonic() + 10
        before = server_cpu_seconds(self.pid)
        while time.monotonic() < give_up:
            time.sleep(0.05)
            now = server_cpu_seconds(self.pid)
            if now - before < 0.002:
                return
            before = now

    def close(self):
        # The server first: dbus-run-session does not pass a signal on to its child, and once the
        # child has ended it stops the bus (and with it the keyring) by itself.
        try:
            os.kill(self.pid, 15)
        except OSError:
            pass
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.proc.terminate()
            self.proc.wait()


def pct(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def main():
    args = sys.argv[1:]
    bursts, singles, cpus, baseline = 5, 20, "0-3", None
    exe = os.path.join(ROOT, "build", "release", "bin", "quorvel-core")
    while args:
        a = args.pop(0)
        if a == "--bursts":
            bursts = int(args.pop(0))
        elif a == "--singles":
            singles = int(args.pop(0))
        elif a == "--server-cpus":
            cpus = args.pop(0)
        elif a == "--baseline":
            baseline = os.path.abspath(args.pop(0))
        else:
            exe = os.path.abspath(a)
    for tool in ("dbus-run-session", "gnome-keyring-daemon", "taskset"):
        if not shutil.which(tool):
            raise SystemExit("needs %s" % tool)
    client_cpus = cpus_other_than(cpus)
    model = ModelServer(("127.0.0.1", 0), Model)
    threading.Thread(target=model.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % model.server_address[1]
    root = tempfile.mkdtemp(prefix="acp-new-session-")
    servers = []
    try:
        servers.append(Server(exe, "new", url, root, cpus))
        if baseline:
            servers.append(Server(baseline, "base", url, root, cpus))
        # One unmeasured burst warms each server (its first sessions build what later ones reuse).
        for s in servers:
            s.round(10, client_cpus)
        for _ in range(singles):
            for s in servers:
                times, cpu = s.round(1, client_cpus)
                s.single += times
                s.cpu_per_session.append(cpu)
        spread = {s.label: [] for s in servers}
        for _ in range(bursts):
            for s in servers:
                del Model.arrivals[:]
                times, _ = s.round(50, client_cpus)
                s.burst += times
                if Model.arrivals:
                    spread[s.label].append((min(Model.arrivals) - s.released, max(Model.arrivals) - s.released))
        print("load average: %s; server on cpus %s, clients on %s" % (
            " ".join("%.2f" % x for x in os.getloadavg()), cpus, client_cpus or "the same"))
        print("%-6s %10s %10s %10s %10s %10s %10s %12s" % ("server", "1: p50 ms", "1: p99 ms", "1: max",
                                                           "50: p50 ms", "50: p99 ms", "50: max", "cpu ms/sess"))
        for s in servers:
            print("%-6s %10.1f %10.1f %10.1f %10.1f %10.1f %10.1f %12.1f" % (
                s.label, pct(s.single, 50), pct(s.single, 99), max(s.single), pct(s.burst, 50),
                pct(s.burst, 99), max(s.burst), sum(s.cpu_per_session) / len(s.cpu_per_session) * 1000))
        for label, rows in spread.items():
            if rows:
                print("%s: model requests of a burst arrived %s ms after it began" % (
                    label, ", ".join("%.0f-%.0f" % (a * 1000, b * 1000) for a, b in rows)))
    finally:
        for s in servers:
            s.close()
        model.shutdown()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
