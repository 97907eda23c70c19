/*
 * Tests which tools end up in which registry, in what order, and what is logged about those left
 * out. The main registry is filled in stages: built-in tools, then agent tools, then Script, then
 * ToolSearch, with plugin and MCP tools fitting in after the built-in ones. What gets in depends
 * on the factories supplied, the option switches, and the environment's variables, programs and
 * audio device. RecordingFactories keeps the context each tool was built with, so the tests can
 * also check which handles, flags and dispatchers were passed on. Smaller registries for script
 * steps, sub-agents and MCP serving are checked the same way, followed by the backend requirements
 * and the program search.
 */
#include <qorva_base/log.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/framework/dispatcher.hpp>
#include <qorva_tools/framework/tool_search.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include "framework/fake_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using nlohmann::json;
using qorva_base::LogLevel;
using qorva_base::LogRecord;
using qorva_base::MapEnvironment;
using qorva_tools::ToolKind;
using qorva_tools::ToolRegistry;
using qorva_tools_test::RecordingFactories;
using Names = std::vector<std::string>;

constexpr std::string_view registry_target = "qorva_tools::registry";
constexpr std::string_view postgres_target = "qorva_agent::tool_backends::postgres_schema";
constexpr std::string_view video_target = "qorva_agent::tool_backends::video_analyze";

/// A file-state handle for identity checks only; it is never dereferenced.
qorva_tools::FileStateHandle fake_file_state() {
    // The storage is static, so handles from separate calls have the same address. Compare one
    // handle with null or with what a factory received; two handles made here cannot be told apart
    // by address.
    static int storage = 0;
    // The owner supplies the shared ownership while get() returns the address of the static
    // storage.
    auto owner = std::make_shared<int>(0);
    return qorva_tools::FileStateHandle(owner, reinterpret_cast<qorva_tools::FileCache*>(&storage));
}

// Builds an environment from plain values, so no test depends on the machine's own variables, PATH
// or audio devices.
qorva_tools::ToolEnvironment environment(const MapEnvironment& variables,
                                         std::vector<std::string> programs = {},
                                         bool audio_input = false) {
    qorva_tools::ToolEnvironment env;
    // Only the address is stored, so the variables must outlive the returned environment. That is
    // why the callers name their map first and do not pass a temporary.
    env.variables = &variables;
    // The list is moved into the closure because the parameter is gone once this function returns.
    env.program_on_path = [programs = std::move(programs)](std::string_view program) {
        return std::ranges::find(programs, program) != programs.end();
    };
    env.audio_input_available = [audio_input] { return audio_input; };
    return env;
}

// Sets the variables that the key-dependent tools in these tests ask for. ffmpeg and the audio
// device are not variables and are passed to environment() separately. The map is static, so the
// pointer kept there stays valid.
const MapEnvironment& every_key() {
    static const MapEnvironment env{
        {"DATABASE_URL", "postgres://u@127.0.0.1/db"},
        {"ANTHROPIC_API_KEY", "fake"},
        {"OPENAI_API_KEY", "fake"},
        {"GEMINI_API_KEY", "fake"},
        {"GROQ_API_KEY", "fake"},
        {"ELEVENLABS_API_KEY", "fake"},
        {"FAL_API_KEY", "fake"},
        {"HF_API_KEY", "fake"},
        {"GOOGLE_CLIENT_ID", "fake"},
        {"GOOGLE_CLIENT_SECRET", "fake"},
        {"HASS_URL", "http://127.0.0.1:8123"},
        {"HASS_TOKEN", "fake"},
        {"DISCORD_BOT_TOKEN", "fake"},
        {"TAVILY_API_KEY", "fake"},
        {"BRAVE_SEARCH_API_KEY", "fake"},
    };
    return env;
}

/// Stands in for the caller's executor-backed step dispatcher: runs a step on the core registry.
qorva_tools::ScriptDispatcherBuilder step_dispatcher_over_core() {
    // The builder receives the core registry and moves it into the dispatch closure, which keeps
    // the registry alive as long as the dispatcher needs it.
    return [](std::shared_ptr<const ToolRegistry> core)
               -> std::shared_ptr<qorva_tools::ToolDispatcher> {
        return std::make_shared<qorva_tools::ClosureDispatcher>(
            nullptr, qorva_tools::core_registry_dispatch(std::move(core)));
    };
}

// Common starting point: the tests that need a switch off or another dispatcher change their own
// copy of it.
qorva_tools::MainRegistryOptions all_switches_on() {
    qorva_tools::MainRegistryOptions options;
    options.file_state = fake_file_state();
    options.project_root = "/work/project";
    options.switches = {.repo_map = true, .memory_tools = true, .plan_mode = true, .script = true};
    options.script_dispatcher = step_dispatcher_over_core();
    return options;
}

