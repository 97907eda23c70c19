#!/usr/bin/env python3
"""What resuming a large session reads and writes of its file.

    bench/resume_io_bench.py [path/to/quorvel-core] [--megabytes 100]

Makes a session with a one-shot run as the README does (`quorvel-core "..."`, the key and the
endpoint in the environment, a scripted loopback Anthropic endpoint), grows its file to about
the given size (long earlier turns), then resumes it with the line prompt (`--no-tui
--continue`) for two questions of one tool round each, under `strace -f -y`. Printed: the bytes
the resumed run read of the session file, the bytes it wrote whole (through its temporary
files), and what went to the session's round log.
Goal: the file read once (its size), written whole once (at the run's end), the rounds in
between appended to the log.
"""

import collections
import glob
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_bench  # noqa: E402  (the scripted endpoint's reply and server)
from startup_bench import TEXT, tool_call  # noqa: E402  (the scripted vendor's stream)


class Endpoint(http.server.BaseHTTPRequestHandler):
    """A user text last: a Read call; a tool result last: the answer."""
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    file_path = ""

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", "0"))) or b"{}")
        last = body["messages"][-1]["content"] if body.get("messages") else ""
        answered = isinstance(last, list) and any(b.get("type") == "tool_result" for b in last)
        answer = TEXT if answered else tool_call(1, "Read", {"file_path": Endpoint.file_path})
        startup_bench.reply(self, answer)

    def log_message(self, *args):
        pass


Server = startup_bench.Server


def grow(path, megabytes):
    """Earlier turns of 10 KB each until the file holds about `megabytes`, written as the
    program writes it (pretty JSON, through a temporary file)."""
    session = json.load(open(path))
    stamp = session["messages"][0].get("timestamp")
    filler = "x" * 10000
    for i in range(megabytes * 50):
        for role in ("user", "assistant"):
            message = {"role": role, "content": [{"type": "text", "text": "%s %d %s" % (role, i, filler)}]}
            if stamp:
                message["timestamp"] = stamp
            session["messages"].append(message)
    with open(path + ".grow", "w") as f:
        json.dump(session, f, indent=2, ensure_ascii=False)
    os.rename(path + ".grow", path)


def main():
    args = sys.argv[1:]
    exe = os.path.join(ROOT, "build", "dev", "bin", "quorvel-core")
    megabytes = 100
    while args:
        arg = args.pop(0)
        if arg == "--megabytes":
            megabytes = int(args.pop(0))
        else:
            exe = os.path.abspath(arg)
    if shutil.which("strace") is None:
        print("strace is not installed: nothing measured")
        return

    server = Server(("127.0.0.1", 0), Endpoint)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    scratch = tempfile.mkdtemp(prefix="resume-io-bench-")
    try:
        project = os.path.join(scratch, "project")
        sessions = os.path.join(scratch, "q", "sessions")
        os.makedirs(project)
        os.makedirs(os.path.join(scratch, "q"))
        Endpoint.file_path = os.path.join(project, "notes.txt")
        with open(Endpoint.file_path, "w") as f:
            f.write("a line the model reads\n")
        env = dict(os.environ, HOME=scratch, QUORVEL_HOME=os.path.join(scratch, "q"), ANTHROPIC_API_KEY="bench",
                   BASE_URL="http://127.0.0.1:%d" % server.server_address[1])
        subprocess.run([exe, "--auto-approve", "start the session"], env=env, cwd=project, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
        files = [p for p in glob.glob(os.path.join(sessions, "*.json")) if not p.endswith("index.json")]
        grow(files[0], megabytes)
        size = os.path.getsize(files[0])
        name = os.path.basename(files[0])
        log = name[:-len(".json")] + ".wal"

        trace = os.path.join(scratch, "trace")
        subprocess.run(["strace", "-f", "-y", "-o", trace, "-e", "trace=read,pread64,write,pwrite64,rename",
                        exe, "--auto-approve", "--no-tui", "--continue"], input=b"read the notes\nand again\n",
                       env=env, cwd=project, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)
        read = collections.Counter()
        written = collections.Counter()
        call = re.compile(r'(read|pread64|write|pwrite64)\(\d+<([^>]*)>.*?(?:\)\s+=\s+(\d+)|<unfinished)')
        resumed = re.compile(r'<\.\.\. (read|pread64|write|pwrite64) resumed>.*\)\s+=\s+(\d+)')
        pending = {}
        for line in open(trace):
            pid = line.split(" ", 1)[0]
            m = call.search(line)
            if m:
                path = os.path.basename(m.group(2)) if "/sessions/" in m.group(2) else None
                if m.group(3) is None:
                    pending[pid] = (m.group(1), path)
                    continue
                kind, count = m.group(1), int(m.group(3))
            else:
                m = resumed.search(line)
                if not m or pid not in pending:
                    continue
                kind, path = pending.pop(pid)
                count = int(m.group(2))
            if path is None:
                continue
            target = read if kind.endswith("read") else written
            if path == name or path == log:
                target[path] += count
            elif path.startswith(".tmp") and not path.endswith((".claim", ".lock")):
                target["whole writes"] += count
        print("a %.1f MB session resumed for two rounds of one tool call each:" % (size / 1e6))
        print("  read of the file %.1f MB (%.2f x its size)" % (read[name] / 1e6, read[name] / size))
        print("  written whole %.1f MB (%.2f x its size); to the round log %d B" % (
            written["whole writes"] / 1e6, written["whole writes"] / size, written[log]))
        once = 0.9 <= read[name] / size <= 1.1 and 0.9 <= written["whole writes"] / size <= 1.1
        print("goal: read once, written whole once, the rounds appended: %s" % ("met" if once and written[log] > 0
                                                                              else "NOT met"))
    finally:
        server.shutdown()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
