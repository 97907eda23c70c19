/*
 * Pins down the change log as it stands on disk: the exact JSON lines, the numbering per tier,
 * what a reopened log does, whole lines under concurrent writers, and the errors of a failed open.
 * The tests share a fixture with a temporary folder and a fake clock, so nothing carries over from
 * one to the next. Apart from the failed opens, they write through the cdc_ functions and read the
 * files back.
 */
#include <qorva_memory/cdc/cdc.hpp>

#include "store_support.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <thread>

namespace qorva_memory {
namespace {

using testing::file_lines;

// The two ids differ only in their last group, and the supersede line below shows both, so a swap
// of old and new would fail the comparison.
const qorva_base::Uuid id_a = *qorva_base::Uuid::parse("0190f3a4-1b2c-7d3e-8f40-123456789abc");
const qorva_base::Uuid id_b = *qorva_base::Uuid::parse("0190f3a4-1b2c-7d3e-8f40-cba987654321");

// The writers are given the fixture's clock and write into its folder, so each test declares the
// fixture first and it is destroyed last.
struct Fixture {
    qorva_testkit::TempDir dir;
    qorva_testkit::FakeClock clock;
    std::filesystem::path file(std::string_view tier) const {
        return dir.path() / "changelog" / (std::string(tier) + ".changelog.jsonl");
    }
    // Throws on a failed open, since the ASSERT macros work only in functions that return void.
    // With with_project false, the project tier gets no path.
    std::shared_ptr<CdcWriter> open(bool with_project = true) {
        auto writer = CdcWriter::open(file("session"),
                                      with_project ? std::optional(file("project")) : std::nullopt,
                                      file("global"), clock);
        if (!writer) throw std::runtime_error(writer.error().display());
        return *writer;
    }
};

// Compares whole lines as text, so a change of key order, spacing or number format fails here. The
// outer ts is the fake clock's 1767225600, while the payload keeps the record's own, 42 and 7.
// Numbers run per tier: of the seven writes, four go to global as 1 to 4 and three to project as 1
// to 3, however they are mixed.
TEST(ChangeLog, GoldenLines) {
    Fixture f;
    auto cdc = f.open();
    ASSERT_TRUE(cdc_user_model_delta(*cdc, "style", nullptr, "terse"));
    Episode episode;
    episode.id = id_a;
    episode.tier = MemoryTier::Project;
    episode.ts = 42;
    episode.episode_type = "note";
    episode.summary = "said \"hi\"";
    episode.atomic_facts = {"a", "b"};
    episode.source = "main-agent";
    episode.source_product = "qorva-agent";
    ASSERT_TRUE(cdc_episode_inserted(*cdc, episode));
    // JSON has no NaN, so this score is expected as null on the line.
    ASSERT_TRUE(cdc_episode_decay_archived(*cdc, MemoryTier::Project, id_a,
                                           std::numeric_limits<double>::quiet_NaN()));
    ASSERT_TRUE(cdc_episode_decay_archived(*cdc, MemoryTier::Project, id_b, 0.5));
    // The old value is a string and the new one an array: the two sides of a delta need not have
    // the same type.
    ASSERT_TRUE(cdc_user_model_delta(*cdc, "style", "terse", nlohmann::json::array({1})));
    Fact fact;
    fact.id = id_b;
    fact.tier = MemoryTier::Global;
    fact.ts = 7;
    fact.subject = "Alice";
    fact.predicate = "is";
    fact.object = "pilot";
    fact.confidence = 0.7;
    ASSERT_TRUE(cdc_fact_inserted(*cdc, fact));
    ASSERT_TRUE(cdc_fact_superseded(*cdc, MemoryTier::Global, id_a, id_b));

    EXPECT_EQ(file_lines(f.file("global")),
              (std::vector<std::string>{
                  R"({"seq":1,"ts":1767225600,"tier":"global","partition":"core","op":"delta","target_id":"style","source_product":null,"payload":{"key":"style","new":"terse","old":null}})",
                  R"({"seq":2,"ts":1767225600,"tier":"global","partition":"core","op":"delta","target_id":"style","source_product":null,"payload":{"key":"style","new":[1],"old":"terse"}})",
                  R"({"seq":3,"ts":1767225600,"tier":"global","partition":"semantic","op":"insert","target_id":"0190f3a4-1b2c-7d3e-8f40-cba987654321","source_product":null,"payload":{"confidence":0.7,"id":"0190f3a4-1b2c-7d3e-8f40-cba987654321","object":"pilot","predicate":"is","subject":"Alice","tier":"global","ts":7}})",
                  R"({"seq":4,"ts":1767225600,"tier":"global","partition":"semantic","op":"supersede","target_id":"0190f3a4-1b2c-7d3e-8f40-123456789abc","source_product":null,"payload":{"new":"0190f3a4-1b2c-7d3e-8f40-cba987654321","old":"0190f3a4-1b2c-7d3e-8f40-123456789abc"}})",
              }));
    EXPECT_EQ(file_lines(f.file("project")),
              (std::vector<std::string>{
                  R"({"seq":1,"ts":1767225600,"tier":"project","partition":"episodic","op":"insert","target_id":"0190f3a4-1b2c-7d3e-8f40-123456789abc","source_product":"qorva-agent","payload":{"atomic_facts":["a","b"],"episode_type":"note","id":"0190f3a4-1b2c-7d3e-8f40-123456789abc","project_root":null,"session_id":null,"source":"main-agent","source_product":"qorva-agent","summary":"said \"hi\"","tier":"project","ts":42}})",
                  R"({"seq":2,"ts":1767225600,"tier":"project","partition":"episodic","op":"decay_archive","target_id":"0190f3a4-1b2c-7d3e-8f40-123456789abc","source_product":null,"payload":{"new_score":null}})",
                  R"({"seq":3,"ts":1767225600,"tier":"project","partition":"episodic","op":"decay_archive","target_id":"0190f3a4-1b2c-7d3e-8f40-cba987654321","source_product":null,"payload":{"new_score":0.5}})",
              }));
    EXPECT_TRUE(file_lines(f.file("session")).empty());
}