// What follows the built-in tools when each switch is on, in registration order. ToolSearch closes
// the list.
const Names late_tools_all_on = {
    "Skill",    "session_search", "record_episode", "assert_fact", "Spawn",     "Workflow",
    "Delegate", "EnterPlanMode",  "ExitPlanMode",   "Script",      "ToolSearch"};

// Takes the first list by value, so the caller's list stays as it was and can be compared again.
Names concat(Names a, const Names& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Checks that each record under the registry target is a skip message with a single "tool" field,
// and returns the tool names in log order. A stray record of another kind would fail here, in
// whichever test called it.
std::vector<std::string> skipped_tools(const qorva_base::LogCapture& capture) {
    std::vector<std::string> names;
    for (const auto& record : capture.records_for(registry_target)) {
        EXPECT_EQ(record.level, LogLevel::Info);
        EXPECT_EQ(record.message, "skipping registration of tool whose backend is not configured");
        EXPECT_EQ(record.fields.size(), 1u);
        // EXPECT_EQ does not stop the function, so the size is tested again before the first field
        // is read.
        if (!record.fields.empty()) {
            EXPECT_EQ(record.fields[0].first, "tool");
            // to_text() puts a string value in quotes, which is why the expected names below
            // contain quotes of their own.
            names.push_back(record.fields[0].second.to_text());
        }
    }
    return names;
}

// Expected in both golden tests: even with every_key() set these eight are skipped and logged, in
// this order.
const Names placeholder_skips = {
    R"("spotify_playback")",  R"("spotify_devices")", R"("spotify_queue")",   R"("spotify_search")",
    R"("spotify_playlists")", R"("spotify_albums")",  R"("spotify_library")", R"("yuanbao")"};

// Without any variable, program or audio device only the tools that need no backend remain. The
// complete order is compared, so adding or moving a built-in tool means changing this list and the
// one in the next test.
TEST(MainRegistryGoldenTest, NoServiceKeys) {
    RecordingFactories recorder;
    const MapEnvironment nothing;
    // The environment points at the map above, so the map is a named local that lives to the end
    // of the test.
    const auto env = environment(nothing);
    // Has to be in place before the registry is filled, because the skip messages are written
    // while the tools are registered.
    qorva_base::LogCapture capture;
    ToolRegistry registry;

    const auto build =
        qorva_tools::fill_main_registry(registry, recorder.factories(), env, all_switches_on());

    // RepoMap stands at the end because its switch is on; with the switch off the built-in list
    // ends at cronjob.
    const Names builtin = {"Read",
                           "Write",
                           "Edit",
                           "Bash",
                           "Grep",
                           "Glob",
                           "Jsonl",
                           "clarify",
                           "AskUserQuestion",
                           "todo",
                           "send_message",
                           "Git",
                           "pdf_extract",
                           "sql_query",
                           "Archive",
                           "markdown_table",
                           "image_inspect",
                           "email_parse",
                           "kubectl",
                           "gcloud",
                           "aws_cli",
                           "github_api",
                           "gitlab_api",
                           "linear_api",
                           "notion_api",
                           "WebFetch",
                           "web",
                           "quorvel_status",
                           "quorvel_telemetry_query",
                           "cronjob",
                           "RepoMap"};
    // The returned names cover only the built-in stage; the registry holds these followed by the
    // agent tools, Script and ToolSearch.
    EXPECT_EQ(build.builtin_tool_names, builtin);
    EXPECT_EQ(registry.tool_names(), concat(builtin, late_tools_all_on));
    EXPECT_EQ(skipped_tools(capture), placeholder_skips);
    // Tools with a backend check of their own log under their own target and not as a registry
    // skip. A missing database setting is an Info record, whereas missing ffmpeg or a missing
    // image key is a Warn.
    EXPECT_EQ(capture.records_for(postgres_target),
              (std::vector<LogRecord>{{LogLevel::Info,
                                       std::string(postgres_target),
                                       "postgres_schema: no DATABASE_URL / POSTGRES_URL / "
                                       "PG_CONN_STRING set — tool hidden",
                                       {}}}));
    EXPECT_EQ(capture.records_for(video_target),
              (std::vector<LogRecord>{{LogLevel::Warn,
                                       std::string(video_target),
                                       "video_analyze: ffmpeg not found on PATH — tool hidden "
                                       "(install ffmpeg to enable)",
                                       {}}}));
    EXPECT_EQ(capture.records_for("qorva_agent::tool_backends::image_gen"),
              (std::vector<LogRecord>{{LogLevel::Warn,
                                       "qorva_agent::tool_backends::image_gen",
                                       "image_gen: no API key found (OPENAI_API_KEY / FAL_API_KEY / "
                                       "GEMINI_API_KEY / HF_API_KEY) and Pollinations fallback "
                                       "disabled — tool hidden",
                                       {}}}));
    // Tools whose backend requirement failed were never built.
    EXPECT_TRUE(recorder.calls_of(ToolKind::VisionAnalyze).empty());
    EXPECT_TRUE(recorder.calls_of(ToolKind::PostgresSchema).empty());
}

// Tools that gain a backend appear at their fixed place and are not appended: postgres_schema
// lands between sql_query and Archive. The tools of the keyless list keep their relative order.
TEST(MainRegistryGoldenTest, EveryKeyWithFfmpegOnPath) {
    RecordingFactories recorder;
    // The audio flag is what admits voice_mode, since that tool asks for an input device and not
    // for a key.
    const auto env = environment(every_key(), {"ffmpeg"}, /*audio_input=*/true);
    qorva_base::LogCapture capture;
    ToolRegistry registry;

    const auto build =
        qorva_tools::fill_main_registry(registry, recorder.factories(), env, all_switches_on());

    const Names builtin = {"Read",
                           "Write",
                           "Edit",
                           "Bash",
                           "Grep",
                           "Glob",
                           "Jsonl",
                           "clarify",
                           "AskUserQuestion",
                           "todo",
                           "send_message",
                           "Git",
                           "pdf_extract",
                           "sql_query",
                           "postgres_schema",
                           "Archive",
                           "markdown_table",
                           "image_inspect",
                           "email_parse",
                           "kubectl",
                           "gcloud",
                           "aws_cli",
                           "github_api",
                           "gitlab_api",
                           "linear_api",
                           "notion_api",
                           "WebFetch",
                           "discord_server",
                           "homeassistant",
                           "meet_join",
                           "meet_status",
                           "meet_transcript",
                           "meet_leave",
                           "meet_say",
                           "image_generate",
                           "web",
                           "vision_analyze",
                           "transcribe_audio",
                           "text_to_speech",
                           "voice_mode",
                           "video_analyze",
                           "quorvel_status",
                           "quorvel_telemetry_query",
                           "cronjob",
                           "RepoMap"};
    EXPECT_EQ(build.builtin_tool_names, builtin);
    EXPECT_EQ(registry.tool_names(), concat(builtin, late_tools_all_on));
    // The keys make no difference to the placeholders, so the skip list is the same as without
    // keys.
    EXPECT_EQ(skipped_tools(capture), placeholder_skips);
    EXPECT_TRUE(capture.records_for(postgres_target).empty());
    // The video factory probes ffmpeg and logs the outcome itself.
    EXPECT_TRUE(capture.records_for(video_target).empty());
}

// A Groq key allows transcription but not vision, and video needs vision as well as ffmpeg. With
// ffmpeg present the missing half is not logged, unlike a missing ffmpeg.
TEST(MainRegistryTest, FfmpegWithoutVisionLeavesVideoOutSilently) {
    RecordingFactories recorder;
    const MapEnvironment variables{{"GROQ_API_KEY", "fake"}};
    const auto env = environment(variables, {"ffmpeg"});
    qorva_base::LogCapture capture;
    ToolRegistry registry;
    qorva_tools::register_builtin_tools(registry, recorder.factories(), env, all_switches_on());
    const auto names = registry.tool_names();
    EXPECT_EQ(std::ranges::count(names, "video_analyze"), 0);
    // Shows that the key was read, so the absence of video_analyze is not due to an empty
    // environment.
    EXPECT_EQ(std::ranges::count(names, "transcribe_audio"), 1);
    EXPECT_TRUE(capture.records_for(video_target).empty());
}

// Turning the memory switch off removes record_episode and assert_fact but leaves session_search,
// which does not hang on it. Skill, Spawn, Workflow and Delegate stay as well.
TEST(MainRegistryTest, SwitchesOffLeaveOutTheirToolsAndToolSearchStaysLast) {
    RecordingFactories recorder;
    const MapEnvironment nothing;
    const auto env = environment(nothing);
    auto options = all_switches_on();
    options.switches = {
        .repo_map = false, .memory_tools = false, .plan_mode = false, .script = false};
    ToolRegistry registry;
    const auto build =
        qorva_tools::fill_main_registry(registry, recorder.factories(), env, options);
    // The core registry exists for Script's sake, so with the script switch off none is returned.
    EXPECT_EQ(build.core_registry, nullptr);
    const auto names = registry.tool_names();
    // An ASSERT, because names.end() - 7 below would be invalid on a shorter list.
    ASSERT_GE(names.size(), 7u);
    EXPECT_EQ(Names(names.end() - 7, names.end()),
              (Names{"cronjob", "Skill", "session_search", "Spawn", "Workflow", "Delegate",
                     "ToolSearch"}));
    EXPECT_TRUE(recorder.calls_of(ToolKind::Script).empty());
    EXPECT_TRUE(recorder.calls_of(ToolKind::RepoMap).empty());
}

// Looks at the build context each factory received, not at the tools: shared state must reach
// exactly the tools meant to have it.
TEST(MainRegistryTest, WhatTheFactoriesAreGiven) {
    RecordingFactories recorder;
    const MapEnvironment nothing;
    const auto env = environment(nothing);
    auto options = all_switches_on();
    std::vector<std::shared_ptr<const ToolRegistry>> cores_given;
    std::shared_ptr<qorva_tools::ToolDispatcher> built_dispatcher;
    options.script_dispatcher = [&](std::shared_ptr<const ToolRegistry> core) {
        // The copy has to be stored before the next statement moves the pointer away.
        cores_given.push_back(core);
        built_dispatcher = step_dispatcher_over_core()(std::move(core));
        return built_dispatcher;
    };
    ToolRegistry registry;
    const auto build =
        qorva_tools::fill_main_registry(registry, recorder.factories(), env, options);

    // Read, Write and Edit of the main and the core registry share the engine's handle.
    const auto* handle = options.file_state.get();
    for (auto kind : {ToolKind::Read, ToolKind::Write, ToolKind::Edit}) {
        const auto calls = recorder.calls_of(kind);
        // Two builds per kind, one for the main and one for the core registry. The count is
        // asserted first because both entries are indexed below.
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].file_state, handle);
        EXPECT_EQ(calls[1].file_state, handle);
    }
    // RepoMap is bound to the project root in both registries.
    for (const auto& call : recorder.calls_of(ToolKind::RepoMap)) {
        EXPECT_EQ(call.project_root, "/work/project");
    }
    EXPECT_EQ(recorder.calls_of(ToolKind::RepoMap).size(), 2u);
    // The plan-mode tools share one flag, which no other tool gets.
    const auto enter = recorder.calls_of(ToolKind::EnterPlanMode);
    const auto exit = recorder.calls_of(ToolKind::ExitPlanMode);
    ASSERT_EQ(enter.size(), 1u);
    ASSERT_EQ(exit.size(), 1u);
    // Asserted because the flag is dereferenced below; it starts out false, that is, outside plan
    // mode.
    ASSERT_NE(enter[0].plan_mode, nullptr);
    EXPECT_EQ(enter[0].plan_mode, exit[0].plan_mode);
    EXPECT_FALSE(enter[0].plan_mode->load());
    EXPECT_EQ(recorder.calls_of(ToolKind::Skill)[0].plan_mode, nullptr);

    // Script gets the caller's dispatcher, built over exactly the core registry.
    ASSERT_NE(build.core_registry, nullptr);
    // Script steps can reach only these seven tools: the file, shell and search tools plus
    // RepoMap.
    EXPECT_EQ(build.core_registry->tool_names(),
              (Names{"Read", "Write", "Edit", "Bash", "Grep", "Glob", "RepoMap"}));
    // The builder was called once, and with the very object that the result returns.
    EXPECT_EQ(cores_given, (std::vector<std::shared_ptr<const ToolRegistry>>{build.core_registry}));
    const auto script = recorder.calls_of(ToolKind::Script);
    ASSERT_EQ(script.size(), 1u);
    ASSERT_NE(script[0].dispatcher, nullptr);
    EXPECT_EQ(script[0].dispatcher, built_dispatcher);
    EXPECT_EQ(script[0].dispatcher->dispatcher_kind(), qorva_tools::DispatcherKind::Closure);
    // Grep is in the core registry and runs. Skill is registered in the main registry but not in
    // the core one, so the same dispatcher answers with an error.
    EXPECT_EQ(script[0].dispatcher->dispatch("Grep", json::object()),
              qorva_tools::ToolOutput::success("Grep ran"));
    EXPECT_EQ(script[0].dispatcher->dispatch("Skill", {{"skill", "x"}}),
              qorva_tools::ToolOutput::error("tool 'Skill' not in registry"));
    // The dispatcher goes to Script alone; Bash stands here for a tool that must not receive it.
    EXPECT_EQ(recorder.calls_of(ToolKind::Bash)[0].dispatcher, nullptr);
}

