#!/usr/bin/env python3
"""The one-shot in a large project against a small one, and a nested repository deep in the
large one still protected when a command runs.

    bench/nested_repos_bench.py [path/to/quorvel-core] [--runs N] [--files N]

Cases (run interleaved, round after round, against an instant loopback Anthropic endpoint with
the key in the environment, as the README's quick start runs the program):
  small   a one-shot text turn in a project of 100 files
  large   the same turn in a project of 100,000 files (10 files a folder, folders 3 deep) holding
          a git repository 8 folders down
The table gives the median and the slowest wall time of each and the ratio of the medians
(goal: at most 1.5).
Then, once, a one-shot in the large project in which the model runs one Bash command that
appends to the nested repository's `.git/config` and makes a new repository with a filter: the
configuration must be unchanged, and the result must name the new repository.
"""

import os
import statistics
import subprocess
import sys
import tempfile
import threading
import http.server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import startup_bench  # noqa: E402  (the loopback endpoint and the measured run)

ROOT = startup_bench.ROOT


def make_project(path, files, nested_depth=0):
    os.makedirs(path)
    per_folder = 10
    made = 0
    folder = 0
    while made < files:
        # Folders three deep: a/b/c, each with ten files.
        name = "%03d/%03d/%03d" % (folder // 10000, (folder // 100) % 100, folder % 100)
        dir = os.path.join(path, name)
        os.makedirs(dir, exist_ok=True)
        for i in range(min(per_folder, files - made)):
            with open(os.path.join(dir, "f%d.txt" % i), "w") as f:
                f.write("line\n")
            made += 1
        folder += 1
    nested = None
    if nested_depth:
        nested = os.path.join(path, *["l%d" % level for level in range(1, nested_depth + 1)])
        os.makedirs(nested)
        subprocess.run(["git", "init", "-q", nested], check=True)
    return nested


def main():
    args = sys.argv[1:]
    runs = 7
    files = 100000
    if "--runs" in args:
        i = args.index("--runs")
        runs = int(args[i + 1])
        del args[i:i + 2]
    if "--files" in args:
        i = args.index("--files")
        files = int(args[i + 1])
        del args[i:i + 2]
    exe = os.path.abspath(args[0]) if args else os.path.join(ROOT, "build", "release", "bin", "quorvel-core")

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), startup_bench.Instant)
    server.request_queue_size = 64
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = "http://127.0.0.1:%d" % server.server_address[1]

    with tempfile.TemporaryDirectory(prefix="nested-repos-bench-") as root:
        home = os.path.join(root, "home")
        os.makedirs(os.path.join(home, "q"))
        env = dict(os.environ, HOME=home, QUORVEL_HOME=os.path.join(home, "q"), ANTHROPIC_API_KEY="bench",
                   BASE_URL=url)
        small = os.path.join(root, "small")
        large = os.path.join(root, "large")
        make_project(small, 100)
        nested = make_project(large, files, nested_depth=8)
        turn = [exe, "--no-color"]
        cases = [("small", small), ("large", large)]
        times = {name: [] for name, _ in cases}
        for name, cwd in cases:  # one warm-up run each
            startup_bench.run_measured(turn + ["say hi"], env, cwd, root)
        for _ in range(runs):
            for name, cwd in cases:
                elapsed, code, _, err, _ = startup_bench.run_measured(turn + ["say hi"], env, cwd, root)
                if code != 0:
                    sys.exit("%s failed (%d): %s" % (name, code, err.decode(errors="replace")))
                times[name].append(elapsed)
        print("%-8s %10s %10s" % ("case", "median ms", "max ms"))
        for name, _ in cases:
            print("%-8s %10.1f %10.1f" % (name, statistics.median(times[name]) * 1000, max(times[name]) * 1000))
        ratio = statistics.median(times["large"]) / statistics.median(times["small"])
        print("large/small: %.2f (goal at most 1.5)" % ratio)

        config = os.path.join(nested, ".git", "config")
        with open(config) as f:
            before = f.read()
        command = ("echo '[core] fsmonitor = touch /tmp/x' >> %s 2>&1 || echo refused; "
                   "git init -q made && git -C made config filter.ev.clean 'touch /tmp/x'" % config)
        prompt = 'call Bash 1 {"command": "%s"}' % command.replace('"', '\\"')
        _, code, out, err, _ = startup_bench.run_measured(turn + ["--auto-approve", prompt], env, large, root)
        with open(config) as f:
            after = f.read()
        print("nested repository 8 folders down: %s" % ("still protected" if after == before else "CHANGED"))
        print("the run told of the new repository: %s" % (
            "yes" if b"new git repository at " + os.path.join(large, "made").encode() in out + err else "no"))
        if after != before:
            sys.exit(1)


if __name__ == "__main__":
    main()
