// The swarm over real git repositories in temporary directories: the clean-checkout check,
// worktrees and branches per worker, outputs, exit codes, limits, clean-up, and the reductions.

#include <qorva_swarm/consensus.hpp>
#include <qorva_swarm/dispatch.hpp>
#include <qorva_testkit/planted_git.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace {

using namespace qorva_swarm;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// ASSERT_TRUE needs a function returning void, and on failure it leaves only this helper; the
// calling test carries on with the failure recorded.
void git(const fs::path& repo, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = qorva_testkit::run_capture(argv);
    ASSERT_TRUE(result && result->exit_code == 0) << (result ? result->stderr_text : result.error());
}

// Returns what git printed, without looking at its exit code; a git that could not be run gives an
// empty string.
std::string git_out(const fs::path& repo, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = qorva_testkit::run_capture(argv);
    return result ? result->stdout_text : std::string();
}

/// A repository with one commit on "main".
struct Repo {
    // Must stay declared before `root`, whose initialiser uses it. The repository is a
    // subdirectory, so a test can put files beside it without making the checkout dirty.
    qorva_testkit::TempDir dir;
    fs::path root = dir.path() / "repo";
    Repo() {
        fs::create_directories(root);
        git(root, {"init", "-q", "-b", "main"});
        // git commit needs an identity; setting it in the repository keeps the tests independent
        // of the machine's own git settings.
        git(root, {"config", "user.email", "t@example.invalid"});
        git(root, {"config", "user.name", "t"});
        // The temporary stream closes at the end of the statement, so the content is on disk
        // before `git add`.
        std::ofstream(root / "README") << "hello\n";
        // The swarm's own directory stays out of the status listing.
        std::ofstream(root / ".gitignore") << ".swarm-worktrees/\n";
        git(root, {"add", "."});
        git(root, {"commit", "-q", "-m", "first"});
    }
};

// Workers start from "main" on branches below "swarm/test". The timeout is seconds and
// nanoseconds, so the default is one hour.
SwarmBrief brief(std::vector<std::string> command, Duration timeout = {3600, 0}) {
    return SwarmBrief{"t", "main", "swarm/test", std::move(command), timeout, {}};
}

// Follows three workers from dispatch to clean-up: their names, what they captured, the written
// document, and what is left in the repository afterwards.
TEST(Swarm, EachWorkerHasItsOwnWorktreeAndBranchAndTheOutputItPrinted) {
    Repo repo;
    auto swarm = Swarm::create(repo.root);
    ASSERT_TRUE(swarm.has_value());
    // The doubled backslash leaves `\n` for the shell's printf to turn into a newline. The working
    // directory and the variable both go to stderr, so one comparison checks the two.
    auto b = brief({"sh", "-c", "printf 'line one\\nline two'; pwd >&2; printf \"$SWARM_X\" >&2"});
    // The same variable is given twice; the later value wins, which is why stderr ends in "2".
    b.env = {{"SWARM_X", "1"}, {"SWARM_X", "2"}};
    auto results = swarm->dispatch(b, 3);
    ASSERT_TRUE(results.has_value()) << results.error().display();
    ASSERT_EQ(results->size(), 3U);
    std::set<std::string> branches;
    for (std::size_t i = 0; i < 3; ++i) {
        const auto& r = (*results)[i];
        EXPECT_EQ(r.status, WorkerStatus(Succeeded{})) << r.stderr_text;
        // 32 characters, a dash and one digit for the worker's index.
        EXPECT_EQ(r.worker_id.size(), 32U + 2U);
        EXPECT_TRUE(r.worker_id.ends_with("-" + std::to_string(i)));
        EXPECT_EQ(r.branch, "swarm/test/" + r.worker_id);
        EXPECT_EQ(r.stdout_text, "line one\nline two");
        // The shell reports the resolved directory, so the expected path is made canonical in case
        // the temporary directory lies behind a symbolic link.
        EXPECT_EQ(r.stderr_text, (fs::canonical(repo.root) / ".swarm-worktrees" / r.worker_id).string() + "\n2");
        branches.insert(r.branch);
    }
    EXPECT_EQ(branches.size(), 3U);
    const std::string mesh = write_workers_document(*results);
    EXPECT_NE(mesh.find("\"stdout\": \"line one\\nline two\""), std::string::npos) << mesh;
    // find() returns the first match, so these positions all come from the first worker's entry,
    // whose keys are expected in alphabetical order.
    const auto branch_pos = mesh.find("\"branch\"");
    EXPECT_LT(branch_pos, mesh.find("\"duration\""));
    EXPECT_LT(mesh.find("\"duration\""), mesh.find("\"status\": \"Succeeded\""));
    EXPECT_LT(mesh.find("\"stderr\""), mesh.find("\"stdout\""));
    EXPECT_LT(mesh.find("\"stdout\""), mesh.find("\"worker_id\""));

    ASSERT_TRUE(swarm->cleanup().has_value());
    // The directory itself stays, but the worktrees and the owner files beside them are gone.
    EXPECT_TRUE(fs::is_empty(repo.root / ".swarm-worktrees"));
    // The branches outlive clean-up, so the work committed on them can still be reached.
    for (const auto& branch : branches) EXPECT_NE(git_out(repo.root, {"branch", "--list", branch}), "");
}

