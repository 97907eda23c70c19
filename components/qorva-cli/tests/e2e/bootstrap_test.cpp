// The engine settings taken from the configuration, and the engine the bootstrap builds.

#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_cli/builtin_plugins.hpp>

#include <qorva_agent/engine/engine.hpp>
#include <qorva_plugin_api/runtime/runtimes.hpp>
#include <qorva_base/log.hpp>
#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/framework/tool_search.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {

namespace qe = qorva_agent::engine;

/// The built-in plugins as every run of the program has them, registered once in the process
/// whichever test comes first: the registry's order never depends on another test's leftovers.
void register_program_plugins() { qorva_cli::register_builtin_plugins(); }

/// The tools the built-in plugins contribute, after the built-in tools and before Skill.
const std::vector<std::string> kPluginTools = {"movu_run", "movu_update_apply", "Browser", "Cua"};

/// A builder for `project` whose provider points at a port nothing listens on.
qe::AgentBuilder unreachable_builder(const std::filesystem::path& project, const qorva_config::LoadedConfig& config) {
    // The tests start from this builder and replace single parts of it, such as the sink, the
    // provider or the plugin runtimes. A request made through its provider fails to connect, so no
    // test can reach a real service by accident.
    qe::AgentBuilder builder;
    builder.provider_name = "anthropic";
    builder.project_root = project.string();
    builder.sink = std::make_shared<qorva_testkit::SilentSink>();
    builder.ready_provider = std::make_shared<qorva_providers::anthropic::AnthropicProvider>(
        "test", "http://127.0.0.1:9", config.compat, config.debug);
    return builder;
}

// Uses different numbers for the different limits (7, 1234 and 9), so that two swapped fields
// would be noticed.
TEST(SettingsFromConfig, CarriesEveryConfiguredValue) {
    qorva_config::LoadedConfig config;
    config.model = "claude-test";
    config.system_prompt = "be brief";
    config.max_turns = 7;
    config.max_tokens = 1234;
    config.tools.auto_approve = true;
    config.tools.allow_list = {"Read"};
    config.session.max_sessions = 9;
    config.approval_mode = qorva_config::ApprovalMode::Default;
    const qe::AgentSettings settings = qorva_agent::bootstrap::settings_from_config(config);
    EXPECT_EQ(settings.model, "claude-test");
    EXPECT_EQ(settings.system_prompt, std::optional<std::string>("be brief"));
    EXPECT_EQ(settings.max_turns, std::optional<std::uint64_t>(7));
    EXPECT_EQ(settings.max_tokens, 1234u);
    // Whole sections are compared from here on, so auto_approve, allow_list and max_sessions are
    // checked through the section that holds them.
    EXPECT_EQ(settings.tools, config.tools);
    EXPECT_EQ(settings.session, config.session);
    EXPECT_EQ(settings.compact, config.compact);
    EXPECT_EQ(settings.provider_compat, config.compat);
    EXPECT_EQ(settings.observability, config.observability);
}

