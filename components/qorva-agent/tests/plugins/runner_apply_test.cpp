// Registration of built-in plugins, applying their contributions to the engine, and the tool
// adapter's call forms.
#include <qorva_agent/approvals/question.hpp>
#include <qorva_agent/plugins/apply.hpp>
#include <qorva_agent/plugins/runner.hpp>
#include <qorva_agent/plugins/tool_adapter.hpp>

#include <qorva_base/log.hpp>
#include <qorva_plugin_api/registry/host_delegated.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_tools/framework/tool_names.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace {

namespace qp = qorva_agent::plugins;
namespace api = qorva_plugin_api;
using InitFn = std::function<std::expected<void, api::PluginApiError>(api::PluginContext&)>;

// Checks the plugin path end to end: scripted plugins are registered, their contributions are
// applied to a tool registry, and the adapter that wraps a plugin tool is called in each of its
// forms. Registration hands a context to the plugin's initializer and collects tools and failures,
// while a health record counts failures and decides who is passed over. Applying then settles
// names against the built-ins and earlier plugin tools. The tests compare results together with
// the ordered log records, so a capture has to exist before the call it observes.
class ScriptPlugin final : public api::Plugin {
public:
    // The manifest and the initializer are fixed here, so each test decides in a lambda what its
    // plugin does when the runner calls it.
    ScriptPlugin(api::PluginSpec spec, InitFn init) : m_spec(std::move(spec)), m_init(std::move(init)) {}
    const api::PluginSpec& manifest() const override { return m_spec; }
    std::expected<void, api::PluginApiError> initialize(api::PluginContext& context) const override {
        return m_init(context);
    }

private:
    api::PluginSpec m_spec;
    InitFn m_init;
};

// Builds the record the runner takes without any manifest file. The permissions are changed before
// the spec is copied into the plugin, so the plugin's own manifest and the record's copy agree.
// Without `grant` the permissions stay at their defaults.
qp::ValidatedPlugin validated(std::string name, InitFn init, std::function<void(api::PluginPermissions&)> grant = {}) {
    api::PluginSpec spec;
    // Copied, not moved: the same name is moved into the returned record below.
    spec.plugin.name = name;
    if (grant) grant(spec.permissions);
    auto plugin = std::make_shared<ScriptPlugin>(spec, std::move(init));
    return qp::ValidatedPlugin{spec, std::move(name), plugin};
}

// The smallest tool that can be registered: a name and a handler that succeeds. Tests set further
// fields on the returned value before they hand it on.
api::PluginTool tool(std::string name) {
    api::PluginTool t;
    t.name = std::move(name);
    t.handler = api::make_tool_handler([](api::PluginToolRequest) { return api::PluginToolOutput::success("ok"); });
    return t;
}

// Keeps the order of the records, which lets callers compare a whole sequence of messages; levels
// and fields are dropped.
std::vector<std::string> messages(const qorva_base::LogCapture& capture, std::string_view target) {
    std::vector<std::string> out;
    for (const auto& r : capture.records_for(target)) out.push_back(r.message);
    return out;
}

