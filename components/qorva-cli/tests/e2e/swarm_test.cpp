// The `swarm` subcommand through the real program in real git repositories: the reductions, the
// refusal of a dirty checkout, brief files, option errors and exit status.

#include "cli_process.hpp"

#include <qorva_cli/swarm.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <optional>
#include <thread>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The command tests each build a throwaway repository, run the swarm subcommand on it, and check
// the output, the exit status and what is left on disk. The constructor makes one commit on main,
// which gives worktrees something to start from, and its ignore rule hides the swarm's own
// directory from git status. Two tests remove that rule to show that the swarm copes without it.
// The reader test at the end starts no process and calls the brief parser and the spec builder
// directly.
struct Repo {
    // The program's own state (the crash sentinel among it) stays in a temporary home.
    qorva_testkit::TempHome home;
    // Has to be declared before root, which is computed from it. The repository sits one level
    // down so that tests can put scripts and briefs beside it without making the checkout dirty.
    qorva_testkit::TempDir dir;
    fs::path root = dir.path() / "repo";
    Repo() {
        fs::create_directories(root);
        // The branch name and the identity are set here so that commits work, and main exists,
        // whatever the machine's own git settings are.
        for (std::vector<std::string> args : {std::vector<std::string>{"init", "-q", "-b", "main"},
                                              {"config", "user.email", "t@example.invalid"},
                                              {"config", "user.name", "t"}})
            git(args);
        std::ofstream(root / ".gitignore") << ".swarm-worktrees/\n";
        git({"add", "."});
        git({"commit", "-q", "-m", "first"});
    }
    // The assertion returns from this function only; a caller carries on after a failed git
    // command, with the failure recorded.
    void git(std::vector<std::string> args) const {
        args.insert(args.begin(), {"git", "-C", root.string()});
        const auto result = qorva_testkit::run_capture(args);
        ASSERT_TRUE(result && result->exit_code == 0) << (result ? result->stderr_text : result.error());
    }
    testing::CliRun swarm(std::vector<std::string> args) const {
        args.insert(args.begin(), {"swarm", "--repo", root.string()});
        return testing::run_cli(args);
    }
};

TEST(SwarmCommand, ConsensusOfThreeAgreeingWorkers) {
    Repo repo;
    const auto run = repo.swarm({"--workers", "3", "--worker-command", "printf yes", "--reduce", "consensus"});
    ASSERT_EQ(run.code, 0) << run.err;
    // Comparing the raw text pins the key order and indentation as well as the values.
    EXPECT_EQ(run.out, "{\n  \"mode\": \"consensus\",\n  \"outcome\": {\n    \"Agreed\": {\n      \"value\": \"yes\",\n"
                       "      \"votes\": 3,\n      \"total\": 3\n    }\n  }\n}\n");
    EXPECT_TRUE(fs::is_empty(repo.root / ".swarm-worktrees"));
    const auto branches = qorva_testkit::run_capture({"git", "-C", repo.root.string(), "branch", "--list", "swarm/cli/*"});
    ASSERT_TRUE(branches);
    // git prints one branch per line, so three newlines mean three branches: the worktrees are
    // removed but each worker's branch is kept.
    EXPECT_EQ(std::count(branches->stdout_text.begin(), branches->stdout_text.end(), '\n'), 3);
}

TEST(SwarmCommand, MeshListsEveryWorkerAndFailuresAsObjects) {
    Repo repo;
    // The command is split on runs of whitespace, tabs included, giving sh, -c and false. Without
    // --reduce the output lists the workers, and failed workers still leave the exit status at 0.
    const auto run = repo.swarm({"--workers", "2", "--worker-command", "sh\t-c  false", "--timeout", "30s"});
    ASSERT_EQ(run.code, 0) << run.err;
    // The document ends at the first closing brace alone at the left margin. Adding 2 to the match
    // keeps the newline and the brace and drops whatever follows.
    const json doc = json::parse(run.out.substr(0, run.out.find("\n}\n") + 2));
    ASSERT_EQ(doc["workers"].size(), 2U);
    EXPECT_EQ(doc["workers"][0]["status"], (json{{"Failed", "exit Some(1)"}}));
    EXPECT_TRUE(doc["workers"][1]["worker_id"].get<std::string>().ends_with("-1"));
    // Parsing loses the printed order of the keys, so the order is checked on the raw text.
    EXPECT_LT(run.out.find("\"branch\""), run.out.find("\"duration\""));
}