// Regression: Script used to be built over a dispatcher of its own that ran the core tools
// directly, past the approval gate, hooks, breakers, time limits and the result cap.
TEST(MainRegistryTest, NoScriptWithoutTheCallersStepDispatcher) {
    struct Case {
        std::string label;
        qorva_tools::ScriptDispatcherBuilder builder;
        std::size_t builder_calls;
        /// `Read` of the main registry, and of a core registry when one was built meanwhile.
        std::size_t read_builds;
    };
    std::size_t calls = 0;
    // The number of Read builds reveals whether a core registry was built. Without a builder it is
    // 1, the main registry alone; when the builder declines it is 2, because the core registry
    // must exist before the builder can be asked.
    const std::vector<Case> cases = {
        {"no builder given", nullptr, 0, 1},
        {"the builder declines",
         [&](std::shared_ptr<const ToolRegistry>) -> std::shared_ptr<qorva_tools::ToolDispatcher> {
             ++calls;
             return nullptr;
         },
         1, 2},
    };
    for (const auto& c : cases) {
        // The second builder counts through a reference to this variable, so it is cleared for
        // each case.
        calls = 0;
        RecordingFactories recorder;
        const MapEnvironment nothing;
        const auto env = environment(nothing);
        auto options = all_switches_on();
        options.script_dispatcher = c.builder;
        ToolRegistry registry;
        const auto build =
            qorva_tools::fill_main_registry(registry, recorder.factories(), env, options);
        EXPECT_EQ(calls, c.builder_calls) << c.label;
        EXPECT_EQ(recorder.calls_of(ToolKind::Read).size(), c.read_builds) << c.label;
        EXPECT_EQ(build.core_registry, nullptr) << c.label;
        EXPECT_TRUE(recorder.calls_of(ToolKind::Script).empty()) << c.label;
        const auto names = registry.tool_names();
        EXPECT_EQ(std::ranges::count(names, "Script"), 0) << c.label;
        ASSERT_GE(names.size(), 2u) << c.label;
        // With Script left out, ToolSearch follows ExitPlanMode directly; the rest of the order is
        // unaffected.
        EXPECT_EQ(Names(names.end() - 2, names.end()), (Names{"ExitPlanMode", "ToolSearch"}))
            << c.label;
    }
}