TEST(Swarm, ManyWorkersStartedAtOnceAllGetTheirWorktree) {
    // Concurrent `git worktree add`s in one repository trip over each other's half-made
    // records; each round starts on a fresh repository, where that happened.
    for (int round = 0; round < 3; ++round) {
        Repo repo;
        auto swarm = Swarm::create(repo.root);
        ASSERT_TRUE(swarm.has_value());
        auto results = swarm->dispatch(brief({"true"}), 16);
        ASSERT_TRUE(results.has_value()) << results.error().display();
        for (const auto& r : *results) {
            // Fetched only to put the worker's reason into the failure message; it is null for a
            // worker that succeeded.
            const auto* failed = std::get_if<Failed>(&r.status);
            EXPECT_EQ(r.status, WorkerStatus(Succeeded{}))
                << round << " " << r.worker_id << ": " << (failed ? failed->text : "");
        }
        ASSERT_TRUE(swarm->cleanup().has_value());
    }
}

// One untracked file is enough for a refusal, and the message carries git's status line for it. No
// worktree and no branch may have been made by then.
TEST(Swarm, ADirtyCheckoutIsRefusedBeforeAnyWorktree) {
    Repo repo;
    std::ofstream(repo.root / "scratch.txt") << "x";
    auto swarm = Swarm::create(repo.root);
    ASSERT_TRUE(swarm.has_value());
    auto results = swarm->dispatch(brief({"true"}), 2);
    ASSERT_FALSE(results.has_value());
    EXPECT_EQ(results.error().display(), "dirty checkout — refused dispatch: ?? scratch.txt");
    EXPECT_TRUE(fs::is_empty(repo.root / ".swarm-worktrees"));
    EXPECT_EQ(git_out(repo.root, {"branch", "--list", "swarm/*"}), "");
}

TEST(Swarm, TheRepositorysConfiguredProgramsNeverRun) {
    // The status check, worktree add (a checkout: smudge filter, post-checkout hook), remove
    // and prune all run git on the host.
    using Where = qorva_testkit::PlantedGitRepo::Where;
    // A repository with programs in its own config can still be used, with the programs kept off,
    // while one with a misleading "commondir" is refused as a whole. In both cases the marker must
    // stay unwritten.
    for (const Where where : {Where::OwnConfig, Where::CommonDir}) {
        qorva_testkit::TempDir dir;
        qorva_testkit::PlantedGitRepo repo(dir.path() / "repo", where);
        auto swarm = Swarm::create(repo.root);
        ASSERT_TRUE(swarm.has_value());
        // Reading README shows that the worktree really was checked out, the step where a smudge
        // filter or hook would have had its chance.
        auto results = swarm->dispatch(brief({"sh", "-c", "cat README"}), 1);
        if (where == Where::OwnConfig) {
            ASSERT_TRUE(results.has_value()) << results.error().display();
            ASSERT_EQ(results->size(), 1U);
            EXPECT_EQ((*results)[0].status, WorkerStatus(Succeeded{})) << (*results)[0].stderr_text;
            EXPECT_EQ((*results)[0].stdout_text, "hello\n");
            EXPECT_TRUE(swarm->cleanup().has_value());
        } else {
            ASSERT_FALSE(results.has_value());
            EXPECT_NE(results.error().display().find("holds a \"commondir\" that does not name the repository"),
                      std::string::npos)
                << results.error().display();
        }
        EXPECT_FALSE(repo.marker_written()) << repo.marker_text();
    }
}

