#!/usr/bin/env python3
"""Start-up figures of the quorvel-core executable, every case side by side in one run.

    bench/startup_bench.py [path/to/quorvel-core] [--baseline other/quorvel-core] [--runs N]
                           [--only case,case] [--syscalls]

The cases run interleaved (round after round, one run of each case per round), so that the
load of a shared machine falls on all of them alike; the table gives the median and the slowest
wall time and the largest peak resident set (maximum RSS of the child, through /usr/bin/time,
whose own start is in every figure: see the `true` case).
Cases:
  true            /bin/true: the cost of starting any process here
  version         `--version`
  one-shot        a one-shot text turn against an instant loopback Anthropic endpoint, warm data
                  home, the machine's PATH (Node.js and npx on it when the machine has them), the
                  key given with --api-key
  one-shot-env    the same turn as the README's quick start runs it: ANTHROPIC_API_KEY exported
                  (which also gives the vision tools a backend) and BASE_URL naming the endpoint,
                  no key on the command line
  one-shot-env-fresh  the same with a new, empty data home every run
  one-shot-nonode the same with a PATH that holds no Node.js
  one-shot-fresh  the same turn with a new, empty data home every run
  read-loop       one turn in which the model calls Read 40 times, one call per request
  mcp-echo        one turn in which the model calls the echo tool of
                  @modelcontextprotocol/server-everything (stdio) 60 times; beside it
  read-60         the same turn calling Read 60 times (the difference per call is printed)
  tui             the full-screen UI in a tmux pane until its composer is drawn
  tui-baseline    the same pane running a shell that prints the composer's text at once: what
                  tmux itself costs (starting the pane, reading the screen every 2 ms); every pane
                  starts in one tmux server that the bench keeps running on a socket of its own
With --baseline every case of the program runs beside the same case of the other build (its
rows end in "@base"), in data homes of its own.
With --syscalls each case also runs once under `strace -f -c` (after the timed rounds, so that
the tracing slows none of them), and the table gains its flushes to the disk (fsync and
fdatasync calls) and the threads and processes it started (clone calls).
The mcp cases need build/third_party/mcp-node (scripts/setup installs it), the tui case tmux;
without them those cases are left out.
Peak memory is the whole process tree's: /usr/bin/time reports the largest of the program and
the children it waited for (an `ffmpeg -version` probe among them).
Goals (release build): one-shot and one-shot-env at most 20 ms and 25 MiB, one-shot-fresh and
one-shot-env-fresh at most 40 ms,
version at most 5 ms and 14 MiB, tui at most 150 ms above tui-baseline, mcp-echo at most
0.5 ms per call above read-60.
"""

import http.server
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
EVERYTHING = os.path.join(ROOT, "build", "third_party", "mcp-node", "node_modules", "@modelcontextprotocol",
                          "server-everything", "dist", "index.js")


def sse(events):
    return "".join("event: %s\ndata: %s\n\n" % (kind, json.dumps(data)) for kind, data in events).encode()


def message_start():
    return ("message_start", {"type": "message_start", "message": {
        "id": "msg_bench", "type": "message", "role": "assistant", "model": "claude-sonnet-4-6",
        "content": [], "usage": {"input_tokens": 11, "output_tokens": 1}}})


TEXT = sse([
    message_start(),
    ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}}),
    ("content_block_delta", {"type": "content_block_delta", "index": 0,
                             "delta": {"type": "text_delta", "text": "Hello there."}}),
    ("content_block_stop", {"type": "content_block_stop", "index": 0}),
    ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"}, "usage": {"output_tokens": 5}}),
    ("message_stop", {"type": "message_stop"}),
])


def tool_call(n, name, arguments):
    return sse([
        message_start(),
        ("content_block_start", {"type": "content_block_start", "index": 0, "content_block": {
            "type": "tool_use", "id": "toolu_%d" % n, "name": name, "input": {}}}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                 "delta": {"type": "input_json_delta", "partial_json": json.dumps(arguments)}}),
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "tool_use"},
                           "usage": {"output_tokens": 5}}),
        ("message_stop", {"type": "message_stop"}),
    ])


