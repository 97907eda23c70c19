/*
 * Checks what the logging, secret-name and tool-call adapters of a plugin do with single calls.
 * Log messages are read back through a capture, while the other two adapters are judged by what
 * they return.
 */
#include <qorva_plugin_wasm/host_adapters/log.hpp>
#include <qorva_plugin_wasm/host_adapters/tools.hpp>

#include <qorva_base/log.hpp>

#include <gtest/gtest.h>

namespace qorva_plugin_wasm::host_adapters {
namespace {

using qorva_base::LogLevel;

TEST(LogAdapter, LevelWordsMapToEvents) {
    struct Case {
        std::string word;
        LogLevel level;
        bool level_field;
    };
    // Level words match in any mix of cases. An unknown word, such as warning, is logged at Trace
    // and kept in an extra level field, so the plugin's own wording is not lost.
    const std::vector<Case> cases = {
        {"ERROR", LogLevel::Error, false}, {"Warn", LogLevel::Warn, false},   {"iNfO", LogLevel::Info, false},
        {"debug", LogLevel::Debug, false}, {"warning", LogLevel::Trace, true}, {"fatal", LogLevel::Trace, true},
        {"", LogLevel::Trace, true},
    };
    for (const auto& c : cases) {
        qorva_base::LogCapture logs;
        LogAdapter("notes").log(c.word, "line one\nline two");
        auto records = logs.records_for(log_target);
        ASSERT_EQ(records.size(), 1u) << c.word;
        EXPECT_EQ(records[0].level, c.level) << c.word;
        EXPECT_EQ(records[0].message, "line one\nline two") << c.word;
        ASSERT_EQ(records[0].fields.size(), c.level_field ? 2u : 1u) << c.word;
        EXPECT_EQ(records[0].fields[0].first, "plugin");
        if (c.level_field) {
            EXPECT_EQ(records[0].fields[1].first, "level");
            EXPECT_EQ(records[0].fields[1].second, qorva_base::LogValue(c.word)) << c.word;
        }
    }
}

TEST(SecretNames, OnlyExactPermittedNamesExist) {
    // Names are compared exactly, with no case folding or trimming. Existence depends here on the
    // permitted list alone, as no source of values is involved.
    PermittedSecrets secrets("p", {"API_KEY", "other"});
    EXPECT_TRUE(secrets.exists("API_KEY"));
    EXPECT_FALSE(secrets.exists("api_key"));
    EXPECT_FALSE(secrets.exists(" API_KEY"));
    EXPECT_FALSE(secrets.exists(""));
    EXPECT_FALSE(NoSecrets().exists("API_KEY"));
}

TEST(ToolInvoke, TheAdapterRefusesWithoutLogging) {
    qorva_base::LogCapture logs;
    // The refusal is carried by the returned error alone.
    EXPECT_EQ(DeniedToolInvoke().invoke("search", "{}"), std::unexpected(std::string("permission denied: tool-invoke")));
    EXPECT_TRUE(logs.records_for(tools_target).empty());
}

} // namespace
} // namespace qorva_plugin_wasm::host_adapters
