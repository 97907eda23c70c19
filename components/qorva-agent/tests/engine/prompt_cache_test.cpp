/*
 * Checks how a lost prompt cache is noticed and explained. Each request's system text and tools
 * are hashed into a tracker that holds the current and the previous fingerprint, and comparing the
 * two gives the cause of a break. Reports set the cache usage of one response against the usage
 * kept from the one before, and take their cause from the tracker. So the fingerprint has to be
 * recorded before a report is asked for. The last step turns a report into a message for the
 * output sink.
 */
#include <qorva_agent/engine/prompt_cache.hpp>

#include <qorva_base/siphash.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_testkit/recording_sink.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qorva_agent::engine {
namespace {

qorva_types::ToolDefinition def(std::string name, nlohmann::json schema) {
    return qorva_types::ToolDefinition{std::move(name), "d", std::move(schema), false};
}

TEST(CacheFingerprint, Hashes) {
    qorva_base::SipHasher13 empty_prompt;
    // The system text is hashed as its bytes followed by 0xFF, so an empty text still feeds one
    // byte to the hasher; an empty tool list feeds none.
    empty_prompt.write_u8(0xFF);
    EXPECT_EQ(fingerprint_prompt("", {}).system, empty_prompt.finish());
    EXPECT_EQ(fingerprint_prompt("", {}).tools, qorva_base::SipHasher13().finish());

    std::vector<qorva_types::ToolDefinition> ab{def("a", {{"x", 1}}), def("b", {{"y", 2}})};
    std::vector<qorva_types::ToolDefinition> ba{ab[1], ab[0]};
    // The same two tools in another order must hash differently, so the tools cannot be sorted
    // before hashing.
    EXPECT_NE(fingerprint_prompt("", ab).tools, fingerprint_prompt("", ba).tools);
}

TEST(CacheFingerprint, OverSchemasMadeAheadIsTheSame) {
    const std::vector<std::vector<qorva_types::ToolDefinition>> cases{
        {},
        {def("a", {{"x", 1}}), def("b", {{"y", {{"z", "\u00e9\n"}}}})},
        {def("b", {{"y", 2}}), def("a", nlohmann::json::object())}};
    for (const auto& tools : cases) {
        // The schemas run parallel to the tools: the entry at an index is the compact JSON of the
        // tool at that index.
        std::vector<std::string> schemas;
        for (const auto& tool : tools) schemas.push_back(qorva_json::to_compact(tool.input_schema));
        EXPECT_EQ(fingerprint_prompt("sys", tools, schemas), fingerprint_prompt("sys", tools));
        PromptCacheTracker made_ahead;
        PromptCacheTracker made_here;
        prompt_cache_fingerprint(made_ahead, "sys", tools, schemas);
        prompt_cache_fingerprint(made_here, "sys", tools);
        EXPECT_EQ(made_ahead, made_here);
    }
}

TEST(CacheFingerprint, ClassifiesTheBreak) {
    PromptCacheTracker fp;
    std::vector<qorva_types::ToolDefinition> tools{def("a", {{"description", "one"}})};
    prompt_cache_fingerprint(fp, "sys", tools);
    EXPECT_EQ(classify_cache_break(fp), CacheBreakCause::FirstRequest);
    prompt_cache_fingerprint(fp, "sys", tools);
    // Nothing changed between the two requests, so expiry of the cached entry is the cause that
    // remains.
    EXPECT_EQ(classify_cache_break(fp), CacheBreakCause::TtlExpiry);
    // Only a text inside the schema changes, not the tool's name or description, and that is
    // enough to alter the tools hash.
    tools[0].input_schema["description"] = "two";
    prompt_cache_fingerprint(fp, "sys", tools);
    EXPECT_EQ(classify_cache_break(fp), CacheBreakCause::ToolsChanged);
    prompt_cache_fingerprint(fp, "sys2", tools);
    // The tools equal those of the request just before, so only the system text differs; the
    // comparison does not reach further back.
    EXPECT_EQ(classify_cache_break(fp), CacheBreakCause::SystemPromptChanged);
}

TEST(CacheFingerprint, Reports) {
    PromptCacheTracker fp;
    prompt_cache_fingerprint(fp, "s", {});
    // Two equal fingerprints rule out a first request and a change, so the breaks in the table are
    // all put down to expiry.
    prompt_cache_fingerprint(fp, "s", {});
    struct Case {
        std::optional<CacheUsage> kept;
        CacheUsage now;
        CacheReport report;
    };
    // The hit rate is the second count over the first: 960 / 1000 = 0.96 passes, 900 / 1000 = 0.9
    // is a drop. Without a kept usage there is nothing to compare, so the rate stays 0.0 despite
    // 500 hits. A first count of zero gives 0.0 instead of a division by zero.
    const std::vector<Case> cases = {
        {std::nullopt, {1000, 500, 100}, {CacheReportKind::Ok, 0.0, std::nullopt}},
        {CacheUsage{1000, 1000, 0}, {1000, 960, 0}, {CacheReportKind::Ok, 0.96, std::nullopt}},
        {CacheUsage{1000, 1000, 0}, {1000, 900, 0}, {CacheReportKind::Drop, 0.9, CacheBreakCause::TtlExpiry}},
        {CacheUsage{1000, 1000, 0}, {1000, 0, 0}, {CacheReportKind::FullMiss, 0.0, CacheBreakCause::TtlExpiry}},
        {CacheUsage{1000, 0, 300}, {1000, 0, 0}, {CacheReportKind::FullMiss, 0.0, CacheBreakCause::TtlExpiry}},
        {CacheUsage{1000, 0, 300}, {0, 10, 0}, {CacheReportKind::Ok, 0.0, std::nullopt}},
        {CacheUsage{10, 0, 0}, {10, 0, 0}, {CacheReportKind::Ok, 0.0, std::nullopt}},
    };
    for (const auto& c : cases) {
        // The call overwrites the kept usage with the new one, whatever it reports, so it works on
        // a copy of the row.
        auto kept = c.kept;
        EXPECT_EQ(next_cache_report(kept, c.now, fp), c.report);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept, c.now);
    }
}

using qorva_testkit::RecordingSink;
namespace sink_event = qorva_testkit::sink;

TEST(CacheFingerprint, ShownThroughTheSink) {
    RecordingSink sink;
    show_cache_report({CacheReportKind::Ok, 0.96, std::nullopt}, true, sink);
    show_cache_report({CacheReportKind::Drop, 0.9, CacheBreakCause::ToolsChanged}, true, sink);
    show_cache_report({CacheReportKind::Ok, 0.5, std::nullopt}, false, sink);
    show_cache_report({CacheReportKind::FullMiss, 0.0, CacheBreakCause::FirstRequest}, false, sink);
    // Four calls give three events: with the flag off the ordinary report is dropped, but a full
    // miss is still shown, as an error.
    EXPECT_EQ(sink.events(),
              (std::vector<sink_event::Event>{
                  sink_event::Info{"Cache: 96% hit rate"},
                  sink_event::Info{"Cache: 90% hit rate (cause: ToolsChanged)"},
                  sink_event::Error{"Cache full miss: FirstRequest", /*retryable=*/false}}));
}

} // namespace
} // namespace qorva_agent::engine
