/*
 * Runs tool calls through their hooks and checks how a hook can block a call, change its input or
 * add lines after it. Most tests write a TOML configuration into a temporary directory, parse it
 * and let real shell commands act on a fake `Edit` tool; the others use in-process hooks and a
 * plugin observer that record what they receive. Control goes from the pre stage to the tool to
 * the post stage, so a block is proved by the fake's call count or by a marker file that does not
 * appear.
 */
#include "orchestration/fakes.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <qorva_agent/orchestration/execute.hpp>
#include <qorva_agent/orchestration/tool_hooks.hpp>
#include <qorva_base/log.hpp>
#include <qorva_config/config.hpp>
#include <qorva_config/toml/source.hpp>
#include <qorva_testkit/temp.hpp>
#include <sstream>

namespace qorva_agent::orchestration {
namespace {

using qorva_agent_test::answer;
using qorva_agent_test::call;
using qorva_agent_test::FakeTool;
using qorva_json::Value;

/// Reads the `[hooks]` section of a configuration file written into a temporary directory.
qorva_config::HooksConfig hooks_from_config(const qorva_testkit::TempDir& dir,
                                            const std::string& toml) {
    const auto path = dir.write("config.toml", toml);
    auto config = qorva_config::parse_config_text(dir.read("config.toml"));
    // `EXPECT` does not end the test, so after a parse error the failure is recorded and the test
    // goes on with an empty configuration, that is, without hooks.
    EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().display());
    return config ? config->hooks : qorva_config::HooksConfig{};
}

/// Quotes a path for a shell command line written into the configuration.
std::string sh_path(const std::filesystem::path& path) {
    // Double quotes keep a path with blanks in one word. Single quotes would not do, because the
    // commands using this are TOML strings in single quotes, which the first inner one would end.
    return "\"" + path.string() + "\"";
}

// The fake stores the input it receives, so `seen_input` shows what is left after the pre stage,
// and its answer is a fixed `edited`. Each test gets a new fixture, so call counts start from
// zero.
class HookStageTest : public ::testing::Test {
protected:
    HookStageTest() {
        tool = std::make_shared<FakeTool>(
            "Edit", [this](const Value& input, const qorva_tools::ToolContext&) {
                seen_input = input;
                return qorva_tools::ToolOutput::success("edited");
            });
        settings.tools = qorva_agent_test::registry_of({tool});
        settings.runtime = &runtime;
        settings.compaction_mode = qorva_compact::CompactionMode::Off;
        settings.diagnostics = &diagnostics;
    }

    SingleCallOutcome run(const Hooks& hooks, Value input = Value::object()) {
        return execute_single(settings, call("c1", "Edit", std::move(input)), {}, &hooks);
    }

