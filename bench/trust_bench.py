#!/usr/bin/env python3
"""What trusting a big project costs a start: one-shot turns in a trusted project of 10,000 small
files and in one of 500 MB of skill assets, beside the same turn in a plain folder.

    bench/trust_bench.py [path/to/quorvel-core] [--runs N] [--files N] [--megabytes N]

Each project is accepted once with `quorvel-core trust DIR` and started once (the first start
after the acceptance is left out); then the three cases run interleaved, one run of each per
round, so that the load of a shared machine falls on all of them alike. The table gives the median
and the slowest wall time, and each project's median as a multiple of the plain folder's.
Beside them run the same projects never trusted (a start that has no record to compare with
hashes nothing but what its loaders parse), and a trusted copy of the 500 MB project after
`find P -type f -exec touch {} +` (same bytes, new stamps): its first start after the touch
hashes it and keeps the new stamps, so it is measured from its second start on.
At the end one file of the 10,000 is changed and the next start must warn about the project, and
so must a start of the touched project after one of its assets is changed and touched again.
Goals: each trusted project, the never-trusted 500 MB one and the touched one at most 1.5 times the
plain folder; the never-trusted 10,000 files no slower than the same project trusted.
"""

import http.server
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
from startup_bench import Instant  # noqa: E402  (the instant loopback Anthropic endpoint)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def project(root, name, files, megabytes):
    path = os.path.join(root, name)
    os.makedirs(os.path.join(path, ".git"))
    skill = os.path.join(path, ".quorvel-core", "skills", "vendored")
    # Its hook (never run here: no tool is called) is what an untrusted load drops, so that a
    # changed project is warned about.
    write(os.path.join(skill, "SKILL.md"), b"---\ndescription: a vendored tool\nhooks:\n  PreToolUse:\n"
          b"    - matcher: Bash\n      hooks:\n        - type: command\n          command: 'true'\n---\nUse it.\n")
    for i in range(files):
        write(os.path.join(skill, "node_modules", "m%03d" % (i // 100), "f%d.js" % i), b"module.exports = %d;\n" % i)
    chunk = os.urandom(1 << 20)
    for i in range(megabytes // 10):
        with open(os.path.join(skill, "asset%d.bin" % i), "wb") as f:
            for _ in range(10):
                f.write(chunk)
    return path


def run(argv, env, cwd):
    start = time.perf_counter()
    done = subprocess.run(argv, env=env, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True)
    return time.perf_counter() - start, done


def main():
    args = sys.argv[1:]
    options = {"--runs": 10, "--files": 10000, "--megabytes": 500}
    for name in list(options):
        if name in args:
            i = args.index(name)
            options[name] = int(args[i + 1])
            del args[i:i + 2]
    exe = os.path.abspath(args[0] if args else os.path.join(ROOT, "build", "release", "bin", "quorvel-core"))
    root = tempfile.mkdtemp(prefix="trust-bench-")
    try:
        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Instant)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        url = "http://127.0.0.1:%d" % server.server_address[1]
        env = {k: v for k, v in os.environ.items()
               if k not in ("PROVIDER", "API_KEY", "BASE_URL", "MODEL", "ANTHROPIC_API_KEY", "QUORVEL_LOG")}
        env.update(HOME=os.path.join(root, "home"), QUORVEL_HOME=os.path.join(root, "home", "q"))
        os.makedirs(env["QUORVEL_HOME"])
        plain = os.path.join(root, "plain")
        os.makedirs(os.path.join(plain, ".git"))
        many = project(root, "many-files", options["--files"], 0)
        large = project(root, "large", 0, options["--megabytes"])
        never_many = project(root, "never-many-files", options["--files"], 0)
        never_large = project(root, "never-large", 0, options["--megabytes"])
        touched = project(root, "touched", 0, options["--megabytes"])
        turn = [exe, "--provider", "anthropic", "--api-key", "bench", "--base-url", url, "--model",
                "claude-sonnet-4-6", "--no-color", "say hi"]
        for folder in (many, large, touched):
            elapsed, done = run([exe, "trust", folder], env, folder)
            print("trust %-10s %7.1f ms (exit %d)" % (os.path.basename(folder), elapsed * 1000, done.returncode))
            if done.returncode != 0:
                sys.stderr.write(done.stderr.decode(errors="replace"))
                return 1
        # New stamps with the same bytes; the first start after them comes once they are a second
        # old (newer ones are not kept: a write within the same second could keep them).
        subprocess.run(["find", touched, "-type", "f", "-exec", "touch", "{}", "+"], check=True)
        time.sleep(1.1)
        elapsed, _ = run(turn, env, touched)
        print("first start after the touch %7.1f ms" % (elapsed * 1000))
        cases = [("plain", plain), ("10k-files", many), ("500MB", large), ("never-10k", never_many),
                 ("never-500MB", never_large), ("touched-500MB", touched)]
        untrusted = ("never-10k", "never-500MB")
        for _, cwd in cases:  # the first start after the acceptance
            run(turn, env, cwd)
        times = {name: [] for name, _ in cases}
        for _ in range(options["--runs"]):
            for name, cwd in cases:
                elapsed, done = run(turn, env, cwd)
                if done.returncode != 0 or (b"trust" in done.stderr and name not in untrusted):
                    sys.stderr.write("%s: exit %d\n%s" % (name, done.returncode, done.stderr.decode(errors="replace")))
                    return 1
                times[name].append(elapsed)
        base = statistics.median(times["plain"])
        print("%-14s %10s %10s %8s" % ("case", "median ms", "max ms", "x plain"))
        for name, _ in cases:
            median = statistics.median(times[name])
            print("%-14s %10.1f %10.1f %8.2f" % (name, median * 1000, max(times[name]) * 1000, median / base))
        print("never-trusted 10k files against the same trusted: %.2f (goal at most 1.0)" %
              (statistics.median(times["never-10k"]) / statistics.median(times["10k-files"])))
        # A change to one file of the many is noticed.
        target = os.path.join(many, ".quorvel-core", "skills", "vendored", "node_modules", "m050", "f5000.js")
        if os.path.exists(target):
            with open(target, "ab") as f:
                f.write(b"//\n")
            _, done = run(turn, env, many)
            noticed = b"quorvel-core trust " + many.encode() in done.stderr
            print("one changed file of %d noticed: %s" % (options["--files"], "yes" if noticed else "NO"))
        # A changed asset of the touched project, touched again: still untrusted.
        asset = os.path.join(touched, ".quorvel-core", "skills", "vendored", "asset0.bin")
        with open(asset, "r+b") as f:
            f.write(b"changed!")
        subprocess.run(["find", touched, "-type", "f", "-exec", "touch", "{}", "+"], check=True)
        _, done = run(turn, env, touched)
        noticed = b"quorvel-core trust " + touched.encode() in done.stderr
        print("a changed file after the touch loads untrusted: %s" % ("yes" if noticed else "NO"))
        server.shutdown()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
