/*
 * Checks the read cache from its bounded store outward: eviction and weight accounting in
 * `FileCacheEntries` first, then the helpers for paths, numbered lines and times, then the shared
 * `FileCache` and the decision whether a file changed since an entry was made. Entries are built
 * by hand where just their weight matters, and from files in a temporary directory where the stamp
 * matters. A test that gives its file an old modification time before taking the stamp gets an
 * entry that rests on the stamp alone; a file left with its fresh time gets a digest of its bytes
 * as well.
 */
#include "files/file_test_support.hpp"

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <qorva_config/sections/session.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/framework/read_cache.hpp>
#include <stdexcept>
#include <sys/stat.h>
#include <vector>

namespace {

using qorva_tools::CachedRead;
using qorva_tools::FileCache;
using qorva_tools::FileCacheEntries;

// The weight is the length of the content in bytes, and the totals expected below count nothing
// else, neither the path nor the other fields. A different `mtime` makes two entries of equal
// weight unequal.
CachedRead entry_of(std::size_t weight, std::uint64_t mtime = 1) {
    return CachedRead{.offset = std::nullopt,
                      .limit = std::nullopt,
                      .content = std::string(weight, 'x'),
                      .mtime_ms = mtime,
                      .in_conversation = true,
                      .stamp = std::nullopt,
                      .racy_digest = std::nullopt};
}

// `keys` lists the most recently used path first. Without the `get` in the middle, "/a" would be
// the oldest when "/c" exceeds the capacity of two, and it would go in place of "/b".
TEST(FileCacheEntriesTest, LeastRecentlyUsedEntryGoesFirst) {
    FileCacheEntries entries(2, 1000);
    entries.put("/a", entry_of(1));
    entries.put("/b", entry_of(1));
    ASSERT_NE(entries.get("/a"), nullptr); // A is now the most recent
    entries.put("/c", entry_of(1));
    EXPECT_EQ(entries.keys(), (std::vector<std::string>{"/c", "/a"}));
    EXPECT_EQ(entries.get("/b"), nullptr);
}

// 8 + 5 = 13 is over the budget of 10, so the older entry goes and 5 bytes remain. An entry of 30
// exceeds the budget by itself: it pushes out the rest but is still kept, so `total_bytes` may be
// above the budget while a single entry is held.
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
    // The old weight of 40 must be taken off before 7 is added: 2 + 7 = 9. Replacing also counts
    // as a use, which puts "/a" ahead of the later "/b".
    entries.put("/./a", entry_of(7, 9)); // the same key path
    EXPECT_EQ(entries.total_bytes(), 9u);
    EXPECT_EQ(entries.keys(), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(*entries.peek("/a"), entry_of(7, 9));
}

// The newest entry survives even a budget of zero, so a `put` can be read back. A capacity of zero
// does not mean an empty cache; it falls back to 100 entries.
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
    // The expected keys follow from the text of the path alone. A ".." removes the name before it,
    // is dropped at the root, and stays at the front of a relative path with nothing left to
    // remove: "a/../../b" loses "a" to the first ".." and keeps the second.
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
    // Numbers are padded to six columns, and 1000001 has seven digits: it must come out whole and
    // without padding.
    std::string many;
    for (int i = 0; i < 1000001; ++i) {
        many += "\n";
    }
    auto last = qorva_tools::format_numbered_lines(many, 1000000, std::nullopt);
    EXPECT_EQ(last, "1000001\t");
}

// A default config has the cache enabled. Null is how a disabled cache is passed on, and
// `record_written_file` accepts it.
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
    // The entry is copied inside the callback, because the pointer from `get` refers to storage
    // that belongs to the entries. The result has two layers: the outer optional is empty if the
    // cache is unusable, the inner one if the path has no entry.
    auto stored = cache->with_entries([&](FileCacheEntries& entries) {
        const auto* entry = entries.get(path);
        return entry ? std::optional<CachedRead>(*entry) : std::nullopt;
    });
    ASSERT_TRUE(stored.has_value());
    // An old time stamp: the entry is not racy and keeps no digest.
    EXPECT_EQ(*stored, (std::optional<CachedRead>(CachedRead{.offset = std::nullopt,
                                                             .limit = std::nullopt,
                                                             .content = "     1\ta\n     2\tb",
                                                             .mtime_ms = 1700000000123,
                                                             .in_conversation = true,
                                                             .stamp = qorva_tools::file_stamp(path),
                                                             .racy_digest = std::nullopt})));
    // A file that is not there has no time: nothing is recorded.
    qorva_tools::record_written_file(cache, dir.file("missing"), "x");
    EXPECT_EQ(cache->with_entries([](FileCacheEntries& entries) { return entries.size(); }), 1u);
    // No cache: nothing happens.
    qorva_tools::record_written_file(nullptr, path, "x");
}

