#include <quorvel_browser/plugin.hpp>

#include <qorva_plugin_api/registry/context.hpp>
#include <qorva_plugin_api/registry/scoped_registry.hpp>

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace plugin = quorvel_browser::plugin;
namespace api = qorva_plugin_api;

TEST(BrowserPlugin, ManifestBytesAndSingleParse) {
    const std::string_view text = plugin::browser_plugin_manifest_text();
    EXPECT_EQ(text.size(), 488u);
    EXPECT_EQ(text, "[plugin]\n"
                    "name        = \"quorvel-browser\"\n"
                    "version     = \"0.1.0\"\n"
                    "description = \"Browser tool family \u2014 Camoufox / chromium / Browserbase via qorva-browser\"\n"
                    "entry       = \"builtin:quorvel_browser\"\n"
                    "authors     = [\"Quorvel-Core\"]\n"
                    "license     = \"MIT\"\n"
                    "\n"
                    "[permissions]\n"
                    "register_tools      = true\n"
                    "tool_namespace      = \"Browser\"\n"
                    "register_hooks      = false\n"
                    "register_providers  = false\n"
                    "register_agents     = false\n"
                    "register_skills     = false\n"
                    "register_rules      = false\n"
                    "register_mcp_server = false\n");
    const api::PluginSpec* seen[2] = {nullptr, nullptr};
    std::thread a([&] { seen[0] = &plugin::browser_plugin_manifest(); });
    std::thread b([&] { seen[1] = &plugin::browser_plugin_manifest(); });
    a.join();
    b.join();
    EXPECT_EQ(seen[0], seen[1]);
    const auto& spec = *seen[0];
    EXPECT_EQ(spec.plugin.name, "quorvel-browser");
    EXPECT_EQ(spec.plugin.version, "0.1.0");
    api::PluginPermissions tools_only;
    tools_only.register_tools = true;
    tools_only.tool_namespace = "Browser";
    EXPECT_EQ(spec.permissions, tools_only);
}

TEST(BrowserPlugin, InitializeRegistersTheToolAndTheSpecification) {
    api::BuiltinPluginList list;
    ASSERT_TRUE(plugin::register_builtin_plugin(list));
    EXPECT_FALSE(plugin::register_builtin_plugin(list));
    auto entry = list.find("quorvel-browser");
    ASSERT_TRUE(entry);
    auto created = entry->create();
    EXPECT_TRUE(created->shutdown().has_value());

    api::ScopedRegistry registry;
    auto context = api::open_plugin_context(created->manifest(), registry, "quorvel-browser");
    ASSERT_TRUE(context.tools.has_value());
    ASSERT_TRUE(context.browser.has_value());
    ASSERT_TRUE(created->initialize(context).has_value());
    ASSERT_EQ(registry.tools.size(), 1u);
    const auto& tool = registry.tools[0];
    EXPECT_EQ(tool.full_name, "Browser::execute");
    EXPECT_EQ(tool.tool.description, "Browser tool \u2014 reified host-side from the BrowserToolSpec.");
    EXPECT_EQ(tool.tool.description.size(), 60u);
    EXPECT_EQ(tool.tool.input_schema.dump(), R"({"type":"object"})");
    EXPECT_EQ(tool.tool.max_result_size, 50000u);
    EXPECT_EQ(tool.tool.timeout_class, qorva_plugin_api::TimeoutClass::Exec);
    EXPECT_FALSE(tool.tool.is_deferred);
    api::PluginToolRequest request;
    request.input = {{"op", "anything"}};
    request.log = [](std::string_view) {};
    request.progress = [](float, std::string_view) {};
    auto refused = (*tool.tool.handler)(std::move(request));
    EXPECT_TRUE(refused.is_error);
    EXPECT_EQ(refused.output, "tool `execute` is host-delegated and must be invoked through the host-reified tool path, "
                              "not the plugin closure");
    ASSERT_EQ(registry.browser.size(), 1u);
    EXPECT_EQ(registry.browser[0], (api::BrowserToolSpec{"Browser", "deny", {}, {}, 0, 0}));

    // Again on the same surfaces: the tool name is taken, the browser tool description is not tried.
    auto again = created->initialize(context);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), api::PluginApiError::Kind::DuplicateRegistration);
    EXPECT_EQ(again.error().fields(), (std::vector<std::string>{"quorvel-browser", "tool", "Browser::execute"}));
    EXPECT_EQ(registry.browser.size(), 1u);
}

TEST(BrowserPlugin, MissingSurfaces) {
    auto created = std::make_shared<const plugin::BrowserPlugin>();
    api::ScopedRegistry registry;
    api::PluginContext bare(api::open_memory_surface(created->manifest(), registry.memory_sink()));
    auto failed = created->initialize(bare);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), api::PluginApiError::Kind::HostMisconfiguration);
    EXPECT_EQ(failed.error().fields(), (std::vector<std::string>{"quorvel-browser", "tools"}));
    EXPECT_TRUE(registry.tools.empty());

    auto context = api::open_plugin_context(created->manifest(), registry, "quorvel-browser");
    context.browser.reset();
    ASSERT_TRUE(created->initialize(context).has_value());
    EXPECT_EQ(registry.tools.size(), 1u);
    EXPECT_TRUE(registry.browser.empty());
}

TEST(BrowserPlugin, HostBuildsTheBrowserToolFromTheSpecification) {
    auto tool = plugin::build_browser_tool_from_spec({"Browser", "deny", {}, {}, 0, 0});
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->name(), "Browser");
    EXPECT_EQ(tool->category(), qorva_tools::ToolCategory::Mcp);
    auto out = tool->execute({{"op", {{"kind", "navigate"}, {"url", "https://a.example/"}}}});
    EXPECT_TRUE(out.is_error);
    EXPECT_TRUE(out.output.starts_with("Browser tool is disabled by default."));
    auto allowed = plugin::build_browser_tool_from_spec({"Browser", "deny", {"*.example"}, {"bad.example"}, 0, 0});
    EXPECT_EQ(allowed->execute({{"op", {{"kind", "navigate"}, {"url", "https://bad.example/"}}}}).output,
              "policy: policy denied: origin bad.example matches denied pattern bad.example (url=https://bad.example/)");
}

} // namespace
