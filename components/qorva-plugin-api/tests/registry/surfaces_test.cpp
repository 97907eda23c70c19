// The scoped registry: which surfaces a manifest opens, the namespace and duplicate rules, the
// sinks' refusals, and that a refusal leaves no trace.
#include <qorva_plugin_api/registry/context.hpp>
#include <qorva_plugin_api/registry/surfaces.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorva_plugin_api {
namespace {

using Kind = PluginApiError::Kind;

// Permission flags are left at their defaults, so a test sets just those it needs. The namespace
// is unset unless given, which is different from an empty one.
PluginSpec manifest(std::string name, std::optional<std::string> name_space = std::nullopt) {
    PluginSpec spec;
    spec.plugin.name = std::move(name);
    spec.permissions.tool_namespace = std::move(name_space);
    return spec;
}

PluginTool tool(std::string name) {
    PluginTool t;
    t.name = std::move(name);
    t.description = "d";
    return t;
}

/// A record with only its name (and, for a skill, its body) set.
template <class T>
T named(std::string name, std::string body = "") {
    // Value initialization gives numbers and flags a defined zero, so two records built with the
    // same name compare equal.
    T record{};
    record.name = std::move(name);
    // The requires test is settled at compile time for each T. Types without a body member still
    // compile and ignore the second argument.
    if constexpr (requires { record.body; }) record.body = std::move(body);
    return record;
}

std::vector<std::string> full_names(const ScopedRegistry& registry) {
    std::vector<std::string> out;
    // Joins owner, full name and the tool's own name, so one comparison shows both who filed a
    // tool and that its own name stays unprefixed.
    for (const auto& entry : registry.tools) out.push_back(entry.plugin + " " + entry.full_name + " " + entry.tool.name);
    return out;
}

// Bare provider for the duplicate checks, identified by its id alone.
class Provider final : public ProviderPlugin {
public:
    explicit Provider(std::string id) : m_id(std::move(id)) {}
    std::string id() const override { return m_id; }

private:
    std::string m_id;
};

TEST(ScopedRegistry, EachFlagOpensItsSurfaces) {
    struct Case {
        std::string flag;
        std::vector<std::string> open; // beside memory
    };
    // register_tools opens three surfaces, since browser and cua depend on the same flag; the
    // other flags open one each. The names are compared as ordered lists, so they must follow the
    // order of the push_back calls below.
    const std::vector<Case> cases = {
        {"", {}},
        {"register_tools", {"tools", "browser", "cua"}},
        {"register_hooks", {"hooks"}},
        {"register_agents", {"agents"}},
        {"register_skills", {"skills"}},
        {"register_rules", {"rules"}},
        {"register_mcp_server", {"mcp_servers"}},
        {"register_providers", {"providers"}},
        {"register_user_models", {"user_models"}},
    };
    for (const auto& c : cases) {
        // Each row has a namespace; without it the register_tools row would fail on the missing
        // namespace instead of opening.
        PluginSpec spec = manifest("p", "ns");
        auto& p = spec.permissions;
        // Comparing with the row's flag name turns on that one permission and clears the others;
        // the empty name clears all of them.
        p.register_tools = c.flag == "register_tools";
        p.register_hooks = c.flag == "register_hooks";
        p.register_agents = c.flag == "register_agents";
        p.register_skills = c.flag == "register_skills";
        p.register_rules = c.flag == "register_rules";
        p.register_mcp_server = c.flag == "register_mcp_server";
        p.register_providers = c.flag == "register_providers";
        p.register_user_models = c.flag == "register_user_models";
        ScopedRegistry registry;
        std::vector<std::string> failures;
        // The callback hears of a surface that could not be opened although its permission was
        // granted.
        auto context = open_plugin_context(spec, registry, "p", [&](std::string_view surface, const PluginApiError&) {
            failures.emplace_back(surface);
        });
        std::vector<std::string> open;
        if (context.tools) open.push_back("tools");
        if (context.hooks) open.push_back("hooks");
        if (context.agents) open.push_back("agents");
        if (context.skills) open.push_back("skills");
        if (context.rules) open.push_back("rules");
        if (context.mcp_servers) open.push_back("mcp_servers");
        if (context.providers) open.push_back("providers");
        if (context.browser) open.push_back("browser");
        if (context.cua) open.push_back("cua");
        if (context.user_models) open.push_back("user_models");
        EXPECT_EQ(open, c.open) << c.flag;
        EXPECT_EQ(failures, std::vector<std::string>{}) << c.flag; // refused permissions are silent
        EXPECT_EQ(context.plugin_name, "p");
        // The context holds the address of the manifest, not a copy, so the manifest must outlive
        // it.
        EXPECT_EQ(context.manifest, &spec);
    }

    // Each gated opening names the flag as the manifest writes it.
    ScopedRegistry registry;
    const PluginSpec none = manifest("p");
    EXPECT_EQ(open_hooks_surface(none, registry.hooks_sink("p")).error().display(),
              "plugin p permission denied: register_hooks");
    EXPECT_EQ(open_agents_surface(none, registry.agents_sink()).error().display(),
              "plugin p permission denied: register_agents");
    // The second field of a denied permission is the flag; comparing it alone leaves out the
    // sentence already checked above.
    EXPECT_EQ(open_skills_surface(none, registry.skills_sink()).error().fields()[1], "register_skills");
    EXPECT_EQ(open_rules_surface(none, registry.rules_sink()).error().fields()[1], "register_rules");
    EXPECT_EQ(open_mcp_servers_surface(none, registry.mcp_servers_sink()).error().fields()[1], "register_mcp_server");
    EXPECT_EQ(open_providers_surface(none, registry.providers_sink()).error().fields()[1], "register_providers");
    EXPECT_EQ(open_user_models_surface(none, registry.user_models_sink("p")).error().fields()[1],
              "register_user_models");
}

TEST(ScopedRegistry, ToolsAccess) {
    // Has a namespace but no permission, so the refusal must name register_tools. The next
    // manifest has the permission but no namespace and gets NamespaceMissing: two different errors
    // for the two halves of the requirement.
    PluginSpec with_namespace = manifest("p", "web");
    EXPECT_EQ(check_tools_access(with_namespace).error().display(), "plugin p permission denied: register_tools");
    PluginSpec no_namespace = manifest("p");
    no_namespace.permissions.register_tools = true;
    EXPECT_EQ(check_tools_access(no_namespace).error().kind(), Kind::NamespaceMissing);
    EXPECT_EQ(check_tools_access(no_namespace).error().display(),
              "plugin p: tool namespace `` is missing (register_tools=true requires it)");
    // With both halves present, the same manifest now passes.
    with_namespace.permissions.register_tools = true;
    EXPECT_TRUE(check_tools_access(with_namespace).has_value());

    // Without a namespace the three tool-like surfaces fail, in surface order.
    ScopedRegistry registry;
    std::vector<std::string> failures;
    // Unlike a refused permission, which is silent, a missing namespace is reported, because the
    // manifest asked for tools and cannot have them.
    auto context = open_plugin_context(no_namespace, registry, "p", [&](std::string_view surface, const PluginApiError& e) {
        failures.push_back(std::string(surface) + " " + e.display());
    });
    const std::string missing = "plugin p: tool namespace `` is missing (register_tools=true requires it)";
    EXPECT_EQ(failures, (std::vector<std::string>{"tools " + missing, "browser " + missing, "cua " + missing}));
    EXPECT_FALSE(context.tools || context.browser || context.cua);
}

// Tools are registered under a bare name and filed as namespace::name. The surface checks the
// name's form and its own repeats; the sink checks for clashes across plugins.
TEST(ScopedRegistry, ToolsAreFiledUnderTheirNamespace) {
    ScopedRegistry registry;
    PluginSpec web = manifest("web-plugin", "web");
    web.permissions.register_tools = true;
    auto surface = open_tools_surface(web, registry.tools_sink("web-plugin"));
    ASSERT_TRUE(surface.has_value());
    ASSERT_TRUE(register_tool(*surface, tool("search")).has_value());

    // A name that contains "::" is refused even when it starts with the plugin's own namespace:
    // the prefix is added by registration and must not be supplied by the caller.
    const auto outside = register_tool(*surface, tool("web::search"));
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error().kind(), Kind::ToolNameOutsideNamespace);
    EXPECT_EQ(outside.error().display(),
              "plugin web-plugin attempted to register web::search outside its tool_namespace `web`");
    // The third field holds the tool name as it was passed in.
    EXPECT_EQ(register_tool(*surface, tool("a::b::c")).error().fields()[2], "a::b::c");

