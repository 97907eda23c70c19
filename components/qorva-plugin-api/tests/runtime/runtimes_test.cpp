/*
 * Calls each way of starting a plugin on the shared unavailable runtimes and checks that all three
 * fail with the same fixed error text.
 */
#include <qorva_plugin_api/runtime/runtimes.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace {

using qorva_plugin_api::PluginSpec;
using qorva_plugin_api::RuntimeStart;

TEST(UnavailableRuntimes, EveryStartSaysItIsNotAvailable) {
    const auto& runtimes = qorva_plugin_api::unavailable_runtimes();
    const PluginSpec manifest;
    const std::vector<std::uint8_t> component{0x00, 0x61, 0x73, 0x6d};
    // The lambdas capture by reference, so the manifest and component bytes must outlive this
    // list.
    const std::vector<std::function<RuntimeStart()>> starts{
        [&] { return runtimes.load_wasm(component, manifest); },
        [&] { return runtimes.start_subprocess(manifest, "/p/plugin.toml", std::nullopt); },
        [&] { return runtimes.start_mcp_bridge(manifest, "/p/plugin.toml", "/p/bin/server"); },
    };
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const RuntimeStart started = starts[i]();
        // Must be fatal: error() may be read only when no value is held. The printed index names
        // the start, so 1 means start_subprocess.
        ASSERT_FALSE(started.has_value()) << i;
        EXPECT_EQ(started.error(), "not available in this build") << i;
    }
    EXPECT_TRUE(runtimes.has_wasm_runner());
}

} // namespace