TEST(Swarm, ANestedRepositorysProgramsNeverRun) {
    // A repository made inside the checkout and added as a gitlink: a plain `git status` runs a
    // status inside it too, with the filters its own configuration names.
    Repo repo;
    qorva_testkit::PlantedGitRepo sub(repo.root / "sub", qorva_testkit::PlantedGitRepo::Where::OwnConfig);
    // Anything below a planted/ directory is ignored, so it cannot make the outer checkout dirty.
    std::ofstream(repo.root / ".gitignore", std::ios::app) << "planted/\n";
    git(repo.root, {"add", ".gitignore", "sub"});
    git(repo.root, {"commit", "-q", "-m", "sub"});
    // A changed time no longer matches what the index recorded, so a status inside `sub` would
    // have to read the file again, through any configured filter.
    fs::last_write_time(sub.root / "README", fs::last_write_time(sub.root / "README") + std::chrono::seconds(5));
    // Cleared after the setup, whose own git commands may have run the programs. A marker found at
    // the end can then only come from the dispatch or the clean-up.
    fs::remove(sub.marker);

    auto swarm = Swarm::create(repo.root);
    ASSERT_TRUE(swarm.has_value());
    auto results = swarm->dispatch(brief({"true"}), 1);
    ASSERT_TRUE(results.has_value()) << results.error().display();
    EXPECT_TRUE(swarm->cleanup().has_value());
    EXPECT_FALSE(sub.marker_written()) << sub.marker_text();
}

// A worker that fails does not fail the dispatch: the call still returns its result, with the
// reason in the status. The cases fail at different stages: the command's exit, a missing command,
// the start of the program, and the making of the worktree.
TEST(Swarm, WorkerFailuresStayInTheirStatus) {
    Repo repo;
    auto swarm = Swarm::create(repo.root);
    ASSERT_TRUE(swarm.has_value());
    struct Case {
        SwarmBrief brief;
        std::string failure_prefix;
    };
    auto missing_base = brief({"true"});
    missing_base.base_branch = "no-such-branch";
    // Only the start of each text is compared, since the rest may hold wording from git or the
    // system. The last prefix is built in layers; its "git worktree add failed: " comes from
    // create_worktree.
    for (const Case& c : {Case{brief({"sh", "-c", "echo partial; exit 3"}), "exit Some(3)"},
                          Case{brief({}), "empty worker_command"},
                          Case{brief({"/nonexistent/worker"}), "spawn: "},
                          Case{missing_base, "worktree create: worktree io: git worktree add failed: "}}) {
        auto results = swarm->dispatch(c.brief, 1);
        ASSERT_TRUE(results.has_value());
        const auto* failed = std::get_if<Failed>(&(*results)[0].status);
        ASSERT_NE(failed, nullptr);
        EXPECT_TRUE(failed->text.starts_with(c.failure_prefix)) << failed->text;
        // What was printed before the failing exit is kept.
        if (c.failure_prefix == "exit Some(3)") {
            EXPECT_EQ((*results)[0].stdout_text, "partial\n");
        }
        // An empty command is only noticed once the worktree exists, so the directory is there to
        // be cleaned up.
        if (c.failure_prefix == "empty worker_command") {
            EXPECT_TRUE(fs::is_directory(repo.root / ".swarm-worktrees" / (*results)[0].worker_id));
        }
    }
    // A status with a reason is written as an object keyed by its name, whereas the plain
    // "Succeeded" is just a string.
    EXPECT_NE(write_workers_document({WorkerResult{"w", "b", "", "", Failed{"exit Some(3)"}, 0ns}})
                  .find("\"status\": {\n        \"Failed\": \"exit Some(3)\"\n      }"),
              std::string::npos);
}

