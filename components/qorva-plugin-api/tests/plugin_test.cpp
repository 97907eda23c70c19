// Manifest reading and validation, provider registration through a scoped registry, and the
// list of built-in plugins.
#include <qorva_plugin_api/plugin.hpp>

#include <gtest/gtest.h>

namespace qorva_plugin_api {
namespace {

// Ends inside [plugin] with a line break, so a row can append a new table header directly.
const std::string plugin_table = "[plugin]\nname = \"p\"\nversion = \"0.1.0\"\ndescription = \"d\"\nentry = \"e\"\nlicense = \"MIT\"\n";

TEST(PluginManifest, AMinimalManifestGrantsNothing) {
    auto spec = validate_plugin_manifest(plugin_table);
    ASSERT_TRUE(spec.has_value()) << spec.error().display();
    // Everything except the plugin table stays at its default, so a permission that defaulted to
    // granted on reading but not in PluginSpec would break the equality.
    PluginSpec expected;
    expected.plugin = {"p", "0.1.0", "d", "e", {}, "MIT", false};
    EXPECT_EQ(*spec, expected);
}

TEST(PluginManifest, ValidationFailures) {
    struct Case {
        std::string name;
        std::string text;
        PluginApiError::Kind kind;
        std::string display; // exact, or a prefix ending in "…"
    };
    // Rows with a full text fix the exact wording; the two reading failures fix only the prefix,
    // since what follows comes from the reader. The last row uses the table's spelling,
    // mcp_bridge, where the kind must be written mcp-bridge.
    const std::vector<Case> cases = {
        {"empty document", "", PluginApiError::Kind::ManifestParse, "plugin manifest parse error: …"},
        {"unknown key", plugin_table + "[permissions]\nregister_everything = true\n", PluginApiError::Kind::ManifestParse,
         "plugin manifest parse error: …"},
        {"tools without namespace", plugin_table + "[permissions]\nregister_tools = true\n", PluginApiError::Kind::ManifestSchema,
         "plugin manifest schema validation failed: p: register_tools=true requires tool_namespace"},
        {"wildcard host", plugin_table + "[permissions]\nallow_network = true\nhttp_allowlist = [\"a.com\", \" * \"]\n",
         PluginApiError::Kind::ManifestSchema,
         "plugin manifest schema validation failed: p: http_allowlist may not contain a wildcard \"*\" (or empty) host when "
         "allow_network=true; list explicit hostnames/domains instead"},
        {"bad partition first", plugin_table + "[permissions]\nmemory_partitions_writable = [\"p1\", \"P5\"]\n",
         PluginApiError::Kind::ManifestSchema,
         "plugin manifest schema validation failed: p: memory_partitions_writable contains invalid partition `p1` (valid: P1..=P5)"},
        {"P5 not writable", plugin_table + "[permissions]\nmemory_partitions_writable = [\"P5\"]\n", PluginApiError::Kind::ManifestSchema,
         "plugin manifest schema validation failed: p: P5 (user model) is system-write-only; plugins cannot list it as writable"},
        {"visibility", plugin_table + "[permissions]\nmcp_servers_visible = \"All\"\n", PluginApiError::Kind::ManifestSchema,
         "plugin manifest schema validation failed: p: mcp_servers_visible must be \"self_only\" or \"all\" (got \"All\")"},
        {"runtime kind", plugin_table + "[runtime]\nkind = \"mcp_bridge\"\n", PluginApiError::Kind::UnknownRuntimeKind,
         "plugin p: unknown runtime kind `mcp_bridge` (valid: static, wasm, subprocess, mcp-bridge)"},
    };
    for (const auto& c : cases) {
        auto spec = validate_plugin_manifest(c.text);
        ASSERT_FALSE(spec.has_value()) << c.name;
        EXPECT_EQ(spec.error().kind(), c.kind) << c.name;
        // The ellipsis takes three bytes in UTF-8, so cutting size() - 3 leaves exactly the prefix
        // to look for.
        if (c.display.ends_with("…")) {
            EXPECT_TRUE(spec.error().display().starts_with(c.display.substr(0, c.display.size() - 3)))
                << c.name << ": " << spec.error().display();
        } else {
            EXPECT_EQ(spec.error().display(), c.display) << c.name;
        }
    }
    // Three borderline inputs that must pass together: an empty namespace counts as present, P5 is
    // allowed as readable, and an empty [runtime] table falls back to a valid kind.
    auto passes = validate_plugin_manifest(plugin_table + "[permissions]\nregister_tools = true\ntool_namespace = \"\"\n"
                                                          "memory_partitions_readable = [\"P5\"]\n[runtime]\n");
    EXPECT_TRUE(passes.has_value()) << passes.error().display();
}

// Minimal provider for these tests; two objects with the same id count as the same provider
// however they were created.
class Named final : public ProviderPlugin {
public:
    explicit Named(std::string id) : m_id(std::move(id)) {}
    std::string id() const override { return m_id; }

private:
    std::string m_id;
};

TEST(ScopedRegistry, RegistersProvidersOnceAndReportsRefusals) {
    ProviderRegistry host;
    // Both scoped registries point at the same host, so a clash between plugins can be told from a
    // repeat within one plugin.
    ScopedRegistry first("plug-a", &host);
    EXPECT_TRUE(register_provider(first, std::make_shared<Named>("x")).has_value());
    // A repeat within the same plugin names the bare id. The clash below, from plug-b, adds the
    // host's own reason in parentheses.
    EXPECT_EQ(register_provider(first, std::make_shared<Named>("x")).error().display(),
              "plugin plug-a: duplicate registration of provider `x`");
    ScopedRegistry second("plug-b", &host);
    EXPECT_EQ(register_provider(second, std::make_shared<Named>("x")).error().display(),
              "plugin plug-b: duplicate registration of provider `x (provider id `x` is already registered)`");
    // Neither refused registration reached the host, and the first plugin's list holds its id
    // once.
    EXPECT_EQ(host.providers().size(), 1u);
    EXPECT_EQ(first.provider_ids(), std::vector<std::string>{"x"});

    // A null host is reported as a misconfigured host when a provider is registered; constructing
    // the registry with it raises no error.
    ScopedRegistry none("plug-c", nullptr);
    EXPECT_EQ(register_provider(none, std::make_shared<Named>("y")).error().display(),
              "plugin plug-c loaded into a misconfigured host: ctx.providers is None but manifest declares register_providers=true");
    EXPECT_EQ(PluginApiError::host_misconfiguration("q", "providers").debug(),
              "HostMisconfiguration { plugin: \"q\", surface: \"providers\" }");
}

} // namespace
} // namespace qorva_plugin_api
