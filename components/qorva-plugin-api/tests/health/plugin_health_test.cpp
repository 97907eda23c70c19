// Consecutive failures per plugin name and the auto-disable warning.
#include <qorva_plugin_api/health/plugin_health.hpp>

#include <qorva_base/log.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorva_plugin_api {
namespace {

// Captured records are filtered by this target, so it must equal the one PluginHealth logs under;
// otherwise the rows that expect a warning would count zero.
constexpr std::string_view target = "qorva_agent::plugins::runner";

std::vector<qorva_base::LogRecord> warnings(const qorva_base::LogCapture& capture) {
    return capture.records_for(target);
}

// Builds the complete record, so the comparison covers level, target, message and the plugin field
// at once.
const qorva_base::LogRecord disabled_warning(std::string plugin) {
    return qorva_base::LogRecord{qorva_base::LogLevel::Warn, std::string(target),
                                 "auto-disabled after 3 consecutive failures", {{"plugin", std::move(plugin)}}};
}

TEST(PluginHealth, Sequences) {
    struct Case {
        std::string name;
        std::string steps; // f = failure, s = success
        bool disabled;
        std::size_t warnings;
    };
    // In "fffsfff" the third failure warns, the success resets the count, and the sixth failure is
    // again the third in a row, giving two warnings. The 256 row guards against a counter that
    // wraps: in eight bits it would return to 0 and the plugin would look enabled.
    const std::vector<Case> cases = {
        {"three failures", "fff", true, 1},
        {"a fourth is silent", "ffff", true, 1},
        {"two, a success, two", "ffsff", false, 0},
        {"a success resets a disabled plugin", "fffs", false, 1},
        {"announced at each crossing", "fffsfff", true, 2},
        {"success only", "s", false, 0},
        {"300 failures stay disabled", std::string(300, 'f'), true, 1},
        {"256 failures stay disabled", std::string(256, 'f'), true, 1},
    };
    // Capture and health are new for each row, so neither counts nor records carry over.
    for (const auto& c : cases) {
        qorva_base::LogCapture capture;
        PluginHealth health;
        for (char step : c.steps) {
            if (step == 'f') {
                health.record_failure("p");
            } else {
                health.record_success("p");
            }
        }
        EXPECT_EQ(health.is_disabled("p"), c.disabled) << c.name;
        const auto logged = warnings(capture);
        EXPECT_EQ(logged.size(), c.warnings) << c.name;
        for (const auto& record : logged) EXPECT_EQ(record, disabled_warning("p")) << c.name;
    }
}

TEST(PluginHealth, NamesAreExactBytesAndSuccessAddsNone) {
    PluginHealth health;
    // A success for an unknown name must not create an entry.
    health.record_success("never");
    EXPECT_EQ(health.size(), 0u);
    EXPECT_FALSE(health.is_disabled("never"));
    EXPECT_FALSE(health.is_disabled("unknown"));

    // Names differing only in case are counted apart: "Plugin" reaches three, "plugin" stays at
    // one.
    for (int i = 0; i < 3; ++i) health.record_failure("Plugin");
    health.record_failure("plugin");
    EXPECT_TRUE(health.is_disabled("Plugin"));
    EXPECT_FALSE(health.is_disabled("plugin"));
    EXPECT_EQ(health.failures("plugin"), 1);
    // An unknown name gives no value, which differs from a count of zero.
    EXPECT_EQ(health.failures("none"), std::nullopt);

    // 3 + 300 = 303 failures, but the count stops at 255; wrapping would have left 47.
    for (int i = 0; i < 300; ++i) health.record_failure("Plugin");
    EXPECT_EQ(health.failures("Plugin"), 255);
}

} // namespace
} // namespace qorva_plugin_api