    // The repeat is reported under the full name, without a reason in parentheses, because the
    // surface itself recognised it.
    EXPECT_EQ(register_tool(*surface, tool("search")).error().display(),
              "plugin web-plugin: duplicate registration of tool `web::search`");
    // Names are case-sensitive, so "Search" is a different tool from "search".
    EXPECT_TRUE(register_tool(*surface, tool("Search")).has_value());

    // Another plugin with the same namespace (the namespace check runs before registration):
    // the sink refuses the full name.
    auto other = open_tools_surface(web, registry.tools_sink("second"));
    // This surface is new and its own list is empty, so the refusal comes from the sink and
    // carries the sink's reason in parentheses. The text still says web-plugin because the surface
    // takes its name from the manifest, while "second" was given only to the sink.
    const auto taken = register_tool(*other, tool("search"));
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().display(),
              "plugin web-plugin: duplicate registration of tool `web::search (duplicate tool: web::search)`");
    // A name enters the surface's list only after the sink has accepted it.
    EXPECT_EQ(other->names, std::vector<std::string>{});

    EXPECT_EQ(surface->names, (std::vector<std::string>{"web::search", "web::Search"}));
    EXPECT_EQ(full_names(registry),
              (std::vector<std::string>{"web-plugin web::search search", "web-plugin web::Search Search"}));
}