// Bootstraps twice, with the Script tool off and on, and checks the same three things each time:
// the registration order, that both plan-mode tools follow the engine's flag, and that ToolSearch
// sees the registry in its final state.
TEST(BootstrapEngine, FillsTheRegistryInItsOneOrderWithThePlanFlagSharedAndToolSearchsSnapshot) {
    // Must come before the bootstrap, because the expected list includes the tools that these
    // plugins contribute.
    register_program_plugins();
    for (const bool script : {false, true}) {
        qorva_testkit::TempHome home;
        qorva_testkit::EnvScope env;
        // The off case is set explicitly to "0" instead of being left unset, so a value in the
        // caller's environment cannot switch Script on.
        env.set("QUORVEL_SCRIPT_TOOL", script ? "1" : "0");
        // Declared before the bootstrap result and therefore destroyed after it: the engine never
        // outlives the runtime it was built with. The other tests keep the same order.
        qorva_runtime::Runtime runtime;
        qorva_config::LoadedConfig config;
        auto built = qorva_agent::bootstrap::bootstrap_engine(unreachable_builder(home.root(), config), config, runtime);
        ASSERT_TRUE(built.has_value()) << built.error().display();
        const std::vector<std::string> names = built->engine.tool_registry()->tool_names();
        // The built-in tools come first and are what the snapshot holds, except send_message:
        // the chat channels' transport replaces it at the end of the bootstrap, last in the
        // registry.
        ASSERT_FALSE(built->tool_names.empty());
        // A copy, because send_message is removed from it while the snapshot itself is still
        // needed below.
        std::vector<std::string> builtins = built->tool_names;
        std::erase(builtins, "send_message");
        // Guards the next lines: std::equal reads builtins.size() entries from names, and the tail
        // starts at that offset, so a shorter list would be read past its end.
        ASSERT_GE(names.size(), builtins.size());
        EXPECT_TRUE(std::equal(builtins.begin(), builtins.end(), names.begin()));
        EXPECT_EQ(built->tool_names.front(), "Read");
        // Then the built-in plugins' tools, the Skill tool (after plugins and MCP), the memory
        // tools (memory is on by default), the sub-agent tools, the plan-mode tools, Script when
        // switched on, and ToolSearch last.
        std::vector<std::string> tail(names.begin() + static_cast<std::ptrdiff_t>(builtins.size()),
                                      names.end());
        // The four plugin tools, nine fixed names, ToolSearch and send_message make 15 entries, or
        // 16 with Script. A tool registered in another stage has to move in this list as well.
        std::vector<std::string> expected = kPluginTools;
        for (const char* name : {"Skill", "session_search", "record_episode", "assert_fact", "Spawn", "Workflow",
                                 "Delegate", "EnterPlanMode", "ExitPlanMode"})
            expected.push_back(name);
        // Script goes in between the plan-mode tools and ToolSearch, so its place matters as much
        // as its presence.
        if (script) expected.push_back("Script");
        expected.push_back("ToolSearch");
        expected.push_back("send_message");
        EXPECT_EQ(tail, expected) << "script " << script;
        // The plan-mode tools read the engine's own flag.
        const auto enter = built->engine.tool_registry()->find("EnterPlanMode");
        const auto exit = built->engine.tool_registry()->find("ExitPlanMode");
        ASSERT_NE(enter, nullptr);
        ASSERT_NE(exit, nullptr);
        ASSERT_NE(qorva_agent::engine::state_of(built->engine).plan_flag, nullptr);
        // The flag is still false, and leaving plan mode when it is not on is an error.
        EXPECT_TRUE(exit->execute(nlohmann::json::object()).is_error);
        // Set directly on the engine's state, without going through a tool. EnterPlanMode then
        // fails because the mode is already on, and ExitPlanMode succeeds, which is possible only
        // if both read this very flag. Enter is tried first, while the flag is known to be true.
        qorva_agent::engine::state_of(built->engine).plan_flag->store(true);
        EXPECT_TRUE(enter->execute(nlohmann::json::object()).is_error);
        EXPECT_FALSE(exit->execute(nlohmann::json::object()).is_error);
        // ToolSearch reads the registry as it is now: every tool but itself, those registered
        // after it (the channels' send_message) included.
        const auto& registry = *built->engine.tool_registry();
        // The registry hands out the general tool type, while searchable belongs to ToolSearch.
        // The cast gives null for a different implementation, and the next line stops the test
        // then.
        const auto search = std::dynamic_pointer_cast<const qorva_tools::ToolSearch>(registry.find("ToolSearch"));
        ASSERT_NE(search, nullptr);
        std::vector<std::string> seen;
        for (const auto& definition : search->searchable()) seen.push_back(definition.name);
        // The comparison is by order as well as by content: ToolSearch must list the tools as the
        // registry does, with its own name taken out.
        std::vector<std::string> all = registry.tool_names();
        std::erase(all, "ToolSearch");
        EXPECT_EQ(seen, all) << "script " << script;
        // send_message is registered after ToolSearch, so finding it here rules out a list frozen
        // when ToolSearch was created.
        EXPECT_EQ(seen.back(), "send_message");
        EXPECT_EQ(std::ranges::count(seen, "ToolSearch"), 0);
    }
}

