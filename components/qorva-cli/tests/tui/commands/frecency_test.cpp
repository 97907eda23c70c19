// The frecency store: scores with a fake clock, the file's forms, and saving.

#include <qorva_cli/tui/commands/frecency.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

namespace qorva_cli::tui {
namespace {

TEST(Frecency, Scores) {
    FrecencyStore store;
    std::uint64_t now = 1'000'000;
    store.clock = [&] { return now; };
    store.record("/model");
    EXPECT_DOUBLE_EQ(store.score("/model", now), 1.0);
    for (int i = 0; i < 4; ++i) store.record("/model");
    EXPECT_DOUBLE_EQ(store.score("/model", now + 259200), 2.5);
    EXPECT_DOUBLE_EQ(store.score("/model", now - 100), 5.0);
    EXPECT_DOUBLE_EQ(store.score("/never", now), 0.0);
    store.entries["max"] = FrecencyStore::Entry{std::numeric_limits<std::uint32_t>::max(), 1};
    store.record("max");
    EXPECT_EQ(store.entries["max"], (FrecencyStore::Entry{std::numeric_limits<std::uint32_t>::max(), now}));
}

TEST(Frecency, FileForms) {
    qorva_testkit::TempDir dir;
    const auto file = dir.path() / "frecency.json";
    auto write = [&](const std::string& text) { std::ofstream(file, std::ios::binary) << text; };
    write(R"({"entries": {}})");
    EXPECT_TRUE(FrecencyStore::load_from(file).entries.empty());
    write("[]");
    EXPECT_TRUE(FrecencyStore::load_from(file).entries.empty());
    write(R"({"entries": {"a": {"hits": 1, "last_used": 2}}, "entries": {}})");
    EXPECT_TRUE(FrecencyStore::load_from(file).entries.empty());
    write(R"({"entries": {"a": {"hits": -1, "last_used": 2}}})");
    EXPECT_TRUE(FrecencyStore::load_from(file).entries.empty());
    write(R"( {"other": 1, "entries": {"a": {"hits": 3, "last_used": 4, "x": 0}}} )");
    EXPECT_EQ(FrecencyStore::load_from(file).entries.at("a"), (FrecencyStore::Entry{3, 4}));
    EXPECT_TRUE(FrecencyStore::load_from(dir.path() / "missing.json").entries.empty());
}

TEST(Frecency, SaveCreatesTheDirectoryAndReadsBack) {
    qorva_testkit::TempDir dir;
    const auto file = dir.path() / "new" / "home" / "frecency.json";
    FrecencyStore store;
    store.clock = [] { return 42; };
    store.record("/theme");
    store.record("a.txt");
    ASSERT_TRUE(store.save_to(file));
    EXPECT_EQ(FrecencyStore::load_from(file).entries, store.entries);
    FrecencyStore empty;
    ASSERT_TRUE(empty.save_to(file));
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "{\n  \"entries\": {}\n}");
}

} // namespace
} // namespace qorva_cli::tui
