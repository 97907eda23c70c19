/*
 * Drives the resource limiter by hand, without running any WebAssembly. Growth requests go in as
 * current and desired sizes, and the tests read back the answer, the running total and the log.
 * The order of calls matters, since an approved growth can be taken back by a failure report that
 * follows it.
 */
#include <qorva_plugin_wasm/limiter.hpp>

#include <qorva_base/log.hpp>

#include <gtest/gtest.h>

namespace qorva_plugin_wasm {
namespace {

constexpr std::uint64_t limit = 10'485'760;
constexpr std::uint64_t mib = 1024 * 1024;

TEST(WasmLimiter, MemoryGrowthIsSummedAcrossMemories) {
    struct Step {
        std::uint64_t current;
        std::uint64_t desired;
        bool allowed;
        std::uint64_t used;
    };
    struct Case {
        std::string name;
        std::vector<Step> steps;
    };
    // Growth is desired minus current, added to one total for all memories. Going from 2 to 10 MiB
    // adds 8 to the 2 already used and lands exactly on the limit. A shrink does not lower the
    // total: 4 to 1 MiB leaves 4 MiB counted.
    const std::vector<Case> cases = {
        {"exactly the limit, then one byte more", {{0, limit, true, limit}, {0, 1, false, limit}}},
        {"two memories of 6 MiB", {{0, 6 * mib, true, 6 * mib}, {0, 6 * mib, false, 6 * mib}}},
        {"a shrink counts as no growth", {{0, 4 * mib, true, 4 * mib}, {4 * mib, 1 * mib, true, 4 * mib}}},
        {"growth of an existing memory", {{0, 2 * mib, true, 2 * mib}, {2 * mib, 10 * mib, true, 10 * mib}}},
    };
    for (const auto& c : cases) {
        WasmLimiter limiter(limit);
        for (const auto& s : c.steps) {
            EXPECT_EQ(limiter.wasm_memory_growth(s.current, s.desired, std::nullopt), s.allowed) << c.name;
            EXPECT_EQ(limiter.used(), s.used) << c.name;
            EXPECT_LE(limiter.used(), limit) << c.name;
        }
    }
}

TEST(WasmLimiter, ADeniedGrowthIsLoggedWithItsArithmetic) {
    qorva_base::LogCapture logs;
    WasmLimiter limiter(limit);
    ASSERT_TRUE(limiter.wasm_memory_growth(0, 6 * mib, std::nullopt));
    // 6 MiB are in use and 6 more are asked for, so the total of 12 exceeds the limit of 10.
    ASSERT_FALSE(limiter.wasm_memory_growth(0, 6 * mib, 8 * mib));
    auto records = logs.records_for("qorva_plugin_wasm::limiter");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, qorva_base::LogLevel::Warn);
    EXPECT_EQ(records[0].message, "WASM memory growth denied");
    std::vector<std::string> names;
    for (const auto& [name, value] : records[0].fields) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"current", "desired", "growth", "used", "total", "limit"}));
}

TEST(WasmLimiter, AFailureAfterApprovalTakesTheGrowthBackOnce) {
    WasmLimiter limiter(limit);
    ASSERT_TRUE(limiter.wasm_memory_growth(0, 3 * mib, std::nullopt));
    ASSERT_TRUE(limiter.wasm_memory_growth(3 * mib, 5 * mib, std::nullopt));
    EXPECT_EQ(limiter.pending(), 2 * mib);
    // Just the latest growth is taken back, from 5 to 3 MiB, and pending drops to zero, so the
    // second report changes nothing.
    limiter.wasm_memory_grow_failed("grow failed");
    EXPECT_EQ(limiter.used(), 3 * mib);
    EXPECT_EQ(limiter.pending(), 0u);
    limiter.wasm_memory_grow_failed("again");
    EXPECT_EQ(limiter.used(), 3 * mib);
    // A denial leaves nothing pending either.
    ASSERT_FALSE(limiter.wasm_memory_growth(0, 20 * mib, std::nullopt));
    limiter.wasm_memory_grow_failed("after a denial");
    EXPECT_EQ(limiter.used(), 3 * mib);
}

TEST(WasmLimiter, TablesAndCounts) {
    qorva_base::LogCapture logs;
    WasmLimiter limiter(limit);
    EXPECT_TRUE(limiter.wasm_table_growth(0, 10'000, std::nullopt));
    // 10,000 elements are still allowed; one more is refused and logged.
    EXPECT_FALSE(limiter.wasm_table_growth(10'000, 10'001, std::nullopt));
    auto records = logs.records_for("qorva_plugin_wasm::limiter");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "WASM table growth denied");
    EXPECT_EQ(limiter.instances(), 10u);
    EXPECT_EQ(limiter.tables(), 10u);
    EXPECT_EQ(limiter.memories(), 10u);
}

} // namespace
} // namespace qorva_plugin_wasm
