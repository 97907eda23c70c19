/*
 * Tests shell hooks from choosing them to running them: pattern matching on tool and file,
 * building the environment from the tool's input, and running the command under a timeout and a
 * cancel token. The process tests start real shells, which record their pids in a file so that the
 * test can follow them through /proc after the run has ended. The size tests push values past the
 * kernel's limits for one string and for the whole argument space, once expecting refusal and once
 * expecting a reported cut. Merging of hook lists, the command builders and the in-process hook
 * defaults are covered at the end.
 */
#include <qorva_config/hook_commands.hpp>
#include <qorva_config/in_process_hook.hpp>

#include <qorva_sandbox/process_tree.hpp>
#include <qorva_testkit/temp.hpp>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;
using qorva_config::HookDef;
using qorva_config::HookError;
using qorva_config::HookOutput;

// Only the two pattern lists vary between cases; the name and command are fillers that play no
// part in the expected matches.
HookDef hook(std::vector<std::string> tools, std::vector<std::string> files) {
    HookDef h;
    h.name = "fmt";
    h.command = "true";
    h.tool_match = std::move(tools);
    h.file_match = std::move(files);
    return h;
}

TEST(HookMatch, ToolAndFilePatterns) {
    struct Case {
        std::string name;
        HookDef hook;
        std::string tool;
        json input;
        bool applies;
    };
    // An empty list sets no condition, so a hook with two empty lists applies even to null input.
    // Once there is a file pattern, the input must be an object with a string file_path, and even
    // "*" fails without one. A star crosses slashes here: "*.rs" accepts "src/deep/lib.rs".
    const std::vector<Case> cases = {
        {"write of a matching file below a directory", hook({"Write", "Edit"}, {"*.rs"}), "Write",
         json{{"file_path", "src/deep/lib.rs"}}, true},
        {"another extension", hook({"Write", "Edit"}, {"*.rs"}), "Write", json{{"file_path", "a.txt"}}, false},
        {"another tool", hook({"Write", "Edit"}, {"*.rs"}), "Bash", json{{"file_path", "a.rs"}}, false},
        {"no file_path", hook({"Write"}, {"*.rs"}), "Write", json{{"content", "x"}}, false},
        {"file_path not a string", hook({"Write"}, {"*.rs"}), "Write", json{{"file_path", 3}}, false},
        {"input not an object", hook({}, {"*"}), "Write", json::array(), false},
        {"no file test", hook({"Write", "Edit"}, {}), "Edit", json::object(), true},
        {"every tool", hook({}, {}), "Anything", json(nullptr), true},
        {"mcp prefix", hook({"mcp__*"}, {}), "mcp__github__list", json::object(), true},
        {"directory prefix", hook({}, {"src/*"}), "Write", json{{"file_path", "src/a/b.c"}}, true},
        {"exact name only", hook({"Write"}, {}), "WriteFile", json::object(), false},
        {"malformed patterns never match", hook({"a**", "***", "[ab"}, {}), "a**", json::object(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qorva_config::hook_matches(c.hook, c.tool, c.input), c.applies);
    }
}

// A hook meets a tool by every name it has, and a file by its text or the file it names.
TEST(HookMatch, EveryNameOfTheToolAndTheResolvedFile) {
    struct Case {
        std::string name;
        HookDef hook;
        qorva_config::HookTarget target;
        json input;
        bool applies;
    };
    // One tool known under two names, with no resolved file. Matching either name is enough.
    const qorva_config::HookTarget mcp{{"mkfile", "mcp__mk__mkfile"}, std::nullopt};
    const auto write_to = [](std::optional<std::string> resolved) {
        return qorva_config::HookTarget{{"Write"}, std::move(resolved)};
    };
    // The file test passes on the raw text or on the resolved path. "/w/x.py/" fails "*.py" as
    // text because of its last slash, but its resolved form "/w/x.py" passes. The resolved path
    // does not stand in for a missing file_path, as the last case shows.
    const std::vector<Case> cases = {
        {"mcp prefix by the long name", hook({"mcp__*"}, {}), mcp, json::object(), true},
        {"the bare name", hook({"mkfile"}, {}), mcp, json::object(), true},
        {"another server", hook({"mcp__other__*"}, {}), mcp, json::object(), false},
        {"a trailing slash resolved", hook({"Write"}, {"*.py"}), write_to("/w/x.py"), json{{"file_path", "/w/x.py/"}},
         true},
        {"the text alone still matches", hook({"Write"}, {"*.py"}), write_to(std::nullopt),
         json{{"file_path", "/w/x.py"}}, true},
        {"an escape resolved", hook({}, {"*.py"}), write_to("/w/x.py"), json{{"file_path", "/w/x\\x2epy"}}, true},
        {"another extension", hook({}, {"*.py"}), write_to("/w/notes.txt"), json{{"file_path", "/w/notes.txt/"}},
         false},
        {"a resolved path without file_path", hook({}, {"*.py"}), write_to("/w/x.py"), json::object(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qorva_config::hook_matches(c.hook, c.target, c.input), c.applies);
    }
}

TEST(Glob, Patterns) {
    struct Case {
        std::string pattern;
        std::string text;
        bool matches;
    };
    const std::vector<Case> cases = {
        {"Write", "Write", true},      {"Write", "write", false},     {"?rite", "Write", true},
        {"*.ts", "a/b/c.ts", true},    {"*.ts", "c.tsx", false},      {"**/*.ts", "c.ts", true},
        {"**/*.ts", "a/b/c.ts", true}, {"a/**", "a/b/c", true},       {"a/**/z", "a/z", true},
        {"a/**/z", "a/b/c/z", true},   {"a/**/z", "ab/z", false},     {"[abc].c", "b.c", true},
        {"[a-c].c", "d.c", false},     {"[!a-c].c", "d.c", true},     {"[!a-c].c", "a.c", false},
        {"[]].c", "].c", true},        {"*", ".hidden", true},        {"x**", "xy", false},
        {"**x", "ax", false},          {"a***", "a", false},          {"[a", "[a", false},
        {"", "", true},                {"é?", "éa", true},
    };
    for (const auto& c : cases) EXPECT_EQ(qorva_config::glob_matches(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
}

TEST(HookEnv, VariablesFromTheInput) {
    // The whole input goes into TOOL_INPUT as JSON, with its keys in sorted order. A field gets
    // its own variable only when it is a string, so the numeric pattern appears in the JSON and
    // nowhere else.
    auto env = qorva_config::hook_env("Bash", json{{"command", "ls"}, {"pattern", 3}, {"file_path", "a b"}, {"z", 1}});
    EXPECT_EQ(env, (qorva_config::HookEnv{{"TOOL_INPUT", R"({"command":"ls","file_path":"a b","pattern":3,"z":1})"},
                                          {"TOOL_INPUT_COMMAND", "ls"},
                                          {"TOOL_INPUT_FILE_PATH", "a b"},
                                          {"TOOL_NAME", "Bash"}}));
    // Input that is not an object has no fields to export, but it is still passed on as JSON,
    // quotes included.
    EXPECT_EQ(qorva_config::hook_env("Read", json("x")),
              (qorva_config::HookEnv{{"TOOL_INPUT", "\"x\""}, {"TOOL_NAME", "Read"}}));
}

TEST(HookEnv, SubstituteVarsIsPlainReplacement) {
    // Only the braced form of a known name is replaced. An unknown name stays as written instead
    // of becoming empty, and the unbraced form is left alone.
    EXPECT_EQ(qorva_config::substitute_vars("run ${TOOL_NAME} ${OTHER} $TOOL_NAME ${TOOL_NAME}", {{"TOOL_NAME", "Read"}}),
              "run Read ${OTHER} $TOOL_NAME Read");
}

TEST(RunHookCommand, ExitStatusAndStreams) {
    struct Case {
        std::string command;
        HookOutput output;
    };
    // A failing exit status or a death by signal is still a result, with success false, and not a
    // HookError. Output comes before errors, with a newline put between them when the output lacks
    // one: "out" and "err" give "out\nerr". The byte \377 is not valid UTF-8 and turns into the
    // three-byte replacement character.
    const std::vector<Case> cases = {
        {"echo nope >&2; exit 1", {"nope\n", false}},
        {"printf out; printf err >&2", {"out\nerr", true}},
        {"printf 'only out\\n'", {"only out\n", true}},
        {"printf '\\377ok'; exit 3", {"\xEF\xBF\xBDok", false}},
        {"kill -9 $$", {"", false}},
        {"printf '%s' \"$TOOL_NAME\"", {"Read", true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto run = qorva_config::run_hook_command(c.command, {{"TOOL_NAME", "Read"}}, 30000);
        ASSERT_TRUE(run.has_value()) << run.error().display();
        EXPECT_EQ(*run, c.output);
    }
    auto blocked = qorva_config::run_hook_command("echo nope >&2; exit 1", {}, 30000);
    EXPECT_EQ("Blocked by hook: " + HookError::blocked("lint", blocked->output).display(),
              "Blocked by hook: Hook 'lint' blocked execution: nope\n");
}

TEST(RunHookCommand, ToolValuesNeverRunAsShellText) {
    qorva_testkit::TempDir dir;
    const std::string marker = (dir.path() / "X").string();
    const std::string marker2 = (dir.path() / "Y").string();
    // The shell does not parse the result of a variable expansion as commands again, so the
    // semicolon, the command substitution and the backticks stay text. Pasting the path into the
    // command string instead would create the marker files.
    for (const std::string& path : {"a; touch " + marker, "$(touch " + marker2 + ")", "`touch " + marker2 + "`"}) {
        SCOPED_TRACE(path);
        auto env = qorva_config::hook_env("Write", json{{"file_path", path}});
        // The unquoted use is split at spaces and loses them in the output, so only the quoted
        // copy after the bar is compared with the full path.
        auto run = qorva_config::run_hook_command("printf '%s' ${TOOL_INPUT_FILE_PATH}; printf '|%s' \"${TOOL_INPUT_FILE_PATH}\"",
                                                  env, 30000);
        ASSERT_TRUE(run.has_value()) << run.error().display();
        EXPECT_TRUE(run->success);
        EXPECT_NE(run->output.find("|" + path), std::string::npos) << run->output;
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists(marker2));
}

/// The pids a command wrote to `file`, one a line, once there are `count` of them.
std::vector<int> wait_for_pids(const std::filesystem::path& file, std::size_t count) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        std::ifstream in(file);
        std::vector<int> pids;
        for (int pid = 0; in >> pid;) pids.push_back(pid);
        // On giving up, the short list is returned as it is, so callers must check its size before
        // relying on it.
        if (pids.size() >= count || std::chrono::steady_clock::now() > give_up) return pids;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// Gone, or dead and waiting to be reaped.
bool process_ended(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    // No stat file means that the process has already been reaped.
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain spaces or a closing one, so
    // the search runs from the end. In "1234 (sh) S 1" the bracket is at index 8 and the state
    // letter at index 10.
    auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z' || line[close + 2] == 'X';
}

// A killed process does not vanish at once, so this polls for up to 20 seconds. An empty list
// counts as ended, which is why the callers assert the number of pids first.
bool all_end(const std::vector<int>& pids) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        bool ended = true;
        for (int pid : pids) ended = ended && process_ended(pid);
        if (ended) return true;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

/// A command that starts a background child, and (where a run gets a PID namespace of its own)
/// one in a session of its own, then waits; each of its three processes appends its pid as this
/// program sees it (the host's /proc) to the file named by $PIDS.
std::string tree_command() {
    // `read` is a shell builtin, so /proc/self is the reporting shell itself, and the first field
    // is its pid as that /proc numbers it. `$$` would give the number inside the run's own
    // namespace. The text is nested in single quotes below and so must not contain one.
    const std::string report = "read -r p r < /proc/self/stat; echo $p >> \"$PIDS\"";
    // `exec` turns the shell into the sleep, so the reported pid is that of the process that stays
    // alive.
    std::string command = "sh -c '" + report + "; exec sleep 60' & ";
    // A process in its own session is out of reach of a kill sent to the hook's process group, so
    // it is added only where the run has a process tree of its own.
    if (qorva_sandbox::own_process_trees_available())
        command += "setsid sh -c '" + report + "; exec sleep 61' & ";
    // The outer shell reports last and then waits for its children, which keeps the command
    // running until it is killed.
    return command + report + "; wait";
}

// Counts the pids tree_command() reports: the outer shell, its background child and, where
// available, the child in its own session. Both functions must change together.
std::size_t tree_size() {
    return qorva_sandbox::own_process_trees_available() ? 3u : 2u;
}

TEST(RunHookCommand, TimeoutKillsEveryProcessTheHookStarted) {
    qorva_testkit::TempDir dir;
    const auto pids_file = dir.file("pids");
    // The second allowed here must be enough for the shells to write their pids. The sleeps last
    // longer than this timeout and both polling periods together, so a process found ended was
    // killed and did not simply finish.
    auto run = qorva_config::run_hook_command(tree_command(), {{"PIDS", pids_file.string()}}, 1000);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), HookError::timeout(1000));
    EXPECT_EQ(run.error().display(), "Hook timed out after 1000ms");
    auto pids = wait_for_pids(pids_file, tree_size());
    ASSERT_EQ(pids.size(), tree_size()) << "the command did not start in time";
    EXPECT_TRUE(all_end(pids)) << "a process the hook started survived";
}

TEST(RunHookCommand, CancellingTheCallerKillsEveryProcessTheHookStarted) {
    qorva_testkit::TempDir dir;
    const auto pids_file = dir.file("pids");
    qorva_runtime::CancelToken cancel;
    std::expected<HookOutput, HookError> run = HookOutput{};
    std::thread runner([&] {
        // With the largest timeout, the token is what ends this run.
        run = qorva_config::run_hook_command(tree_command(), {{"PIDS", pids_file.string()}},
                                             std::numeric_limits<std::uint64_t>::max(), cancel);
    });
    // Cancelling waits until the pids are there, so that the whole tree exists when the kill
    // comes. The size is asserted only after the join: returning earlier would destroy a joinable
    // thread, which terminates the program, and the join also makes it safe to read `run`.
    auto pids = wait_for_pids(pids_file, tree_size());
    cancel.cancel();
    runner.join();
    ASSERT_EQ(pids.size(), tree_size());
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().display(), "Hook execution failed: the hook was cancelled");
    EXPECT_TRUE(all_end(pids));
}

// A value as long as the kernel takes reaches the hook whole: a padded command cannot hide its
// tail from a veto (the limit is one environment string of 32 pages with its name and NUL).
TEST(RunHookCommand, ValuesReachTheHookWholeUpToTheKernelsLimit) {
    // The size is 4 + 70000 + 14 = 70018 bytes. The hook prints that length and, by stripping
    // everything up to the last space, the word "victim", which shows that the tail arrived.
    const std::string padded = "true" + std::string(70000, ' ') + "; rm -f victim";
    const std::string path = "/tmp/" + std::string(100021, 'p');
    {
        auto env = qorva_config::hook_env("Bash", json{{"command", padded}});
        auto run = qorva_config::run_hook_command(
            "printf '%s %s' \"${#TOOL_INPUT_COMMAND}\" \"${TOOL_INPUT_COMMAND##* }\"", env, 30000);
        ASSERT_TRUE(run.has_value()) << run.error().display();
        EXPECT_EQ(*run, (HookOutput{std::to_string(padded.size()) + " victim", true}));
    }
    {
        auto env = qorva_config::hook_env("Write", json{{"file_path", path}});
        auto run = qorva_config::run_hook_command("printf '%s' \"${#TOOL_INPUT_FILE_PATH}\"", env, 30000);
        ASSERT_TRUE(run.has_value()) << run.error().display();
        EXPECT_EQ(*run, (HookOutput{"100026", true}));
    }
}

TEST(RunHookCommand, AValueTheKernelWouldNotTakeIsRefusedOrCutAndNamed) {
    // 200 kB: longer than one environment string may be.
    const std::string content = std::string(199999, 'a') + "é";
    // The content is 199999 + 2 = 200001 bytes. Its JSON form is longer still, so the size is
    // taken from the built variable for the comparisons below.
    auto env = qorva_config::hook_env("Write", json{{"file_path", "big.txt"}, {"content", content}});
    const std::size_t input_bytes = env.at("TOOL_INPUT").size();
    // hook_env() fills in only the tool's name and input, so the output is added by hand.
    env["TOOL_OUTPUT"] = content;
    const std::string command = "printf '%s %s %s' \"${#TOOL_INPUT}\" \"${#TOOL_OUTPUT}\" \"$TOOL_INPUT_FILE_PATH\"";

    // Refusal is the default. Both values are too long, and the error names TOOL_INPUT with its
    // full size.
    auto refused = qorva_config::run_hook_command(command, env, 30000);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), HookError::too_large("TOOL_INPUT", input_bytes));
    EXPECT_EQ(refused.error().display(), "TOOL_INPUT is " + std::to_string(input_bytes) +
                                             " bytes, more than a hook can be given; the call was not run");

    auto cut = qorva_config::run_hook_command(command, env, 30000, qorva_runtime::CancelToken::never(),
                                              qorva_config::OversizeValue::Cut);
    ASSERT_TRUE(cut.has_value()) << cut.error().display();
    // The limit covers the name, the equals sign, the value and the final NUL. With 4096-byte
    // pages it is 131072, which leaves 131072 - 10 - 2 = 131060 bytes for TOOL_INPUT and one less
    // for TOOL_OUTPUT.
    const std::size_t one_string = 32 * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t input_kept = one_string - std::string("TOOL_INPUT").size() - 2;
    // The output's last character is two bytes: the cut falls before it, not inside it.
    const std::size_t output_kept = one_string - std::string("TOOL_OUTPUT").size() - 2;
    // Makes sure that the cut lands among the plain letters, where the shell's character count
    // equals the byte count.
    ASSERT_LT(output_kept, content.size() - 2);
    // The result lists each shortened value with its full and its kept size, so a caller can tell
    // that the hook saw only a part.
    EXPECT_EQ(*cut, (HookOutput{std::to_string(input_kept) + " " + std::to_string(output_kept) + " big.txt", true,
                                {{"TOOL_INPUT", input_bytes, input_kept}, {"TOOL_OUTPUT", content.size(), output_kept}}}));
}

/// Lowers this process's stack limit (and so the argument space of the programs it starts) for
/// the scope.
class SmallStackLimit {
public:
    // Only the soft limit is lowered. The hard limit stays as it was, which lets the destructor
    // raise the soft one again without privileges. The limit applies to the whole process and is
    // inherited by the programs it starts.
    explicit SmallStackLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_STACK, &m_saved);
        rlimit lowered = m_saved;
        lowered.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_STACK, &lowered) == 0;
    }
    ~SmallStackLimit() { ::setrlimit(RLIMIT_STACK, &m_saved); }
    // Tells whether the lowering took effect; without it the test's sizes would prove nothing.
    [[nodiscard]] bool set() const { return m_set; }