TEST(ScopedRegistry, NamedContributions) {
    ScopedRegistry registry;
    PluginSpec a = manifest("a");
    a.permissions.register_agents = a.permissions.register_rules = a.permissions.register_mcp_server = true;
    a.permissions.register_user_models = a.permissions.register_providers = true;
    // Copied once the flags are set, so b differs from a in name only.
    PluginSpec b = a;
    b.plugin.name = "b";
    // Both contexts write to one registry. A repeat within a plugin is therefore caught by its
    // surface and gives the bare name, while a clash between plugins is caught by the sink and
    // adds its reason in parentheses. The sections below rely on that difference.
    auto ca = open_plugin_context(a, registry, "a");
    auto cb = open_plugin_context(b, registry, "b");

    // Agents: the same plugin twice, then another plugin.
    ASSERT_TRUE(register_agent(*ca.agents, PluginAgent{"reviewer", "d", {}, "s", {}, {}}));
    EXPECT_EQ(register_agent(*ca.agents, named<PluginAgent>("reviewer")).error().display(),
              "plugin a: duplicate registration of agent `reviewer`");
    EXPECT_EQ(register_agent(*cb.agents, named<PluginAgent>("reviewer")).error().display(),
              "plugin b: duplicate registration of agent `reviewer (duplicate agent: reviewer)`");
    EXPECT_EQ(registry.agents.size(), 1u);
    // The first agent stays as registered; the refused ones, with an empty prompt, did not
    // overwrite it.
    EXPECT_EQ(registry.agents[0].system_prompt, "s");

    ASSERT_TRUE(register_rule(*ca.rules, PluginRule{"r", "text", true}));
    // The rule's text and flag differ, yet it is refused: the name alone decides.
    EXPECT_EQ(register_rule(*cb.rules, PluginRule{"r", "other", false}).error().fields()[2],
              "r (duplicate rule: r)");
    ASSERT_TRUE(register_mcp_server(*ca.mcp_servers, PluginMcpServer{"mem", "npx", {"-y"}, {{"K", "V"}}}));
    EXPECT_EQ(register_mcp_server(*cb.mcp_servers, named<PluginMcpServer>("mem")).error().display(),
              "plugin b: duplicate registration of mcp_server `mem (duplicate mcp server: mem)`");
    ASSERT_TRUE(register_user_model(*ca.user_models, UserModelEntry{"honcho", "d", "honcho", {}, "HONCHO_API_KEY"}));
    EXPECT_EQ(register_user_model(*ca.user_models, named<UserModelEntry>("honcho")).error().display(),
              "plugin a: duplicate registration of user_model `honcho`");
    EXPECT_EQ(register_user_model(*cb.user_models, named<UserModelEntry>("honcho")).error().display(),
              "plugin b: duplicate registration of user_model `honcho (duplicate user_model: honcho)`");
    ASSERT_EQ(registry.user_models.size(), 1u);
    // The entry keeps the name of the plugin that registered it, so the refused attempt by b did
    // not take it over.
    EXPECT_EQ(registry.user_models[0].plugin, "a");

    auto first = std::make_shared<Provider>("x");
    ASSERT_TRUE(register_provider(*ca.providers, first));
    auto second = std::make_shared<Provider>("x");
    EXPECT_EQ(register_provider(*cb.providers, second).error().display(),
              "plugin b: duplicate registration of provider `x (duplicate provider: x)`");
    // A count of one means that only the local variable still holds the provider; a copy left in
    // the surface or the registry would raise it.
    EXPECT_EQ(second.use_count(), 1); // the refused handle is released
    ASSERT_EQ(registry.providers.size(), 1u);
    EXPECT_EQ(registry.providers[0], first);

    // A refusal leaves no trace in a surface's names.
    EXPECT_EQ(cb.agents->names, std::vector<std::string>{});
    EXPECT_EQ(cb.rules->names, std::vector<std::string>{});
    EXPECT_EQ(ca.agents->names, std::vector<std::string>{"reviewer"});
}

