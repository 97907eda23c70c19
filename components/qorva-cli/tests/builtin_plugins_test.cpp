/*
 * Checks that registering the built-in plugins more than once leaves one entry for each plugin the
 * tests look up. Each test registers twice, finds a plugin by name in the shared list, then counts
 * the entries equal to what the lookup returned. The list outlives a single test, so each test
 * does its own registration and does not depend on the others having run.
 */
#include <qorva_cli/builtin_plugins.hpp>

#include <gtest/gtest.h>
#include <qorva_plugin_api/plugin/builtin.hpp>

namespace {

TEST(BuiltinPlugins, OllamaIsListedOnceAfterStartUpRegistration) {
    qorva_cli::register_builtin_plugins();
    // The repeated call is the case under test: without it, a count of 1 would say nothing about
    // repeats.
    qorva_cli::register_builtin_plugins();
    const auto& list = qorva_plugin_api::builtin_plugins();
    ASSERT_NE(list.find("quorvel-ollama"), nullptr);
    std::size_t named = 0;
    for (const auto& entry : list.entries()) {
        if (entry == list.find("quorvel-ollama")) ++named;
    }
    EXPECT_EQ(named, 1u);
}

} // namespace

namespace {

TEST(BuiltinPlugins, HonchoIsListedOnceAfterStartUpRegistration) {
    qorva_cli::register_builtin_plugins();
    qorva_cli::register_builtin_plugins();
    const auto& list = qorva_plugin_api::builtin_plugins();
    const auto honcho = list.find("quorvel-honcho");
    ASSERT_NE(honcho, nullptr);
    std::size_t named = 0;
    for (const auto& entry : list.entries()) {
        if (entry == honcho) ++named;
    }
    EXPECT_EQ(named, 1u);
}

} // namespace

namespace {

TEST(BuiltinPlugins, BrowserAndComputerUseAreListedOnceAfterStartUpRegistration) {
    qorva_cli::register_builtin_plugins();
    qorva_cli::register_builtin_plugins();
    const auto& list = qorva_plugin_api::builtin_plugins();
    for (const char* name : {"quorvel-browser", "quorvel-cua"}) {
        const auto found = list.find(name);
        ASSERT_NE(found, nullptr) << name;
        std::size_t named = 0;
        for (const auto& entry : list.entries()) {
            if (entry == found) ++named;
        }
        EXPECT_EQ(named, 1u) << name;
    }
}

} // namespace
