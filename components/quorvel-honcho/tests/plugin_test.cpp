#include <quorvel_honcho/plugin.hpp>

#include <qorva_plugin_api/registry/scoped_registry.hpp>
#include <qorva_plugin_api/registry/surfaces.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace qh = quorvel_honcho;

namespace {

TEST(HonchoPluginTest, ManifestTextAndParsedSpec) {
    const auto text = qh::honcho_plugin_manifest_text();
    EXPECT_EQ(text.size(), 481U);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 17);
    const auto& spec = qh::honcho_plugin_manifest();
    EXPECT_EQ(&spec, &qh::honcho_plugin_manifest());
    EXPECT_EQ(spec.plugin.name, "quorvel-honcho");
    EXPECT_EQ(spec.plugin.version, "0.1.0");
    EXPECT_EQ(spec.plugin.entry, "builtin:quorvel_honcho");
    EXPECT_TRUE(spec.permissions.register_user_models);
    EXPECT_FALSE(spec.permissions.register_tools);
}

TEST(HonchoPluginTest, RegistersOneUserModelOrNamesTheMissingSurface) {
    const qh::HonchoPlugin plugin;
    qorva_plugin_api::ScopedRegistry registry;
    qorva_plugin_api::PluginContext bare(
        qorva_plugin_api::open_memory_surface(qh::honcho_plugin_manifest(), registry.memory_sink()));
    auto refused = plugin.initialize(bare);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), qorva_plugin_api::PluginApiError::host_misconfiguration("quorvel-honcho", "user_models"));

    auto surface = qorva_plugin_api::open_user_models_surface(qh::honcho_plugin_manifest(),
                                                              registry.user_models_sink("quorvel-honcho"));
    ASSERT_TRUE(surface);
    qorva_plugin_api::PluginContext context(
        qorva_plugin_api::open_memory_surface(qh::honcho_plugin_manifest(), registry.memory_sink()));
    context.user_models = std::move(*surface);
    ASSERT_TRUE(plugin.initialize(context));
    ASSERT_EQ(registry.user_models.size(), 1U);
    const auto& sunk = registry.user_models;
    EXPECT_EQ(sunk[0].plugin, "quorvel-honcho");
    EXPECT_EQ(sunk[0].entry.name, "honcho");
    EXPECT_EQ(sunk[0].entry.description, "Honcho user-model backend");
    EXPECT_EQ(sunk[0].entry.backend, "honcho");
    EXPECT_EQ(sunk[0].entry.base_url, std::nullopt);
    EXPECT_EQ(sunk[0].entry.api_key_env, "HONCHO_API_KEY");
    auto twice = plugin.initialize(context);
    ASSERT_FALSE(twice);
}

} // namespace