// Four list entries go in: one that succeeds, one refused for its manifest, one that fails after
// filing tools, and the refused one again to show that it is now disabled.
TEST(RegisterPlugin, SurfacesFailuresAndHealth) {
    std::vector<std::string> seen;
    auto nothing = validated("quiet", [&](api::PluginContext& c) -> std::expected<void, api::PluginApiError> {
        // Each pointer that is set puts its word in front, so "memory quiet" means that both were
        // null: this plugin asked for neither tools nor hooks.
        seen.push_back(std::string(c.tools ? "tools " : "") + (c.hooks ? "hooks " : "") + "memory " + c.plugin_name);
        return {};
    });
    auto no_namespace = validated(
        "nons", [](api::PluginContext&) -> std::expected<void, api::PluginApiError> { return {}; },
        [](api::PluginPermissions& p) { p.register_tools = true; });
    // Files two tools and only then fails, which shows what becomes of contributions made before
    // an error.
    auto fails_late = validated(
        "late",
        [](api::PluginContext& c) -> std::expected<void, api::PluginApiError> {
            // A failed filing would return its own error here, and the expected "boom" text below
            // would then not match.
            if (auto r = api::register_tool(*c.tools, tool("one")); !r) return r;
            if (auto r = api::register_tool(*c.tools, tool("two")); !r) return r;
            return std::unexpected(api::PluginApiError::initialize_failed("late", "boom"));
        },
        [](api::PluginPermissions& p) {
            p.register_tools = true;
            p.tool_namespace = "late";
        });

    api::ScopedRegistry registry;
    qorva_base::LogCapture capture;
    // The order of the list matters: the second "nons" can be passed over only because the first
    // one's failures were counted earlier in the same run.
    auto result = qp::register_plugin({nothing, no_namespace, fails_late, no_namespace}, registry);
    EXPECT_EQ(seen, std::vector<std::string>{"memory quiet"});

    // Label and error text are joined so that one comparison covers both, along with the order of
    // the failures.
    std::vector<std::string> labels;
    for (const auto& f : result.failures) labels.push_back(f.label + " " + f.error.display());
    const std::string missing = "plugin nons: tool namespace `` is missing (register_tools=true requires it)";
    // One missing namespace is reported three times, once each for tools, browser and cua, because
    // each registration checks it. The label has the form plugin:kind there, while a failed
    // initializer is labelled with the plugin name alone.
    EXPECT_EQ(labels, (std::vector<std::string>{"nons:tools " + missing, "nons:browser " + missing,
                                                "nons:cua " + missing, "late plugin late initialize failed: boom"}));
    // The second "nons" was passed over: disabled by the three failures of the first.
    EXPECT_TRUE(registry.health().is_disabled("nons"));
    // A plugin that never failed has no count at all, which is different from a count of zero.
    EXPECT_EQ(registry.health().failures("quiet"), std::nullopt);
    // The failing initializer counts once, below the three that disable a plugin.
    EXPECT_EQ(registry.health().failures("late"), 1);
    // The disabling is logged right after the third failure and before "late" is initialized. The
    // skipped second "nons" adds no record to this target.
    EXPECT_EQ(messages(capture, qp::runner_log_target),
              (std::vector<std::string>{"plugin scoped-registry registration failed (non-permission)",
                                        "plugin scoped-registry registration failed (non-permission)",
                                        "plugin scoped-registry registration failed (non-permission)",
                                        "auto-disabled after 3 consecutive failures", "plugin initialize failed"}));

    ASSERT_EQ(result.tools.size(), 2u); // filed before the failure, kept
    // The full name is the plugin's namespace and the tool's name joined by "::".
    EXPECT_EQ(result.tools[1].full_name, "late::two");
    EXPECT_TRUE(registry.tools.empty()); // taken out
    EXPECT_EQ(result.provider_count, 0u);
}

// Stands for a tool of the program itself. The fixed description "builtin" is the mark the tests
// look for when they check that a plugin tool has not replaced it.
class Named final : public qorva_tools::Tool {
public:
    explicit Named(std::string name) : m_name(std::move(name)) {}
    std::string_view name() const override { return m_name; }
    std::string_view description() const override { return "builtin"; }
    nlohmann::json input_schema() const override { return {{"type", "object"}}; }
    bool is_read_only(const nlohmann::json&) const override { return true; }
    qorva_tools::ToolOutput execute(nlohmann::json) const override { return qorva_tools::ToolOutput::success("b"); }

private:
    std::string m_name;
};