// Both writes succeed, though only one has a file to go to. With one counter for all tiers the
// session line would carry 2, so the 1 shows that each tier has its own.
TEST(ChangeLog, ATierWithoutAFileCountsAndWritesNothing) {
    Fixture f;
    auto cdc = f.open(/*with_project=*/false);
    ASSERT_TRUE(cdc_episode_decay_archived(*cdc, MemoryTier::Project, id_a, 1.0));
    ASSERT_TRUE(cdc_episode_decay_archived(*cdc, MemoryTier::Session, id_a, 1.0));
    EXPECT_FALSE(std::filesystem::exists(f.file("project")));
    const auto lines = file_lines(f.file("session"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(lines[0]).at("seq"), 1);
}

// The inner scope destroys the first writer before the log is opened again. The numbers then read
// 1, 2, 1: the file is appended to while the count starts over, so seq alone does not identify a
// line.
TEST(ChangeLog, ARestartStartsAgainAtOneAndAppends) {
    Fixture f;
    {
        auto cdc = f.open();
        ASSERT_TRUE(cdc_episode_decay_archived(*cdc, MemoryTier::Global, id_a, 1.0));
        ASSERT_TRUE(cdc_episode_decay_archived(*cdc, MemoryTier::Global, id_a, 1.0));
    }
    auto cdc = f.open();
    ASSERT_TRUE(cdc_episode_decay_archived(*cdc, MemoryTier::Global, id_b, 1.0));
    std::vector<int> seqs;
    for (const auto& line : file_lines(f.file("global")))
        seqs.push_back(nlohmann::json::parse(line).at("seq").get<int>());
    EXPECT_EQ(seqs, (std::vector<int>{1, 2, 1}));
    struct stat st{};
    ASSERT_EQ(::stat(f.file("global").c_str(), &st), 0);
    // The log may be read and written by its owner and by nobody else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Two writers on the same file, each used by two threads, cover both the sharing of one writer and
// the meeting of separate ones. Four threads of 200 writes make 800 lines; a torn line would fail
// to parse or show another summary. The numbers are not compared, since each writer counts for
// itself.
TEST(ChangeLog, LinesOfConcurrentWritersNeverInterleave) {
    Fixture f;
    auto first = f.open();
    auto second = f.open();
    // Makes each line longer than 3000 bytes, which leaves more room for two writes to collide.
    const std::string long_summary(3000, 'x');
    Episode episode;
    episode.id = id_a;
    episode.tier = MemoryTier::Global;
    episode.summary = long_summary;
    std::vector<std::thread> threads;
    for (const auto& writer : {first, second, first, second}) {
        // The writer is captured by value because the loop variable is gone before the thread
        // ends. The episode can be shared by reference: it is only read, and it outlives the
        // joined threads.
        threads.emplace_back([&, writer] {
            for (int i = 0; i < 200; ++i) ASSERT_TRUE(cdc_episode_inserted(*writer, episode));
        });
    }
    for (auto& t : threads) t.join();
    const auto lines = file_lines(f.file("global"));
    ASSERT_EQ(lines.size(), 800u);
    for (const auto& line : lines)
        EXPECT_EQ(nlohmann::json::parse(line).at("payload").at("summary"), long_summary);
}

// Covers two failures. In the first, the parent folder cannot be made because "plain" is a file,
// which is an Io error. In the second, the path itself is a folder, which comes back as a change
// log error with the system's text for code 21, EISDIR on Linux.
TEST(ChangeLog, OpenErrors) {
    Fixture f;
    const auto file = f.dir.write("plain", "x");
    auto under_file = CdcWriter::open(std::nullopt, std::nullopt, file / "c" / "g.jsonl");
    ASSERT_FALSE(under_file);
    EXPECT_EQ(under_file.error().kind(), MemoryError::Kind::Io);
    f.dir.make_dir("is-a-dir");
    auto dir_file = CdcWriter::open(std::nullopt, std::nullopt, f.dir.path() / "is-a-dir");
    ASSERT_FALSE(dir_file);
    EXPECT_EQ(dir_file.error().display(),
              "cdc changelog: open " + (f.dir.path() / "is-a-dir").string() +
                  ": Is a directory (os error 21)");
}

} // namespace
} // namespace qorva_memory