TEST(SwarmCommand, FleetCountsAndDebateOverOneRound) {
    Repo repo;
    // The capital letter and the trailing space are deliberate input: the mode is still recognised
    // and printed as "fleet".
    const auto fleet = repo.swarm({"--workers", "2", "--worker-command", "false", "--reduce", "Fleet "});
    ASSERT_EQ(fleet.code, 0) << fleet.err;
    EXPECT_EQ(fleet.out, "{\n  \"mode\": \"fleet\",\n  \"total\": 2,\n  \"succeeded\": 0,\n  \"failed\": 2\n}\n");
    // The worker prints YES and the converged value is "yes", so answers are folded to lower case.
    // A lone worker agrees with itself in round 1.
    const auto debate = repo.swarm({"--workers", "1", "--worker-command", "printf YES", "--reduce", "debate"});
    ASSERT_EQ(debate.code, 0) << debate.err;
    EXPECT_NE(debate.out.find("\"Converged\": {\n      \"value\": \"yes\",\n      \"converged_at_round\": 1"),
              std::string::npos)
        << debate.out;
}

TEST(SwarmCommand, ADirtyCheckoutPrintsNothingAndFails) {
    Repo repo;
    std::ofstream(repo.root / "untracked.txt") << "x";
    const auto run = repo.swarm({"--workers", "2", "--worker-command", "true"});
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "error: swarm dispatch failed: dirty checkout — refused dispatch: ?? untracked.txt\n");
}

TEST(SwarmCommand, AStoppedSwarmLeavesNoProcessAndTheNextOneRuns) {
    struct Case {
        int signal;
        std::optional<int> code;        ///< the exit code, or nothing when ended by the signal
        std::optional<int> by_signal;
    };
    // The expected codes are 128 plus the signal number: SIGINT is 2, giving 130, and SIGTERM is
    // 15, giving 143. The program exits by itself in both cases, so by_signal stays empty.
    for (const Case& c : {Case{SIGINT, 130, std::nullopt}, Case{SIGTERM, 143, std::nullopt}}) {
        SCOPED_TRACE(c.signal);
        Repo repo;
        // The swarm's directory is not ignored here: its leftovers must not count as dirt.
        repo.git({"rm", "-q", ".gitignore"});
        repo.git({"commit", "-q", "-m", "no ignores"});
        const fs::path started = repo.dir.path() / "started";
        fs::create_directories(started);
        // The process id and the signal number keep the count of matching processes apart from
        // other runs and from the other case.
        const std::string marker = "swarm-grandchild-" + std::to_string(::getpid()) + "-" + std::to_string(c.signal);
        const fs::path worker = repo.dir.path() / "worker.sh";
        // The marker becomes the inner shell's $0, so it shows on its command line. The trailing
        // colon gives that shell something to do after sleep, so it does not replace itself with
        // sleep and lose the marker. Each worker touches a file named after its own process id,
        // then waits, so three files mean three workers. The marker has to be counted too, because
        // a background shell may not have started yet when the file appears.
        std::ofstream(worker) << "#!/bin/sh\nsh -c 'sleep 1000; :' " << marker << " &\ntouch '"
                              << started.string() << "/'$$\nwait\n";
        fs::permissions(worker, fs::perms::owner_all);

        // Spawned instead of run to completion, because the signal has to arrive while the workers
        // are busy. The ten minute limit keeps a worker timeout from ending them first.
        auto child = testing::cli_builder({"swarm", "--repo", repo.root.string(), "--workers", "3",
                                           "--worker-command", worker.string(), "--timeout", "10m"})
                         .spawn();
        ASSERT_TRUE(child) << child.error().display();
        // Every worker has started its own child before the signal comes.
        while (std::distance(fs::directory_iterator(started), fs::directory_iterator()) < 3 ||
               testing::processes_with(marker) < 3)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Only the program's own process gets the signal, so the workers and their children
        // disappear only if the program ends them.
        ASSERT_EQ(::kill(child->pid(), c.signal), 0);
        auto output = child->wait(qorva_runtime::CancelToken::never());
        ASSERT_TRUE(output) << output.error().display();
        EXPECT_EQ(output->status.code(), c.code) << output->err.bytes;
        EXPECT_EQ(output->status.signal(), c.by_signal);
        // The stop still says what each worker did: all three were stopped.
        const json doc = json::parse(output->out.bytes);
        ASSERT_EQ(doc["workers"].size(), 3U) << output->out.bytes;
        for (const auto& worker : doc["workers"]) EXPECT_EQ(worker["status"], "Cancelled") << output->out.bytes;
        // The marker is on the workers' children, so this shows that whole process trees were
        // ended, not just the direct workers.
        EXPECT_EQ(testing::processes_with(marker), 0);
        // The directory itself has to survive, since the iterator throws on a missing one; only
        // its entries count as leftovers.
        for (const auto& entry : fs::directory_iterator(repo.root / ".swarm-worktrees"))
            ADD_FAILURE() << "left behind: " << entry.path();

        const auto next = repo.swarm({"--workers", "1", "--worker-command", "printf yes", "--reduce", "consensus"});
        EXPECT_EQ(next.code, 0) << next.err;
        // A stop is a clean end: the next run finds no crash marker to warn of.
        EXPECT_EQ(next.err.find("did not shut down cleanly"), std::string::npos) << next.err;
    }
}

