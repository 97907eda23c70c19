#include <quorvel_cua/plugin.hpp>

#include <quorvel_browser/plugin.hpp>

#include <qorva_cua/tool/cua_tool.hpp>
#include <qorva_plugin_api/registry/context.hpp>
#include <qorva_plugin_api/registry/scoped_registry.hpp>
#include <qorva_tools/framework/shared_tool.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace plugin = quorvel_cua::plugin;
namespace api = qorva_plugin_api;

TEST(CuaPlugin, ManifestBytesAndSingleParse) {
    const std::string_view text = plugin::cua_plugin_manifest_text();
    EXPECT_EQ(text.size(), 481u);
    EXPECT_EQ(text, "[plugin]\n"
                    "name        = \"quorvel-cua\"\n"
                    "version     = \"0.1.0\"\n"
                    "description = \"Computer-use tool family \u2014 synthesized mouse/keyboard/screenshot via qorva-cua\"\n"
                    "entry       = \"builtin:quorvel_cua\"\n"
                    "authors     = [\"Quorvel-Core\"]\n"
                    "license     = \"MIT\"\n"
                    "\n"
                    "[permissions]\n"
                    "register_tools      = true\n"
                    "tool_namespace      = \"Cua\"\n"
                    "register_hooks      = false\n"
                    "register_providers  = false\n"
                    "register_agents     = false\n"
                    "register_skills     = false\n"
                    "register_rules      = false\n"
                    "register_mcp_server = false\n");
    const api::PluginSpec* seen[2] = {nullptr, nullptr};
    std::thread a([&] { seen[0] = &plugin::cua_plugin_manifest(); });
    std::thread b([&] { seen[1] = &plugin::cua_plugin_manifest(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    const auto& spec = *seen[0];
    EXPECT_EQ(spec.plugin.name, "quorvel-cua");
    EXPECT_EQ(spec.plugin.version, "0.1.0");
    api::PluginPermissions tools_only;
    tools_only.register_tools = true;
    tools_only.tool_namespace = "Cua";
    EXPECT_EQ(spec.permissions, tools_only);
    // The browser plugin keeps its own record.
    EXPECT_NE(&quorvel_browser::plugin::browser_plugin_manifest(), seen[0]);
    EXPECT_EQ(quorvel_browser::plugin::browser_plugin_manifest().plugin.name, "quorvel-browser");
}

TEST(CuaPlugin, InitializeRegistersTheToolAndTheSpecification) {
    api::BuiltinPluginList list;
    ASSERT_TRUE(plugin::register_builtin_plugin(list));
    EXPECT_FALSE(plugin::register_builtin_plugin(list));
    auto entry = list.find("quorvel-cua");
    ASSERT_TRUE(entry);
    auto created = entry->create();
    EXPECT_TRUE(created->shutdown().has_value());

    api::ScopedRegistry registry;
    auto context = api::open_plugin_context(created->manifest(), registry, "quorvel-cua");
    ASSERT_TRUE(context.tools.has_value());
    ASSERT_TRUE(context.cua.has_value());
    ASSERT_TRUE(created->initialize(context).has_value());
    ASSERT_EQ(registry.tools.size(), 1u);
    const auto& tool = registry.tools[0];
    EXPECT_EQ(tool.full_name, "Cua::execute");
    EXPECT_EQ(tool.tool.description, "Computer-use tool \u2014 reified host-side from the CUA spec.");
    EXPECT_EQ(tool.tool.description.size(), 58u);
    EXPECT_EQ(tool.tool.input_schema.dump(), R"({"type":"object"})");
    EXPECT_EQ(tool.tool.max_result_size, 50000u);
    EXPECT_EQ(tool.tool.timeout_class, qorva_plugin_api::TimeoutClass::Exec);
    EXPECT_FALSE(tool.tool.is_deferred);
    api::PluginToolRequest request;
    request.input = {{"op", {{"kind", "left_click"}, {"x", 1}, {"y", 1}}}};
    request.log = [](std::string_view) {};
    request.progress = [](float, std::string_view) {};
    auto refused = (*tool.tool.handler)(std::move(request));
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.output, "tool `execute` is host-delegated and must be invoked through the host-reified tool path, "
                              "not the plugin closure");
    ASSERT_EQ(registry.cua.size(), 1u);
    EXPECT_EQ(registry.cua[0].plugin, "quorvel-cua");
    EXPECT_EQ(registry.cua[0].spec, (api::CuaToolSpec{"Cua", {}, {}, {}, 1, 0}));

    auto again = created->initialize(context);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), api::PluginApiError::Kind::DuplicateRegistration);
    EXPECT_EQ(again.error().fields(), (std::vector<std::string>{"quorvel-cua", "tool", "Cua::execute"}));
    EXPECT_EQ(registry.cua.size(), 1u);
}

TEST(CuaPlugin, MissingSurfaces) {
    auto created = std::make_shared<const plugin::CuaPlugin>();
    api::ScopedRegistry registry;
    api::PluginContext bare(api::open_memory_surface(created->manifest(), registry.memory_sink()));
    bare.cua = api::make_cua_surface(created->manifest(), registry.cua_sink("quorvel-cua"));
    auto failed = created->initialize(bare);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), api::PluginApiError::Kind::HostMisconfiguration);
    EXPECT_EQ(failed.error().fields(), (std::vector<std::string>{"quorvel-cua", "tools"}));
    EXPECT_TRUE(registry.tools.empty());
    EXPECT_FALSE(bare.cua->registered);

    auto context = api::open_plugin_context(created->manifest(), registry, "quorvel-cua");
    context.cua.reset();
    ASSERT_TRUE(created->initialize(context).has_value());
    EXPECT_EQ(registry.tools.size(), 1u);
    EXPECT_TRUE(registry.cua.empty());
}

TEST(CuaPlugin, HostBuildsTheToolFromTheSpecification) {
    auto slot = std::make_shared<qorva_cua::ApproverSlot>();
    const auto build = plugin::cua_tool_builder(slot);
    auto disabled = build(plugin::cua_plugin_spec(), "quorvel-cua", false);
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error(), "computer-use capability disabled on host");

    auto built = build(plugin::cua_plugin_spec(), "quorvel-cua", true);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ((*built)->name(), "Cua");
    EXPECT_EQ((*built)->category(), qorva_tools::ToolCategory::Exec);
    const auto* shared = dynamic_cast<const qorva_tools::SharedTool*>(built->get());
    ASSERT_NE(shared, nullptr);
    const auto* cua = dynamic_cast<const qorva_cua::CuaTool*>(shared->held().get());
    ASSERT_NE(cua, nullptr);
    const auto& policy = cua->policy();
    EXPECT_TRUE(policy.require_first_use_approval);
    EXPECT_TRUE(policy.forbidden_apps.empty());
    EXPECT_TRUE(policy.hitl_per_op_apps.empty());
    EXPECT_TRUE(policy.forbidden_key_combos.empty());
    EXPECT_EQ(policy.seen_key("XTerm"), "quorvel-cua::xterm");
    // Bad input is refused before any backend exists.
    EXPECT_EQ((*built)->execute(nlohmann::json::object()).output, "cua: missing required field `op`");
}

} // namespace
