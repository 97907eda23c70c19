/*
 * Runs the Bash tool against three kinds of backend: canned answers, the plain unsandboxed shell,
 * and real bubblewrap sandboxes. A call passes through the checks of its input, then the choice of
 * a backend, then the run, and the captured output is laid out as the result text. Several tests
 * count how often a backend was chosen, to prove that a refusal came before that step. The plain
 * and the streaming road are both covered, since their texts differ in places. Tests of the
 * SandboxedBash fixture change the current directory of the process and are skipped where
 * bubblewrap does not work.
 */
#include <qorva_tools/shell/bash_tool.hpp>

#include <qorva_base/log.hpp>
#include <qorva_sandbox/backends.hpp>
#include <qorva_sandbox/select.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/shell/command_policy.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

namespace qorva_tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qorva_sandbox::SandboxBackend;
using qorva_sandbox::SandboxError;
using qorva_sandbox::SandboxOutput;

// A backend with a fixed answer; counts its runs.
class CannedBackend final : public SandboxBackend {
public:
    explicit CannedBackend(std::expected<SandboxOutput, SandboxError> answer)
        : m_answer(std::move(answer)) {}
    std::expected<SandboxOutput, SandboxError>
    execute(const qorva_sandbox::SandboxPolicy&, qorva_sandbox::SandboxCommand,
            const qorva_sandbox::RunBounds&, const qorva_sandbox::OutputObserver&) const override {
        ++runs;
        return m_answer;
    }
    std::string_view name() const override { return "canned"; }
    bool is_available() const override { return true; }
    // Mutable because the interface declares `execute` const.
    mutable std::atomic<int> runs{0};

private:
    std::expected<SandboxOutput, SandboxError> m_answer;
};

