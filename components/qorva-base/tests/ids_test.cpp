/*
 * Checks how UUIDs of versions 4, 5 and 7 are made, ordered, printed and parsed. Random ids are
 * judged by their shape and uniqueness, name-based ones against fixed vectors, and time-based ones
 * against a clock that the test moves by hand. The version 7 tests depend on state inside the
 * generator: one generator must be used for the whole sequence, since it remembers the latest time
 * it has seen. The parsing tests cover the accepted spellings, and the exact kind and wording of
 * each error.
 */
#include <gtest/gtest.h>
#include <qorva_base/ids.hpp>
#include <qorva_base/time.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qorva_base {
namespace {

// Time stands still here until set() is called, so a test can issue many ids within one
// millisecond or move the clock backwards. The steady reading is a fixed default value.
class ManualClock final : public Clock {
public:
    explicit ManualClock(SystemTime now) : m_now(now) {}
    SteadyTime now_steady() const override { return {}; }
    SystemTime now_system() const override { return m_now; }
    void set(SystemTime now) { m_now = now; }

private:
    SystemTime m_now;
};

// Only lowercase digits match, so this also pins the letter case of to_string().
const std::regex kHyphenated("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

TEST(UuidTest, Version4IsRandomWithVersionAndVariantBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const Uuid id = Uuid::new_v4();
        EXPECT_EQ(id.version(), 4);
        EXPECT_EQ(id.variant(), UuidVariant::Rfc4122);
        const std::string text = id.to_string();
        EXPECT_TRUE(std::regex_match(text, kHyphenated)) << text;
        // Index 14 is the first digit of the third group (8 + 1 + 4 + 1) and holds the version.
        // Index 19 starts the fourth group, where the top bits 10 leave only 8, 9, a or b.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        seen.insert(text);
    }
    // The set folds equal texts together, so a single repeat among the 1000 ids would make it
    // smaller.
    EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, Version5MatchesKnownVectors) {
    struct Case {
        Uuid ns;
        std::string name;
        std::string expected;
    };
    // Values from an independent implementation (Python's uuid.uuid5).
    const std::vector<Case> cases = {
        {Uuid::namespace_dns(), "www.example.com", "2ed6657d-e927-568b-95e1-2665a8aea6a2"},
        {Uuid::namespace_url(), "https://example.com/", "dd2c1780-811a-5296-81c5-178a0ef488bc"},
        {Uuid::namespace_oid(), "", "0a68eb57-c88a-5f34-9e9d-27f85e68af4f"},
    };
    // The same namespace and name must give the same id on every run, which is why whole texts can
    // be compared. The table includes an empty name, which is valid input.
    for (const Case& c : cases) {
        const Uuid id = Uuid::new_v5(c.ns, c.name);
        EXPECT_EQ(id.to_string(), c.expected) << c.name;
        EXPECT_EQ(id.version(), 5);
        EXPECT_EQ(id.variant(), UuidVariant::Rfc4122);
    }
    EXPECT_EQ(Uuid::namespace_dns().to_string(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
    EXPECT_EQ(Uuid::namespace_x500().to_string(), "6ba7b814-9dad-11d1-80b4-00c04fd430c8");
}

TEST(UuidTest, Version7CarriesTheClockMillisecondsAndRandomBits) {
    UuidV7Generator generator;
    const ManualClock clock(from_unix_millis(1'741'944'413'589));
    const Uuid a = generator.next(clock);
    EXPECT_EQ(a.version(), 7);
    EXPECT_EQ(a.variant(), UuidVariant::Rfc4122);
    EXPECT_EQ(a.v7_unix_millis(), 1'741'944'413'589u);
    // The first 13 characters are 12 hex digits and a hyphen, which is the 48-bit millisecond
    // count at the front of the id.
    EXPECT_EQ(a.to_string().substr(0, 13), "019593fa-5d95"); // 0x019593fa5d95 ms
    const Uuid b = generator.next(from_unix_millis(1'741'944'413'590));
    EXPECT_EQ(b.v7_unix_millis(), 1'741'944'413'590u);
    // Two generators at the same millisecond differ in their 74 random bits.
    UuidV7Generator other;
    EXPECT_NE(other.next(clock), a);
}

// With 5000 ids in one millisecond the time field is equal throughout, so the order has to come
// from the bits below it. Both the ids and their texts are compared, because either may serve as a
// sort key.
TEST(UuidTest, Version7NeverSortsBeforeAnEarlierOne) {
    UuidV7Generator generator;
    ManualClock clock(from_unix_millis(1'741'944'413'589));
    std::vector<Uuid> ids;
    for (int i = 0; i < 5000; ++i)
        ids.push_back(generator.next(clock));       // one millisecond
    // This is more than a year back. A generator that simply copied the clock would now issue ids
    // that sort before the first 5000.
    clock.set(from_unix_millis(1'700'000'000'000)); // the clock steps back
    for (int i = 0; i < 100; ++i)
        ids.push_back(generator.next(clock));
    for (std::size_t i = 1; i < ids.size(); ++i) {
        ASSERT_LT(ids[i - 1], ids[i]) << i;
        ASSERT_LT(ids[i - 1].to_string(), ids[i].to_string()) << i;
        ASSERT_EQ(ids[i].version(), 7);
        ASSERT_EQ(ids[i].variant(), UuidVariant::Rfc4122);
    }
    EXPECT_EQ(ids.back().v7_unix_millis(), 1'741'944'413'589u); // the later time is kept
    clock.set(from_unix_millis(1'741'944'413'600));             // time moves on again
    EXPECT_EQ(generator.next(clock).v7_unix_millis(), 1'741'944'413'600u);
}

TEST(UuidTest, Version7IsOrderedAcrossThreads) {
    // The outer vector gets its full size before any thread starts, so the references the threads
    // hold stay valid. Each thread appends to its own inner vector, so no lock is needed, and the
    // vectors are read only after the joins.
    std::vector<std::vector<Uuid>> per_thread(4);
    std::vector<std::thread> threads;
    for (auto& out : per_thread) {
        threads.emplace_back([&out] {
            for (int i = 0; i < 500; ++i)
                out.push_back(Uuid::new_v7());
        });
    }
    for (auto& t : threads)
        t.join();
    std::set<Uuid> all;
    // Order is checked within each thread only, since the vectors do not record how the threads
    // interleaved. Uniqueness is checked across them: 4 threads times 500 ids gives 2000.
    for (const auto& out : per_thread) {
        for (std::size_t i = 1; i < out.size(); ++i)
            ASSERT_LT(out[i - 1], out[i]);
        all.insert(out.begin(), out.end());
    }
    EXPECT_EQ(all.size(), 2000u);
}

TEST(UuidTest, ParsesEveryTextForm) {
    const std::string canonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    const std::vector<std::string> forms = {
        canonical,
        "67E55044-10B1-426F-9247-BB680E5FE0C8",
        "67e5504410b1426f9247bb680e5fe0c8",
        "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
        "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
    };
    for (const std::string& form : forms) {
        const auto parsed = Uuid::parse(form);
        // The streamed text, error() included, is evaluated only when the assertion fails, so a
        // successful parse never has its error read.
        ASSERT_TRUE(parsed.has_value()) << form << ": " << parsed.error().display();
        EXPECT_EQ(parsed->to_string(), canonical);
        EXPECT_EQ(parsed->to_simple_string(), "67e5504410b1426f9247bb680e5fe0c8");
        EXPECT_EQ(parsed->version(), 4);
    }
    const Uuid v4 = Uuid::new_v4();
    EXPECT_EQ(Uuid::parse(v4.to_string()), v4);
    EXPECT_TRUE(Uuid::parse("00000000-0000-0000-0000-000000000000")->is_nil());
}

TEST(UuidTest, ParseErrorsSayWhatIsWrong) {
    struct Case {
        std::string input;
        UuidParseError::Kind kind;
        std::string message;
    };
    // Positions in these messages count characters from 1, prefix included: the `X` after the 9
    // characters of `urn:uuid:` and 35 good ones is at 45. Group numbers count from 0. An opening
    // brace without its closing one is reported as a bad character, not as a bad length.
    const std::string chars = "invalid character: expected an optional prefix of `urn:uuid:` "
                              "followed by [0-9a-fA-F-], found ";
    const std::vector<Case> cases = {
        {"", UuidParseError::Kind::SimpleLength,
         "invalid length: expected length 32 for simple format, found 0"},
        {"abc", UuidParseError::Kind::SimpleLength,
         "invalid length: expected length 32 for simple format, found 3"},
        {"zz", UuidParseError::Kind::Character, chars + "`z` at 1"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", UuidParseError::Kind::Character,
         chars + "`g` at 36"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0cX", UuidParseError::Kind::Character,
         chars + "`X` at 45"},
        {"67e55044-10b1-426f-9247-bb680e5fé", UuidParseError::Kind::Character, chars + "`é` at 33"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", UuidParseError::Kind::Character,
         chars + "`{` at 1"},
        {"67e55044-10b1-426f-9247", UuidParseError::Kind::GroupCount,
         "invalid group count: expected 5, found 4"},
        {"{67e5504410b1426f9247bb680e5fe0c8}", UuidParseError::Kind::GroupCount,
         "invalid group count: expected 5, found 1"},
        {"67e5504-410b1-426f-9247-bb680e5fe0c8", UuidParseError::Kind::GroupLength,
         "invalid group length in group 0: expected 8, found 7"},
        {"67e55044-10b1-426f9-247-bb680e5fe0c8", UuidParseError::Kind::GroupLength,
         "invalid group length in group 2: expected 4, found 5"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c", UuidParseError::Kind::GroupLength,
         "invalid group length in group 4: expected 12, found 11"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8a", UuidParseError::Kind::GroupLength,
         "invalid group length in group 4: expected 12, found 13"},
        {"\xFF", UuidParseError::Kind::InvalidUtf8, "non-UTF8 input"},
    };
    for (const Case& c : cases) {
        const auto parsed = Uuid::parse(c.input);
        // This must stop the test on a successful parse, since the lines below read the error.
        ASSERT_FALSE(parsed.has_value()) << c.input;
        EXPECT_EQ(parsed.error().kind(), c.kind) << c.input;
        EXPECT_EQ(parsed.error().display(), c.message) << c.input;
    }
}

TEST(UuidTest, VariantBits) {
    // The variant sits in the top bits of byte 8: 0 is Ncs, 10 is Rfc4122, 110 is Microsoft and
    // 111 is Future. 0x7F, 0xBF and 0xDF are the last values of their ranges, and 0xE0 is the
    // first of the last range.
    Uuid::Bytes bytes{};
    bytes[8] = 0x7F;
    EXPECT_EQ(Uuid(bytes).variant(), UuidVariant::Ncs);
    bytes[8] = 0xBF;
    EXPECT_EQ(Uuid(bytes).variant(), UuidVariant::Rfc4122);
    bytes[8] = 0xDF;
    EXPECT_EQ(Uuid(bytes).variant(), UuidVariant::Microsoft);
    bytes[8] = 0xE0;
    EXPECT_EQ(Uuid(bytes).variant(), UuidVariant::Future);
}

} // namespace
} // namespace qorva_base