// Runs the stages one by one, as fill_main_registry does not leave room for foreign tools in
// between, and then checks positions, schema building, late additions and replacement on
// registries filled that way.
TEST(MainRegistryTest, PluginAndMcpToolsBetweenTheStepsAndTheSearchSnapshot) {
    class DeferredTool final : public qorva_tools_test::PlainTool {
    public:
        explicit DeferredTool(std::string name) : PlainTool(std::move(name), "notes plugin") {}
        bool is_deferred() const override { return true; }
    };
    RecordingFactories recorder;
    const MapEnvironment nothing;
    const auto env = environment(nothing);
    const auto options = all_switches_on();
    // The bootstrap's order: the built-in tools, a plugin's tool, an MCP server's tool, then the
    // agent tools, Script and ToolSearch.
    ToolRegistry registry;
    qorva_tools::register_builtin_tools(registry, recorder.factories(), env, options);
    // A copy taken before the foreign tools are added, so it can show that they are not counted as
    // built-in.
    const auto builtin_names = registry.tool_names();
    registry.register_tool(std::make_unique<DeferredTool>("notes_find"));
    registry.register_tool(std::make_unique<DeferredTool>("mcp__notes__list"));
    qorva_tools::register_agent_tools(registry, recorder.factories(), env, options);
    EXPECT_NE(qorva_tools::register_script_tool(registry, recorder.factories(), env, options), nullptr);
    qorva_tools::register_tool_search(registry);
    EXPECT_EQ(std::ranges::count(builtin_names, "notes_find"), 0);

    const auto names = registry.tool_names();
    // Gives a name's position in registration order; a name that is absent gives names.size().
    const auto at = [&](std::string_view name) {
        return std::ranges::find(names, name) - names.begin();
    };
    EXPECT_EQ(at("notes_find"), at("RepoMap") + 1);
    EXPECT_EQ(at("mcp__notes__list"), at("notes_find") + 1);
    EXPECT_EQ(at("Skill"), at("mcp__notes__list") + 1);

    // The search builds no schema before it is asked, and then only those of its matches,
    // deferred or not.
    class CountedTool final : public qorva_tools_test::PlainTool {
    public:
        // The counter is shared because the registry takes ownership of the tool, and the test
        // still has to read the count afterwards.
        CountedTool(std::string name, bool deferred, std::shared_ptr<int> schemas)
            : PlainTool(std::move(name), "counted notes"), m_deferred(deferred), m_schemas(std::move(schemas)) {}
        bool is_deferred() const override { return m_deferred; }
        // Counts each schema request and then answers as PlainTool does, so the results can still
        // be compared with a plain tool's schema.
        nlohmann::json input_schema() const override {
            ++*m_schemas;
            return PlainTool::input_schema();
        }

    private:
        bool m_deferred;
        std::shared_ptr<int> m_schemas;
    };
    {
        ToolRegistry counted;
        const auto shown = std::make_shared<int>(0);
        const auto hidden = std::make_shared<int>(0);
        counted.register_tool(std::make_unique<CountedTool>("counted_shown", true, shown));
        counted.register_tool(std::make_unique<CountedTool>("counted_plain", false, hidden));
        qorva_tools::register_tool_search(counted);
        // Registering the tools and the search must not have asked for a schema yet.
        EXPECT_EQ(*shown, 0);
        EXPECT_EQ(*hidden, 0);
        // "shown" matches only counted_shown, so that tool's counter goes to 1 while the other
        // stays at 0, although both descriptions contain "counted".
        const auto found = json::parse(counted.find("ToolSearch")->execute({{"query", "shown"}}).output);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0]["name"], "counted_shown");
        EXPECT_EQ(found[0]["parameters"], qorva_tools_test::PlainTool("x").input_schema());
        EXPECT_EQ(*shown, 1);
        EXPECT_EQ(*hidden, 0);
        // Both names contain "counted", so the tool that is not deferred is returned too.
        EXPECT_EQ(json::parse(counted.find("ToolSearch")->execute({{"query", "counted"}}).output).size(), 2u);
    }

    // A server added while the program runs is found: the search reads the registry as it is.
    registry.register_tool(std::make_unique<DeferredTool>("mcp__late__tool"));
    auto search = registry.find("ToolSearch");
    ASSERT_NE(search, nullptr);
    const auto output = search->execute({{"query", "notes"}});
    const auto matches = json::parse(output.output);
    // Two tools match by name and mcp__late__tool by its description, "notes plugin". Results
    // follow registration order, so the late one comes last even though ToolSearch was registered
    // before it.
    ASSERT_EQ(matches.size(), 3u);
    EXPECT_EQ(matches[0]["name"], "notes_find");
    EXPECT_EQ(matches[1]["name"], "mcp__notes__list");
    EXPECT_EQ(matches[2]["name"], "mcp__late__tool");
    EXPECT_THAT(search->execute({{"query", "plan"}}).output,
                testing::HasSubstr("\"EnterPlanMode\""));
    const auto late = json::parse(search->execute({{"query", "mcp__late"}}).output);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0]["name"], "mcp__late__tool");

    // The channel manager's send_message takes the last place.
    registry.register_replacing(
        std::make_unique<qorva_tools_test::CatalogFakeTool>(ToolKind::SendMessage));
    // Replacing removes the old entry and adds the new one at the end; send_message used to stand
    // among the built-in tools and still occurs once.
    EXPECT_EQ(registry.tool_names().back(), "send_message");
    EXPECT_EQ(std::ranges::count(registry.tool_names(), "send_message"), 1);
}