TEST(SwarmCommand, LeftoversOfAKilledSwarmAreRemovedBeforeTheNextDispatch) {
    Repo repo;
    repo.git({"rm", "-q", ".gitignore"});
    repo.git({"commit", "-q", "-m", "no ignores"});
    // What a swarm killed outright leaves: a registered worktree and a half-made directory, whose
    // owner (a process that has ended) cannot clean up.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    // _exit leaves at once, without running the test program's exit handlers a second time in the
    // forked copy.
    if (gone == 0) ::_exit(0);
    int status = 0;
    // Reaping matters: until it is waited for, an ended child remains a zombie and its process id
    // still looks taken.
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    const fs::path own = repo.root / ".swarm-worktrees";
    // The two leftovers differ in kind: git knows old-0 as a worktree with a branch, while half-1
    // is a plain directory that git has no record of.
    repo.git({"worktree", "add", "-q", "-b", "swarm/cli/old", (own / "old-0").string(), "main"});
    fs::create_directories(own / "half-1");
    // An .owner file beside each directory holds the process id of its maker; here both name the
    // process that has just ended.
    for (const char* id : {"old-0", "half-1"}) std::ofstream(own / (std::string(id) + ".owner")) << gone << "\n";
    const auto run = repo.swarm({"--workers", "1", "--worker-command", "printf yes", "--reduce", "consensus"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(fs::is_empty(own));
    const auto listed = qorva_testkit::run_capture({"git", "-C", repo.root.string(), "worktree", "list"});
    ASSERT_TRUE(listed);
    // git worktree list includes the main checkout, so one line means that the old registration is
    // gone as well as its directory.
    EXPECT_EQ(std::count(listed->stdout_text.begin(), listed->stdout_text.end(), '\n'), 1) << listed->stdout_text;
    const auto branch = qorva_testkit::run_capture({"git", "-C", repo.root.string(), "branch", "--list", "swarm/cli/old"});
    ASSERT_TRUE(branch);
    EXPECT_NE(branch->stdout_text, "") << "branches stay";
}

TEST(SwarmCommand, OptionAndRepositoryErrors) {
    Repo repo;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // A missing command and one made only of spaces are different errors: the first was never
    // given, the second leaves no words after the split.
    for (const Case& c : {Case{{"--workers", "1"}, "error: either --worker-command or --brief is required\n"},
                          Case{{"--workers", "1", "--worker-command", "   "},
                               "error: --worker-command is empty after whitespace split\n"},
                          Case{{"--workers", "1", "--worker-command", "true", "--timeout", "5 parsecs"},
                               "error: invalid --timeout '5 parsecs': unknown time unit \"parsecs\", supported units: "
                               "ns, us/µs, ms, sec, min, hours, days, weeks, months, years (and few variations)\n"}}) {
        const auto run = repo.swarm(c.args);
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.err, c.err);
    }
    // A repository path that does not exist is made, then git finds no repository there.
    const auto fresh = testing::run_cli({"swarm", "--repo", (repo.dir.path() / "nowhere").string(), "--workers", "1",
                                         "--worker-command", "true"});
    EXPECT_EQ(fresh.code, 1);
    // Only the start is compared, because the rest is git's own wording.
    EXPECT_TRUE(fresh.err.starts_with("error: swarm dispatch failed: worktree io: git status failed: ")) << fresh.err;
    // The directories are created before git status is asked, so they exist even though the
    // dispatch failed.
    EXPECT_TRUE(fs::is_directory(repo.dir.path() / "nowhere" / ".swarm-worktrees"));
}

TEST(SwarmBrief, TheFileOverridesTheOptions) {
    Repo repo;
    const fs::path brief = repo.dir.path() / "brief.toml";
    // A is set twice and the worker prints it; the later pair wins, so the output is 2.
    std::ofstream(brief) << "workers = 9\ntask = \"t\"\nbase_branch = \"main\"\nworker_branch_prefix = \"b/x\"\n"
                            "worker_command = [\"sh\", \"-c\", \"printf $A\"]\ntimeout = \"30m\"\n"
                            "env = [[\"A\", \"1\"], [\"A\", \"2\"]]\n";
    // The bad --timeout would be an error if it were parsed, so the exit status of 0 shows that
    // the brief's 30m replaces it unread.
    const auto run = repo.swarm({"--workers", "1", "--brief", brief.string(), "--timeout", "not a duration"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("\"stdout\": \"2\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"branch\": \"b/x/"), std::string::npos) << run.out;
}

TEST(SwarmBrief, ReaderErrors) {
    // Holds the required keys other than worker_command and timeout, so that each case below can
    // add those and carry a single mistake.
    const std::string base = "task = \"t\"\nbase_branch = \"main\"\nworker_branch_prefix = \"p\"\n";
    struct Case {
        std::string text;
        std::string fragment;
    };
    for (const Case& c : {Case{base + "worker_command = [\"a\"]\n", "missing field `timeout`"},
                          Case{base + "worker_command = \"a b\"\ntimeout = \"1h\"\n", "invalid type"},
                          Case{base + "worker_command = [\"a\"]\ntimeout = \"1 parsec\"\n", "expected a duration"},
                          Case{base + "worker_command = [\"a\"]\ntimeout = \"1h\"\nenv = [[\"A\"]]\n",
                               "invalid length 1, expected a tuple of size 2"},
                          Case{base + "task = \"again\"\nworker_command = []\ntimeout = \"1h\"\n", "cannot redefine"}}) {
        auto read = swarm_spec_read(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_NE(read.error().find(c.fragment), std::string::npos) << read.error();
    }
    // A pair that is too long is accepted and its third item dropped, while the one-item pair
    // above is refused. An empty command list also gets through the reader.
    auto three = swarm_spec_read(base + "worker_command = []\ntimeout = \"1h\"\nenv = [[\"A\", \"1\", \"x\"]]\n");
    ASSERT_TRUE(three) << three.error();
    EXPECT_EQ(three->env, (std::vector<std::pair<std::string, std::string>>{{"A", "1"}}));
    EXPECT_TRUE(three->worker_command.empty());

    SwarmArgs args;
    args.worker_command = "  cargo   test  ";
    auto spec = build_worker_spec(args);
    ASSERT_TRUE(spec);
    EXPECT_EQ(spec->worker_command, (std::vector<std::string>{"cargo", "test"}));
    // No timeout was set on args, so this is the default: 3600 seconds, one hour.
    EXPECT_EQ(spec->timeout, (qorva_swarm::Duration{3600, 0}));
    // worker_command is still set, yet the unreadable brief is an error: the brief takes
    // precedence and there is no falling back to the command.
    args.brief = "/nonexistent/brief.toml";
    EXPECT_TRUE(build_worker_spec(args).error().starts_with("failed to read --brief '/nonexistent/brief.toml': "));
}

} // namespace
} // namespace qorva_cli