// Adds a skill to the project after the engine is built and waits for the log line that reports
// it. The change is noticed in the background, so the test has to poll for the message.
TEST(BootstrapEngine, TheSkillWatcherLogsACatalogChange) {
    qorva_testkit::TempHome home;
    const auto project = home.dir().make_dir("proj");
    home.dir().make_dir("proj/.git");
    // Created empty before the bootstrap, so the later write is a change below a directory that
    // already exists.
    const auto skills = home.dir().make_dir("proj/.quorvel-core/skills");
    // Opened before the bootstrap, so that no record is lost, however early the change is
    // reported.
    qorva_base::LogCapture capture;
    qorva_runtime::Runtime runtime;
    qorva_config::LoadedConfig config;
    qe::AgentBuilder builder = unreachable_builder(project, config);
    auto built = qorva_agent::bootstrap::bootstrap_engine(std::move(builder), config, runtime);
    ASSERT_TRUE(built.has_value()) << built.error().display();
    ASSERT_NE(built->engine.skill_catalog(), nullptr);
    // The project's own skills directory is still empty, so this first entry comes from somewhere
    // else.
    EXPECT_EQ(built->engine.skill_catalog()->front().name, "hello");
    EXPECT_NE(built->engine.tool_registry()->find("Skill"), nullptr);

    // This write is the event under test. It has to follow the bootstrap; a skill already present
    // would belong to the initial catalog and be no change.
    home.dir().write("proj/.quorvel-core/skills/new/SKILL.md", "A new skill.\n");
    // Compared as a whole, so the version is part of the check: the first change must be reported
    // as version 1.
    const std::string expected =
        "F-039: skill catalog changed (version=1); reload will apply on next session start "
        "(in-session hot-swap: TODO W3-B-follow-on)";
    bool seen = false;
    // Waits at most about ten seconds, 1000 rounds of 10 ms, and stops as soon as the line is
    // seen. A slow machine gets time without making the usual run slow.
    for (int i = 0; i < 1000 && !seen; ++i) {
        // Each round reads the records afresh, since the message may be logged between two rounds.
        for (const auto& record : capture.records())
            seen = seen || record.message == expected;
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
}

/// The environment variables that enable a backend tool, unset so that a bootstrap sees only
/// the tools every machine has.
const std::vector<std::string> kBackendKeys = {
    "DATABASE_URL",      "POSTGRES_URL",     "PG_CONN_STRING", "ANTHROPIC_API_KEY",  "OPENAI_API_KEY",
    "GEMINI_API_KEY",    "FAL_API_KEY",      "HF_API_KEY",     "TAVILY_API_KEY",     "BRAVE_SEARCH_API_KEY",
    "GROQ_API_KEY",      "ELEVENLABS_API_KEY", "DISCORD_BOT_TOKEN", "HASS_URL",       "HASS_TOKEN",
    "QUORVEL_USER_MODEL_BACKEND", "HONCHO_API_KEY"};

// Pins the complete registry, name by name, for a machine without backend keys. The test above
// derives the first part from the snapshot; this one spells it out, so a built-in tool that is
// added, dropped or moved fails here.
TEST(BootstrapEngine, RegistersEveryToolInTheStageOrder) {
    register_program_plugins();
    qorva_testkit::TempHome home;
    qorva_testkit::EnvScope env;
    // Has to happen before the bootstrap: a key left in the developer's environment would add
    // tools that the list does not have.
    for (const auto& key : kBackendKeys) env.unset(key);
    env.set("QUORVEL_SCRIPT_TOOL", "1");
    qorva_runtime::Runtime runtime;
    qorva_config::LoadedConfig config;
    auto built = qorva_agent::bootstrap::bootstrap_engine(unreachable_builder(home.root(), config), config, runtime);
    ASSERT_TRUE(built.has_value()) << built.error().display();
    std::vector<std::string> names = built->engine.tool_registry()->tool_names();
    // Voice mode depends on this machine's microphone.
    std::erase(names, "voice_mode");
    // The fourteen core tools, the tools whose backends need nothing, the status and cron tools,
    // RepoMap (its switch is on by default); the built-in plugins' tools; Skill (no MCP tool
    // comes before it here);
    // the memory, agent, plan-mode tools, Script and ToolSearch; and send_message, moved from its
    // core place to the end when it is re-registered over the chat channels.
    const std::vector<std::string> core = {"Read",  "Write",          "Edit",      "Bash",        "Grep",
                                           "Glob",  "Jsonl",          "clarify",   "AskUserQuestion",
                                           "todo",  "send_message",   "Git",       "pdf_extract", "sql_query"};
    // The names as they stood after the built-in tools: the core tools first.
    ASSERT_GE(built->tool_names.size(), core.size());
    // The number 14 is the length of core, and the check above makes sure that many entries exist.
    // The snapshot still has send_message in eleventh place, while the final registry has it last.
    EXPECT_EQ(std::vector<std::string>(built->tool_names.begin(), built->tool_names.begin() + 14), core);
    // The first thirteen names are the core tools without send_message. The rest follow stage by
    // stage, so a new tool belongs at the place where its stage registers it, not simply at the
    // end.
    const std::vector<std::string> expected = {
        "Read", "Write", "Edit", "Bash", "Grep", "Glob", "Jsonl", "clarify", "AskUserQuestion", "todo",
        "Git", "pdf_extract", "sql_query",
        "Archive", "markdown_table", "image_inspect", "email_parse", "kubectl", "gcloud", "aws_cli",
        "github_api", "gitlab_api", "linear_api", "notion_api", "WebFetch", "web",
        "quorvel_status", "quorvel_telemetry_query", "cronjob", "RepoMap",
        "movu_run", "movu_update_apply", "Browser", "Cua",
        "Skill", "session_search", "record_episode", "assert_fact", "Spawn", "Workflow", "Delegate",
        "EnterPlanMode", "ExitPlanMode", "Script", "ToolSearch", "send_message"};
    // Compares both content and order; there is no tolerance for extra tools.
    EXPECT_EQ(names, expected);
    // No MCP server is configured or contributed.
    EXPECT_TRUE(built->mcp_managers.empty());
    EXPECT_FALSE(built->mcp_active);
}

// Makes one call fail in each of two runs. With the provider chain off the sink must stay silent;
// with it on, that single failure must produce exactly one event.
TEST(BootstrapEngine, CircuitChangesReachTheSinkOnlyWithTheProviderChainOn) {
    for (const bool enabled : {false, true}) {
        qorva_testkit::TempHome home;
        qorva_runtime::Runtime runtime;
        qorva_config::LoadedConfig config;
        config.provider_chain.enabled = enabled;
        // With a threshold of 1 the first failure already opens the circuit, so one call is
        // enough.
        config.provider_chain.failure_threshold = 1;
        auto sink = std::make_shared<qorva_testkit::RecordingSink>();
        qe::AgentBuilder builder = unreachable_builder(home.root(), config);
        // Replaces the silent sink of the helper. The test keeps its own pointer so that it can
        // read the events after the builder has been moved away.
        builder.sink = sink;
        qorva_providers::anthropic::AnthropicEnvironment quick;
        // Reports each wait as elapsed without sleeping, so retries against the unreachable port
        // take almost no time.
        quick.retry_wait = [](std::chrono::milliseconds, const qorva_runtime::CancelToken&) {
            return qorva_runtime::WaitStatus::Elapsed;
        };
        // Built again instead of reusing the helper's provider, because the replaced wait is
        // handed over in the constructor.
        builder.ready_provider = std::make_shared<qorva_providers::anthropic::AnthropicProvider>(
            "test", "http://127.0.0.1:9", config.compat, config.debug, std::move(quick));
        auto built = qorva_agent::bootstrap::bootstrap_engine(std::move(builder), config, runtime);
        ASSERT_TRUE(built.has_value()) << built.error().display();
        // The ready provider is still wrapped in the chain: its failure opens the circuit.
        qorva_providers::ChatRequest request;
        request.model = "claude-test";
        request.max_tokens = 16;
        request.messages.push_back(qorva_types::Message::text(qorva_types::Role::User, "hi"));
        // The token can never be cancelled, so the error comes from the failed connection and not
        // from a cancellation.
        EXPECT_FALSE(built->provider->stream(request, qorva_runtime::CancelToken::never()).has_value());
        const auto events = sink->of<qorva_testkit::sink::CircuitEvent>();
        if (!enabled) {
            // The call failed in this run too, so an empty list shows that the failure was not
            // reported as a circuit change.
            EXPECT_TRUE(events.empty());
            continue;
        }
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].primary, config.provider_name);
        EXPECT_EQ(events[0].state, "open");
        // No fallback provider is set up, so the event names none.
        EXPECT_EQ(events[0].fallback, std::nullopt);
    }
}