// Covers three ways for a kind to be missing: no factory set, a null factory, and a factory that
// returns a null tool. None of them is an error, and none leaves a log record.
TEST(MainRegistryTest, KindsWithoutFactoryOrDecliningAreNotRegistered) {
    qorva_tools::ToolFactories factories;
    factories.set(ToolKind::Read, [](const qorva_tools::ToolBuildContext&) {
        return std::make_unique<qorva_tools_test::CatalogFakeTool>(ToolKind::Read);
    });
    // Declines by returning a null pointer. has() stays true for it, since it reports whether a
    // factory is set and not what the factory yields.
    factories.set(ToolKind::Glob, [](const qorva_tools::ToolBuildContext&) {
        return std::unique_ptr<qorva_tools::Tool>();
    });
    factories.set(ToolKind::Bash, nullptr); // an empty factory is no factory
    EXPECT_TRUE(factories.has(ToolKind::Read));
    EXPECT_TRUE(factories.has(ToolKind::Glob));
    EXPECT_FALSE(factories.has(ToolKind::Bash));
    const MapEnvironment nothing;
    const auto env = environment(nothing);
    qorva_base::LogCapture capture;
    ToolRegistry registry;
    const auto build = qorva_tools::fill_main_registry(registry, factories, env, all_switches_on());
    EXPECT_EQ(build.builtin_tool_names, Names{"Read"});
    // ToolSearch is present without a factory of its own. Script is not, and no core registry is
    // returned, although its switch is on and a dispatcher builder is given.
    EXPECT_EQ(registry.tool_names(), (Names{"Read", "ToolSearch"}));
    EXPECT_EQ(build.core_registry, nullptr);
    // Even the placeholder tools are silent here: the skip message needs a factory for the kind.
    EXPECT_TRUE(capture.records_for(registry_target).empty());
    // Without the two gated factories their checks are not even made.
    EXPECT_TRUE(capture.records_for(postgres_target).empty());
    EXPECT_TRUE(capture.records_for(video_target).empty());
}