// Skills differ from the other contributions: when the sink refuses a name, registration tries
// once more with the plugin's name in front before giving up.
TEST(ScopedRegistry, SkillsRetryUnderThePluginsPrefix) {
    ScopedRegistry registry;
    PluginSpec a = manifest("a");
    a.permissions.register_skills = true;
    PluginSpec b = a;
    b.plugin.name = "b";
    auto sa = open_skills_surface(a, registry.skills_sink());
    auto sb = open_skills_surface(b, registry.skills_sink());
    ASSERT_TRUE(register_skill(*sa, named<PluginSkill>("commit", "a's")));
    // "commit" already belongs to a, so b's skill is filed as "b:commit", and the surface records
    // that final name, not the requested one.
    ASSERT_TRUE(register_skill(*sb, named<PluginSkill>("commit", "b's")));
    EXPECT_EQ(sb->names, std::vector<std::string>{"b:commit"});
    // "lint" is free and stays without a prefix. The second attempt is a repeat within the same
    // plugin and is refused at once, without trying "b:lint".
    ASSERT_TRUE(register_skill(*sb, named<PluginSkill>("lint")));
    EXPECT_EQ(register_skill(*sb, named<PluginSkill>("lint")).error().display(),
              "plugin b: duplicate registration of skill `lint`");

    // Both names taken: the refusal names the prefixed one.
    const auto both = register_skill(*sb, named<PluginSkill>("commit"));
    EXPECT_EQ(both.error().display(), "plugin b: duplicate registration of skill `b:commit (duplicate skill: b:commit)`");
    EXPECT_EQ(sb->names, (std::vector<std::string>{"b:commit", "lint"}));

    // Three skills were accepted: commit, b:commit and lint. The two refused attempts added
    // nothing.
    ASSERT_EQ(registry.skills.size(), 3u);
    EXPECT_EQ(registry.skills[0].name, "commit");
    EXPECT_EQ(registry.skills[1].name, "b:commit");
    // The retry changes the name only; the body is still the one b supplied.
    EXPECT_EQ(registry.skills[1].body, "b's");
}