// One run with a winner and a loser of each kind, so that the log lines also fix the order in
// which the kinds are applied: tools, agents, browser, user models.
TEST(ApplyRegistrations, ToolsAgentsBrowserAndUserModels) {
    qorva_testkit::EnvScope env;
    // Makes the entry that names no key variable of its own take the path without a key, whatever
    // the environment of the test run holds.
    env.unset("HONCHO_API_KEY");
    env.set("OTHER_KEY", "k");
    qorva_tools::ToolRegistry tools;
    tools.register_tool(std::make_unique<Named>("Read"));

    qp::PluginRegistrations r;
    // The browser family's host-delegated "execute" is filed but never offered to the model.
    r.tools = {{"a", "a::Read", tool("Read")},
               {"quorvel-browser", "Browser::execute", api::host_delegated_tool("Browser tool")},
               {"a", "a::lookup", tool("lookup")},
               {"b", "b::lookup", tool("lookup")}};
    api::PluginAgent reviewer;
    reviewer.name = "reviewer";
    reviewer.system_prompt = "first";
    // A copy with the same name but another prompt: the prompt tells afterwards which of the two
    // was kept.
    api::PluginAgent again = reviewer;
    again.system_prompt = "second";
    r.agents = {reviewer, again};
    // The three entries take three paths: no key present, a backend name that differs only in case
    // and is therefore unknown, and a key variable named by the entry itself.
    api::UserModelEntry honcho{"honcho", "d", "honcho", std::nullopt, std::nullopt};
    api::UserModelEntry capital{"h2", "d", "Honcho", std::nullopt, std::nullopt};
    api::UserModelEntry other_key{"h3", "d", "honcho", std::nullopt, "OTHER_KEY"};
    r.user_models = {{"um", honcho}, {"um", capital}, {"um", other_key}};
    r.rules = {api::PluginRule{"rule", "text", false}};

    std::vector<std::string> built_browsers;
    qp::ContributionBuilders builders;
    // Records the spec it was given, so the test sees that both specs reach the builder with their
    // default action unchanged.
    builders.browser = [&](const api::BrowserToolSpec& spec) -> std::unique_ptr<qorva_tools::Tool> {
        built_browsers.push_back(spec.name + " " + spec.default_action);
        // The name is the same for either spec. The second tool therefore collides although its
        // spec says "Second": what counts is the name of the tool that was built.
        return std::make_unique<Named>("Browser");
    };
    builders.honcho = [](const api::UserModelEntry& entry)
        -> std::expected<std::shared_ptr<qp::PluginUserModelBackend>, std::string> {
        // Of the three entries only "h3" is expected to get this far: the first is skipped for
        // want of a key, the second for its unknown backend.
        if (entry.name == "h3") return std::make_shared<qp::PluginUserModelBackend>();
        return std::unexpected(std::string("unreachable"));
    };
    std::vector<api::BrowserToolSpec> browser = {{"Browser", "deny", {}, {}, 0, 0}, {"Second", "Allow", {}, {}, 0, 0}};

    qorva_base::LogCapture capture;
    auto applied = qp::apply_plugin_registrations(std::move(r), tools, std::move(browser), {}, false, builders);
    // Registration order. "lookup" is the one from plugin "a"; the later one from "b" finds the
    // name taken.
    EXPECT_EQ(tools.tool_names(), (std::vector<std::string>{"Read", "lookup", "Browser"}));
    EXPECT_EQ(tools.find("Read")->description(), "builtin");
    EXPECT_EQ(built_browsers, (std::vector<std::string>{"Browser deny", "Second Allow"}));

    const auto logged = capture.records_for(qp::apply_log_target);
    std::vector<std::string> lines;
    for (const auto& record : logged) lines.push_back(record.message);
    const std::string collides =
        "plugin tool name collides with an already-registered tool (builtin wins) \u2014 skipping plugin tool";
    // The first two lines belong to a::Read and b::lookup. The host-delegated tool between them is
    // left out without a line.
    EXPECT_EQ(lines, (std::vector<std::string>{collides, collides, "plugin agent registration skipped (duplicate)",
                                               "browser plugin tool name collides with a builtin \u2014 skipping",
                                               "honcho user-model: HONCHO_API_KEY absent \u2014 skipping live backend "
                                               "(local fallback applies)",
                                               "unknown user-model backend; surfacing typed error"}));
    // The record carries the full name, which tells the plugins apart when their short names are
    // equal.
    EXPECT_EQ(logged[0].fields[2].second, qorva_base::LogValue("a::Read"));
    EXPECT_EQ(logged[2].fields[1].second, qorva_base::LogValue("agent reviewer already registered"));
    // A missing key is an ordinary state with a local fallback, so it is logged at debug level.
    EXPECT_EQ(logged[4].level, qorva_base::LogLevel::Debug);

    ASSERT_EQ(applied.errors.size(), 1u);
    EXPECT_EQ(applied.errors[0].display(), "plugin um: unknown user-model backend `Honcho` (known: honcho)");
    // Only "h3" had both a known backend and a key.
    ASSERT_EQ(applied.user_model_backends.size(), 1u);
    EXPECT_EQ(applied.user_model_backends[0].name, "h3");
    // All three entries stay listed, including those without a live backend.
    EXPECT_EQ(applied.user_models.size(), 3u);
    EXPECT_EQ(applied.agents->find("reviewer")->definition.system_prompt, "first");
    EXPECT_EQ(applied.rules.size(), 1u);

    // Without builders, browser and computer-use contributions are dropped with one warning each.
    qorva_base::LogCapture bare;
    qorva_tools::ToolRegistry empty;
    (void)qp::apply_plugin_registrations({}, empty, {{"Browser", "deny", {}, {}, 0, 0}, {"B2", "", {}, {}, 0, 0}},
                                         {{"cua-plugin", api::CuaToolSpec{"Cua", {}, {}, {}, 1, 0}}}, true, {});
    // Three specs but two records: the two browser specs share one.
    EXPECT_EQ(bare.records_for(qp::apply_log_target).size(), 2u);
    EXPECT_TRUE(empty.tool_names().empty());
}