TEST(CoreRegistryTest, FixedOrderWithAndWithoutRepoMap) {
    RecordingFactories recorder;
    const auto handle = fake_file_state();
    auto with = qorva_tools::register_core_tools(recorder.factories(), handle, "/root",
                                                 qorva_tools::RepoMapSwitch::On);
    EXPECT_EQ(with->tool_names(),
              (Names{"Read", "Write", "Edit", "Bash", "Grep", "Glob", "RepoMap"}));
    auto without = qorva_tools::register_core_tools(recorder.factories(), nullptr, "/root",
                                                    qorva_tools::RepoMapSwitch::Off);
    EXPECT_EQ(without->tool_names(), (Names{"Read", "Write", "Edit", "Bash", "Grep", "Glob"}));
    // Index 0 is the build with the handle; the second registry was given a null handle and would
    // show up at index 1.
    EXPECT_EQ(recorder.calls_of(ToolKind::Read)[0].file_state, handle.get());
    EXPECT_EQ(recorder.calls_of(ToolKind::Edit)[0].file_state, handle.get());
    EXPECT_EQ(recorder.calls_of(ToolKind::RepoMap)[0].project_root, "/root");
}

TEST(SubAgentRegistryTest, AllowedNamesInTheFixedOrder) {
    struct Case {
        std::string label;
        Names allowed;
        Names expected;
    };
    // An empty list selects the default trio Read, Grep and Glob. A list that is not empty but
    // matches nothing gives an empty registry and does not fall back to that trio, so a misspelt
    // name narrows the access and does not widen it.
    const std::vector<Case> cases = {
        {"empty list", {}, {"Read", "Grep", "Glob"}},
        {"order of the list does not matter, unknown names ignored",
         {"Bash", "Read", "WebFetch"},
         {"Read", "Bash"}},
        {"all six",
         {"Glob", "Grep", "Bash", "Edit", "Write", "Read"},
         {"Read", "Write", "Edit", "Bash", "Grep", "Glob"}},
        {"exact comparison", {"read", "BASH", "Grep "}, {}},
        {"duplicates register once", {"Grep", "Grep"}, {"Grep"}},
    };
    for (const auto& c : cases) {
        // A new recorder per case, so the loop below sees only the calls of this case.
        RecordingFactories recorder;
        auto registry = qorva_tools::build_sub_agent_registry(recorder.factories(), c.allowed);
        EXPECT_EQ(registry->tool_names(), c.expected) << c.label;
        for (const auto& call : recorder.calls()) {
            // Sub-agents get no file-state handle, so their file tools do not share the one given
            // to the main registry's tools.
            EXPECT_EQ(call.file_state, nullptr) << c.label;
        }
    }
}