// Records the streamed lines; the tool may call it from the thread that reads the output.
class RecordingSink final : public ToolStreamSink {
public:
    // Called while the sink's mutex is held, so a hook must not call `lines()`: the mutex is not
    // recursive and the thread would block on itself.
    std::function<void(std::string_view)> on_chunk;
    void chunk(std::string_view text) override {
        std::lock_guard lock(m_mutex);
        m_lines.emplace_back(text);
        // The line is stored first, so it is already recorded when the hook cancels the run or
        // creates a file.
        if (on_chunk) on_chunk(text);
    }
    void progress(float, std::string_view) override {}
    std::vector<std::string> lines() const {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};

// A fixed parent environment keeps the machine's own variables out of the results; PATH is there
// so that the shell finds its programs.
const qorva_sandbox::EnvPairs plain_parent{{"PATH", "/usr/local/bin:/usr/bin:/bin"}};

// A tool over a fixed backend; `selections` counts how often it chose one.
struct ToolOver {
    explicit ToolOver(std::shared_ptr<const SandboxBackend> backend,
                      const qorva_base::Environment* env = nullptr,
                      qorva_sandbox::EnvPairs parent = plain_parent)
        : selections(std::make_shared<std::atomic<int>>(0)),
          tool(BashTool::Sources{
              .select_backend =
                  [backend, count = selections] {
                      // The lambda shares ownership of the counter instead of pointing into this
                      // object, so it stays valid wherever the tool keeps it.
                      ++*count;
                      return backend;
                  },
              .parent_env = [parent] { return parent; },
              .env = env,
          }) {}
    // Must stay declared before `tool`: members are initialised in the order of declaration, and
    // the tool's lambda copies this pointer.
    std::shared_ptr<std::atomic<int>> selections;
    BashTool tool;
};

// Commands given to this tool really run on the machine without isolation, so the tests use it for
// harmless ones.
ToolOver unsandboxed() {
    return ToolOver(std::make_shared<qorva_sandbox::NoSandboxBackend>());
}

json call(std::string command) {
    return json{{"command", std::move(command)}};
}

// Processes of this machine whose command line holds `marker`, after waiting for them to go
// for at most 3 s (a killed tree goes within milliseconds; the commands below sleep longer, so a
// survivor is still there at the end).
std::vector<std::string> survivors(std::string_view marker) {
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (true) {
        std::vector<std::string> found = qorva_testkit::processes_with(marker);
        // The processes are looked up before the clock is read, so the list returned at the
        // deadline comes from a fresh look and not from the one before the last sleep.
        if (found.empty() || std::chrono::steady_clock::now() >= until) return found;
        std::this_thread::sleep_for(20ms);
    }
}

// ---- metadata ---------------------------------------------------------------------------------

// The model is told what the runs allow: the network line follows the switch the tool reads, the
// socket line is the sandbox's own for its rule, and the rest stays as it was.
TEST(BashTool, DescriptionTellsWhatTheSandboxAllows) {
    using Kind = qorva_sandbox::NetworkPolicy::Kind;
    using Rule = qorva_sandbox::SocketRule;
    struct Case {
        Kind network;
        Rule sockets;
        std::string_view web_line;
    };
    // All four pairs of the two settings. The web line depends on the network alone and must come
    // out the same under both socket rules.
    const Case cases[] = {
        {Kind::Deny, Rule::OwnSockets, "- Web access: the Bash sandbox has NO NETWORK \u2014 curl/wget/git-fetch"},
        {Kind::Deny, Rule::NoUnixSockets, "- Web access: the Bash sandbox has NO NETWORK \u2014 curl/wget/git-fetch"},
        {Kind::AllowAll, Rule::OwnSockets, "- Web access: the Bash sandbox has the network (QUORVEL_BASH_ALLOW_NETWORK is on)"},
        {Kind::AllowAll, Rule::NoUnixSockets, "- Web access: the Bash sandbox has the network (QUORVEL_BASH_ALLOW_NETWORK is on)"},
    };
    std::set<std::string> seen;
    for (const auto& c : cases) {
        const std::string text = compose_bash_description(c.network, c.sockets);
        // Searching for the join of the two lines also checks the place: the web line has to
        // follow the heredoc line directly.
        EXPECT_NE(text.find(std::string("(not echo or cat with heredoc)\n") + std::string(c.web_line)), std::string::npos) << text;
        EXPECT_NE(text.find("\n" + qorva_sandbox::socket_rule_description(c.sockets) + "\n\n# Instructions\n"), std::string::npos)
            << text;
        EXPECT_EQ(text.find("NO NETWORK") != std::string::npos, c.network == Kind::Deny) << text;
        seen.insert(text);
    }
    // Four different texts mean that each of the two settings shows in the description.
    EXPECT_EQ(seen.size(), 4u);
    // The tool takes the switch from where it reads it.
    qorva_base::MapEnvironment network{{"QUORVEL_BASH_ALLOW_NETWORK", "1"}};
    // No command runs here, so the sources for the backend and the parent environment can stay
    // empty.
    const BashTool with_network(BashTool::Sources{.select_backend = {}, .parent_env = {}, .env = &network});
    EXPECT_EQ(with_network.description(), compose_bash_description(Kind::AllowAll, qorva_sandbox::socket_rule()));
}

TEST(BashTool, Metadata) {
    // The switch is absent from this environment, which fixes the expected description to the one
    // without network.
    qorva_base::MapEnvironment no_network;
    BashTool tool(BashTool::Sources{.select_backend = {}, .parent_env = {}, .env = &no_network});
    EXPECT_EQ(tool.name(), "Bash");
    EXPECT_EQ(tool.description(),
              compose_bash_description(qorva_sandbox::NetworkPolicy::Kind::Deny, qorva_sandbox::socket_rule()));
    EXPECT_TRUE(tool.description().starts_with(
        "Executes a shell command and returns its output.\n\nIMPORTANT: Do NOT use Bash when"));
    EXPECT_TRUE(tool.description().ends_with(
        "\n\n# Git safety\n- Never force push, reset --hard, or use --no-verify unless explicitly "
        "asked.\n- Prefer creating new commits over amending existing ones."));
    const json schema = json::parse(R"json({"type": "object",
        "properties": {
          "command": {"type": "string", "description": "The command to execute"},
          "timeout": {"type": "integer",
                      "description": "Timeout in milliseconds (default 120000, max 600000)"}},
        "required": ["command"]})json");
    EXPECT_EQ(tool.input_schema(), schema);
    // The tool does not judge the command: even a plain `ls` is not read only.
    EXPECT_FALSE(tool.is_read_only(call("ls")));
    EXPECT_TRUE(tool.is_available());
    EXPECT_TRUE(tool.supports_streaming());
    EXPECT_EQ(tool.category(), ToolCategory::Exec);
    EXPECT_EQ(tool.category_for(call("ls")), ToolCategory::Exec);
    EXPECT_EQ(tool.max_result_size(), 50000u);
}