// Every built-in name is taken for plugin tools, registered in this run or not and hidden or
// not; a look-alike in another case or a name the vendors refuse is offered namespaced.
TEST(ApplyRegistrations, PluginToolsNeverTakeABuiltInsName) {
    qorva_tools::ToolRegistry tools;
    // Only "Read" is registered, so the other built-in names must be refused from the list of
    // names and not because the registry holds them.
    tools.register_tool(std::make_unique<Named>("Read"));
    qp::PluginRegistrations r;
    // The first seven are exact built-in names. "skill" differs in case, "my tool" has a space,
    // and "notes" is free.
    for (const char* name : {"Skill", "ToolSearch", "transcribe_audio", "Browser", "Cua", "EnterPlanMode", "Read",
                             "skill", "my tool", "notes"}) {
        r.tools.push_back({"p", std::string("p::") + name, tool(name)});
    }
    qorva_base::LogCapture capture;
    (void)qp::apply_plugin_registrations(std::move(r), tools, {}, {}, false, {});
    // "skill" and "my tool" are offered as plugin__p__ plus the name, with the space turned into
    // an underscore; "notes" needs no prefix.
    EXPECT_EQ(tools.tool_names(), (std::vector<std::string>{"Read", "plugin__p__skill", "plugin__p__my_tool", "notes"}));
    const std::string collides =
        "plugin tool name collides with an already-registered tool (builtin wins) \u2014 skipping plugin tool";
    const auto lines = messages(capture, qp::apply_log_target);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), collides), 7);
    // A grant keyed by a built-in's name can only reach the built-in: no other tool has it.
    for (const auto& name : qorva_tools::builtin_tool_names()) {
        // Most of these names are not registered here, so a name that is not found is no failure.
        const auto found = tools.find(name);
        if (found) {
            EXPECT_EQ(found->description(), "builtin") << name;
        }
    }
    // The question names the plugin; the summary does too.
    EXPECT_EQ(qorva_agent::approvals::question_name(*tools.find("notes")), "plugin p \u00b7 notes");
    EXPECT_EQ(qorva_agent::approvals::question_name(*tools.find("Read")), "Read");
    EXPECT_EQ(tools.find("notes")->tool_call_summary({{"q", "x"}}), "plugin p \u00b7 notes: {\"q\":\"x\"}");
    // The comparison that detects a look-alike ignores case: "READ" is too close to "Read" to be
    // offered plainly.
    EXPECT_EQ(qp::offered_plugin_tool_name("p", "READ", tools), "plugin__p__READ");
    // The second letter is a Cyrillic one that looks like "e". It takes two bytes in UTF-8 but
    // becomes one underscore.
    EXPECT_EQ(qp::offered_plugin_tool_name("p", "r\u0435ad", tools), "plugin__p__r_ad");
    // Hyphen, underscore and digits are accepted, so the name passes unchanged.
    EXPECT_EQ(qp::offered_plugin_tool_name("p", "plain-name_2", tools), "plain-name_2");
}

// The approval category is the tool's own field; the time limit keeps following the class.
TEST(PluginToolAdapter, ApprovalCategoryIsApartFromTheTimeoutClass) {
    struct Case {
        // When this is empty, the category is derived from the timeout class.
        std::optional<api::ApprovalCategory> approval;
        api::TimeoutClass timeout;
        qorva_tools::ToolCategory category;
        // Expected from category_for(), whereas the field above is expected from category().
        qorva_tools::ToolCategory time_limit;
    };
    using C = qorva_tools::ToolCategory;
    // In the third row the approval is Exec and the timeout class Info: category() gives Exec,
    // while category_for() still gives Info. The first two rows have no approval, so both answers
    // agree.
    const std::vector<Case> cases = {
        {std::nullopt, api::TimeoutClass::Info, C::Info, C::Info},
        {std::nullopt, api::TimeoutClass::Exec, C::Exec, C::Exec},
        {api::ApprovalCategory::Exec, api::TimeoutClass::Info, C::Exec, C::Info},
        {api::ApprovalCategory::Edit, api::TimeoutClass::Info, C::Edit, C::Info},
        {api::ApprovalCategory::Info, api::TimeoutClass::Mcp, C::Info, C::Mcp},
    };
    for (const auto& c : cases) {
        auto record = tool("t");
        record.approval = c.approval;
        record.timeout_class = c.timeout;
        qp::PluginToolAdapter adapter(std::move(record));
        EXPECT_EQ(adapter.category(), c.category);
        EXPECT_EQ(adapter.category_for({}), c.time_limit);
    }
}