// The exception reaches the caller, and from then on the cache refuses all access, so entries a
// callback may have left half changed are not read.
TEST(FileCacheTest, FailingHolderBreaksTheLockForGood) {
    auto cache = std::make_shared<FileCache>(10, 1000);
    EXPECT_TRUE(cache->is_usable());
    EXPECT_THROW((void)cache->with_entries(
                     [](FileCacheEntries&) -> int { throw std::runtime_error("inside"); }),
                 std::runtime_error);
    EXPECT_FALSE(cache->is_usable());
    // The flag shows that the callback is skipped, not merely that its result is lost.
    bool ran = false;
    EXPECT_EQ(cache->with_entries([&](FileCacheEntries&) { ran = true; }), std::nullopt);
    EXPECT_FALSE(ran);
}

TEST(FileCacheTest, FileMtimeMs) {
    qorva_testkit::TempDir dir;
    const auto path = dir.write("t", "");
    // 12 s and 345999999 ns give 12345 ms: the fraction is cut off, not rounded up to 12346. A
    // time before the epoch has no unsigned value and gives no time at all.
    qorva_tools_test::set_mtime(path, 12, 345999999);
    EXPECT_EQ(qorva_tools::file_mtime_ms(path), 12345u);
    qorva_tools_test::set_mtime(path, -5);
    EXPECT_EQ(qorva_tools::file_mtime_ms(path), std::nullopt);
    EXPECT_EQ(qorva_tools::file_mtime_ms(dir.file("missing")), std::nullopt);
}

TEST(FileCacheTest, AnyChangeOfSizeIdentityOrTimesIsAChangeWhateverTheMillisecond) {
    using qorva_tools::FileState;
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&, const std::filesystem::path&)> change;
        FileState state;
    };
    const std::vector<Case> cases{
        {"nothing", [](const auto&, const auto&) {}, FileState::Unchanged},
        {"grown from 3 to 23 bytes",
         [](const auto& file, const auto&) {
             qorva_tools_test::write_bytes(file, "23 bytes of new text.\n");
         },
         FileState::Changed},
        {"same size, other bytes",
         [](const auto& file, const auto&) { qorva_tools_test::write_bytes(file, "xyz"); },
         FileState::Changed},
        {"replaced by another file",
         [](const auto& file, const auto& dir) {
             // The other file has the same size, bytes and modification time as the one it
             // replaces, so those cannot reveal the change.
             qorva_tools_test::write_bytes(dir / "other", "abc");
             qorva_tools_test::set_mtime(dir / "other", 1700000000, 5);
             std::filesystem::rename(dir / "other", file);
         },
         FileState::Changed},
        {"mode changed", [](const auto& file, const auto&) { ::chmod(file.c_str(), 0600); },
         FileState::Changed},
        {"removed", [](const auto& file, const auto&) { std::filesystem::remove(file); },
         FileState::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        qorva_testkit::TempDir dir;
        const auto file = dir.write("f", "abc");
        // The same modification time before and after: what a file system with coarse time
        // stamps shows for a change within one step.
        qorva_tools_test::set_mtime(file, 1700000000, 5);
        // The stamp is taken after the time is set, since setting it alters the file's metadata
        // and would count as a change.
        const auto stamp = qorva_tools::file_stamp(file);
        ASSERT_TRUE(stamp);
        const auto entry =
            qorva_tools::make_cached_read(file, *stamp, std::nullopt, std::nullopt, "numbered");
        EXPECT_EQ(entry.racy_digest, std::nullopt) << "an old time stamp is not racy";
        c.change(file, dir.path());
        // Only the changed cases get their time put back. Doing it for the untouched file would
        // itself update its status change time, and the removed file has nothing to set.
        if (c.state == FileState::Changed) qorva_tools_test::set_mtime(file, 1700000000, 5);
        EXPECT_EQ(qorva_tools::file_state_since(entry, file), c.state);
    }
}

TEST(FileCacheTest, ARacyEntryIsDecidedByTheFilesBytes) {
    using qorva_tools::FileState;
    qorva_testkit::TempDir dir;
    const auto file = dir.write("f", "new text");
    // Made right after the file's change: a later change might show the same stamp, as FAT's
    // and exFAT's do; an entry of the same stamp is compared by the bytes it was made from.
    const auto stamp = qorva_tools::file_stamp(file);
    ASSERT_TRUE(stamp);
    const auto current = qorva_tools::make_cached_read(file, *stamp, std::nullopt, std::nullopt,
                                                       "numbered", "new text");
    ASSERT_TRUE(current.racy_digest);
    EXPECT_EQ(qorva_tools::file_state_since(current, file), FileState::Unchanged);
    // The stamp and the "numbered" content equal those of `current`; only the source bytes differ.
    // The answer therefore comes from the digest of those bytes, not from the stored content.
    const auto earlier = qorva_tools::make_cached_read(file, *stamp, std::nullopt, std::nullopt,
                                                       "numbered", "old text");
    EXPECT_EQ(qorva_tools::file_state_since(earlier, file), FileState::Changed);
    // Read's entry hashes the file itself.
    const auto read = qorva_tools::make_cached_read(file, *stamp, 0, 10, "numbered");
    EXPECT_EQ(read.racy_digest, current.racy_digest);
    // An entry made by hand has no stamp and matches no file.
    EXPECT_EQ(qorva_tools::file_state_since(entry_of(3), file), FileState::Changed);
}

} // namespace
