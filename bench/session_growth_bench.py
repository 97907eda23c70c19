#!/usr/bin/env python3
"""What a saved turn costs as a line session grows, and what a kill leaves of it.

    bench/session_growth_bench.py [path/to/quorvel-core] [--turns N] [--kill-after K]

Runs the line prompt as the README feeds it from a pipe (`quorvel-core --no-tui`, the key and the
endpoint in the environment) against a scripted loopback Anthropic endpoint. Every turn is one
tool round (the model reads a 2 KB file) and a short answer. After each answer the bench reads
the program's `/proc/PID/io` and gives the bytes it wrote per turn: `write_bytes` (what reached
the block layer) and `wchar` (what its write calls passed), averaged over turns 6-105 and over
the last hundred turns, and their ratio; beside them the CPU time the program spent per turn (user
and system, from `/proc/PID/stat`), over the first hundred turns and the last hundred.
Goals: write_bytes per turn over the last hundred turns at most 1.5x those over turns 6-105; CPU
per turn over the last hundred turns at most 3x that over turns 1-100 (`--turns 1000`: turns
901-1000 against 1-100).

Then a second session is killed with SIGKILL after turn K (150) and `--continue` asks one more
question: the bench checks that the request holds every answered turn of the killed run.
"""

import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_bench  # noqa: E402  (the scripted endpoint's reply and server)
from startup_bench import message_start, sse, tool_call  # noqa: E402  (the scripted vendor's stream)


def text_answer(text):
    return sse([
        message_start(),
        ("content_block_start", {"type": "content_block_start", "index": 0,
                                 "content_block": {"type": "text", "text": ""}}),
        ("content_block_delta", {"type": "content_block_delta", "index": 0,
                                 "delta": {"type": "text_delta", "text": text}}),
        ("content_block_stop", {"type": "content_block_stop", "index": 0}),
        ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                           "usage": {"output_tokens": 5}}),
        ("message_stop", {"type": "message_stop"}),
    ])


class Endpoint(http.server.BaseHTTPRequestHandler):
    """A user text last: a Read call; a tool result last: the answer "Done <n>." where n counts the
    answers so far. The last request's messages are kept for the checks."""
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    file_path = ""
    last_messages = []
    calls = [0]

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("content-length", "0"))) or b"{}")
        messages = body.get("messages", [])
        Endpoint.last_messages = messages
        last = messages[-1]["content"] if messages else ""
        blocks = last if isinstance(last, list) else [{"type": "text", "text": last}]
        if any(isinstance(b, dict) and b.get("type") == "tool_result" for b in blocks):
            answers = sum(1 for m in messages if m.get("role") == "assistant") // 2
            answer = text_answer("Done %d." % (answers + 1))
        else:
            Endpoint.calls[0] += 1
            answer = tool_call(Endpoint.calls[0], "Read", {"file_path": Endpoint.file_path})
        startup_bench.reply(self, answer)

    def log_message(self, *args):
        pass


Server = startup_bench.Server


def io_of(pid):
    out = {}
    with open("/proc/%d/io" % pid) as f:
        for line in f:
            key, value = line.split(":")
            out[key.strip()] = int(value)
    return out


CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    """User and system CPU seconds of the process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def start_line_prompt(exe, env, cwd, extra=()):
    return subprocess.Popen([exe, "--no-tui", "--no-color", "--auto-approve", *extra], env=env, cwd=cwd,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def wait_for(proc, marker, buffer):
    """Reads the program's output until `marker` shows; what came after it stays in `buffer`."""
    while marker not in buffer[0]:
        chunk = os.read(proc.stdout.fileno(), 65536)
        if not chunk:
            raise RuntimeError("the program ended before %r" % marker)
        buffer[0] += chunk.decode(errors="replace")
    buffer[0] = buffer[0][buffer[0].index(marker) + len(marker):]


def run_turns(proc, turns, on_turn=None):
    buffer = [""]
    per_turn = []
    before = io_of(proc.pid)
    cpu_before = cpu_of(proc.pid)
    for n in range(1, turns + 1):
        proc.stdin.write(("question number %d\n" % n).encode())
        proc.stdin.flush()
        wait_for(proc, "Done %d." % n, buffer)
        # The turn's last save settles before the prompt reads the next line: the next turn's
        # figure takes what is left of it, and averages over many turns are unaffected.
        now = io_of(proc.pid)
        cpu_now = cpu_of(proc.pid)
        per_turn.append((now["write_bytes"] - before["write_bytes"], now["wchar"] - before["wchar"],
                         cpu_now - cpu_before))
        before = now
        cpu_before = cpu_now
        if on_turn:
            on_turn(n)
    return per_turn


