// The plugin registry: the name rule, release URLs, installing and removing manifests in a
// directory, and the release lookup against a loopback code host.

#include <qorva_cli/plugins/registry.hpp>

#include <qorva_cli/builtin_plugins.hpp>
#include <qorva_plugin_api/plugin/builtin.hpp>

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_cli::plugins {
namespace {

TEST(ValidatePluginName, Table) {
    for (const char* good : {"a", "quorvel-movu", "x1-2"}) EXPECT_TRUE(validate_plugin_name(good)) << good;
    for (const char* bad : {"", "Movu", "1abc", "a..b", "a/b", "a\\b", "-a", "a_b", "a.b", "ä"}) {
        auto refused = validate_plugin_name(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().display(),
                  std::string("invalid plugin name: ") + bad + " (must match ^[a-z][a-z0-9-]*$)");
    }
}

TEST(LatestReleaseUrl, SegmentsAreEncodedAndDotsLeftOut) {
    EXPECT_EQ(*latest_release_url("Orbanteq", "movu"), "https://api.github.com/repos/Orbanteq/movu/releases/latest");
    EXPECT_EQ(*latest_release_url("a b/c", "movu", "http://127.0.0.1:9/api/"),
              "http://127.0.0.1:9/api/repos/a%20b%2Fc/movu/releases/latest");
    EXPECT_EQ(*latest_release_url("..", "movu"), "https://api.github.com/repos/movu/releases/latest");
    EXPECT_EQ(latest_release_url("o", "movu", "mailto:x@y").error().display(), "network: cannot mut url path");
    EXPECT_EQ(latest_release_url("o", "Bad").error().kind(), PluginError::Kind::InvalidName);
}

TEST(BuiltinPluginRegistry, EachPluginHasTheVersionOfItsBuiltInManifest) {
    // `plugin available` and `plugin list` name one plugin by one version.
    register_builtin_plugins();
    auto registry = builtin_plugin_registry();
    ASSERT_TRUE(registry) << registry.error().display();
    for (const auto& entry : *registry) {
        const auto builtin = qorva_plugin_api::builtin_plugins().find(entry.name);
        ASSERT_TRUE(builtin) << entry.name;
        EXPECT_EQ(entry.version, builtin->create()->manifest().plugin.version) << entry.name;
    }
}

TEST(PluginDirectory, InstallListRemove) {
    qorva_testkit::TempDir dir;
    const auto plugins = dir.file("plugins");
    auto registry = builtin_plugin_registry();
    ASSERT_TRUE(registry) << registry.error().display();
    ASSERT_FALSE(registry->empty());
    EXPECT_TRUE(std::is_sorted(registry->begin(), registry->end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
    EXPECT_TRUE(list_installed_plugins(plugins)->empty()); // no directory yet

    ASSERT_TRUE(install_plugin(*registry, "quorvel-ollama", plugins));
    ASSERT_TRUE(install_plugin(*registry, "quorvel-movu", plugins));
    const auto written = nlohmann::json::parse(dir.read("plugins/quorvel-ollama.json"));
    EXPECT_EQ(written.at("name"), "quorvel-ollama");
    EXPECT_TRUE(written.contains("requires_sandbox") && written.contains("dependencies"));
    auto listed = list_installed_plugins(plugins);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].name, "quorvel-movu");
    EXPECT_EQ((*listed)[1].name, "quorvel-ollama");

    EXPECT_EQ(install_plugin(*registry, "quorvel-movu", plugins).error().display(), "plugin quorvel-movu is already installed; remove it first (quorvel-core plugin remove quorvel-movu)");
    EXPECT_EQ(install_plugin(*registry, "nothing", plugins).error().display(), "plugin nothing is not in the registry");
    EXPECT_EQ(install_plugin(*registry, "../x", plugins).error().kind(), PluginError::Kind::InvalidName);
    ASSERT_TRUE(remove_plugin(plugins, "quorvel-movu"));
    EXPECT_EQ(remove_plugin(plugins, "quorvel-movu").error().display(), "plugin quorvel-movu is not installed");
    EXPECT_EQ(remove_plugin(plugins, "../plugins/quorvel-ollama").error().kind(), PluginError::Kind::InvalidName);
    EXPECT_EQ(list_installed_plugins(plugins)->size(), 1u);

    dir.write("plugins/broken.json", "{\"version\": 1}");
    auto broken = list_installed_plugins(plugins);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), PluginError::Kind::ManifestParse);
}

TEST(ReleaseCheck, ReadsTheNewestReleaseFromTheCodeHost) {
    struct Case {
        qorva_testkit::Response answer;
        std::expected<PluginManifest, PluginError> expected;
    };
    const auto manifest = [](std::string version, std::string description) {
        return PluginManifest{"movu", std::move(version), std::move(description), {}, false};
    };
    const Case cases[] = {
        {qorva_testkit::Response::json(200, R"({"tag_name":"v1.2.3","body":"notes"})"), manifest("1.2.3", "notes")},
        {qorva_testkit::Response::json(200, R"({"tag_name":"vv2","body":null})"), manifest("2", "")},
        {qorva_testkit::Response::json(200, R"({"tag_name":"3.0-v"})"), manifest("3.0-v", "")},
        {qorva_testkit::Response::json(200, R"([1,2])"), manifest("0.0.0", "")},
        {qorva_testkit::Response::json(404, R"({"message":"Not Found"})"),
         std::unexpected(PluginError(PluginError::Kind::NoReleaseAsset, "movu", "github.com"))},
    };
    for (const auto& c : cases) {
        qorva_testkit::LoopbackServer server;
        server.enqueue(c.answer);
        const ReleaseCheckOptions options{.api_base = server.url()};
        EXPECT_EQ(release_check("Orbanteq", "movu", options), c.expected);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].path(), "/repos/Orbanteq/movu/releases/latest");
        EXPECT_EQ(requests[0].header("user-agent"), std::optional<std::string>("quorvel-core/0.10.0"));
    }
    EXPECT_EQ(PluginError(PluginError::Kind::NoReleaseAsset, "movu", "github.com").display(),
              "no release asset found for plugin movu on github.com");

    qorva_testkit::LoopbackServer garbage;
    garbage.enqueue(qorva_testkit::Response::text(200, "not json"));
    auto bad = release_check("o", "movu", ReleaseCheckOptions{.api_base = garbage.url()});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), PluginError::Kind::Network);
    EXPECT_TRUE(bad.error().display().starts_with("network: ")) << bad.error().display();

    qorva_testkit::LoopbackServer unused;
    EXPECT_EQ(release_check("o", "Movu", ReleaseCheckOptions{.api_base = unused.url()}).error().kind(),
              PluginError::Kind::InvalidName);
    EXPECT_TRUE(unused.requests().empty());
}

} // namespace
} // namespace qorva_cli::plugins
