#!/usr/bin/env python3
"""What a tool call and a session listing cost as the user's data grows while the answer does not.

    bench/tool_bounds_bench.py [path/to/quorvel-core] [--only read,whole,grep,sessions]
                               [--read-mb 20,200,2000] [--whole-mb 2,20,60] [--tree-mb 10,100,1000]
                               [--sessions 300,3000,30000]

Every case runs the program as the README's quick start does (ANTHROPIC_API_KEY and BASE_URL in
the environment) against a scripted loopback Anthropic endpoint, at three sizes:
  read      a one-shot whose model calls Read {"file_path": F, "offset": 10} on a file of N MB of
            numbered text lines; wall time and peak RSS (/usr/bin/time), and the length of the
            tool result the model got (it should not grow with the file)
  whole     the same with a plain Read (no offset) of files up to the 64 MiB whole-file limit
  grep      a one-shot whose model calls Grep of a word on every line of a tree of N MB (files of
            5 KB); beside it a full `rg --line-number` run of the same search over the same tree
            (its output to /dev/null); the ratio of the two, and the lines the model got
  sessions  `--list-sessions` and a one-shot `--continue` in a data home of N saved sessions
            (`[session] max_sessions = 100000`), made from one real session copied N times; the
            cost per session, and its ratio to the smallest size's
Each figure is the median of --runs runs (3).
Goals (issue figures): read peak RSS under 100 MiB at 2 GB with the same text at every size;
grep at most 0.5 of the full rg run at 1 GB; sessions' cost per session at 30,000 within 1.5x of
that at 3,000.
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
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup_bench import Instant, run_measured  # noqa: E402  (the scripted vendor, the timing)


class Recording(Instant):
    """The Instant endpoint, which also keeps the text of the last tool result it was sent."""
    last_result = [""]

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        raw = self.rfile.read(length)
        body = json.loads(raw or b"{}")
        for message in body.get("messages", []):
            content = message.get("content")
            if isinstance(content, list):
                for block in content:
                    if isinstance(block, dict) and block.get("type") == "tool_result":
                        text = block.get("content")
                        if isinstance(text, list):
                            text = "".join(b.get("text", "") for b in text if isinstance(b, dict))
                        Recording.last_result[0] = text or ""
        # Instant reads the same body again for its answer; the connection's own reader is put
        # back for the next request.
        connection, self.rfile = self.rfile, _Replay(raw)
        try:
            super().do_POST()
        finally:
            self.rfile = connection


class _Replay:
    def __init__(self, data):
        self.data = data

    def read(self, n):
        out, self.data = self.data[:n], self.data[n:]
        return out


class Server(http.server.ThreadingHTTPServer):
    request_queue_size = 64
    daemon_threads = True


def write_lines(path, megabytes):
    line = "%09d the quick brown fox jumps over the lazy dog, a line of numbered text.\n"
    target = megabytes * 1000 * 1000
    with open(path, "w") as f:
        written, n = 0, 0
        chunk = []
        while written < target:
            text = line % n
            chunk.append(text)
            written += len(text)
            n += 1
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))


def write_tree(root, megabytes):
    per_file = 5000
    files = max(1, megabytes * 1000 * 1000 // per_file)
    body = "".join("row %03d holds the word fox among others\n" % i for i in range(per_file // 40))
    for i in range(files):
        folder = os.path.join(root, "d%03d" % (i // 1000))
        if i % 1000 == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%06d.txt" % i), "w") as f:
            f.write(body)
    return files


def median_run(argv, env, cwd, scratch, runs):
    results = [run_measured(argv, env, cwd, scratch) for _ in range(runs)]
    for elapsed, code, out, err, _ in results:
        if code != 0:
            raise RuntimeError("%s exited %d: %s" % (argv[1:3], code, err.decode(errors="replace")[-400:]))
    return (statistics.median(r[0] for r in results), max(r[4] for r in results))


def home(root, name, config=""):
    path = os.path.join(root, name)
    os.makedirs(os.path.join(path, "q"), exist_ok=True)
    os.makedirs(os.path.join(path, "project"), exist_ok=True)
    with open(os.path.join(path, "q", "config.toml"), "w") as f:
        f.write(config)
    return path


def tool_case(exe, url, scratch, runs, name, sizes, make, call):
    print("%s:" % name)
    rows = []
    for size in sizes:
        base = home(scratch, "%s-%d" % (name, size))
        env = dict(os.environ, HOME=base, QUORVEL_HOME=os.path.join(base, "q"), ANTHROPIC_API_KEY="bench",
                   BASE_URL=url)
        cwd = os.path.join(base, "project")
        target, extra = make(cwd, size)
        argv = [exe, "--no-color", "--auto-approve", call(target)]
        elapsed, peak = median_run(argv, env, cwd, scratch, runs)
        result = Recording.last_result[0]
        rows.append((size, elapsed, peak, result))
        line = "  %6d MB: %8.3f s, peak RSS %7.1f MiB, result %7d chars" % (
            size, elapsed, peak / 1024.0, len(result))
        if extra:
            line += ", " + extra(target, elapsed, result)
        print(line)
        shutil.rmtree(base, ignore_errors=True)
    first, last = rows[0], rows[-1]
    print("  ratio largest/smallest: time %.2f, peak RSS %.2f, result length %.2f" % (
        last[1] / first[1], last[2] / first[2], len(last[3]) / max(1, len(first[3]))))


def rg_seconds(tree, runs):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        subprocess.run(["rg", "--line-number", "--null", "--regexp", "fox", "--", tree],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def session_case(exe, url, scratch, runs, sizes):
    print("sessions:")
    template_home = home(scratch, "sessions-template", "[session]\nmax_sessions = 100000\n")
    env = dict(os.environ, HOME=template_home, QUORVEL_HOME=os.path.join(template_home, "q"),
               ANTHROPIC_API_KEY="bench", BASE_URL=url)
    cwd = os.path.join(template_home, "project")
    subprocess.run([exe, "--no-color", "say hi"], env=env, cwd=cwd, check=True, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    sessions = os.path.join(template_home, "q", "sessions")
    with open(os.path.join(sessions, "index.json")) as f:
        index = json.load(f)
    meta = index["sessions"][0]
    file_name = next(n for n in os.listdir(sessions) if n.endswith("_%s.json" % meta["id"]))
    with open(os.path.join(sessions, file_name)) as f:
        template = f.read()
    rows = []
    for n in sizes:
        base = home(scratch, "sessions-%d" % n, "[session]\nmax_sessions = 100000\n")
        folder = os.path.join(base, "q", "sessions")
        os.makedirs(folder)
        entries = []
        for i in range(n):
            sid = "%012x" % (0xb0000000 + i)
            with open(os.path.join(folder, file_name.replace(meta["id"], sid)), "w") as f:
                f.write(template.replace(meta["id"], sid))
            entries.append(dict(meta, id=sid))
        with open(os.path.join(folder, "index.json"), "w") as f:
            json.dump(dict(index, sessions=entries), f)
        env = dict(os.environ, HOME=base, QUORVEL_HOME=os.path.join(base, "q"), ANTHROPIC_API_KEY="bench",
                   BASE_URL=url)
        cwd = os.path.join(base, "project")
        listed, _ = median_run([exe, "--no-color", "--list-sessions"], env, cwd, scratch, runs)
        continued, _ = median_run([exe, "--no-color", "--continue", "say hi"], env, cwd, scratch, runs)
        rows.append((n, listed, continued))
        print("  %6d sessions: --list-sessions %7.3f s (%6.1f us each), --continue %7.3f s (%6.1f us each)" % (
            n, listed, listed / n * 1e6, continued, continued / n * 1e6))
        shutil.rmtree(base, ignore_errors=True)
    for label, index in (("--list-sessions", 1), ("--continue", 2)):
        per = [row[index] / row[0] for row in rows]
        print("  %s cost per session, largest/middle: %.2f, largest/smallest: %.2f" % (
            label, per[-1] / per[len(per) // 2], per[-1] / per[0]))


def main():
    args = sys.argv[1:]
    exe = os.path.join(ROOT, "build", "dev", "bin", "quorvel-core")
    only = {"read", "whole", "grep", "sessions"}
    read_mb, whole_mb, tree_mb, counts, runs = [20, 200, 2000], [2, 20, 60], [10, 100, 1000], [300, 3000, 30000], 3
    while args:
        arg = args.pop(0)
        if arg == "--only":
            only = set(args.pop(0).split(","))
        elif arg == "--read-mb":
            read_mb = [int(x) for x in args.pop(0).split(",")]
        elif arg == "--whole-mb":
            whole_mb = [int(x) for x in args.pop(0).split(",")]
        elif arg == "--tree-mb":
            tree_mb = [int(x) for x in args.pop(0).split(",")]
        elif arg == "--sessions":
            counts = [int(x) for x in args.pop(0).split(",")]
        elif arg == "--runs":
            runs = int(args.pop(0))
        else:
            exe = os.path.abspath(arg)

    server = Server(("127.0.0.1", 0), Recording)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]
    scratch = tempfile.mkdtemp(prefix="tool-bounds-", dir="/var/tmp")
    try:
        def text_file(cwd, size):
            path = os.path.join(cwd, "big.txt")
            write_lines(path, size)
            return path, None

        if "read" in only:
            tool_case(exe, url, scratch, runs, "read", read_mb, text_file,
                      lambda path: 'call Read 1 {"file_path": "%s", "offset": 10}' % path)
        if "whole" in only:
            tool_case(exe, url, scratch, runs, "whole", whole_mb, text_file,
                      lambda path: 'call Read 1 {"file_path": "%s"}' % path)
        if "grep" in only:
            def tree(cwd, size):
                path = os.path.join(cwd, "tree")
                files = write_tree(path, size)

                def beside(target, elapsed, result):
                    full = rg_seconds(target, runs)
                    return "%d files, full rg %.3f s, ratio %.2f, %d lines" % (
                        files, full, elapsed / full, len(result.splitlines()))
                return path, beside
            tool_case(exe, url, scratch, runs, "grep", tree_mb, tree,
                      lambda path: 'call Grep 1 {"pattern": "fox", "path": "%s"}' % path)
        if "sessions" in only:
            session_case(exe, url, scratch, runs, counts)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
        server.shutdown()


if __name__ == "__main__":
    main()