def average(values):
    return sum(values) / max(1, len(values))


def main():
    args = sys.argv[1:]
    exe = os.path.join(ROOT, "build", "dev", "bin", "quorvel-core")
    turns, kill_after = 300, 150
    while args:
        arg = args.pop(0)
        if arg == "--turns":
            turns = int(args.pop(0))
        elif arg == "--kill-after":
            kill_after = int(args.pop(0))
        else:
            exe = os.path.abspath(arg)

    # On the disk, not a memory file system: write_bytes counts what reaches the block layer.
    scratch = tempfile.mkdtemp(prefix="session-growth-", dir="/var/tmp")
    home = os.path.join(scratch, "home")
    project = os.path.join(home, "project")
    os.makedirs(os.path.join(home, "q"))
    os.makedirs(project)
    Endpoint.file_path = os.path.join(project, "notes.txt")
    with open(Endpoint.file_path, "w") as f:
        for i in range(40):
            f.write("line %02d of the notes the model reads at every turn, long enough\n" % i)

    server = Server(("127.0.0.1", 0), Endpoint)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]
    env = dict(os.environ, HOME=home, QUORVEL_HOME=os.path.join(home, "q"), ANTHROPIC_API_KEY="bench",
               BASE_URL=url)

    proc = start_line_prompt(exe, env, project)
    started = time.perf_counter()
    per_turn = run_turns(proc, turns)
    elapsed = time.perf_counter() - started
    proc.stdin.close()
    proc.wait(timeout=60)
    early = per_turn[5:105]
    late = per_turn[-100:]
    print("line session of %d turns (one tool round each) in %.1f s" % (turns, elapsed))
    for name, index in (("write_bytes", 0), ("wchar", 1)):
        a = average([t[index] for t in early])
        b = average([t[index] for t in late])
        print("  %-11s per turn: turns 6-105 %9.0f B, turns %d-%d %9.0f B, ratio %.2f" %
              (name, a, turns - 99, turns, b, b / a if a else float("nan")))
    first, last = per_turn[:100], per_turn[-100:]
    a = average([t[2] for t in first]) * 1000
    b = average([t[2] for t in last]) * 1000
    print("  %-11s per turn: turns 1-100 %9.2f ms, turns %d-%d %9.2f ms, ratio %.2f (goal: at most 3)" %
          ("CPU", a, max(1, turns - 99), turns, b, b / a if a else float("nan")))
    sessions = os.path.join(home, "q", "sessions")
    files = sorted(os.listdir(sessions)) if os.path.isdir(sessions) else []
    print("  session folder after the run: %s" % ", ".join(
        "%s (%d B)" % (name, os.path.getsize(os.path.join(sessions, name))) for name in files))

    # The kill: a new session, SIGKILL after turn K, then --continue.
    proc = start_line_prompt(exe, env, project)
    run_turns(proc, kill_after)
    # "After turn K": once its last save is in the index (each turn holds four messages).
    index = os.path.join(sessions, "index.json")
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with open(index) as f:
                entries = json.load(f)["sessions"]
            if entries and entries[-1]["message_count"] >= 4 * kill_after:
                break
        except (OSError, ValueError, KeyError):
            pass
        time.sleep(0.01)
    proc.kill()
    proc.wait()
    proc = start_line_prompt(exe, env, project, ["--continue"])
    proc.stdin.write(b"one more question\n")
    proc.stdin.close()
    out = proc.stdout.read().decode(errors="replace")
    proc.wait(timeout=60)
    answered = [m for m in Endpoint.last_messages if m.get("role") == "assistant" and
                isinstance(m.get("content"), list) and
                any(b.get("type") == "text" and b.get("text", "").startswith("Done ") for b in m["content"])]
    kept = len(answered) >= kill_after
    print("kill -9 after turn %d, then --continue: the request holds %d answered turns: %s" %
          (kill_after, len(answered), "every one kept" if kept else "TURNS LOST"))
    if "Done" not in out:
        print("  the continued run did not answer")
    server.shutdown()
    subprocess.run(["rm", "-rf", scratch])
    return 0 if kept else 1


if __name__ == "__main__":
    sys.exit(main())
