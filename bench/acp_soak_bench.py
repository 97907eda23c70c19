#!/usr/bin/env python3
"""A long life of one `acp serve`: many sessions created, prompted and deleted, in one run.

    bench/acp_soak_bench.py [path/to/quorvel-core] [--sessions N] [--at-once K]
    bench/acp_soak_bench.py [path/to/quorvel-core] --keep-idle [--checkpoints 100,1000]
                            [--again M] [--nofile L]

The server runs under its own D-Bus session with an unlocked gnome-keyring (its key lives
there) and talks to a loopback model that answers every Messages request with one short text
stream. N sessions (default 1000), K at a time (default 10), each created, prompted to `done`
and deleted, on both surfaces in turn.
Printed: sessions completed, the server's threads, descriptors and RSS before the first session
(after a warm-up of K sessions) and after the last delete (once idle threads have left), and the
sessions per second.
Goal: every session completes; threads and descriptors after within 10 % of before; RSS growth
under 20 MiB.

With --keep-idle, sessions are created and prompted one after another and kept, never deleted,
as a client that leaves its sessions behind does; at each checkpoint (default 100 and 1,000
sessions) the server's threads, descriptors and RSS are printed, with whether every prompt so
far was answered and whether /v1/health still answers.
Goal: every prompt answered; threads and descriptors flat from checkpoint to checkpoint (an
idle session holds no engine), RSS growing by the stored sessions only; the seconds per prompt
(over the prompts since the last checkpoint) at the last checkpoint at most 1.5x those at the
first (`--checkpoints 300,3000`): a prompt's cost does not grow with the sessions kept.
--again M then prompts the M oldest of those sessions once more, one after another (each
engine is built again from the store), checking /v1/health every 100 prompts, and ends with a
new session prompted. --nofile L starts the server under `ulimit -n L` (Debian's default is
1024), so that a server that kept what idle sessions held would run out on the way.

    bench/acp_soak_bench.py [path/to/quorvel-core] --burst N [--rounds R]

With --burst, N sessions (default 50) are created, then R rounds (default 3), 2 s apart, each
prompt every session at once, with the configuration's own `max_sessions` (20) and the
server's resident bound of 16, so that idle engines are let go between rounds and sessions
outnumber what pruning keeps. Printed per round: streams ended `done`, with the vendor's error,
or otherwise, and the first-event latency (p50, p99); then, once the server stopped, how many
sessions' files hold all R turns.
Goal: every stream ends `done`; every session's file holds its R turns; the warm rounds' p99
first-event latency under 250 ms.
"""

import http.client
import http.server
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from cli_bench import Instant  # noqa: E402  (the model that answers one short text stream)


# The start of a shell script run inside dbus-run-session: an unlocked gnome-keyring that holds
# the server's key, waited for (at most 30 s) before the script goes on.
KEYRING_UNLOCKED = ("printf bench | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                    "i=0; until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                    "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; "
                    "do i=$((i+1)); [ $i -gt 600 ] && break; sleep 0.05; done; ")


class Counting(Instant):
    """The instant model, counting the prompts it saw."""
    count = 0
    lock = threading.Lock()

    def do_POST(self):
        with Counting.lock:
            Counting.count += 1
        super().do_POST()


def proc_counts(pid):
    threads = len(os.listdir("/proc/%d/task" % pid))
    fds = len(os.listdir("/proc/%d/fd" % pid))
    rss = 0
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1]) * 1024
    return threads, fds, rss


def server_pid(session_pid, exe):
    """The server among the D-Bus session's children (the shell that became it)."""
    children = []
    for task in os.listdir("/proc/%d/task" % session_pid):
        with open("/proc/%d/task/%s/children" % (session_pid, task)) as f:
            children += [int(c) for c in f.read().split()]
    for child in children:
        try:
            if os.path.realpath("/proc/%d/exe" % child) == os.path.realpath(exe):
                return child
        except OSError:
            pass
    raise SystemExit("server process not found")


def stop_server(session, pid):
    """SIGTERM to the server itself (dbus-run-session does not pass it on), then its session."""
    try:
        os.kill(pid, signal.SIGTERM)
        for _ in range(600):
            os.kill(pid, 0)
            time.sleep(0.1)
    except ProcessLookupError:
        pass
    session.terminate()
    session.wait(timeout=60)