    qorva_testkit::TempDir dir{"orchestration-hooks"};
    qorva_runtime::Runtime runtime;
    std::shared_ptr<FakeTool> tool;
    Value seen_input;
    std::ostringstream diagnostics;
    // Declared last, so it is destroyed before the runtime and the stream it points to.
    CallSettings settings;
};

TEST_F(HookStageTest, AFailingPreCommandBlocksTheCall) {
    Hooks hooks;
    // The exit status makes the veto and the printed text becomes its reason: `printf no; exit 1`
    // ends as `Hook 'n' blocked execution: no`, in an error result under the id of the call.
    hooks.config = hooks_from_config(dir, R"([[hooks.pre_tool_use]]
name = "n"
command = "printf no; exit 1"
)");
    const auto outcome = run(hooks);
    EXPECT_EQ(outcome.result, (qorva_types::ToolResultBlock{
                                  "c1", "Blocked by hook: Hook 'n' blocked execution: no", true}));
    EXPECT_EQ(tool->calls(), 0);
    EXPECT_TRUE(outcome.hook_report.empty());
}

TEST_F(HookStageTest, CommandsGetTheCallThroughTheirEnvironment) {
    const auto pre_file = dir.file("pre.txt");
    const auto post_file = dir.file("post.txt");
    Hooks hooks;
    // `Ed*` meets `Edit` while `Bash` does not, so the `exit 1` of the last hook must not block
    // anything. `${TOOL_INPUT_PATTERN-unset}` prints `unset` only if the variable does not exist,
    // which tells a field absent from the input apart from an empty one.
    hooks.config = hooks_from_config(dir, R"([[hooks.pre_tool_use]]
name = "record"
tool_match = ["Ed*"]
command = 'printf "%s|%s|%s|%s|%s" "$TOOL_NAME" "$TOOL_INPUT" "$TOOL_INPUT_FILE_PATH" "$TOOL_INPUT_COMMAND" "${TOOL_INPUT_PATTERN-unset}" > )" +
                                              sh_path(pre_file) + R"('

[[hooks.post_tool_use]]
name = "after"
command = 'printf "%s" "$TOOL_OUTPUT" > )" + sh_path(post_file) +
                                              R"('

[[hooks.pre_tool_use]]
name = "other tool"
tool_match = ["Bash"]
command = "exit 1"
)");
    const auto outcome =
        run(hooks, Value{{"file_path", "src/a b.txt"}, {"command", "ls"}, {"n", 1}});
    EXPECT_EQ(outcome.result, (qorva_types::ToolResultBlock{"c1", "edited", false}));
    // The JSON in `TOOL_INPUT` has its keys sorted: `file_path`, `command`, `n` went in, and
    // `command` comes out first. The single fields arrive as plain text without JSON quotes.
    EXPECT_EQ(dir.read("pre.txt"),
              R"(Edit|{"command":"ls","file_path":"src/a b.txt","n":1}|src/a b.txt|ls|unset)");
    EXPECT_EQ(dir.read("post.txt"), "edited");
}

TEST_F(HookStageTest, ACraftedFilePathRunsNothing) {
    const auto marker = dir.file("pwned");
    Hooks hooks;
    // The variables are left unquoted on purpose of the check: a shell does not run the result of
    // a parameter expansion again, so substitutions in the value stay text. They would run if the
    // value were pasted into the command line itself.
    hooks.config = hooks_from_config(dir, R"([[hooks.pre_tool_use]]
name = "check"
command = 'test -n "${TOOL_INPUT_FILE_PATH}" && echo ${TOOL_INPUT_FILE_PATH} > /dev/null'

[[hooks.post_tool_use]]
name = "check-after"
command = 'echo ${TOOL_INPUT_FILE_PATH} ${TOOL_OUTPUT}'
)");
    const std::string crafted = "$(touch " + marker.string() + "); `touch " + marker.string() +
                                "`; touch " + marker.string();
    const auto outcome = run(hooks, Value{{"file_path", crafted}});
    // The pre command starts with `test -n`, which fails on an empty value and would block the
    // call. A successful result therefore also shows that the path did reach the hook.
    EXPECT_FALSE(outcome.result.is_error) << outcome.result.content;
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(HookStageTest, ATimedOutPreCommandBlocks) {
    Hooks hooks;
    hooks.config = hooks_from_config(dir, R"([[hooks.pre_tool_use]]
name = "slow"
command = "sleep 30"
timeout_ms = 100
)");
    const auto outcome = run(hooks);
    // A timeout blocks just as a failing exit status does, but its message gives the limit and not
    // the name of the hook.
    EXPECT_EQ(outcome.result.content, "Blocked by hook: Hook timed out after 100ms");
    EXPECT_TRUE(outcome.result.is_error);
    EXPECT_EQ(tool->calls(), 0);
}

TEST_F(HookStageTest, TheFirstFailingCommandStopsTheRest) {
    const auto marker = dir.file("second-ran");
    Hooks hooks;
    hooks.config = hooks_from_config(dir, R"([[hooks.pre_tool_use]]
name = "first"
command = "printf 'not allowed'; exit 1"

[[hooks.pre_tool_use]]
name = "second"
command = 'touch )" + sh_path(marker) + R"('
)");
    const auto outcome = run(hooks);
    EXPECT_EQ(outcome.result.content,
              "Blocked by hook: Hook 'first' blocked execution: not allowed");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(HookStageTest, PostCommandOutputLines) {
    Hooks hooks;
    hooks.config = hooks_from_config(dir, R"([[hooks.post_tool_use]]
name = "blank"
command = "printf '   '"

[[hooks.post_tool_use]]
name = "silent"
command = "true"

[[hooks.post_tool_use]]
name = "talks"
command = "echo '  checked  '; exit 3"

[[hooks.post_tool_use]]
name = "slow"
command = "sleep 30"
timeout_ms = 50
)");
    // Calls the post stage directly, without running the tool. Blanks alone still give a line,
    // trimmed to nothing after the prefix, while no output gives no line. Exit status 3 is not
    // reported and does not keep the next hook from running; a timeout becomes an error line.
    const auto report = run_post_tool_use(hooks, "Edit", "c1", Value::object(), "out", false, {});
    EXPECT_EQ(report.outputs,
              (std::vector<std::string>{"[hook:blank] ", "[hook:talks] checked",
                                        "[hook:slow] error: Hook timed out after 50ms"}));
}

// A hook meets a tool by every name it has: an MCP tool offered by its bare name is also
// "mcp__<server>__<tool>". The name called stays TOOL_NAME.
TEST_F(HookStageTest, AVetoMeetsTheToolByEveryNameItHas) {
    tool->also_named("mcp__mk__Edit");
    // The first two patterns can only match the added name and the last only the bare one, so both
    // names have to be tried.
    for (const std::string pattern : {"mcp__*", "mcp__mk__Edit", "Edit"}) {
        SCOPED_TRACE(pattern);
        Hooks hooks;
        hooks.config = hooks_from_config(dir, R"([[hooks.pre_tool_use]]
name = "no-mcp"
tool_match = [")" + pattern + R"("]
command = 'echo "$TOOL_NAME"; exit 1'
)");
        const auto outcome = run(hooks);
        // The reason keeps the newline that `echo` adds, unlike the trimmed lines of the post
        // stage.
        EXPECT_EQ(outcome.result.content, "Blocked by hook: Hook 'no-mcp' blocked execution: Edit\n");
    }
    EXPECT_EQ(tool->calls(), 0);
}

// `file_match` meets the file the tool acts on as the path guard reads it, and the text given.
TEST_F(HookStageTest, AFileVetoMeetsThePathAsTheGuardResolvesIt) {
    const std::string py = (dir.path() / "x.py").string();
    dir.write("x.py", "old");
    Hooks hooks;
    hooks.config = hooks_from_config(dir, R"([[hooks.pre_tool_use]]
name = "lint"
file_match = ["*.py"]
command = 'printf "%s" "$TOOL_INPUT_FILE_PATH"; exit 1'
)");
    // The last spelling holds a real backslash followed by `x2e`, since the backslash is doubled
    // in the source. Hex 2e is the dot, so `*.py` is met only if that escape is read as `x.py`.
    for (const std::string& spelled : {py, py + "/", py + "/.", py + "//", (dir.path() / "x\\x2epy").string()}) {
        SCOPED_TRACE(spelled);
        const auto outcome = run(hooks, Value{{"file_path", spelled}});
        // The hook is told the text as given.
        EXPECT_EQ(outcome.result.content, "Blocked by hook: Hook 'lint' blocked execution: " + spelled);
    }
    EXPECT_EQ(tool->calls(), 0);
    const auto kept = run(hooks, Value{{"file_path", (dir.path() / "notes.txt").string() + "/"}});
    EXPECT_FALSE(kept.result.is_error) << kept.result.content;
}

// A veto on a folder holds for the file behind every link: a folder link, a file link, a link
// leading out of the project to a vetoed file, a dangling link naming a file to create. A link
// to a file no pattern meets still lets the call run.
TEST_F(HookStageTest, AFileVetoMeetsTheFileBehindTheLinks) {
    namespace fs = std::filesystem;
    const qorva_testkit::TempDir elsewhere{"orchestration-hooks-elsewhere"};
    dir.write("generated/models.py", "made");
    dir.write("generated/e.py", "made");
    dir.write("lib/ok.py", "mine");
    dir.make_dir("src");
    elsewhere.write("generated/x.py", "made");
    fs::create_directory_symlink("generated", dir.file("gl"));
    fs::create_symlink("../generated/e.py", dir.file("src/link.py"));
    // The target is not created anywhere in the test, so this link dangles. Relative targets count
    // from the folder of the link, which makes `chain.py` below take two hops: to `src/link.py`,
    // then to `generated/e.py`.
    fs::create_symlink("../generated/new.py", dir.file("src/new.py"));
    fs::create_symlink("link.py", dir.file("src/chain.py"));
    fs::create_directory_symlink(elsewhere.path() / "generated", dir.file("out"));
    fs::create_symlink("../lib/ok.py", dir.file("src/ok.py"));
    Hooks hooks;
    // No path in the loop contains `generated`, so a match can only come from the resolved file.
    // `gl/sub/c.py` becomes `generated/sub/c.py`, which shows that `*` also spans a slash. The
    // command writes to standard error, and that text serves as the reason too.
    hooks.config = hooks_from_config(dir, R"([[hooks.pre_tool_use]]
name = "no-generated"
tool_match = ["Write", "Edit"]
file_match = ["*/generated/*.py"]
command = 'echo "made by make gen" >&2; exit 1'
)");
    for (const char* through : {"gl/b.py", "gl/sub/c.py", "gl/models.py", "src/link.py",
                                "src/chain.py", "src/new.py", "out/x.py", "src/link.py/"}) {
        SCOPED_TRACE(through);
        const auto outcome = run(hooks, Value{{"file_path", dir.file(through).string()}});
        EXPECT_EQ(outcome.result.content,
                  "Blocked by hook: Hook 'no-generated' blocked execution: made by make gen\n");
    }
    EXPECT_EQ(tool->calls(), 0);
    const auto kept = run(hooks, Value{{"file_path", dir.file("src/ok.py").string()}});
    EXPECT_FALSE(kept.result.is_error) << kept.result.content;
    EXPECT_EQ(tool->calls(), 1);
}

// A veto sees the whole input or the call does not run; a hook that cannot block gets what fits
// and is told what it did not get.
TEST_F(HookStageTest, AValueTooLongForAHookBlocksAVetoAndIsCutForAPostHook) {
    // The `rm` stands behind 200000 blanks, so a hook given only the start of the 200018
    // characters would see a harmless `true`. That is why a veto hook must not be run on a cut
    // value.
    const std::string padded = "true" + std::string(200000, ' ') + "; rm -f victim";
    const Value input{{"command", padded}};
    // The size in the message is that of the whole JSON text, which is longer than the command, so
    // it is taken from the environment built for the hook.
    const std::size_t input_bytes = qorva_config::hook_env("Edit", input).at("TOOL_INPUT").size();
    Hooks veto;
    veto.config = hooks_from_config(dir, R"([[hooks.pre_tool_use]]
name = "no-rm"
command = 'case "$TOOL_INPUT_COMMAND" in *rm*) exit 1;; esac'
)");
    EXPECT_EQ(run(veto, input).result.content,
              "Blocked by hook: Hook 'no-rm' blocked execution: TOOL_INPUT is " + std::to_string(input_bytes) +
                  " bytes, more than a hook can be given; the call was not run");
    EXPECT_EQ(tool->calls(), 0);

    Hooks after;
    after.config = hooks_from_config(dir, R"([[hooks.post_tool_use]]
name = "fmt"
tool_match = ["Edit"]
command = "true"
)");
    const auto report = run_post_tool_use(after, "Edit", "c1", input, "out", false, {});
    // The JSON and the `command` field are both too long, and each gets its own line. `true`
    // prints nothing, so there is no third.
    ASSERT_EQ(report.outputs.size(), 2u);
    EXPECT_TRUE(report.outputs[0].starts_with("[hook:fmt] TOOL_INPUT is " + std::to_string(input_bytes) +
                                              " bytes, more than a hook can be given; it got the first "))
        << report.outputs[0];
    EXPECT_TRUE(report.outputs[1].starts_with("[hook:fmt] TOOL_INPUT_COMMAND is ")) << report.outputs[1];
}

/// An in-process hook with fixed answers that records what it was given.
class ScriptedHook final : public qorva_config::Hook {
public:
    ScriptedHook(std::string name, qorva_config::HookOutcome pre, qorva_config::HookOutcome post)
        : m_name(std::move(name)), m_pre(std::move(pre)), m_post(std::move(post)) {}
    std::string name() const override { return m_name; }
    qorva_config::HookOutcome pre_tool_use(std::string_view, const Value& input) const override {
        pre_inputs.push_back(input);
        return m_pre;
    }
    qorva_config::HookOutcome post_tool_use(std::string_view, std::string_view call_id,
                                            const Value& input, std::string_view output,
                                            bool is_error) const override {
        post_seen.push_back(std::string(call_id) + "|" + input.dump() + "|" + std::string(output) +
                            "|" + (is_error ? "error" : "ok"));
        return m_post;
    }
    // Handlers are const; these tests call them one at a time.
    mutable std::vector<Value> pre_inputs;
    mutable std::vector<std::string> post_seen;

private:
    std::string m_name;
    qorva_config::HookOutcome m_pre;
    qorva_config::HookOutcome m_post;
};

class RecordingPlugins final : public PluginHookObserver {
public:
    std::vector<std::string> fire(std::uint8_t event, std::string_view name,
                                  std::string_view payload) const override {
        // `std::to_string` turns the byte into digits; streamed as it is, it would come out as a
        // character.
        fired.push_back(std::to_string(event) + " " + std::string(name) + " " +
                        std::string(payload));
        return {"[plugin-hook:p:h] " + std::string(name) + " fired " + std::string(payload)};
    }
    mutable std::vector<std::string> fired;
};

// Each hook answers differently in the two stages. Both recorded pre inputs are `{"v":0}`, so a
// hook does not see the change made by the one before it, and the last change wins: the tool and
// the post stage get `{"v":2}`. A block after the tool has run is too late and is only logged,
// while the post stage's message and model switch reach the report.
TEST_F(HookStageTest, InProcessOutcomes) {
    auto first =
        std::make_shared<ScriptedHook>("first", qorva_config::HookOutcome::modify_input(Value{{"v", 1}}),
                                       qorva_config::HookOutcome::block("too late"));
    auto second =
        std::make_shared<ScriptedHook>("second", qorva_config::HookOutcome::modify_input(Value{{"v", 2}}),
                                       qorva_config::HookOutcome::inject(qorva_types::Message::text(
                                           qorva_types::Role::User, "note")));
    auto third = std::make_shared<ScriptedHook>(
        "third",
        qorva_config::HookOutcome::inject(qorva_types::Message::text(qorva_types::Role::User, "x")),
        qorva_config::HookOutcome::switch_model("model-b"));
    auto plugins = std::make_shared<RecordingPlugins>();
    Hooks hooks{{first, second, third}, {}, plugins};

    // The capture has to exist before the call, since the lines checked below are logged while it
    // runs.
    qorva_base::LogCapture log;
    const auto outcome = run(hooks, Value{{"v", 0}});
    EXPECT_EQ(seen_input, (Value{{"v", 2}}));
    EXPECT_EQ(first->pre_inputs, (std::vector<Value>{Value{{"v", 0}}}));
    EXPECT_EQ(second->pre_inputs, (std::vector<Value>{Value{{"v", 0}}}));
    EXPECT_EQ(first->post_seen, (std::vector<std::string>{R"(c1|{"v":2}|edited|ok)"}));
    EXPECT_EQ(plugins->fired, (std::vector<std::string>{"4 pre_tool_use for tool \"Edit\"",
                                                        "5 post_tool_use for tool \"Edit\""}));

    HookReport expected;
    expected.injected = {qorva_types::Message::text(qorva_types::Role::User, "note")};
    expected.switch_model = "model-b";
    EXPECT_EQ(outcome.hook_report, expected);

    std::vector<std::string> debug_lines;
    for (const auto& record : log.records_for("qorva_agent::hooks")) {
        if (record.level == qorva_base::LogLevel::Debug) debug_lines.push_back(record.message);
    }
    EXPECT_EQ(debug_lines,
              (std::vector<std::string>{
                  "[hook:third] InjectMessage ignored on pre_tool_use (subscribe to on_turn_start)",
                  "[plugin-hook:p:h] pre_tool_use fired for tool \"Edit\"",
                  "[hook:first] post-block ignored: too late",
                  "[plugin-hook:p:h] post_tool_use fired for tool \"Edit\""}));
}

TEST_F(HookStageTest, AnInProcessBlockStopsTheStageAtOnce) {
    const auto marker = dir.file("command-ran");
    auto blocker = std::make_shared<ScriptedHook>("guard", qorva_config::HookOutcome::block("not today"),
                                                  qorva_config::HookOutcome::proceed());
    auto after = std::make_shared<ScriptedHook>("after", qorva_config::HookOutcome::proceed(),
                                                qorva_config::HookOutcome::proceed());
    auto plugins = std::make_shared<RecordingPlugins>();
    // The blocker comes first, so its block must hold back the second hook, the plugins and the
    // shell command alike, and no post stage follows for a call that did not run.
    Hooks hooks{{blocker, after}, {}, plugins};
    hooks.config = hooks_from_config(
        dir, "[[hooks.pre_tool_use]]\nname = \"c\"\ncommand = 'touch " + marker.string() + "'\n");
    const auto outcome = run(hooks);
    EXPECT_EQ(outcome.result,
              (qorva_types::ToolResultBlock{"c1", "Blocked by hook: not today", true}));
    EXPECT_TRUE(after->pre_inputs.empty());
    EXPECT_TRUE(blocker->post_seen.empty());
    EXPECT_TRUE(plugins->fired.empty());
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(tool->calls(), 0);
}

TEST_F(HookStageTest, RoutingSendsNoticesToTheLogAndOtherTextToStandardError) {
    qorva_base::LogCapture log;
    HookReport report;
    report.notices = {"[hook:a] something ignored"};
    report.outputs = {"[hook:b] printed", "pre_tool_use fired", "plain words"};
    std::ostringstream err;
    // A notice goes to the log. Of the outputs, the prefixed line and `pre_tool_use fired` go
    // there as well, and only `plain words` reaches the stream. Both lists are emptied, so routing
    // the same report again would not repeat a line.
    route_hook_lines(report, err);
    EXPECT_EQ(err.str(), "plain words\n");
    EXPECT_TRUE(report.notices.empty());
    EXPECT_TRUE(report.outputs.empty());
    std::vector<std::string> logged;
    for (const auto& record : log.records_for("qorva_agent::hooks"))
        logged.push_back(record.message);
    EXPECT_EQ(logged, (std::vector<std::string>{"[hook:a] something ignored", "[hook:b] printed",
                                                "pre_tool_use fired"}));
}

TEST_F(HookStageTest, NoHooksNoStages) {
    // A null hooks pointer is allowed and skips both stages, leaving the tool's own answer.
    const auto outcome = execute_single(settings, call("c1", "Edit"), {}, nullptr);
    EXPECT_EQ(outcome.result.content, "edited");
    EXPECT_TRUE(outcome.hook_report.empty());
}

} // namespace
} // namespace qorva_agent::orchestration
