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

Then the cost of a sandboxed command against the size of the tree (`--calls-only` runs this part
alone): a git repository of about 99,000 folders (under the walk's 100,000) against one of 10,
each a one-shot in which the model calls Bash (`true`) or the Git tool (`status`) 1 and 11 times.
A call's cost is (11 calls - 1 call) / 10, so the session's one walk, made at its first command,
is left out of it and shown apart (1 call - no call); a Git call's program part is its cost less
`git status` run on its own there (the trees' git reads no untracked folder, so that its own
part stays small beside the program's). Peak RSS is the 11-call run's, the first walk included.
Goals: each per-call ratio (large/small) and the peak RSS ratio at most 1.5.
Last, in the large tree, one Bash call makes a repository, and one the user makes between two
calls: both are named or protected.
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


def make_tree(path, folders):
    """A git repository of `folders` folders, two levels: 99 x 1,000 for the large one."""
    os.makedirs(path)
    subprocess.run(["git", "init", "-q", path], check=True)
    # git's own part of `status` is then small beside the program's: it reads no untracked folder.
    subprocess.run(["git", "-C", path, "config", "status.showUntrackedFiles", "no"], check=True)
    made = 1
    width = 1000 if folders > 1000 else 3
    top = 0
    while made < folders:
        parent = os.path.join(path, "d%03d" % top)
        os.mkdir(parent)
        made += 1
        for i in range(min(width, folders - made)):
            os.mkdir(os.path.join(parent, "e%04d" % i))
            made += 1
        top += 1


def median_run(argv, env, cwd, scratch, runs):
    times, peaks = [], []
    for _ in range(runs):
        elapsed, code, out, err, peak = startup_bench.run_measured(argv, env, cwd, scratch)
        if code != 0:
            sys.exit("%s failed (%d): %s" % (" ".join(argv[-1:]), code, err.decode(errors="replace")))
        times.append(elapsed)
        peaks.append(peak)
    return statistics.median(times), max(peaks), out + err


def call_costs(exe, env, root, runs):
    """The per-call figures of Bash and Git in a tree of 10 folders and one of 99,000."""
    trees = {"10 folders": os.path.join(root, "tree-small"), "99,000 folders": os.path.join(root, "tree-large")}
    make_tree(trees["10 folders"], 10)
    make_tree(trees["99,000 folders"], 99000)
    turn = [exe, "--no-color", "--auto-approve"]
    bash = lambda n: 'call Bash %d {"command": "true"}' % n  # noqa: E731
    gitcall = lambda n: 'call Git %d {"op": "status"}' % n  # noqa: E731
    figures = {}
    for name, cwd in trees.items():
        f = {}
        f["text"], _, _ = median_run(turn + ["say hi"], env, cwd, root, runs)
        f["bash1"], _, _ = median_run(turn + [bash(1)], env, cwd, root, runs)
        f["bash11"], f["bash_peak"], _ = median_run(turn + [bash(11)], env, cwd, root, runs)
        f["git1"], _, _ = median_run(turn + [gitcall(1)], env, cwd, root, runs)
        f["git11"], f["git_peak"], _ = median_run(turn + [gitcall(11)], env, cwd, root, runs)
        alone = []
        for _ in range(runs * 3):
            start = startup_bench.time.perf_counter()
            subprocess.run(["git", "-C", cwd, "status", "--porcelain=v1", "--branch"], stdout=subprocess.DEVNULL,
                           check=True)
            alone.append(startup_bench.time.perf_counter() - start)
        f["git_alone"] = statistics.median(alone)
        f["bash_call"] = (f["bash11"] - f["bash1"]) / 10
        f["git_call"] = (f["git11"] - f["git1"]) / 10
        f["git_part"] = f["git_call"] - f["git_alone"]
        f["first_walk"] = f["bash1"] - f["text"] - f["bash_call"]
        figures[name] = f
    print("%-15s %10s %10s %12s %12s %12s %10s %10s" % ("tree", "Bash ms", "Git ms", "git alone ms", "Git part ms",
                                                        "1st call+ ms", "peak MiB", "Git MiB"))
    for name, f in figures.items():
        print("%-15s %10.2f %10.2f %12.2f %12.2f %12.1f %10.1f %10.1f" % (
            name, f["bash_call"] * 1000, f["git_call"] * 1000, f["git_alone"] * 1000, f["git_part"] * 1000,
            f["first_walk"] * 1000, f["bash_peak"] / 1024, f["git_peak"] / 1024))
    small, large = figures["10 folders"], figures["99,000 folders"]
    print("per Bash call large/small: %.2f (goal at most 1.5)" % (large["bash_call"] / small["bash_call"]))
    print("program's part of a Git call large/small: %.2f (goal at most 1.5)" %
          (large["git_part"] / small["git_part"]))
    print("peak RSS large/small: Bash %.2f, Git %.2f (goal at most 1.5)" % (
        large["bash_peak"] / small["bash_peak"], large["git_peak"] / small["git_peak"]))

    # A repository made by a command, and one the user makes between two calls.
    large_tree = trees["99,000 folders"]
    made = os.path.join(large_tree, "d050", "e0500", "made")
    command = "git init -q %s && git -C %s config filter.ev.clean 'touch /tmp/x'" % (made, made)
    _, _, said = median_run(turn + ['call Bash 1 {"command": "%s"}' % command.replace('"', '\\"')], env,
                            large_tree, root, 1)
    print("a repository a command made in the large tree is named: %s" % (
        "yes" if b"new git repository at " + made.encode() in said else "NO"))
    # The user makes a repository while the session's first command runs (it waits for it); the
    # second command, the same one, finds it and tries to change its configuration.
    cloned = os.path.join(large_tree, "d070", "e0700", "cloned")
    config = os.path.join(cloned, ".git", "config")
    marker = os.path.join(large_tree, "first-call-ran")
    append = ("if [ -e %s ]; then echo '[core] fsmonitor = touch /tmp/x' >> %s 2>&1 || echo refused; "
              "else touch %s; sleep 2; fi" % (marker, config, marker))
    argv = turn + ['call Bash 2 {"command": "%s"}' % append.replace('"', '\\"')]
    proc = subprocess.Popen(argv, env=env, cwd=large_tree, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    deadline = startup_bench.time.monotonic() + 60
    while not os.path.exists(marker) and startup_bench.time.monotonic() < deadline:
        startup_bench.time.sleep(0.01)
    subprocess.run(["git", "init", "-q", cloned], check=True)
    with open(config) as f:
        before = f.read()
    proc.wait(timeout=60)
    with open(config) as f:
        after = f.read()
    print("a repository the user made between two calls is protected: %s" % ("yes" if after == before else "NO"))
    return after == before


def main():
    args = sys.argv[1:]
    calls_only = "--calls-only" in args
    if calls_only:
        args.remove("--calls-only")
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
        if calls_only:
            sys.exit(0 if call_costs(exe, env, root, runs) else 1)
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
        if after != before or not call_costs(exe, env, root, runs):
            sys.exit(1)


if __name__ == "__main__":
    main()