private:
    rlimit m_saved{};
    bool m_set = false;
};

// Values that each fit one environment string but not the argument space together: the largest
// gives way, and the start the kernel then takes succeeds.
TEST(RunHookCommand, ValuesTogetherStayWithinTheArgumentSpace) {
    // A quarter of 512 KiB: 128 KiB for everything the child starts with.
    const SmallStackLimit limit(512 * 1024);
    if (!limit.set()) GTEST_SKIP() << "the stack limit cannot be lowered here";
    // Each value is below 131072 bytes, but together they take 150000, so at least 18928 must go
    // before names, the command and other variables are counted.
    const qorva_config::HookEnv env = {{"TOOL_INPUT", std::string(60000, 'i')},
                                       {"TOOL_INPUT_COMMAND", std::string(50000, 'c')},
                                       {"TOOL_OUTPUT", std::string(40000, 'o')}};
    const std::string command = "printf '%s %s %s' \"${#TOOL_INPUT}\" \"${#TOOL_INPUT_COMMAND}\" \"${#TOOL_OUTPUT}\"";
    auto refused = qorva_config::run_hook_command(command, env, 30000);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), HookError::too_large("TOOL_INPUT", 60000));

    auto cut = qorva_config::run_hook_command(command, env, 30000, qorva_runtime::CancelToken::never(),
                                              qorva_config::OversizeValue::Cut);
    ASSERT_TRUE(cut.has_value()) << cut.error().display();
    ASSERT_EQ(cut->cut.size(), 1u);
    EXPECT_EQ(cut->cut[0].name, "TOOL_INPUT");
    EXPECT_EQ(cut->cut[0].bytes, 60000u);
    // The exact size kept is not fixed here, because it depends on what else the child is started
    // with. The printed lengths below show that the two smaller values arrived whole.
    EXPECT_LT(cut->cut[0].kept, 60000u);
    EXPECT_EQ(cut->output, std::to_string(cut->cut[0].kept) + " 50000 40000");
    EXPECT_TRUE(cut->success);
}