// Separates what belongs to the process from what belongs to a session: two engines built on the
// same runtime must get the same channel manager and cron runner, but nothing else that is
// compared here.
TEST(BootstrapEngine, TwoSessionsOfOneProcessShareTheChannelsAndTheCronRunner) {
    qorva_testkit::TempHome home;
    qorva_runtime::Runtime runtime;
    qorva_config::LoadedConfig config;
    auto first = qorva_agent::bootstrap::bootstrap_engine(unreachable_builder(home.root(), config), config, runtime);
    ASSERT_TRUE(first.has_value()) << first.error().display();
    // The first result stays alive while the second is built, so different pointers really mean
    // two objects and equal ones mean sharing.
    auto second = qorva_agent::bootstrap::bootstrap_engine(unreachable_builder(home.root(), config), config, runtime);
    ASSERT_TRUE(second.has_value()) << second.error().display();
    // Checked first because two null pointers would compare equal and make the next line pass for
    // the wrong reason. The cron runner gets the same check.
    ASSERT_NE(first->channel_manager, nullptr);
    EXPECT_EQ(first->channel_manager, second->channel_manager);
    ASSERT_NE(first->cron_runner, nullptr);
    EXPECT_EQ(first->cron_runner, second->cron_runner);
    // Each session still has its own engine, registry and broker.
    EXPECT_NE(first->engine.tool_registry(), second->engine.tool_registry());
    EXPECT_NE(first->engine.approval_broker(), second->engine.approval_broker());
}