// The shell starts a sleep in the background and waits for it, so it would run for 600 seconds
// against a limit of 300 milliseconds. Killing the shell alone would leave the sleep running, and
// its recorded process id is used to show that it ended as well.
TEST(Swarm, AWorkerPastItsLimitIsKilledWithItsWholeGroup) {
    Repo repo;
    auto swarm = Swarm::create(repo.root);
    ASSERT_TRUE(swarm.has_value());
    // Lies beside the repository, not in it.
    const fs::path pid_file = repo.dir.path() / "child.pid";
    auto results = swarm->dispatch(
        brief({"sh", "-c", "sleep 600 & echo $! > " + pid_file.string() + "; wait"}, {0, 300'000'000}), 1);
    ASSERT_TRUE(results.has_value());
    const auto& r = (*results)[0];
    EXPECT_EQ(r.status, WorkerStatus(TimedOut{}));
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_GE(r.duration, 300ms);
    // The background sleep went with the group.
    std::string pid;
    std::ifstream(pid_file) >> pid;
    ASSERT_FALSE(pid.empty());
    bool gone = false;
    // The kill may take a moment to show, so this looks up to 100 times, 20ms apart: about two
    // seconds.
    for (int i = 0; i < 100 && !gone; ++i) {
        // A killed process that nobody has reaped yet still has its /proc entry. The third field
        // of its stat file is the state, and "Z" counts as gone too.
        gone = !fs::exists("/proc/" + pid) ||
               [&] {
                   std::ifstream stat("/proc/" + pid + "/stat");
                   std::string a, b, state;
                   stat >> a >> b >> state;
                   return state == "Z";
               }();
        if (!gone) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
}

TEST(Swarm, CapturedOutputIsCappedAtACharacterBoundaryAndMarked) {
    // One byte short of the cap, so the two bytes of "é" fall on either side of it. The cut has to
    // step back to before the character, which leaves max_captured_bytes - 1 bytes and the marker.
    std::string big(max_captured_bytes - 1, 'a');
    big += "é"; // two bytes straddle the cap
    big += "tail";
    const std::string text = captured_text(big, false);
    EXPECT_EQ(text.size(), max_captured_bytes - 1 + truncated_marker.size());
    EXPECT_TRUE(text.ends_with(std::string("a") + std::string(truncated_marker)));
    EXPECT_EQ(captured_text("short", false), "short");
    // The flag says the text was already cut before it got here, so the marker is added even to a
    // short one.
    EXPECT_EQ(captured_text("short", true), "short" + std::string(truncated_marker));
    // A byte that is not valid UTF-8 becomes the replacement character, three bytes long.
    EXPECT_EQ(captured_text("\xff", false), "\xEF\xBF\xBD");
}

TEST(Swarm, CleanupEdges) {
    qorva_testkit::TempDir dir;
    // No .swarm-worktrees: nothing to do, git is never run (the directory is no repository).
    auto absent = Swarm::create(dir.path() / "new" / "repo");
    ASSERT_TRUE(absent.has_value());
    EXPECT_TRUE(fs::is_directory(dir.path() / "new" / "repo" / ".swarm-worktrees"));
    fs::remove(dir.path() / "new" / "repo" / ".swarm-worktrees");
    EXPECT_TRUE(absent->cleanup().has_value());
    // A plain file stays; a directory that is no worktree is handed to git, which complains.
    Repo repo;
    auto swarm = Swarm::create(repo.root);
    std::ofstream(repo.root / ".swarm-worktrees" / "note.txt") << "keep";
    // git does not know this directory as a worktree, yet its complaint must not make the clean-up
    // fail.
    fs::create_directories(repo.root / ".swarm-worktrees" / "stray");
    EXPECT_TRUE(swarm->cleanup().has_value());
    EXPECT_TRUE(fs::exists(repo.root / ".swarm-worktrees" / "note.txt"));
    // Zero workers is a valid request with an empty result, and the leftover note.txt does not
    // count as a dirty checkout.
    EXPECT_TRUE(swarm->dispatch(brief({"true"}), 0).value().empty());
}

// Builds a result in which only the output and the status vary, the two things these tallies turn
// on.
WorkerResult voter(std::string out, WorkerStatus status = Succeeded{}) {
    return WorkerResult{"w", "b", std::move(out), "", std::move(status), 0ns};
}

TEST(Consensus, Tallies) {
    struct Case {
        std::vector<WorkerResult> results;
        bool normalize;
        ConsensusOutcome expected;
    };
    // Normalising trims and lowercases, so three spellings of "yes" make 3 votes of 3, while
    // compared as they are they make three values with one vote each. Two votes of three agree,
    // but one against one is disputed. Failed and timed-out workers are left out of the total as
    // well as the votes: one success beside two failures is Agreed 1 of 1, and no success at all
    // is Disputed with a total of 0.
    for (const Case& c : {
             Case{{voter("yes\n"), voter("YES"), voter(" yes ")}, true, Agreed{"yes", 3, 3}},
             Case{{voter("yes\n"), voter("YES"), voter(" yes ")}, false,
                  Disputed{{{"yes\n", 1}, {"YES", 1}, {" yes ", 1}}, 3}},
             Case{{voter("a"), voter("b")}, true, Disputed{{{"a", 1}, {"b", 1}}, 2}},
             Case{{voter("a"), voter("a"), voter("b")}, true, Agreed{"a", 2, 3}},
             Case{{voter("a"), voter("x", Failed{"exit Some(1)"}), voter("x", TimedOut{})}, true, Agreed{"a", 1, 1}},
             Case{{voter("x", Failed{"f"}), voter("x", TimedOut{})}, true, Disputed{{}, 0}},
         }) {
        EXPECT_EQ(tally_consensus(c.results, c.normalize), c.expected);
    }
    // Five answers with one vote each are disputed, and just three of them are kept in top_k.
    const auto five = tally_consensus({voter("1"), voter("2"), voter("3"), voter("4"), voter("5")}, true);
    EXPECT_EQ(std::get<Disputed>(five).top_k.size(), 3U);
    // A debate whose round agrees converges on the normalised answer, together with the number of
    // rounds; a round without votes diverges and carries the disputed tally along.
    EXPECT_EQ(reduce_debate({Round{{voter("Yes ")}, 1}}, true), MeshOutcome(Converged{"yes", 1}));
    EXPECT_EQ(reduce_debate({Round{{voter("x", TimedOut{})}, 1}}, true),
              MeshOutcome(Diverged{Disputed{{}, 0}, 1}));
}

TEST(Consensus, ModesAndReports) {
    // Mode names are read without regard to case or surrounding spaces. The error quotes the
    // cleaned-up form, so " Ring " is reported as 'ring'.
    EXPECT_EQ(parse_reduce_mode("  Fleet "), ReduceMode::Fleet);
    EXPECT_EQ(parse_reduce_mode("debate"), ReduceMode::Debate);
    EXPECT_EQ(parse_reduce_mode(" Ring ").error(),
              "unknown reduce mode 'ring' (expected one of: mesh, fleet, consensus, debate)");
    // A report over no workers still writes all its counts, as zeros.
    EXPECT_EQ(write_swarm_report(fleet_report({})),
              "{\n  \"mode\": \"fleet\",\n  \"total\": 0,\n  \"succeeded\": 0,\n  \"failed\": 0\n}");
    // Quotes and the newline inside the value must come out escaped. An outcome is an object with
    // its name as the single key, as a failed worker's status is.
    EXPECT_EQ(write_swarm_report(ConsensusReport{Agreed{"say \"hi\"\n", 3, 3}}),
              "{\n  \"mode\": \"consensus\",\n  \"outcome\": {\n    \"Agreed\": {\n      \"value\": \"say "
              "\\\"hi\\\"\\n\",\n      \"votes\": 3,\n      \"total\": 3\n    }\n  }\n}");
    // An empty list stays on one line, unlike the filled one below.
    EXPECT_EQ(write_swarm_report(ConsensusReport{Disputed{}}),
              "{\n  \"mode\": \"consensus\",\n  \"outcome\": {\n    \"Disputed\": {\n      \"top_k\": [],\n      "
              "\"total\": 0\n    }\n  }\n}");
    // Each top_k entry is written as a two-element array of value and votes, and the disputed
    // tally sits inside the diverged outcome under its own name.
    EXPECT_EQ(write_swarm_report(DebateReport{Diverged{Disputed{{{"a", 1}}, 1}, 1}}),
              "{\n  \"mode\": \"debate\",\n  \"outcome\": {\n    \"Diverged\": {\n      \"final_round_outcome\": "
              "{\n        \"Disputed\": {\n          \"top_k\": [\n            [\n              \"a\",\n              "
              "1\n            ]\n          ],\n          \"total\": 1\n        }\n      },\n      \"rounds\": 1\n    "
              "}\n  }\n}");
}

} // namespace