TEST(McpServeRegistryTest, ServesReadGrepGlob) {
    RecordingFactories recorder;
    auto registry = qorva_tools::build_mcp_serve_registry(recorder.factories());
    EXPECT_EQ(registry->tool_names(), (Names{"Read", "Grep", "Glob"}));
    // The begin of one call is paired with the end of another, so both calls must refer to the
    // same stored sequence and not to fresh copies.
    EXPECT_EQ(Names(qorva_tools::mcp_serve_tool_names().begin(),
                    qorva_tools::mcp_serve_tool_names().end()),
              (Names{"Read", "Grep", "Glob"}));
    for (const auto& call : recorder.calls()) {
        EXPECT_EQ(call.file_state, nullptr);
    }
}

TEST(BackendRequirementTest, KeysProgramsAndDevices) {
    struct Case {
        std::string label;
        MapEnvironment variables;
        std::vector<std::string> programs;
        bool audio;
        ToolKind kind;
        bool met;
    };
    // For API keys an empty or blank value counts as unset, but for Postgres a variable that is
    // set to an empty string already meets the requirement. Where two things are needed, as with
    // the Google pair or ffmpeg plus vision, a row with only one of them expects false.
    const std::vector<Case> cases = {
        {"vision via Gemini alone",
         {{"GEMINI_API_KEY", "k"}},
         {},
         false,
         ToolKind::VisionAnalyze,
         true},
        {"a blank key does not count",
         {{"ANTHROPIC_API_KEY", " \t"}},
         {},
         false,
         ToolKind::VisionAnalyze,
         false},
        {"an empty key does not count",
         {{"OPENAI_API_KEY", ""}},
         {},
         false,
         ToolKind::TextToSpeech,
         false},
        {"transcription via Groq",
         {{"GROQ_API_KEY", "k"}},
         {},
         false,
         ToolKind::TranscribeAudio,
         true},
        {"transcription not via Anthropic",
         {{"ANTHROPIC_API_KEY", "k"}},
         {},
         false,
         ToolKind::TranscribeAudio,
         false},
        {"speech via ElevenLabs",
         {{"ELEVENLABS_API_KEY", "k"}},
         {},
         false,
         ToolKind::TextToSpeech,
         true},
        {"images via HF", {{"HF_API_KEY", "k"}}, {}, false, ToolKind::ImageGenerate, true},
        {"images not via Groq", {{"GROQ_API_KEY", "k"}}, {}, false, ToolKind::ImageGenerate, false},
        {"meetings need both Google keys",
         {{"GOOGLE_CLIENT_ID", "k"}},
         {},
         false,
         ToolKind::MeetSay,
         false},
        {"meetings with both",
         {{"GOOGLE_CLIENT_ID", "k"}, {"GOOGLE_CLIENT_SECRET", "s"}},
         {},
         false,
         ToolKind::MeetJoin,
         true},
        {"Home Assistant needs URL and token",
         {{"HASS_URL", "u"}},
         {},
         false,
         ToolKind::Homeassistant,
         false},
        {"Discord token", {{"DISCORD_BOT_TOKEN", "t"}}, {}, false, ToolKind::DiscordServer, true},
        {"voice needs an input device",
         {{"OPENAI_API_KEY", "k"}},
         {},
         false,
         ToolKind::VoiceMode,
         false},
        {"voice with a device and no key", {}, {}, true, ToolKind::VoiceMode, true},
        {"video needs ffmpeg", {{"OPENAI_API_KEY", "k"}}, {}, false, ToolKind::VideoAnalyze, false},
        {"video needs vision",
         {{"GROQ_API_KEY", "k"}},
         {"ffmpeg"},
         false,
         ToolKind::VideoAnalyze,
         false},
        {"video with both",
         {{"GEMINI_API_KEY", "k"}},
         {"ffmpeg"},
         false,
         ToolKind::VideoAnalyze,
         true},
        {"postgres with an empty connection string",
         {{"PG_CONN_STRING", ""}},
         {},
         false,
         ToolKind::PostgresSchema,
         true},
        {"postgres without any", {}, {}, false, ToolKind::PostgresSchema, false},
        {"web needs nothing", {}, {}, false, ToolKind::Web, true},
        {"cronjob is the factory's", {}, {}, false, ToolKind::Cronjob, true},
    };
    for (const auto& c : cases) {
        // The environment points into the case's own map, which lives as long as the table.
        const auto env = environment(c.variables, c.programs, c.audio);
        EXPECT_EQ(qorva_tools::backend_requirement_met(c.kind, env), c.met) << c.label;
    }
}