def request(port, key, method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    headers = {"X-API-Key": key}
    if body is not None:
        headers["Content-Type"] = "application/json"
        body = json.dumps(body)
    conn.request(method, path, body=body, headers=headers)
    answer = conn.getresponse()
    data = answer.read()
    conn.close()
    return answer.status, data


def create_and_prompt(port, key, n):
    """One session created and prompted, on either surface by turn: its address (None when it
    could not be created) and whether the prompt ran to `done`."""
    base = "/v1/sessions" if n % 2 == 0 else "/sessions"
    status, body = request(port, key, "POST", base, {})
    if status != 200:
        return None, False
    sid = json.loads(body)["session_id"]
    route = "/prompt" if n % 2 == 0 else "/messages"
    status, body = request(port, key, "POST", base + "/" + sid + route, {"text": "hello %d" % n})
    return base + "/" + sid, status == 200 and b'"kind":"done"' in body


def one_session(port, key, n):
    path, done = create_and_prompt(port, key, n)
    if path is None:
        return False
    status, _ = request(port, key, "DELETE", path)
    return done and status == 204


def prompt_and_keep(port, key, n, kept):
    """One session created and prompted to `done`, left as it is (its address added to `kept`)."""
    path, done = create_and_prompt(port, key, n)
    if path is not None:
        kept.append(path)
    return done


def prompt_again(port, key, path, n):
    """A kept session prompted once more; whether it ran to `done`."""
    route = "/prompt" if path.startswith("/v1/") else "/messages"
    status, body = request(port, key, "POST", path + route, {"text": "again %d" % n})
    return status == 200 and b'"kind":"done"' in body


def again_oldest(port, key, pid, kept, count):
    """The oldest `count` kept sessions prompted again one after another, then a new session."""
    print("acp serve: the %d oldest sessions prompted again, one after another" % count)
    print("  %8s %9s %8s %12s %10s %8s" % ("prompted", "answered", "threads", "descriptors", "RSS MiB", "health"))
    answered = 0
    health_failures = 0
    for n, path in enumerate(kept[:count], start=1):
        answered += 1 if prompt_again(port, key, path, n) else 0
        if n % 100 == 0 or n == count:
            health, _ = request(port, key, "GET", "/v1/health")
            health_failures += 0 if health == 200 else 1
            counts = proc_counts(pid)
            print("  %8d %9d %8d %12d %10.1f %8d" % (n, answered, counts[0], counts[1], counts[2] / 2**20, health))
    fresh = create_and_prompt(port, key, len(kept) + 1)[1]
    print("  a new session afterwards: %s" % ("answered" if fresh else "NOT answered"))
    return answered == min(count, len(kept)) and health_failures == 0 and fresh


def keep_idle(port, key, pid, checkpoints, kept):
    """Sessions prompted one after another and kept; counts printed at each checkpoint."""
    print("acp serve idle sessions: prompted one after another, none deleted")
    print("  %8s %9s %8s %12s %10s %8s %8s" % ("sessions", "answered", "threads", "descriptors", "RSS MiB",
                                               "health", "s/prompt"))
    base = proc_counts(pid)
    print("  %8d %9s %8d %12d %10.1f %8s %8s" % (0, "-", base[0], base[1], base[2] / 2**20, "-", "-"))
    answered = 0
    done = 0
    per_prompt = []
    for target in checkpoints:
        # Seconds per prompt over the prompts since the last checkpoint: what a prompt costs with
        # that many sessions kept.
        started, first = time.monotonic(), done
        while done < target:
            answered += 1 if prompt_and_keep(port, key, done, kept) else 0
            done += 1
        elapsed = time.monotonic() - started
        per_prompt.append(elapsed / max(1, done - first))
        counts = proc_counts(pid)
        health, _ = request(port, key, "GET", "/v1/health")
        print("  %8d %9d %8d %12d %10.1f %8d %8.3f" % (done, answered, counts[0], counts[1], counts[2] / 2**20,
                                                     health, per_prompt[-1]))
    if len(per_prompt) > 1:
        ratio = per_prompt[-1] / per_prompt[0]
        print("  s/prompt at %d sessions against %d: x%.2f (goal: at most 1.5)" % (checkpoints[-1], checkpoints[0], ratio))
    return answered == done


def run_batch(port, key, first, count, at_once):
    results = []
    lock = threading.Lock()
    next_n = [first]

    def worker():
        while True:
            with lock:
                n = next_n[0]
                next_n[0] += 1
            if n >= first + count:
                return
            ok = one_session(port, key, n)
            with lock:
                results.append(ok)

    workers = [threading.Thread(target=worker) for _ in range(at_once)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return sum(results)


def stream_prompt(port, key, sid, text):
    """One prompt on the REST surface, its stream read as it comes: how it ended ("done",
    "error: <body>" or "other: <status>") and the seconds until its first event."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=120)
    started = time.monotonic()
    conn.request("POST", "/v1/sessions/%s/prompt" % sid, body=json.dumps({"text": text}),
                 headers={"X-API-Key": key, "Content-Type": "application/json"})
    answer = conn.getresponse()
    first, data = None, b""
    while True:
        chunk = answer.read1(65536) if answer.status == 200 else answer.read()
        if not chunk:
            break
        if first is None and b"event:" in data + chunk:
            first = time.monotonic() - started
        data += chunk
        if answer.status != 200:
            break
    conn.close()
    if answer.status != 200:
        return "other: %d %s" % (answer.status, data[:200]), first
    if b"event: done" in data:
        return "done", first
    match = re.search(rb"event: error\ndata: (.*)\n", data)
    return ("error: " + match.group(1).decode()) if match else "other: " + data[-200:].decode(), first


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))]


def burst(port, key, count, rounds):
    """`count` sessions, then `rounds` rounds of a prompt to each at once; the session ids and
    whether every stream ended `done`."""
    sids = []
    for _ in range(count):
        status, body = request(port, key, "POST", "/v1/sessions", {})
        if status != 200:
            print("  session create failed: %d %s" % (status, body[:200]))
            return sids, False
        sids.append(json.loads(body)["session_id"])
    print("acp serve burst: %d sessions, %d rounds of %d prompts at once, 2 s apart" % (count, rounds, count))
    print("  %5s %6s %6s %6s %12s %12s" % ("round", "done", "error", "other", "p50 first ms", "p99 first ms"))
    all_done = True
    for r in range(rounds):
        outcomes = [None] * count

        def one(i):
            outcomes[i] = stream_prompt(port, key, sids[i], "burst s%d r%d" % (i, r))
        threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        ends = [o[0] for o in outcomes]
        firsts = [o[1] for o in outcomes if o[1] is not None]
        done = ends.count("done")
        errors = [e for e in ends if e.startswith("error")]
        print("  %5d %6d %6d %6d %12.1f %12.1f" % (r + 1, done, len(errors), count - done - len(errors),
                                                  1000 * percentile(firsts, 50) if firsts else -1,
                                                  1000 * percentile(firsts, 99) if firsts else -1))
        for e in sorted(set(e for e in ends if e != "done"))[:3]:
            print("    " + e[:300])
        all_done = all_done and done == count
        time.sleep(2)
    return sids, all_done


def turns_stored(sessions_dir, sids, rounds):
    """How many of the sessions have all their rounds' prompts in their file and its log."""
    complete = 0
    names = os.listdir(sessions_dir)
    for i, sid in enumerate(sids):
        text = ""
        for name in names:
            if sid in name and (name.endswith(".json") or name.endswith(".wal")):
                with open(os.path.join(sessions_dir, name)) as f:
                    text += f.read()
        complete += 1 if all(("burst s%d r%d" % (i, r)) in text for r in range(rounds)) else 0
    return complete


def main():
    args = sys.argv[1:]
    exe = os.path.join(ROOT, "build", "dev", "bin", "quorvel-core")
    sessions, at_once = 1000, 10
    idle, checkpoints = False, [100, 1000]
    again, nofile = 0, None
    burst_sessions, rounds = 0, 3
    while args:
        a = args.pop(0)
        if a == "--sessions":
            sessions = int(args.pop(0))
        elif a == "--at-once":
            at_once = int(args.pop(0))
        elif a == "--keep-idle":
            idle = True
        elif a == "--again":
            again = int(args.pop(0))
        elif a == "--nofile":
            nofile = int(args.pop(0))
        elif a == "--burst":
            burst_sessions = int(args.pop(0))
        elif a == "--rounds":
            rounds = int(args.pop(0))
        elif a == "--checkpoints":
            checkpoints = sorted(int(c) for c in args.pop(0).split(","))
        else:
            exe = os.path.abspath(a)
    # A backlog above the clients: a burst of connections is not turned into SYN retries.
    http.server.ThreadingHTTPServer.request_queue_size = 256
    model = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Counting)
    threading.Thread(target=model.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp(prefix="acp-soak-")
    os.makedirs(os.path.join(home, "quorvel"), exist_ok=True)
    with open(os.path.join(home, "quorvel", "config.toml"), "w") as config:
        config.write('[default]\nprovider = "anthropic"\n\n[providers.anthropic]\napi_key = "bench"\n'
                     'base_url = "http://127.0.0.1:%d"\n' % model.server_address[1])
        # A server keeps the sessions its clients leave: none is pruned on the way. A burst
        # keeps the default, which its sessions outnumber.
        if not burst_sessions:
            config.write('\n[session]\nmax_sessions = 1000000\n')
    project = os.path.join(home, "project")
    os.makedirs(project)
    env = dict(os.environ, HOME=home, QUORVEL_HOME=os.path.join(home, "quorvel"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_CONFIG_HOME=os.path.join(home, "config"))
    limit = "ulimit -n %d; " % nofile if nofile else ""
    script = KEYRING_UNLOCKED + limit + "exec \"$0\" acp serve --bind 127.0.0.1:0"
    server = subprocess.Popen(["dbus-run-session", "--", "sh", "-c", script, exe], cwd=project, env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    key, port, pid = None, None, None
    seen = []
    for line in server.stderr:
        seen.append(line)
        match = re.match(r"^  ([0-9a-f]{64})$", line.rstrip("\n"))
        if match:
            key = match.group(1)
        match = re.search(r"serving on http://127\.0\.0\.1:(\d+)/", line)
        if match:
            port = int(match.group(1))
            break
    threading.Thread(target=lambda: [None for _ in server.stderr], daemon=True).start()
    if key is None or port is None:
        print("server did not start:\n" + "".join(seen))
        return 1
    pid = server_pid(server.pid, exe)

    if burst_sessions:
        sids, ok = burst(port, key, burst_sessions, rounds)
        stop_server(server, pid)
        model.shutdown()
        stored = turns_stored(os.path.join(home, "quorvel", "sessions"), sids, rounds)
        print("  sessions whose file holds all %d turns: %d / %d" % (rounds, stored, len(sids)))
        return 0 if ok and stored == len(sids) else 1

    if idle:
        kept = []
        ok = keep_idle(port, key, pid, checkpoints, kept)
        if again:
            ok = again_oldest(port, key, pid, kept, again) and ok
        stop_server(server, pid)
        model.shutdown()
        return 0 if ok else 1

    run_batch(port, key, 0, at_once, at_once)
    time.sleep(15)  # idle pool threads and client drivers leave
    before = proc_counts(pid)
    started = time.monotonic()
    completed = run_batch(port, key, at_once, sessions, at_once)
    elapsed = time.monotonic() - started
    time.sleep(15)
    after = proc_counts(pid)
    load = os.getloadavg()
    print("acp serve soak: %d sessions, %d at a time; load average %.1f %.1f %.1f" % ((sessions, at_once) + load))
    print("  completed       %d / %d (model saw %d prompts)" % (completed, sessions, Counting.count))
    print("  sessions/s      %.1f" % (sessions / elapsed))
    print("  threads         before %d  after %d  (%+.1f %%)" % (before[0], after[0], 100.0 * (after[0] - before[0]) / before[0]))
    print("  descriptors     before %d  after %d  (%+.1f %%)" % (before[1], after[1], 100.0 * (after[1] - before[1]) / before[1]))
    print("  RSS             before %.1f MiB  after %.1f MiB  (growth %.1f MiB)" %
          (before[2] / 2**20, after[2] / 2**20, (after[2] - before[2]) / 2**20))
    stop_server(server, pid)
    model.shutdown()
    return 0 if completed == sessions else 1


if __name__ == "__main__":
    sys.exit(main())