class Instant(http.server.BaseHTTPRequestHandler):
    """Answers at once. A prompt "call <tool> <n> <json>" gets n calls of the tool, one per request
    (counted from the tool results already in the conversation), then a short text."""
    protocol_version = "HTTP/1.1"
    # The headers and the body leave in two writes: with Nagle's algorithm the second waits for
    # the client's delayed acknowledgement of the first (about 40 ms on Linux) on every request.
    disable_nagle_algorithm = True

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", "0"))) or b"{}")
        answer = TEXT
        messages = body.get("messages", [])
        first = messages[0]["content"] if messages else ""
        if isinstance(first, list):
            first = "".join(block.get("text", "") for block in first if isinstance(block, dict))
        if first.startswith("call "):
            _, tool, count, arguments = first.split(" ", 3)
            done = sum(1 for m in messages if m.get("role") == "assistant")
            if done < int(count):
                answer = tool_call(done, tool, json.loads(arguments))
        reply(self, answer)

    def log_message(self, *args):
        pass


def reply(handler, body, content_type="text/event-stream"):
    """Answers a scripted endpoint's request with status 200 and `body`, its length given."""
    handler.send_response(200)
    handler.send_header("content-type", content_type)
    handler.send_header("content-length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)


class Server(http.server.ThreadingHTTPServer):
    """A scripted endpoint's server, its backlog larger than a bench's clients (Python's default
    of 5 turns a burst of connections into one-second SYN retries)."""
    request_queue_size = 64
    daemon_threads = True


def run_measured(argv, env, cwd, scratch):
    """Wall time, exit code, output and the child's peak RSS in KiB. The peak comes from
    /usr/bin/time when it is there: a child forked from this Python process would report the
    interpreter's own pages as its peak."""
    peak_file = os.path.join(scratch, "peak")
    timed = ["/usr/bin/time", "-f", "%M", "-o", peak_file] + argv if os.path.exists("/usr/bin/time") else argv
    start = time.perf_counter()
    proc = subprocess.Popen(timed, env=env, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    out = proc.stdout.read()
    err = proc.stderr.read()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.perf_counter() - start
    peak = usage.ru_maxrss
    if timed is not argv:
        try:
            with open(peak_file) as f:
                peak = int(f.read().split()[-1])
        except (OSError, ValueError, IndexError):
            pass
    return elapsed, os.waitstatus_to_exitcode(status), out, err, peak


def syscall_counts(argv, env, cwd, scratch):
    """Flushes to the disk and clone calls of one run under strace, or None without strace."""
    strace = shutil.which("strace")
    if not strace:
        return None
    summary = os.path.join(scratch, "strace-summary")
    subprocess.run([strace, "-f", "-c", "-o", summary] + argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    flushes = clones = 0
    with open(summary) as f:
        for line in f:
            fields = line.split()
            if len(fields) < 5 or not fields[3].isdigit():
                continue
            if fields[-1] in ("fsync", "fdatasync"):
                flushes += int(fields[3])
            elif fields[-1] in ("clone", "clone3", "fork", "vfork"):
                clones += int(fields[3])
    return flushes, clones


TUI_MARKER = "type / for commands"


class TmuxServer:
    """A tmux server on a socket of the bench's own, kept alive for the whole run by a session
    that only sleeps: every measured pane then starts in a running server, so that no round
    pays for starting one, and the bench neither meets nor disturbs the user's own server."""

    def __init__(self):
        self.socket = "startup-bench-%d" % os.getpid()
        self.tmux(["new-session", "-d", "-s", "keep", "sleep 86400"], check=True)

    def tmux(self, args, **kwargs):
        return subprocess.run(["tmux", "-L", self.socket] + args, **kwargs)

    def close(self):
        self.tmux(["kill-server"], stderr=subprocess.DEVNULL)


def tui_first_frame(server, argv, env, cwd):
    """Seconds from starting `argv` in a new tmux pane to the composer's text on the screen.
    The same procedure measures the program and the baseline (a shell that prints the text at
    once), so that the program's own share is the difference of the two."""
    session = "pane"
    command = " ".join("'%s'" % a.replace("'", "'\\''") for a in argv)
    tmux_env = []
    for key in ("HOME", "QUORVEL_HOME", "PATH"):
        tmux_env += ["-e", "%s=%s" % (key, env[key])]
    server.tmux(["kill-session", "-t", session], stderr=subprocess.DEVNULL)
    start = time.perf_counter()
    server.tmux(["new-session", "-d", "-s", session, "-x", "120", "-y", "40", "-c", cwd] + tmux_env + [command],
                check=True, env=env)
    elapsed = None
    while time.perf_counter() - start < 10:
        screen = server.tmux(["capture-pane", "-p", "-t", session], capture_output=True, text=True).stdout
        if TUI_MARKER in screen:
            elapsed = time.perf_counter() - start
            break
        time.sleep(0.002)
    server.tmux(["kill-session", "-t", session], stderr=subprocess.DEVNULL)
    return elapsed


def program_cases(exe, label, url, root, base, no_node):
    """The cases of one program, each in data homes of its own under `root`."""
    turn = [exe, "--provider", "anthropic", "--api-key", "bench", "--base-url", url, "--model",
            "claude-sonnet-4-6", "--no-color"]
    # The quick start's road: the key and the endpoint from the environment.
    env_turn = [exe, "--no-color"]

    def keyed(pair):
        env, cwd = pair
        return dict(env, ANTHROPIC_API_KEY="bench", BASE_URL=url), cwd

    def home(name, config=""):
        path = os.path.join(root, label + "-" + name)
        os.makedirs(os.path.join(path, "q"), exist_ok=True)
        os.makedirs(os.path.join(path, "project"), exist_ok=True)
        with open(os.path.join(path, "q", "config.toml"), "w") as f:
            f.write(config)
        with open(os.path.join(path, "project", "notes.txt"), "w") as f:
            f.write("one line\n")
        env = dict(base, HOME=path, QUORVEL_HOME=os.path.join(path, "q"))
        return env, os.path.join(path, "project")

    warm_env, warm_cwd = home("warm")
    env_warm_env, env_warm_cwd = home("env-warm")
    nonode_env, nonode_cwd = home("nonode")
    nonode_env["PATH"] = no_node
    fresh_count = [0]

    def fresh():
        fresh_count[0] += 1
        env = dict(base, HOME=os.path.join(root, "%s-fresh-%d" % (label, fresh_count[0])))
        env["QUORVEL_HOME"] = os.path.join(env["HOME"], "q")
        os.makedirs(env["HOME"])
        return env, env["HOME"]

    def reads(count, cwd):
        return 'call Read %d {"file_path": "%s"}' % (count, os.path.join(cwd, "notes.txt"))

    cases = [
        ("version", lambda: ([exe, "--version"], warm_env, warm_cwd)),
        ("one-shot", lambda: (turn + ["say hi"], warm_env, warm_cwd)),
        ("one-shot-nonode", lambda: (turn + ["say hi"], nonode_env, nonode_cwd)),
        ("one-shot-fresh", lambda: (turn + ["say hi"], *fresh())),
        ("one-shot-env", lambda: (env_turn + ["say hi"], *keyed((env_warm_env, env_warm_cwd)))),
        ("one-shot-env-fresh", lambda: (env_turn + ["say hi"], *keyed(fresh()))),
        ("read-loop", lambda: (turn + ["--auto-approve", reads(40, warm_cwd)], warm_env, warm_cwd)),
    ]
    node = shutil.which("node")
    if node and os.path.exists(EVERYTHING):
        mcp_env, mcp_cwd = home("mcp", '[mcp.servers.everything]\ntransport = "stdio"\ncommand = "%s"\n'
                                'args = ["%s", "stdio"]\n' % (node, EVERYTHING))
        cases += [
            ("mcp-echo", lambda: (turn + ["--auto-approve", 'call echo 60 {"message": "hi"}'], mcp_env, mcp_cwd)),
            ("read-60", lambda: (turn + ["--auto-approve", reads(60, mcp_cwd)], mcp_env, mcp_cwd)),
        ]
    tui = None
    if shutil.which("tmux"):
        tui_env, tui_cwd = home("tui", '[default]\nprovider = "anthropic"\nmodel = "claude-sonnet-4-6"\n\n'
                                '[providers.anthropic]\napi_key = "bench"\nbase_url = "%s"\n' % url)
        tui = ([exe] + turn[1:-1], tui_env, tui_cwd)
    return [(name + label_suffix(label), make) for name, make in cases], tui


def label_suffix(label):
    return "" if label == "new" else "@" + label


def main():
    args = sys.argv[1:]
    runs = 20
    only = None
    baseline = None
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    if "--only" in args:
        i = args.index("--only")
        only = set(args[i + 1].split(","))
        del args[i:i + 2]
    syscalls = "--syscalls" in args
    if syscalls:
        args.remove("--syscalls")
    if "--baseline" in args:
        i = args.index("--baseline")
        baseline = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    exe = os.path.abspath(args[0] if args else os.path.join(ROOT, "build", "release", "bin", "quorvel-core"))
    root = tempfile.mkdtemp(prefix="startup-bench-")
    servers = []
    try:
        base = {k: v for k, v in os.environ.items()
                if k not in ("PROVIDER", "API_KEY", "BASE_URL", "MODEL", "ANTHROPIC_API_KEY", "QUORVEL_LOG")}
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Instant)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d" % server.server_address[1]
        no_node = os.path.join(root, "no-node-bin")
        os.makedirs(no_node)
        for tool in ("git", "sh"):
            found = shutil.which(tool)
            if found:
                os.symlink(found, os.path.join(no_node, tool))

        cases = [("true", lambda: (["/bin/true"], base, root))]
        tuis = []
        programs = [(exe, "new")] + ([(baseline, "base")] if baseline else [])
        per_program = [program_cases(program, label, url, root, base, no_node) for program, label in programs]
        # Each case of the program beside the same case of the baseline.
        for group in zip(*[made for made, _ in per_program]):
            cases += list(group)
        for (_, label), (_, tui) in zip(programs, per_program):
            if tui:
                tuis.append(("tui" + label_suffix(label), tui))
        if tuis:
            # The same pane showing the composer's text at once: what tmux itself costs.
            marker = ["/bin/sh", "-c", "printf '%%s\\n' '%s'; exec sleep 60" % TUI_MARKER]
            _, (_, env, cwd) = tuis[0]
            tuis.insert(0, ("tui-baseline", (marker, env, cwd)))
        if only:
            cases = [c for c in cases if c[0].split("@")[0] in only]
            tuis = [t for t in tuis if t[0].split("@")[0] in only or (t[0] == "tui-baseline" and "tui" in only)]

        # One unmeasured run of each case warms the data homes and the page cache.
        for name, make in cases:
            argv, env, cwd = make()
            _, code, _, err, _ = run_measured(argv, env, cwd, root)
            if code != 0:
                print("%s failed with %d: %s" % (name, code, err.decode(errors="replace")[-2000:]))
        results = {name: ([], 0) for name, _ in cases}
        tui_times = {name: [] for name, _ in tuis}
        if tuis:
            tmux_server = TmuxServer()
            servers.append(tmux_server)
            # One unmeasured round warms the data homes and the page cache here too.
            for _, (argv, env, cwd) in tuis:
                tui_first_frame(tmux_server, argv, env, cwd)
        for _ in range(runs):
            for name, make in cases:
                argv, env, cwd = make()
                elapsed, code, _, err, peak = run_measured(argv, env, cwd, root)
                times, top = results[name]
                if code == 0:
                    times.append(elapsed)
                results[name] = (times, max(top, peak))
            for name, (argv, env, cwd) in tuis:
                seconds = tui_first_frame(tmux_server, argv, env, cwd)
                if seconds is not None:
                    tui_times[name].append(seconds)

        print("load average: %s" % " ".join("%.2f" % x for x in os.getloadavg()))
        counts = {}
        if syscalls:
            for name, make in cases:
                argv, env, cwd = make()
                counts[name] = syscall_counts(argv, env, cwd, root)
        print("%-20s %10s %10s %10s %6s%s" % ("case", "median ms", "max ms", "peak MiB", "runs",
                                              " %8s %7s" % ("flushes", "clones") if syscalls else ""))
        for name, _ in cases:
            times, peak = results[name]
            if not times:
                print("%-20s failed" % name)
                continue
            extra = ""
            if syscalls and counts.get(name):
                extra = " %8d %7d" % counts[name]
            print("%-20s %10.2f %10.2f %10.2f %6d%s" % (name, statistics.median(times) * 1000, max(times) * 1000,
                                                        peak / 1024, len(times), extra))
        for name, times in tui_times.items():
            if times:
                print("%-20s %10.2f %10.2f %10s %6d" % (name, statistics.median(times) * 1000, max(times) * 1000,
                                                        "-", len(times)))
        floor = tui_times.get("tui-baseline")
        for name, times in tui_times.items():
            if name != "tui-baseline" and times and floor:
                print("%s above tui-baseline: %.2f ms (median)" % (
                    name, (statistics.median(times) - statistics.median(floor)) * 1000))
        for _, label in programs:
            echo = results.get("mcp-echo" + label_suffix(label), ([], 0))[0]
            read = results.get("read-60" + label_suffix(label), ([], 0))[0]
            if echo and read:
                per_call = (statistics.median(echo) - statistics.median(read)) / 60
                print("mcp echo call above a Read call%s: %.3f ms" % (label_suffix(label), per_call * 1000))
        server.shutdown()
    finally:
        for server in servers:
            server.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
