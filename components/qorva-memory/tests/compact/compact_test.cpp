/*
 * Checks how compact(budget) shrinks the working queue: the oldest items are folded into one
 * episode of the project database, and a bookmark labelled with that episode's id takes their
 * place at the head of the queue. The default summarizer is also checked alone, since its digest
 * becomes the bookmark's text. A threaded test runs two compactors against a writer, then looks
 * for each pushed turn in the queue or in the stored facts.
 */
#include <qorva_memory/compact/compact.hpp>

#include "store_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <thread>

namespace qorva_memory {
namespace {

using testing::Inspector;
using testing::TestStore;

// Under an empty label, n such words are estimated at n tokens, so a test can set its budget in
// words: 10, 20 and 30 words make the 60 tokens reported below.
std::string words(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += (i ? " w" : "w") + std::to_string(i);
    return out;
}

WorkingItem turn(std::string label, std::string body) {
    return {WorkingItem::Kind::Turn, 1, std::move(label), std::move(body), 0};
}

TEST(Compaction, BudgetExamples) {
    TestStore store;
    EXPECT_EQ(store.router->compact(0), CompactionReport{});
    auto& working = *store.router->working();
    working.push({WorkingItem::Kind::Tool, 1, "", words(10), 0});
    working.push({WorkingItem::Kind::Tool, 1, "", words(20), 0});
    working.push({WorkingItem::Kind::Tool, 1, "", words(30), 0});
    EXPECT_EQ(store.router->compact(60), (CompactionReport{60, 60, 0, 0}));
    // Folding the 10-token item leaves 50, still over 35; folding the 20-token one leaves 30,
    // which fits. So two items go into one episode, and the bookmark's own tokens are added to the
    // total after.
    auto report = store.router->compact(35);
    ASSERT_TRUE(report) << report.error().display();
    const auto items = working.snapshot();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].kind, WorkingItem::Kind::Bookmark);
    EXPECT_EQ(items[1].body, words(30));
    EXPECT_EQ(*report, (CompactionReport{60, 30 + estimate_item_tokens(items[0]), 2, 1}));
    Inspector db(store.project_db());
    EXPECT_EQ(db.rows("SELECT episode_type, source, source_product, id = '" + items[0].label +
                      "' FROM episodes"),
              std::vector<std::string>{"zidod_compaction|compact|qorva-compact-internal|1"});
}

TEST(Compaction, DigestAndFacts) {
    DefaultSummarizer summarizer;
    std::vector<WorkingItem> ten;
    for (int i = 0; i < 10; ++i) ten.push_back(turn("u", "x"));
    // Eight items are spelled out and the rest only counted: 10 - 8 = 2.
    EXPECT_EQ(*summarizer.summarize("", ten),
              "[Zidod compaction: u: x | u: x | u: x | u: x | u: x | u: x | u: x | u: x | \u2026+2 more]");
    EXPECT_EQ(*summarizer.summarize("", {turn("user", "please run the full test suite now and report")}),
              "[Zidod compaction: user: please run the full test suite]");

    TestStore store;
    store.router->working()->push(turn("user", "please run the full test suite now and report"));
    // A budget of 0 folds even a lone item. Its fact keeps all nine words of the body, while the
    // digest above stops after six.
    ASSERT_TRUE(store.router->compact(0));
    EXPECT_EQ(Inspector(store.project_db()).rows("SELECT atomic_facts FROM episodes"),
              std::vector<std::string>{"[\"user: please run the full test suite now and report\"]"});
    // A long summary gives a bookmark of its first 120 characters.
    TestStore long_store;
    long_store.router->working()->push(turn(std::string(200, 'l'), "x"));
    ASSERT_TRUE(long_store.router->compact(0));
    EXPECT_EQ(long_store.router->working()->snapshot()[0].body.size(), 120u);
}

TEST(Compaction, OverlappingRunsNeverLoseOrDoubleFoldItems) {
    TestStore store;
    auto& working = *store.router->working();
    for (int i = 0; i < 50; ++i) working.push(turn("u", fmt::format("seed{} a b c", i)));
    std::atomic<bool> stop{false};
    std::thread appender([&] {
        for (int i = 0; i < 300; ++i) working.push(turn("u", fmt::format("late{} a b c", i)));
        stop = true;
    });
    auto compactor = [&] {
        while (!stop) ASSERT_TRUE(store.router->compact(40));
        // This pass starts after the loop has seen stop, so it runs with all 300 late turns
        // already pushed.
        ASSERT_TRUE(store.router->compact(40));
    };
    std::thread first(compactor);
    std::thread second(compactor);
    appender.join();
    first.join();
    second.join();

    // Every item ends in the queue or in exactly one episode's facts.
    std::multiset<std::string> seen;
    for (const auto& item : working.snapshot())
        if (item.kind == WorkingItem::Kind::Turn) seen.insert(item.body);
    for (const auto& row : Inspector(store.project_db()).rows("SELECT atomic_facts FROM episodes")) {
        for (const auto& fact : nlohmann::json::parse(row)) {
            const std::string text = fact.get<std::string>();
            // Strips the three characters of "u: " so that a fact compares equal to the body of a
            // turn still queued.
            if (text.starts_with("u: ")) seen.insert(text.substr(3));
        }
    }
    // The multiset keeps copies, so a lost turn counts 0 and one folded twice counts 2.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen.count(fmt::format("seed{} a b c", i)), 1u) << i;
    for (int i = 0; i < 300; ++i) EXPECT_EQ(seen.count(fmt::format("late{} a b c", i)), 1u) << i;
    EXPECT_EQ(seen.size(), 350u);
}

TEST(WorkingMemory, ANewBoardIsEmpty) {
    auto board = WorkingMemory::create();
    EXPECT_EQ(board->record_count(), 0u);
    EXPECT_EQ(board->ring_size(), 0u);
    EXPECT_EQ(board->subscriber_count(), 0u);
    EXPECT_EQ(board->counter(), 0u);
}

} // namespace
} // namespace qorva_memory
