#include <qorva_tools/framework/read_cache.hpp>

#include "files/file_test_support.hpp"

#include <qorva_config/sections/session.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using qorva_tools::CachedRead;
using qorva_tools::FileCache;
using qorva_tools::FileCacheEntries;

CachedRead entry_of(std::size_t weight, std::uint64_t mtime = 1) {
    return CachedRead{.offset = std::nullopt,
                      .limit = std::nullopt,
                      .content = std::string(weight, 'x'),
                      .mtime_ms = mtime};
}

TEST(FileCacheEntriesTest, LeastRecentlyUsedEntryGoesFirst) {
    FileCacheEntries entries(2, 1000);
    entries.put("/a", entry_of(1));
    entries.put("/b", entry_of(1));
    ASSERT_NE(entries.get("/a"), nullptr); // A is now the most recent
    entries.put("/c", entry_of(1));
    EXPECT_EQ(entries.keys(), (std::vector<std::string>{"/c", "/a"}));
    EXPECT_EQ(entries.get("/b"), nullptr);
}

TEST(FileCacheEntriesTest, ByteBudgetEvictsAndAHeavyEntryStaysAlone) {
    FileCacheEntries entries(100, 10);
    entries.put("/eight", entry_of(8));
    entries.put("/five", entry_of(5));
    EXPECT_EQ(entries.keys(), (std::vector<std::string>{"/five"}));
    EXPECT_EQ(entries.total_bytes(), 5u);
    entries.put("/thirty", entry_of(30));
    EXPECT_EQ(entries.keys(), (std::vector<std::string>{"/thirty"}));
    EXPECT_EQ(entries.total_bytes(), 30u);
}

TEST(FileCacheEntriesTest, ReplacingAnEntryCountsOnlyTheNewWeight) {
    FileCacheEntries entries(100, 1000);
    entries.put("/a", entry_of(40));
    entries.put("/b", entry_of(2));
    entries.put("/./a", entry_of(7, 9)); // the same key path
    EXPECT_EQ(entries.total_bytes(), 9u);
    EXPECT_EQ(entries.keys(), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(*entries.peek("/a"), entry_of(7, 9));
}

TEST(FileCacheEntriesTest, ZeroBudgetKeepsOneEntryAndZeroEntriesMeansHundred) {
    FileCacheEntries tight(100, 0);
    tight.put("/a", entry_of(3));
    tight.put("/b", entry_of(3));
    EXPECT_EQ(tight.keys(), (std::vector<std::string>{"/b"}));
    EXPECT_EQ(FileCacheEntries(0, 10).capacity(), 100u);
    EXPECT_EQ(FileCacheEntries(3, 10).capacity(), 3u);
}

TEST(FileCacheTest, CacheKeyPath) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"a/./b", "a/b"},  {"/..", "/"},          {"a/../b", "b"},        {"../a", "../a"},
        {"/x/y/", "/x/y"}, {"a/../../b", "../b"}, {"../../a", "../../a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qorva_tools::cache_key_path(c.input).native(), c.expected) << c.input;
    }
}

TEST(FileCacheTest, FormatNumberedLines) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> offset;
        std::optional<std::uint64_t> limit;
        std::string expected;
    };
    const Case cases[] = {
        {"a\nb\nc", std::nullopt, std::nullopt, "     1\ta\n     2\tb\n     3\tc"},
        {"a\nb\nc\n", 1, 1, "     2\tb"},
        {"a\nb\nc\n", 3, std::nullopt, ""},
        {"a\nb\nc\n", 1, std::numeric_limits<std::uint64_t>::max(), "     2\tb\n     3\tc"},
        {"a\nb\n", 0, 0, ""},
        {"", std::nullopt, std::nullopt, ""},
        {"\n", std::nullopt, std::nullopt, "     1\t"},
        {"x\r\ny\rz\r\n", std::nullopt, std::nullopt, "     1\tx\n     2\ty\rz"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(qorva_tools::format_numbered_lines(c.text, c.offset, c.limit), c.expected)
            << c.text;
    }
    std::string many;
    for (int i = 0; i < 1000001; ++i) {
        many += "\n";
    }
    auto last = qorva_tools::format_numbered_lines(many, 1000000, std::nullopt);
    EXPECT_EQ(last, "1000001\t");
}

TEST(FileCacheTest, FromConfigIsNullWhenDisabled) {
    qorva_config::FileCacheConfig config;
    EXPECT_NE(FileCache::from_config(config), nullptr);
    config.enabled = false;
    EXPECT_EQ(FileCache::from_config(config), nullptr);
}

TEST(FileCacheTest, RecordWrittenFileStoresTheWholeFileWithItsTime) {
    qorva_testkit::TempDir dir;
    const auto path = dir.write("w.txt", "a\r\nb\n");
    qorva_tools_test::set_mtime(path, 1700000000, 123456789);
    auto cache = std::make_shared<FileCache>(10, 1000);
    qorva_tools::record_written_file(cache, path, "a\r\nb\n");
    auto stored = cache->with_entries([&](FileCacheEntries& entries) {
        const auto* entry = entries.get(path);
        return entry ? std::optional<CachedRead>(*entry) : std::nullopt;
    });
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, (std::optional<CachedRead>(CachedRead{.offset = std::nullopt,
                                                             .limit = std::nullopt,
                                                             .content = "     1\ta\n     2\tb",
                                                             .mtime_ms = 1700000000123})));
    // A file that is not there has no time: nothing is recorded.
    qorva_tools::record_written_file(cache, dir.file("missing"), "x");
    EXPECT_EQ(cache->with_entries([](FileCacheEntries& entries) { return entries.size(); }), 1u);
    // No cache: nothing happens.
    qorva_tools::record_written_file(nullptr, path, "x");
}

TEST(FileCacheTest, FailingHolderBreaksTheLockForGood) {
    auto cache = std::make_shared<FileCache>(10, 1000);
    EXPECT_TRUE(cache->is_usable());
    EXPECT_THROW((void)cache->with_entries(
                     [](FileCacheEntries&) -> int { throw std::runtime_error("inside"); }),
                 std::runtime_error);
    EXPECT_FALSE(cache->is_usable());
    bool ran = false;
    EXPECT_EQ(cache->with_entries([&](FileCacheEntries&) { ran = true; }), std::nullopt);
    EXPECT_FALSE(ran);
}

TEST(FileCacheTest, FileMtimeMs) {
    qorva_testkit::TempDir dir;
    const auto path = dir.write("t", "");
    qorva_tools_test::set_mtime(path, 12, 345999999);
    EXPECT_EQ(qorva_tools::file_mtime_ms(path), 12345u);
    qorva_tools_test::set_mtime(path, -5);
    EXPECT_EQ(qorva_tools::file_mtime_ms(path), std::nullopt);
    EXPECT_EQ(qorva_tools::file_mtime_ms(dir.file("missing")), std::nullopt);
}

} // namespace