TEST(BashTool, CallSummary) {
    const std::string ascii(100, 'a');
    // 79 ASCII bytes, then a two-byte character at bytes 80 and 81.
    const std::string straddling = std::string(79, 'b') + "\xC3\xA9" + "tail";
    BashTool tool;
    // The command's part of the summary is cut at 80 bytes, not counting the prefix.
    EXPECT_EQ(tool.tool_call_summary(call(ascii)), "Execute: " + std::string(80, 'a'));
    // A cut at 80 would leave the first half of the two-byte character, so the whole character
    // goes and 79 bytes remain.
    EXPECT_EQ(tool.tool_call_summary(call(straddling)), "Execute: " + std::string(79, 'b'));
    EXPECT_EQ(tool.tool_call_summary(call("ls -la")), "Execute: ls -la");
    // A missing command or one that is not a string still gives a summary, with nothing after the
    // prefix.
    EXPECT_EQ(tool.tool_call_summary(json::object()), "Execute: ");
    EXPECT_EQ(tool.tool_call_summary(json{{"command", 42}}), "Execute: ");
}

TEST(BashTool, EffectiveTimeout) {
    struct Case {
        json input;
        std::uint64_t ms;
    };
    // Anything but a non-negative integer falls back to 120000, including 5000.0 and the string
    // "5000". Values above the maximum are lowered to it, so 1000000 becomes 600000. Zero is kept
    // as a real limit and is not read as absent.
    const std::vector<Case> cases = {
        {json::object(), 120000},        {{{"timeout", 1000000}}, 600000},
        {{{"timeout", 5000.0}}, 120000}, {{{"timeout", -1}}, 120000},
        {{{"timeout", "5000"}}, 120000}, {{{"timeout", nullptr}}, 120000},
        {{{"timeout", 0}}, 0},           {{{"timeout", 5000}}, 5000},
        {{{"timeout", 600000}}, 600000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(bash_timeout_ms(c.input), c.ms) << c.input.dump();
}

TEST(BashTool, SandboxRequest) {
    const qorva_sandbox::EnvPairs parent{
        {"OPENAI_API_KEY", "sk"}, {"PATH", "/bin"}, {"HOME", "/h"}};
    qorva_base::MapEnvironment no_network;
    auto request = build_bash_sandbox_request("echo 'hi'", parent, no_network);
    qorva_sandbox::SandboxPolicy expected_policy;
    // The API key is filtered out, and the remaining pairs keep the order they had in the parent.
    expected_policy.env = {{"PATH", "/bin"}, {"HOME", "/h"}};
    expected_policy.network = qorva_sandbox::NetworkPolicy::deny();
    EXPECT_EQ(request.policy, expected_policy);
    // The command is one argument of `/bin/sh -c`, so its quotes reach the shell untouched and
    // need no escaping.
    EXPECT_EQ(request.command,
              (qorva_sandbox::SandboxCommand{{"/bin/sh", "-c", "echo 'hi'"}, std::nullopt}));

    qorva_base::MapEnvironment network{{"QUORVEL_BASH_ALLOW_NETWORK", "1"}};
    // Setting the switch changes the network part of the policy from deny to allow.
    EXPECT_EQ(build_bash_sandbox_request("x", parent, network).policy.network,
              qorva_sandbox::NetworkPolicy::allow_all());
}

// ---- before anything runs -----------------------------------------------------------------------

TEST(BashTool, MissingCommand) {
    auto over = unsandboxed();
    // Covers inputs that are not objects, a command of the wrong type and a wrong key; they share
    // one message on both roads.
    for (const json& input : {json::object(), json{{"command", 42}}, json::array({"ls"}),
                              json("ls"), json{{"cmd", "ls"}}}) {
        EXPECT_EQ(over.tool.execute(input),
                  ToolOutput::error("Missing required parameter: command"))
            << input.dump();
        RecordingSink sink;
        EXPECT_EQ(over.tool.execute_streaming(input, sink),
                  ToolOutput::error("Missing required parameter: command"));
    }
    // Nothing was selected over all the calls above, so the check comes before the choice of a
    // backend.
    EXPECT_EQ(*over.selections, 0);
}

TEST(BashTool, RefusedCommandsNeverReachTheSandbox) {
    qorva_base::LogCapture capture;
    auto over = unsandboxed();
    // A command refused as a whole and one refused for a part of its chain get different texts.
    EXPECT_EQ(over.tool.execute(call("env")),
              ToolOutput::error(std::string(whole_command_refusal)));
    EXPECT_EQ(over.tool.execute(call("ls; env")),
              ToolOutput::error(std::string(chained_command_refusal)));
    RecordingSink sink;
    EXPECT_EQ(over.tool.execute_streaming(call("printenv"), sink),
              ToolOutput::error(std::string(whole_command_refusal)));
    EXPECT_EQ(*over.selections, 0);
    // Besides the untouched counter, the sandbox must not have logged anything either.
    EXPECT_TRUE(capture.records_for("qorva_sandbox").empty());
}

// The shell takes its command as a C string: past a NUL byte nothing would run of what was
// shown, so the command is refused whole, before anyone is asked and again before it runs.
TEST(BashTool, ACommandWithANulByteIsRefusedBeforeAnyoneIsAsked) {
    auto over = unsandboxed();
    // Built in pieces because a string made from a single literal would end at its NUL byte and
    // lose the second command.
    const json nul = call(std::string("echo hi") + '\0' + "; touch pwned-nul");
    const ToolOutput refused =
        ToolOutput::error("the command holds a NUL byte, which no shell can take; nothing ran");
    // This check gives the bare text, whereas the run below wraps the same text in an error.
    EXPECT_EQ(over.tool.refusal_before_asking(nul), refused.output);
    EXPECT_EQ(over.tool.execute(nul), refused);
    RecordingSink sink;
    EXPECT_EQ(over.tool.execute_streaming(nul, sink), refused);
    EXPECT_EQ(*over.selections, 0);
    // `env` is refused by a run but not at this earlier point, and a missing or mistyped command
    // is left to the run as well.
    for (const json& fine : {call("echo hi"), call("env"), json::object(), json{{"command", 1}}})
        EXPECT_EQ(over.tool.refusal_before_asking(fine), std::nullopt) << fine.dump();
}

TEST(BashTool, AlreadyCancelledTokenStartsNothing) {
    auto over = unsandboxed();
    auto context = ToolContext::detached();
    // Cancelled before the call, so the tool has to look at the token before it chooses a backend.
    context.cancel.cancel();
    EXPECT_EQ(over.tool.execute_with_context(call("touch x"), context),
              ToolOutput::error("Bash command cancelled by cancellation token"));
    EXPECT_EQ(*over.selections, 0);
    // A refusal is answered before the token is looked at.
    EXPECT_EQ(over.tool.execute_with_context(call("env"), context),
              ToolOutput::error(std::string(whole_command_refusal)));
}

// ---- result texts -------------------------------------------------------------------------------

TEST(BashTool, ResultLayout) {
    auto over = unsandboxed();
    struct Case {
        std::string command;
        ToolOutput expected;
    };
    // Standard error loses its last line feed while standard output keeps it, which is why a blank
    // line stands before STDERR. The byte 0xFF is not valid UTF-8 and becomes the three-byte
    // replacement character. Lines starting with `sandbox_init:` are dropped from standard error,
    // but the empty line between the others stays. A shell killed by signal 9 reports 128 + 9 =
    // 137, and any code but 0 in these rows marks the result as an error.
    const std::vector<Case> cases = {
        {"echo hi; echo err >&2; exit 3", {"Exit code: 3\nSTDOUT:\nhi\n\nSTDERR:\nerr", true}},
        {"echo ok", {"Exit code: 0\nSTDOUT:\nok\n\nSTDERR:\n", false}},
        {"printf 'a\\377b'",
         {"Exit code: 0\nSTDOUT:\na\xEF\xBF\xBD"
          "b\nSTDERR:\n",
          false}},
        {"printf 'sandbox_init: x\\r\\nreal error\\n\\nlast' >&2",
         {"Exit code: 0\nSTDOUT:\n\nSTDERR:\nreal error\n\nlast", false}},
        {"kill -9 $$", {"Exit code: 137\nSTDOUT:\n\nSTDERR:\n", true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(over.tool.execute(call(c.command)), c.expected) << c.command;
}

TEST(BashTool, PastTheCaptureTheOutputKeepsItsHeadAndItsEnd) {
    // On each stream 4 MiB of "a\n", 3 MiB of "\u00e9\n" (three bytes, two characters) and
    // 4 MiB of "z\n": the capture keeps the first 4 MiB and the last 4 MiB, and the result
    // tells the characters of the million lines between them that it dropped. The command's
    // last lines, and how it ended, are in it.
    auto over = unsandboxed();
    // `tee` copies the 11 MiB to standard error, so both streams overflow in one run; the final
    // mark goes to standard output alone.
    const auto output = over.tool.execute(call(
        "{ yes a | head -c 4194304; yes \u00e9 | head -c 3145728; yes z | head -c 4194304; } | "
        "tee /dev/stderr; echo FINAL-LINE-MARK; exit 7"));
    // On failure only the first 200 characters are printed, since the whole output is about 16
    // MiB.
    ASSERT_TRUE(output.is_error) << output.output.substr(0, 200);
    EXPECT_TRUE(output.output.starts_with("Exit code: 7\nSTDOUT:\na\na\n"));
    EXPECT_NE(output.output.find("z\nz\nFINAL-LINE-MARK\n\nSTDERR:\na\na\n"), std::string::npos);
    // The last line feed of standard error is trimmed here too, so the text ends on the letter.
    EXPECT_TRUE(output.output.ends_with("z\nz"));
    EXPECT_EQ(output.output.find("\u00e9"), std::string::npos);
    constexpr std::uint64_t dropped_lines = 1024 * 1024;
    // Each stream drops 1048576 lines of two characters, 2097152 in all. The mark is 15 characters
    // and a line feed; these 16 bytes at the end of standard output push 16 more out of the kept
    // tail. Together that is 4194304 + 16.
    EXPECT_EQ(output.chars_left_out, 2 * (2 * dropped_lines) + 16); // and the mark's 16
}

TEST(BashTool, TheStreamingRoadKeepsTheSameEndsInBoundedMemory) {
    // Every line reaches the sink; the result holds the head and the end, as the plain road's.
    class CountingSink final : public ToolStreamSink {
    public:
        // Keeps a count and the last line, because storing over six million lines would use far
        // more memory than the test needs.
        std::uint64_t lines = 0;
        std::string last;
        void chunk(std::string_view text) override {
            ++lines;
            last = text;
        }
        void progress(float, std::string_view) override {}
    };
    auto over = unsandboxed();
    CountingSink sink;
    const auto output = over.tool.execute_streaming(
        call("{ yes a | head -c 4194304; yes b | head -c 4194304; yes z | head -c 4194304; }; "
             "echo FINAL-LINE-MARK; exit 7"),
        sink);
    // 4194304 bytes hold 2097152 lines of two bytes; three such blocks and the mark make 6291457
    // calls.
    EXPECT_EQ(sink.lines, 3U * 2097152U + 1U);
    EXPECT_EQ(sink.last, "FINAL-LINE-MARK");
    ASSERT_TRUE(output.is_error);
    EXPECT_TRUE(output.output.starts_with("Exit code: 7\nSTDOUT:\na\na\n"));
    EXPECT_TRUE(output.output.ends_with("z\nz\nFINAL-LINE-MARK\n\nSTDERR:\n"));
    // Not a single b may be left: the middle block falls wholly between the kept head and the kept
    // tail.
    EXPECT_EQ(output.output.find('b'), std::string::npos);
    // The 4 MiB of the middle block, plus the 16 characters that the mark pushes out of the tail.
    EXPECT_EQ(output.chars_left_out, 4194304U + 16U);
}

TEST(BashTool, AStoppedCommandKeepsWhatItPrinted) {
    // The plain road (the one-shot's and the line prompt's): the stopped run hands back what it
    // had printed, as the streaming road does.
    qorva_testkit::TempDir dir;
    // Created by the command after both lines are printed, so its existence tells the other thread
    // that there is output to keep.
    const auto started = dir.file("started");
    auto over = unsandboxed();
    auto context = ToolContext::detached();
    // Declared after the context and the path it refers to, so the thread is joined before they
    // are destroyed.
    std::jthread canceller([&] {
        // Waits at most 3000 times 10 ms, 30 s, so a command that never starts cannot hang the
        // test.
        for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        context.cancel.cancel();
    });
    const auto out = over.tool.execute_with_context(
        call("echo PARTIAL-OUT-MARK-5; echo err-line >&2; touch '" + started.string() +
             "'; sleep 30"),
        context);
    // A cancelled run has no exit code and no stream headings: standard output and then standard
    // error follow the message directly.
    EXPECT_EQ(out, ToolOutput::error(
                       "Bash command cancelled by cancellation token\nPARTIAL-OUT-MARK-5\nerr-line\n"));
}

TEST(BashTool, NegativeExitCodeKeepsItsSign) {
    // A canned answer is needed because a real shell reports exit codes from 0 to 255.
    ToolOver over(std::make_shared<CannedBackend>(
        SandboxOutput{"", "", -5, qorva_sandbox::SandboxKind::Unsandboxed, {}}));
    EXPECT_EQ(over.tool.execute(call("x")),
              ToolOutput::error("Exit code: -5\nSTDOUT:\n\nSTDERR:\n"));
}

TEST(BashTool, StreamingKeepsEveryLineAndEndsEachWithALineFeed) {
    auto over = unsandboxed();
    RecordingSink sink;
    auto out = over.tool.execute_streaming(
        call("printf 'a\\r\\nb'; printf 'sandbox_init: x\\nreal error\\n' >&2"), sink);
    // The streaming road differs from the plain one: the `sandbox_init:` line stays in the result,
    // and the unfinished line b gets a line feed it never had. The carriage return before a line
    // feed is removed.
    EXPECT_EQ(out, ToolOutput::success(
                       "Exit code: 0\nSTDOUT:\na\nb\n\nSTDERR:\nsandbox_init: x\nreal error\n"));
    auto lines = sink.lines();
    // The two streams are read independently, so their lines may arrive in either order; sorting
    // makes the comparison stable.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "real error", "sandbox_init: x"}));
}

TEST(BashTool, NoNetworkNoteOnFailedNetworkCommand) {
    auto over = unsandboxed();
    // `false` ignores its arguments and exits with 1, so the command names `curl` and fails
    // without touching any network.
    EXPECT_EQ(
        over.tool.execute(call("false curl -s x")),
        ToolOutput::error("Exit code: 1\nSTDOUT:\n\nSTDERR:\n" + std::string(no_network_note)));
    // With the network allowed its absence cannot explain the failure, so the note is left out.
    qorva_base::MapEnvironment network{{"QUORVEL_BASH_ALLOW_NETWORK", "true"}};
    ToolOver allowed(std::make_shared<qorva_sandbox::NoSandboxBackend>(), &network);
    EXPECT_EQ(allowed.tool.execute(call("false curl -s x")),
              ToolOutput::error("Exit code: 1\nSTDOUT:\n\nSTDERR:\n"));
}

TEST(BashTool, BackendErrors) {
    // Here the backend itself reports the timeout as an error, which gives a different text from
    // the tool's own "timed out after" message.
    ToolOver timed_out(std::make_shared<CannedBackend>(
        std::unexpected(SandboxError(SandboxError::Kind::Timeout))));
    EXPECT_EQ(timed_out.tool.execute(call("sleep 100")),
              ToolOutput::error("Failed to execute command: sandbox child timed out"));
    RecordingSink sink;
    EXPECT_EQ(timed_out.tool.execute_streaming(call("sleep 100"), sink),
              ToolOutput::error("Failed to execute command: sandbox execute_streaming failed: "
                                "sandbox child timed out"));
    // On the streaming road the sink is told of the failure too, but without the "Failed to
    // execute command" prefix that the result carries.
    EXPECT_EQ(sink.lines(), std::vector<std::string>{
                                "sandbox execute_streaming failed: sandbox child timed out"});
}

TEST(BashTool, FailsClosedWithoutASandbox) {
    // No working sandbox and no opt-in: the selection gives the fail-closed backend.
    class Unavailable final : public SandboxBackend {
    public:
        std::expected<SandboxOutput, SandboxError>
        execute(const qorva_sandbox::SandboxPolicy&, qorva_sandbox::SandboxCommand,
                const qorva_sandbox::RunBounds&,
                const qorva_sandbox::OutputObserver&) const override {
            // Running this would look like an empty success, so the refusal expected below cannot
            // have come from this backend.
            return SandboxOutput{};
        }
        std::string_view name() const override { return "bubblewrap"; }
        bool is_available() const override { return false; }
    };
    auto selector =
        std::make_shared<qorva_sandbox::SandboxSelector>(std::make_shared<Unavailable>());
    qorva_base::MapEnvironment env;
    // The lambda holds the selector by value but the environment by reference, so `env` has to
    // outlive the tool.
    BashTool tool(BashTool::Sources{
        .select_backend = [selector, &env] { return selector->select(env); },
        .parent_env = {},
        .env = &env,
    });
    const std::string refusal(qorva_sandbox::FailClosedBackend::refusal);
    qorva_testkit::TempDir dir;
    // The file is the evidence: if the command ran by any road, it would exist at the end.
    const std::string touch = "touch " + dir.file("ran").string();
    EXPECT_EQ(
        tool.execute(call(touch)),
        ToolOutput::error("Failed to execute command: sandbox child execution failed: " + refusal));
    RecordingSink sink;
    EXPECT_EQ(tool.execute_streaming(call(touch), sink),
              ToolOutput::error("Failed to execute command: sandbox execute_streaming failed: "
                                "sandbox child execution failed: " +
                                refusal));
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"sandbox execute_streaming failed: sandbox "
                                                     "child execution failed: " +
                                                     refusal});
    EXPECT_FALSE(std::filesystem::exists(dir.file("ran")));
}

TEST(BashTool, ZeroTimeoutEndsAnyRunThatIsNotDoneAtOnce) {
    auto over = unsandboxed();
    // Zero does not mean without limit: the time is up at once, and the three-second sleep is cut
    // off.
    EXPECT_EQ(over.tool.execute(json{{"command", "sleep 3"}, {"timeout", 0}}),
              ToolOutput::error("Command timed out after 0ms"));
}

// ---- real sandboxed runs ----------------------------------------------------------------------

class SandboxedBash : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip comes before the directory is changed, so `m_previous` stays empty where no
        // sandbox can be made.
        if (auto probe = qorva_sandbox::BubblewrapBackend().probe(); !probe)
            GTEST_SKIP() << "bubblewrap cannot create a sandbox here: " << probe.error();
        m_previous = std::filesystem::current_path();
        // The tool's workspace is the program's current directory.
        std::filesystem::current_path(workspace.path());
    }
    void TearDown() override {
        // This also runs after a skipped set-up, hence the check for empty. Going back here,
        // before the members are destroyed, takes the process out of the workspace before that
        // directory is removed.
        if (!m_previous.empty()) std::filesystem::current_path(m_previous);
    }

    // The same parent environment goes to the backend and to the tool, so both work from one set
    // of variables.
    ToolOver sandboxed(const qorva_base::Environment* env = nullptr,
                       qorva_sandbox::EnvPairs parent = plain_parent) {
        return ToolOver(
            std::make_shared<qorva_sandbox::BubblewrapBackend>(
                qorva_sandbox::default_bubblewrap_program(), [parent] { return parent; }),
            env, parent);
    }

    // Writable from inside the sandbox and visible outside it, which lets the tests signal through
    // files in both directions.
    qorva_testkit::TempDir workspace{"qorva-bash"};

private:
    std::filesystem::path m_previous;
};

TEST_F(SandboxedBash, ExactOutputAndErrorFlag) {
    auto over = sandboxed();
    // The same command gives `err` without a line feed on the plain road and with one on the
    // streaming road.
    EXPECT_EQ(over.tool.execute(call("echo hi; echo err >&2; exit 3")),
              ToolOutput::error("Exit code: 3\nSTDOUT:\nhi\n\nSTDERR:\nerr"));
    RecordingSink sink;
    EXPECT_EQ(over.tool.execute_streaming(call("echo hi; echo err >&2; exit 3"), sink),
              ToolOutput::error("Exit code: 3\nSTDOUT:\nhi\n\nSTDERR:\nerr\n"));
}

TEST_F(SandboxedBash, WritesOnlyInsideTheWorkspace) {
    qorva_testkit::TempDir outside{"qorva-outside"};
    auto over = sandboxed();
    // The first write succeeds before the second is tried, so one command shows both sides of the
    // border.
    auto out = over.tool.execute(
        call("echo in > inside.txt && echo x > " + outside.file("escaped.txt").string()));
    EXPECT_TRUE(out.is_error);
    // The shell's own message follows and is not fixed by the tool, so only the start is compared.
    EXPECT_TRUE(out.output.starts_with("Exit code: 2\nSTDOUT:\n\nSTDERR:\n")) << out.output;
    EXPECT_EQ(workspace.read("inside.txt"), "in\n");
    EXPECT_FALSE(std::filesystem::exists(outside.file("escaped.txt")));
}

TEST_F(SandboxedBash, NetworkOnlyWithTheSwitch) {
    // The listener lives outside the sandbox on the loopback address, so the test needs no outside
    // network.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port was left at zero, so the system picks a free one, and `getsockname` reads it back
    // for the command.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // `/dev/tcp` is a feature of bash, so the command calls bash explicitly instead of relying on
    // `/bin/sh`. The pending queue of the listener completes the connection, so nobody has to
    // accept it. Error messages are discarded to keep the expected text exact.
    const std::string command = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" +
                                std::to_string(ntohs(addr.sin_port)) +
                                "' 2>/dev/null && echo connected";

    qorva_base::MapEnvironment off;
    // In the sandbox's own network this port has no listener, so connecting fails and `connected`
    // is not printed.
    auto denied = sandboxed(&off).tool.execute(call(command));
    EXPECT_EQ(denied, ToolOutput::error("Exit code: 1\nSTDOUT:\n\nSTDERR:\n"));

    qorva_base::MapEnvironment on{{"QUORVEL_BASH_ALLOW_NETWORK", "1"}};
    auto allowed = sandboxed(&on).tool.execute(call(command));
    EXPECT_EQ(allowed, ToolOutput::success("Exit code: 0\nSTDOUT:\nconnected\n\nSTDERR:\n"));
    ::close(fd);
}

TEST_F(SandboxedBash, TimeoutKillsTheWholeTree) {
    // The marker is both the sleeping time and the text searched for: process id 1234 gives
    // 5.01234, a valid time just over 5 s that is unlikely to appear in another command line.
    const std::string marker = "5.0" + std::to_string(::getpid());
    auto over = sandboxed();
    // One sleep runs in the background, one in a session of its own and one in the foreground. The
    // second leaves the process group, so killing the group alone would miss it.
    auto out = over.tool.execute(
        json{{"command", "sleep " + marker + " & setsid sleep " + marker + " & sleep " + marker},
             {"timeout", 500}});
    EXPECT_EQ(out, ToolOutput::error("Command timed out after 500ms"));
    // The sleeps outlast the 500 ms limit and the 3 s of waiting together, so a survivor could not
    // have ended by itself and be overlooked.
    EXPECT_EQ(survivors(marker), std::vector<std::string>{});
}

TEST_F(SandboxedBash, CancellationKillsTheRun) {
    const std::string marker = "6.0" + std::to_string(::getpid());
    auto over = sandboxed();
    auto context = ToolContext::detached();
    // Waits up to 10 s for the file, so that the cancellation meets a running command and not the
    // check made before the start.
    std::jthread canceller([&] {
        for (int i = 0; i < 1000 && !std::filesystem::exists(workspace.file("started")); ++i)
            std::this_thread::sleep_for(10ms);
        context.cancel.cancel();
    });
    auto out = over.tool.execute_with_context(
        call("touch started; sleep " + marker + " & sleep " + marker), context);
    // Nothing had been printed, so the message stands alone.
    EXPECT_EQ(out, ToolOutput::error("Bash command cancelled by cancellation token"));
    EXPECT_EQ(survivors(marker), std::vector<std::string>{});
}

TEST_F(SandboxedBash, StreamingCancellationFromTheSink) {
    auto over = sandboxed();
    auto context = ToolContext::detached();
    RecordingSink sink;
    // The token is cancelled from inside the sink's callback, while the tool is still delivering
    // output; the tool must stop the run without blocking.
    sink.on_chunk = [&](std::string_view line) {
        if (line == "started") context.cancel.cancel();
    };
    auto out =
        over.tool.execute_streaming_with_context(call("echo started; sleep 30"), context, sink);
    // What the command printed before the stop goes with it.
    EXPECT_EQ(out, ToolOutput::error("Bash command cancelled by cancellation token\nstarted\n"));
    EXPECT_EQ(sink.lines(), std::vector<std::string>{"started"});
}

TEST_F(SandboxedBash, StreamedLinesArriveAsTheyArePrinted) {
    auto over = sandboxed();
    RecordingSink sink;
    // Creates `go` as soon as the first line arrives. The command waits for that file, so it can
    // print `second` only if the line was passed on while it was still running.
    sink.on_chunk = [&](std::string_view line) {
        if (line == "first") std::ofstream(workspace.file("go")) << "go";
    };
    auto out = over.tool.execute_streaming(
        call("echo first; i=0; while [ ! -e go ] && [ $i -lt 200 ]; do sleep 0.05; "
             "i=$((i+1)); done; [ -e go ] && echo second || echo late"),
        sink);
    EXPECT_EQ(out, ToolOutput::success("Exit code: 0\nSTDOUT:\nfirst\nsecond\n\nSTDERR:\n"));
    EXPECT_EQ(sink.lines(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(SandboxedBash, ChildSeesOnlyAllowedNames) {
    // Two secrets stand beside PATH; neither name nor value may appear in the output.
    const qorva_sandbox::EnvPairs parent{{"OPENAI_API_KEY", "sk-live"},
                                         {"QUORVEL_VAULT_PASSPHRASE", "hunter2"},
                                         {"PATH", "/usr/bin:/bin"}};
    auto over = sandboxed(nullptr, parent);
    // The expected path is resolved first, because the temporary directory may be reached through
    // a symbolic link.
    const std::string pwd = std::filesystem::canonical(workspace.path()).string();
    // `/proc/$$/environ` holds the environment the shell was started with, and `tr` turns its NUL
    // separators into lines. The full comparison also fixes what the sandbox adds: TMPDIR, the npm
    // cache and PWD.
    EXPECT_EQ(over.tool.execute(call("tr '\\0' '\\n' < /proc/$$/environ")),
              ToolOutput::success("Exit code: 0\nSTDOUT:\nPATH=/usr/bin:/bin\nTMPDIR=/tmp\nnpm_config_cache=/tmp/.npm\nPWD=" +
                                  pwd + "\n\nSTDERR:\n"));
}

} // namespace
} // namespace qorva_tools