TEST(ScopedRegistry, BrowserAndCuaTakeOneEach) {
    ScopedRegistry registry;
    PluginSpec spec = manifest("p", "ns");
    spec.permissions.register_tools = true;
    // The context is opened under a name that differs from the manifest's. Errors below say "p",
    // from the manifest, while registry entries carry "validated-p".
    auto context = open_plugin_context(spec, registry, "validated-p");
    ASSERT_TRUE(register_browser_tool(*context.browser, BrowserToolSpec{"Browser", "deny", {}, {}, 0, 0}));
    // The limit is one browser tool per surface whatever its name, so "Other" is refused although
    // nothing else is called that.
    EXPECT_EQ(register_browser_tool(*context.browser, named<BrowserToolSpec>("Other")).error().display(),
              "plugin p: duplicate registration of browser_tool `Other`");
    ASSERT_TRUE(register_cua_tool(*context.cua, named<CuaToolSpec>("Cua")));
    EXPECT_EQ(register_cua_tool(*context.cua, named<CuaToolSpec>("Cua2")).error().display(),
              "plugin p: duplicate registration of cua_tool `Cua2`");

    // The browser sink refuses a namespace listed by another plugin; the surface stays open.
    auto again = open_plugin_context(spec, registry, "validated-p");
    EXPECT_EQ(register_browser_tool(*again.browser, named<BrowserToolSpec>("Browser")).error().display(),
              "plugin p: duplicate registration of browser_tool `Browser (duplicate browser_tool namespace: Browser)`");
    // The flag is set only after the sink accepts. Setting it earlier would make the next call,
    // with a free name, fail as a repeat.
    EXPECT_FALSE(again.browser->registered);
    EXPECT_TRUE(register_browser_tool(*again.browser, named<BrowserToolSpec>("Second")).has_value());
    // The cua sink never refuses.
    EXPECT_TRUE(register_cua_tool(*again.cua, named<CuaToolSpec>("Cua")).has_value());

    ASSERT_EQ(registry.browser.size(), 2u);
    EXPECT_EQ(registry.browser[1].name, "Second");
    // Two identical entries are expected here, since neither the registry nor its cua sink removes
    // duplicates.
    EXPECT_EQ(registry.cua, (std::vector<CuaEntry>{{"validated-p", named<CuaToolSpec>("Cua")}, {"validated-p", named<CuaToolSpec>("Cua")}}));
}

TEST(ScopedRegistry, HooksAreKeyedByEventAndName) {
    ScopedRegistry registry;
    PluginSpec spec = manifest("audit");
    spec.permissions.register_hooks = true;
    auto surface = open_hooks_surface(spec, registry.hooks_sink("audit-validated"));
    // The same hook name is allowed for two events; only the pair of event and name must be unique
    // within a surface.
    ASSERT_TRUE(register_hook(*surface, 4, "guard"));
    ASSERT_TRUE(register_hook(*surface, 5, "guard"));
    // The refusal gives the hook's name but not the event it was registered for.
    EXPECT_EQ(register_hook(*surface, 4, "guard").error().display(),
              "plugin audit: duplicate registration of hook `guard`");
    // The sink itself never refuses: another plugin's surface files the same pair.
    auto other = open_hooks_surface(spec, registry.hooks_sink("other"));
    ASSERT_TRUE(register_hook(*other, 4, "guard"));
    // Entries carry the name given to the sink, "audit-validated", not the manifest's "audit", and
    // stay in the order of registration.
    EXPECT_EQ(registry.hooks, (std::vector<HookEntry>{{"audit-validated", 4, "guard"},
                                                      {"audit-validated", 5, "guard"},
                                                      {"other", 4, "guard"}}));
}

TEST(ScopedRegistry, MemorySurfaceSets) {
    ScopedRegistry registry;
    // No register flag is set: the memory surface opens without one and is returned directly, not
    // as a result that could hold an error.
    PluginSpec spec = manifest("m");
    // Repeats collapse because the surface holds sets: P1, P1, P3 become two partitions. In the
    // readable list "p2" is not a valid name and is dropped without an error. This manifest is
    // built by hand and has not gone through validate_plugin_manifest, which would refuse that
    // name.
    spec.permissions.memory_partitions_writable = {"P1", "P1", "P3"};
    spec.permissions.memory_partitions_readable = {"P5", "p2", "P2"};
    auto memory = open_memory_surface(spec, registry.memory_sink());
    EXPECT_EQ(memory.writable, (std::set<MemoryPartition>{MemoryPartition::P1, MemoryPartition::P3}));
    EXPECT_EQ(memory.readable, (std::set<MemoryPartition>{MemoryPartition::P2, MemoryPartition::P5}));
    EXPECT_EQ(memory.plugin, "m");
    // The entry goes straight into the shared registry, as the last check shows.
    memory.sink.append(7, {{"k", 1}});
    // list() returns nothing even though an entry has just been appended, so a plugin cannot read
    // back its writes through this sink.
    EXPECT_EQ(memory.sink.list(), std::vector<MemoryEntry>{});
    EXPECT_EQ(registry.memory, (std::vector<MemoryEntry>{{7, {{"k", 1}}}}));
}

} // namespace
} // namespace qorva_plugin_api