// A tool of an mcp-bridge plugin's server is an MCP tool to hooks: "mcp__<server>__<tool>".
TEST(PluginToolAdapter, AnMcpBridgeToolHasItsLongNameForHooks) {
    auto bridged = tool("echo");
    // This field alone makes the difference: the same tool without it has no other names.
    bridged.mcp_server = "bridge";
    EXPECT_EQ(qp::PluginToolAdapter(bridged).other_names(), std::vector<std::string>{"mcp__bridge__echo"});
    EXPECT_EQ(qp::PluginToolAdapter(tool("echo")).other_names(), std::vector<std::string>{});
}

// Puts both kinds of event into one list, so their order relative to each other can be compared.
// std::to_string prints six decimals, hence "0.500000" for 0.5.
class RecordingSink final : public qorva_tools::ToolStreamSink {
public:
    std::vector<std::string> events;
    void chunk(std::string_view text) override { events.push_back("chunk " + std::string(text)); }
    void progress(float value, std::string_view message) override {
        events.push_back("progress " + std::to_string(value) + " " + std::string(message));
    }
};

TEST(PluginToolAdapter, CallForms) {
    // The sink of the buffered call, and how many events it held while the handler ran.
    RecordingSink* watched = nullptr;
    // A value the handler cannot produce here, so the later check for 0 fails if the handler never
    // looked at the sink.
    std::size_t seen_while_running = 99;
    api::PluginTool t;
    t.name = "search";
    t.description = "Searches.";
    t.max_result_size = 1234;
    t.timeout_class = qorva_plugin_api::TimeoutClass::Exec;
    t.is_deferred = true;
    // Emits line, progress, line, so that a reordering is visible, and returns the call id, the
    // state of the token and the input in one text. The error flag follows the cancellation.
    t.handler = api::make_tool_handler([&](api::PluginToolRequest request) {
        request.log("a");
        request.progress(0.5F, "half");
        request.log("b");
        if (watched) seen_while_running = watched->events.size();
        const bool cancelled = request.context.cancel.is_cancelled();
        return api::PluginToolOutput{request.context.call_id + "|" + (cancelled ? "cancelled" : "live") + "|" +
                                         request.input.dump(),
                                     cancelled};
    });
    qp::PluginToolAdapter adapter(t);
    EXPECT_EQ(adapter.name(), "search");
    EXPECT_EQ(adapter.max_result_size(), 1234u);
    EXPECT_EQ(adapter.category(), qorva_tools::ToolCategory::Exec);
    EXPECT_TRUE(adapter.is_deferred());
    EXPECT_TRUE(adapter.supports_streaming());
    EXPECT_FALSE(adapter.is_read_only({}));
    EXPECT_EQ(adapter.tool_call_summary({{"q", "x"}}), "search: {\"q\":\"x\"}");

    // Form A: no call id, a token nothing cancels.
    EXPECT_EQ(adapter.execute({{"q", 1}}), (qorva_tools::ToolOutput{"|live|{\"q\":1}", false}));

    // Form C: recorded, replayed once the handler is done, lines before progress.
    RecordingSink buffered;
    watched = &buffered;
    // The empty braces give a null JSON value, which the handler prints as "null".
    auto out = adapter.execute_streaming({}, buffered);
    EXPECT_EQ(out.output, "|live|null");
    EXPECT_EQ(seen_while_running, 0u);
    EXPECT_EQ(buffered.events, (std::vector<std::string>{"chunk a", "chunk b", "progress 0.500000 half"}));

    // Form B: the context's id and token; cancellation is seen.
    watched = nullptr;
    // The id and the token come from the caller here, in contrast to the two forms above.
    auto context = qorva_tools::ToolContext::for_call("call-1", qorva_runtime::CancelToken());
    auto live_sink = std::make_shared<RecordingSink>();
    context.sink = live_sink;
    // Cancelled before the call: the handler still runs and reports what it sees.
    context.cancel.cancel();
    EXPECT_EQ(adapter.execute_with_context({}, context), (qorva_tools::ToolOutput{"call-1|cancelled|null", true}));
    // Delivered live, the events keep the order in which the handler sent them, unlike the
    // buffered form.
    EXPECT_EQ(live_sink->events, (std::vector<std::string>{"chunk a", "progress 0.500000 half", "chunk b"}));

    RecordingSink streamed;
    (void)adapter.execute_streaming_with_context({}, context, streamed);
    // The context still carries its own sink, yet the events arrive at the one passed as an
    // argument.
    EXPECT_EQ(streamed.events, (std::vector<std::string>{"chunk a", "progress 0.500000 half", "chunk b"}));
}

} // namespace