// The variables are asked in the order DATABASE_URL, POSTGRES_URL, PG_CONN_STRING, and the first
// one that is set ends the search. An empty DATABASE_URL therefore hides a usable POSTGRES_URL.
TEST(BackendRequirementTest, PostgresSettingFirstSetWinsEvenWhenEmpty) {
    const MapEnvironment variables{{"DATABASE_URL", ""}, {"POSTGRES_URL", "postgres://x"}};
    EXPECT_EQ(qorva_tools::postgres_connection_setting(environment(variables)),
              (qorva_tools::EnvSetting{"DATABASE_URL", ""}));
    // Listed here in the reverse of the lookup order, to show that the position in the map does
    // not decide.
    const MapEnvironment later{{"PG_CONN_STRING", "p"}, {"POSTGRES_URL", "q"}};
    EXPECT_EQ(qorva_tools::postgres_connection_setting(environment(later)),
              (qorva_tools::EnvSetting{"POSTGRES_URL", "q"}));
    // A default-built environment has been given no variables, and the lookup answers with nothing
    // instead of failing.
    EXPECT_EQ(qorva_tools::postgres_connection_setting(qorva_tools::ToolEnvironment{}),
              std::nullopt);
}

// A hit has to be a regular file that may be executed; the other entries in the directory each
// fail one of these conditions.
TEST(SearchPathTest, FindsOnlyExecutableFiles) {
    qorva_testkit::TempDir dir;
    const auto tool = dir.write("bin/fake-ffmpeg", "#!/bin/sh\n");
    // The execute permission is set explicitly and asserted, since the positive checks below
    // depend on it.
    ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
    dir.write("bin/not-executable", "data");
    dir.make_dir("bin/a-directory");
    const auto bin = dir.file("bin").string();
    // The real directory comes last, after one that does not exist and an empty entry between the
    // two colons, so the search has to get past both.
    const std::string path = "/nonexistent-dir::" + bin;
    EXPECT_TRUE(qorva_tools::find_on_search_path("fake-ffmpeg", path));
    EXPECT_FALSE(qorva_tools::find_on_search_path("not-executable", path));
    // Directories usually carry execute permission too, so the permission bits alone would not
    // rule this one out.
    EXPECT_FALSE(qorva_tools::find_on_search_path("a-directory", path));
    EXPECT_FALSE(qorva_tools::find_on_search_path("missing", path));
    EXPECT_FALSE(qorva_tools::find_on_search_path("fake-ffmpeg", ""));
    EXPECT_FALSE(qorva_tools::find_on_search_path("", path));
    // A program given with a path is checked at that path, so it is found even when the search
    // path is empty.
    EXPECT_TRUE(qorva_tools::find_on_search_path(tool.string(), ""));
}

} // namespace
