// API-key pools, with a fake clock.
#include <qorva_providers/key_rotation.hpp>

#include <qorva_testkit/clock.hpp>

#include <gtest/gtest.h>

namespace qorva_providers::key_rotation {
namespace {

using namespace std::chrono_literals;

// Checks how key text is split into keys and how a pool hands them out, on a fake clock so that
// cooldowns take no real time. Text goes through split_api_keys into a KeyPool; current_key picks
// an entry, and mark_success or mark_failed reports back, which decides what the next call
// returns. A success makes the key sticky and a failure rests it, for 60 seconds unless a rate
// limit's own wait applies. The last test does the same through two SharedKeyPool handles.
TEST(SplitApiKeys, Table) {
    struct Case {
        std::string text;
        std::vector<std::string> keys;
    };
    // Splitting and trimming differ: a vertical tab inside "a\vb" does not split, yet at the end
    // of "a\v" it is trimmed. Duplicates survive at this stage; the pool drops them.
    const std::vector<Case> cases{
        {"k1, k2\nk3", {"k1", "k2", "k3"}},
        {"a,,a b", {"a", "a", "b"}},
        {"a\vb", {"a\vb"}},
        {"a\v", {"a"}},
        {"\xC2\xA0" "a\xC2\xA0,b", {"a", "b"}},
        {"a\tb\fc\rd", {"a", "b", "c", "d"}},
        {"", {}},
        {" ,\n, ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_api_keys(c.text), c.keys) << c.text;
}

TEST(KeyPool, BuildsDistinctKeysInFirstSeenOrder) {
    KeyPool pool(split_api_keys("a,,a b"));
    EXPECT_EQ(pool.entries(), (std::vector<KeyEntry>{{"a", std::nullopt}, {"b", std::nullopt}}));
    KeyPool empty({});
    EXPECT_EQ(empty.current_key(), std::nullopt);
    // These keys skip split_api_keys, so the constructor has to drop blank ones itself.
    KeyPool blank({" ", "\v"});
    EXPECT_TRUE(blank.entries().empty());
}

TEST(KeyPool, StickyKeyAndRotation) {
    qorva_testkit::FakeClock clock;
    KeyPool pool({"K1", "K2"}, clock);
    EXPECT_EQ(pool.current_key(), "K1"); // rotation: cursor 0 -> 1
    EXPECT_EQ(pool.cursor(), 1u);
    pool.mark_success("K1");
    EXPECT_EQ(pool.current(), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.current_key(), "K1");
    EXPECT_EQ(pool.cursor(), 1u); // the sticky key does not move the cursor

    // Failing the sticky key clears current, so the next pick starts at the cursor, which still
    // points at K2.
    pool.mark_failed("K1");
    EXPECT_EQ(pool.current(), std::nullopt);
    EXPECT_EQ(pool.current_key(), "K2"); // rotates from position 1
    pool.mark_success("K2");
    EXPECT_EQ(pool.current_key(), "K2");
}

TEST(KeyPool, AllRestingGivesNoKeyUntilTheCooldownEnds) {
    qorva_testkit::FakeClock clock;
    KeyPool pool({"K"}, clock);
    ASSERT_EQ(pool.current_key(), "K");
    pool.mark_failed("K"); // 429
    EXPECT_EQ(pool.current_key(), std::nullopt);
    clock.advance(59s);
    EXPECT_EQ(pool.current_key(), std::nullopt);
    // 59 s + 1 s = 60 s: the key is back at exactly the end of the cooldown, not one tick later.
    clock.advance(1s);
    EXPECT_EQ(pool.current_key(), "K");
    pool.mark_success("K");
    EXPECT_EQ(pool.entries().front().marked_at, std::nullopt);
    EXPECT_EQ(pool.current(), 0u);
}

TEST(KeyPool, TheRestTellsWhyAndHowLong) {
    qorva_testkit::FakeClock clock;
    KeyPool pool({"K1", "K2"}, clock);
    EXPECT_EQ(pool.rest(), std::nullopt); // a key is free
    pool.mark_failed("K1", {401, std::nullopt});
    EXPECT_EQ(pool.rest(), std::nullopt);
    clock.advance(10s);
    pool.mark_failed("K2", {403, std::nullopt});
    // K1 failed at 0 s and K2 at 10 s, so at 10 s they have 50 s and 60 s left. The shorter rest
    // is reported together with K1's own 401.
    EXPECT_EQ(pool.rest(), (KeyRest{{401, std::nullopt}, 50s})); // the first to come back
    clock.advance(50s);
    EXPECT_EQ(pool.rest(), std::nullopt);
    // An empty pool has nothing that rests, so it reports no rest.
    EXPECT_EQ(KeyPool({}).rest(), std::nullopt);
}

TEST(KeyPool, ARateLimitedKeyComesBackAfterItsRetryAfterOnlyWhenEveryKeyRests) {
    qorva_testkit::FakeClock clock;
    KeyPool single({"K"}, clock);
    ASSERT_EQ(single.current_key(), "K");
    single.mark_failed("K", {429, 2000ms});
    EXPECT_EQ(single.current_key(), std::nullopt);
    EXPECT_EQ(single.rest(), (KeyRest{{429, 2000ms}, 2000ms}));
    clock.advance(1500ms);
    EXPECT_EQ(single.rest(), (KeyRest{{429, 2000ms}, 500ms}));
    EXPECT_EQ(single.current_key(), std::nullopt);
    clock.advance(500ms);
    EXPECT_EQ(single.current_key(), "K"); // the vendor's wait is over
    EXPECT_EQ(single.rest(), std::nullopt);

    // With a free key the rate-limited one keeps the whole cooldown.
    KeyPool pool({"K1", "K2"}, clock);
    ASSERT_EQ(pool.current_key(), "K1");
    pool.mark_failed("K1", {429, 1000ms});
    clock.advance(2s);
    // K1's one-second wait is over, but K2 is free. No success is marked, so K2 comes back by
    // rotation past K1, not by being sticky.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pool.current_key(), "K2");
    // A refused key does not come back early, whatever it was told.
    KeyPool refused({"K"}, clock);
    refused.mark_failed("K", {401, 1000ms});
    clock.advance(2s);
    EXPECT_EQ(refused.current_key(), std::nullopt);
    EXPECT_EQ(refused.rest(), (KeyRest{{401, 1000ms}, 58s}));
}

TEST(KeyPool, ARepeatedFailureRestartsTheRest) {
    qorva_testkit::FakeClock clock;
    KeyPool pool({"K"}, clock);
    pool.mark_failed("K");
    clock.advance(50s);
    pool.mark_failed("K");
    clock.advance(50s);
    // 100 s have passed since the first failure but only 50 s since the second; ten more complete
    // the new 60 s.
    EXPECT_EQ(pool.current_key(), std::nullopt);
    clock.advance(10s);
    EXPECT_EQ(pool.current_key(), "K");
}

TEST(KeyPool, ThreeKeysNeverHandOutTheRestingOne) {
    qorva_testkit::FakeClock clock;
    KeyPool pool({"K1", "K2", "K3"}, clock);
    ASSERT_EQ(pool.current_key(), "K1");
    pool.mark_success("K1");
    pool.mark_failed("K1");
    std::vector<std::string> handed;
    // Without mark_success each call rotates, and the cursor skips K1 whenever it wraps.
    for (int i = 0; i < 4; ++i) handed.emplace_back(*pool.current_key());
    EXPECT_EQ(handed, (std::vector<std::string>{"K2", "K3", "K2", "K3"}));
}

TEST(KeyPool, UnknownKeysAndOtherOutcomesChangeNothing) {
    qorva_testkit::FakeClock clock;
    KeyPool pool({"K1", "K2"}, clock);
    ASSERT_EQ(pool.current_key(), "K1");
    pool.mark_success("K1");
    const auto before = pool.entries();
    pool.mark_failed("other");
    pool.mark_success("other");
    EXPECT_EQ(pool.entries(), before);
    EXPECT_EQ(pool.current(), 0u);
}

TEST(SharedKeyPool, CopiesShareOnePool) {
    qorva_testkit::FakeClock clock;
    auto pool = SharedKeyPool::from_key_text("K1 K2", clock);
    const SharedKeyPool copy = pool;
    ASSERT_EQ(pool.current_key(), "K1");
    // Marked through a const copy, yet seen through pool: the state belongs to the shared pool,
    // not to the handle.
    copy.mark_failed("K1");
    EXPECT_EQ(pool.current_key(), "K2");
    EXPECT_TRUE(pool.entries().front().marked_at.has_value());
}

} // namespace
} // namespace qorva_providers::key_rotation