// Collects the names of memory operations. The mutex guards the list, so on_op may run on another
// thread; whoever reads ops has to take the lock too, which is why both are public.
class CountingObserver final : public qorva_memory::MemoryOpObserver {
public:
    void on_op(std::string_view op, std::string_view, std::string_view, std::uint64_t, bool) override {
        std::lock_guard lock(mutex);
        // Makes a string of its own from the view, which need not stay valid after the call.
        ops.emplace_back(op);
    }
    std::mutex mutex;
    std::vector<std::string> ops;
};

// Checks two things handed over through the builder: a skill directory outside the project adds to
// the catalog, and the observer is told about memory operations.
TEST(BootstrapEngine, TheBuildersSkillDirectoriesAndMemoryObserverAreUsed) {
    qorva_testkit::TempHome home;
    const auto project = home.dir().make_dir("proj");
    const auto extra = home.dir().make_dir("shared");
    home.dir().write("shared/.quorvel-core/skills/shared-lint/SKILL.md",
                     "---\ndescription: Lints with the shared rules\n---\nLint.\n");
    // A plain file passed as a skill directory. It is added before the valid one, so the test also
    // shows that an unusable entry neither fails the bootstrap nor hides the entries after it.
    const auto not_a_dir = home.dir().write("notes.txt", "x");
    qorva_runtime::Runtime runtime;
    qorva_config::LoadedConfig config;
    auto observer = std::make_shared<CountingObserver>();
    qe::AgentBuilder builder = unreachable_builder(project, config);
    // The calls are chained on the moved builder and the result is assigned back, so the helper's
    // settings stay and the additions join them.
    builder = std::move(builder).with_extra_dir(not_a_dir, "skills").with_extra_dir(extra, "skills").with_observer(observer);
    auto built = qorva_agent::bootstrap::bootstrap_engine(std::move(builder), config, runtime);
    ASSERT_TRUE(built.has_value()) << built.error().display();
    ASSERT_NE(built->engine.skill_catalog(), nullptr);
    const auto& catalog = *built->engine.skill_catalog();
    // Looks for the name anywhere, since the catalog may hold other skills and their order does
    // not matter here.
    EXPECT_TRUE(std::any_of(catalog.begin(), catalog.end(), [](const auto& skill) { return skill.name == "shared-lint"; }));

    // Checked before it is dereferenced. The lookup that follows drops its result, because it is
    // made just to cause an operation that the observer can record.
    ASSERT_NE(built->engine.memory(), nullptr);
    (void)built->engine.memory()->user_model(qorva_memory::CallerToken::main_agent());
    std::lock_guard lock(observer->mutex);
    EXPECT_FALSE(observer->ops.empty());
}