TEST(RunHookCommand, LargestTimeoutNeverPasses) {
    // This many milliseconds does not fit a signed 64-bit nanosecond clock. A deadline computed
    // from it by plain addition could wrap into the past and time the command out at once.
    auto run = qorva_config::run_hook_command("exit 0", {}, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(run.has_value());
    EXPECT_TRUE(run->success);
}

TEST(HooksConfig, MergeByNameKeepsConfiguredHooks) {
    auto named = [](std::string name, std::string command) {
        HookDef h;
        h.name = std::move(name);
        h.command = std::move(command);
        return h;
    };
    qorva_config::HooksConfig into;
    // Two configured hooks may share a name, and both stay. The incoming "a" is dropped because
    // the name is taken, "b" with command 4 is added, and the second "b" is then dropped in turn.
    into.pre_tool_use = {named("a", "1"), named("a", "2")};
    qorva_config::HooksConfig other;
    other.pre_tool_use = {named("a", "3"), named("b", "4"), named("b", "5")};
    // Lists are merged per event, so a hook for an event that had none is simply added.
    other.stop = {named("s", "6")};
    qorva_config::merge_hooks_by_name(into, std::move(other));
    EXPECT_EQ(into.pre_tool_use, (std::vector<HookDef>{named("a", "1"), named("a", "2"), named("b", "4")}));
    EXPECT_EQ(into.stop, (std::vector<HookDef>{named("s", "6")}));
    EXPECT_TRUE(into.post_tool_use.empty());
}

TEST(ProcessCommands, Builders) {
    // Arguments given directly reach the program one by one with no shell between. The shell form
    // passes the whole line as a single argument after "-c", so that the pipe is read by /bin/sh.
    auto direct = qorva_config::command_with_args("git", {"status", "--porcelain"});
    EXPECT_EQ(direct.program(), "git");
    EXPECT_EQ(direct.arguments(), (std::vector<std::string>{"status", "--porcelain"}));
    auto shell = qorva_config::build_shell_command("echo a | tail -1");
    EXPECT_EQ(shell.program(), "/bin/sh");
    EXPECT_EQ(shell.arguments(), (std::vector<std::string>{"-c", "echo a | tail -1"}));
}

// Overrides nothing but the name, so the calls below reach the handlers of the base class.
class NamedOnly final : public qorva_config::Hook {
public:
    std::string name() const override { return "named"; }
};

// A hook that cares about one event inherits the other handlers, so each default has to let the
// work go on.
TEST(InProcessHook, DefaultHandlersContinue) {
    NamedOnly hook;
    EXPECT_EQ(hook.pre_tool_use("Read", json::object()), qorva_config::HookOutcome::proceed());
    EXPECT_EQ(hook.post_tool_use("Read", "c1", json::object(), "out", false), qorva_config::HookOutcome::proceed());
    EXPECT_EQ(hook.on_turn_start(1, {"m", 1, 2}), qorva_config::HookOutcome::proceed());
    EXPECT_EQ(hook.on_turn_end(1, {1, 0, 10, 20}), qorva_config::HookOutcome::proceed());
    EXPECT_EQ(hook.on_session_end({3, 10, 20}), qorva_config::HookOutcome::proceed());
}

} // namespace