// Reads the stage records from the bootstrap's log and compares their names in the order logged.
// The durations differ from run to run, so only their type is checked.
TEST(BootstrapEngine, LogsTheDurationOfEachStageInTheOrderTheyRun) {
    qorva_testkit::TempHome home;
    qorva_base::LogCapture capture;
    qorva_runtime::Runtime runtime;
    qorva_config::LoadedConfig config;
    auto built = qorva_agent::bootstrap::bootstrap_engine(unreachable_builder(home.root(), config), config, runtime);
    ASSERT_TRUE(built.has_value()) << built.error().display();
    std::vector<std::string> stages;
    for (const auto& record : capture.records_for(qorva_agent::bootstrap::kBootstrapLogTarget)) {
        // Other messages under the same target are passed over, so new log lines elsewhere in the
        // bootstrap do not disturb the test.
        if (record.message != "bootstrap stage finished") continue;
        EXPECT_EQ(record.level, qorva_base::LogLevel::Debug);
        // Stops the test if a field is missing, because the next lines index both.
        ASSERT_EQ(record.fields.size(), 2u);
        EXPECT_EQ(record.fields[0].first, "stage");
        EXPECT_EQ(record.fields[1].first, "elapsed_us");
        EXPECT_TRUE(std::holds_alternative<std::uint64_t>(record.fields[1].second.storage()));
        // The text form of a string value keeps its quotes, which is why the expected names below
        // are written with quotes inside.
        stages.push_back(record.fields[0].second.to_text());
    }
    // Seventeen stages in running order. The order also explains the tool lists above: built-in
    // tools, plugin tools, the skill tool and then the late tools. A stage that is added or moved
    // has to be entered here.
    const std::vector<std::string> expected = {
        R"("plugins")",      R"("provider")",     R"("built-in tools")", R"("plugin tools")",
        R"("mcp")",          R"("memory")",       R"("skills")",         R"("system prompt")",
        R"("skill tool")",   R"("ffmpeg answer")", R"("late tools")",   R"("credentials")",    R"("engine")",
        R"("engine parts")", R"("run guards")",   R"("channels")",       R"("cron")"};
    EXPECT_EQ(stages, expected);
}

/// Runtimes that refuse every start and count the subprocess starts they were asked for.
class CountingRuntimes final : public qorva_plugin_api::PluginRuntimes {
public:
    // Answers that no WebAssembly runner is present; the test's one plugin is a subprocess plugin.
    [[nodiscard]] bool has_wasm_runner() const override { return false; }
    [[nodiscard]] qorva_plugin_api::RuntimeStart load_wasm(std::span<const std::uint8_t>,
                                                               const qorva_plugin_api::PluginSpec&) const override {
        return std::unexpected(std::string("no components here"));
    }
    [[nodiscard]] qorva_plugin_api::RuntimeStart
    start_subprocess(const qorva_plugin_api::PluginSpec&, const std::filesystem::path&,
                     const std::optional<std::filesystem::path>&) const override {
        // Counted before the refusal, so a start that was asked for is seen although no process is
        // created.
        ++subprocess_starts;
        // This text is expected again in the log, after the prefix "SubprocessPluginRunner::load:
        // ", which ties the logged failure to this object.
        return std::unexpected(std::string("counted and refused"));
    }
    [[nodiscard]] qorva_plugin_api::RuntimeStart
    start_mcp_bridge(const qorva_plugin_api::PluginSpec&, const std::filesystem::path&,
                     const std::optional<std::filesystem::path>&) const override {
        return std::unexpected(std::string("no bridges here"));
    }
    // Mutable because the interface's start methods are const, and atomic so that a start asked
    // for on another thread is counted correctly.
    mutable std::atomic<int> subprocess_starts{0};
};

// Loads one subprocess plugin from disk twice, first with the counting runtimes and then with
// none, and tells the cases apart by the error logged and by the counter.
TEST(BootstrapEngine, StartsOnDiskPluginsWithTheRuntimesTheBuilderHands) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir root{"plugins-root"};
    root.write("tools/plugin.toml",
               "[plugin]\nname = \"tools-plugin\"\nversion = \"0.1.0\"\ndescription = \"d\"\nentry = \"e\"\n"
               "license = \"MIT\"\n[runtime]\nkind = \"subprocess\"\n[runtime.subprocess]\nbinary_path = \"run.sh\"\n");
    root.write("tools/run.sh", "#!/bin/sh\n");
    qorva_testkit::EnvScope env;
    env.set("QUORVEL_PLUGINS_DIR", root.path().string());
    // The plugin carries no signature. This setting lets it get past that check, so that loading
    // reaches the point where a runtime is asked to start it.
    env.set("QUORVEL_PLUGIN_TRUST_UNSIGNED", "1");
    // One object serves the whole test, so its counter runs on from the first case to the second.
    const auto counting = std::make_shared<CountingRuntimes>();
    struct Case {
        std::shared_ptr<const qorva_plugin_api::PluginRuntimes> runtimes;
        std::string error;
        // A running total, not the starts of this case alone: the first case brings it to 1, and
        // the second must leave it there because no runtimes are handed over.
        int starts_after;
    };
    const std::vector<Case> cases = {
        {counting, "SubprocessPluginRunner::load: counted and refused", 1},
        // Without runtimes every start answers that it is not available in this build.
        {nullptr, "SubprocessPluginRunner::load: not available in this build", 1},
    };
    for (const auto& c : cases) {
        // New for each case, so the failure logged in the first one is not counted again in the
        // second.
        qorva_base::LogCapture capture;
        qorva_runtime::Runtime runtime;
        qorva_config::LoadedConfig config;
        qe::AgentBuilder builder = unreachable_builder(home.root(), config);
        // Null in the second case, which must still bootstrap: the plugin's failure is logged and
        // the engine is built all the same.
        builder.plugin_runtimes = c.runtimes;
        auto built = qorva_agent::bootstrap::bootstrap_engine(std::move(builder), config, runtime);
        ASSERT_TRUE(built.has_value()) << built.error().display();
        std::vector<std::string> errors;
        for (const auto& record : capture.records_for(qorva_agent::bootstrap::kBootstrapLogTarget)) {
            if (record.message != "on-disk plugin load failed (continuing)") continue;
            for (const auto& [name, value] : record.fields)
                if (name == "error") errors.push_back(value.to_text());
        }
        // A list with exactly one entry: the single plugin fails once, with no second attempt. The
        // added quotes match the text form of a string field.
        EXPECT_EQ(errors, std::vector<std::string>{"\"" + c.error + "\""}) << c.error;
        EXPECT_EQ(counting->subprocess_starts.load(), c.starts_after) << c.error;
    }
}

} // namespace
} // namespace qorva_cli
