// Micro-compaction of old tool results and the conversation fold.

#include "engine/test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_agent/compaction/micro.hpp>
#include <qorva_tools/files/read_tool.hpp>

#include <functional>

namespace {

using namespace engine_test;
namespace qc = qorva_agent::compact;
using qorva_types::ContentBlock;
using qorva_types::TextBlock;
using qorva_types::ToolResultBlock;
using qorva_types::ToolUseBlock;

// One fixed instant serves as both the clock passed in and the base of every stamp, so gaps in
// these tests are exact to the millisecond and never depend on the real time.
const qorva_base::SystemTime now = qorva_testkit::FakeClock::default_system_start;

/// An assistant message calling `tool` as `id`, then the user message with its result.
void add_call(std::vector<Message>& messages, const std::string& id, const std::string& tool,
              std::string content, std::optional<qorva_base::SystemTime> stamp = std::nullopt) {
    // Each call adds exactly two messages, call first and result second. Other helpers and tests
    // index by that layout, so adding a message here would shift them all.
    Message call;
    call.role = Role::Assistant;
    call.content = {ToolUseBlock{id, tool, nlohmann::json::object(), std::nullopt}};
    // The idle-gap trigger reads its time from assistant messages, so the stamp goes on the call.
    call.timestamp = stamp;
    messages.push_back(std::move(call));
    Message result;
    result.role = Role::User;
    result.content = {ToolResultBlock{id, std::move(content), false}};
    messages.push_back(std::move(result));
}

// Message 0 is the opening text, call i sits at index 2i+1 and its result at 2i+2, so messages[2]
// is the result of c0. No stamps are set, which leaves only the count trigger able to fire.
std::vector<Message> read_calls(std::size_t count, std::size_t bytes = 8) {
    std::vector<Message> messages{Message::text(Role::User, "start")};
    for (std::size_t i = 0; i < count; ++i)
        add_call(messages, fmt::format("c{}", i), "Read", std::string(bytes, 'x'));
    return messages;
}

// Flattens the results oldest first, so expected lists in the tests are indexed by result and not
// by message.
std::vector<std::string> result_contents(const std::vector<Message>& messages) {
    std::vector<std::string> out;
    for (const auto& message : messages)
        for (const auto& block : message.content)
            if (const auto* result = std::get_if<ToolResultBlock>(&block))
                out.push_back(result->content);
    return out;
}

// The id c1 is used by two calls, so three calls give two entries, and a lookup of c1 yields
// WebFetch even for the result that belonged to Read.
TEST(ToolUseNames, MapsIdsToNamesWithTheLaterBlockWinning) {
    std::vector<Message> messages;
    add_call(messages, "c1", "Read", "a");
    add_call(messages, "c2", "Bash", "b");
    add_call(messages, "c1", "WebFetch", "c");
    const auto names = qc::tool_use_names(messages);
    EXPECT_EQ(names.size(), 2U);
    EXPECT_EQ(names.at("c1"), "WebFetch");
    EXPECT_EQ(names.at("c2"), "Bash");
}

// A result block carries only its call id, so eligibility is settled in two steps: the id is
// looked up in the name map, then the name in the configured list.
TEST(IsCompactableResult, NeedsACompactableCallAndUnclearedContent) {
    std::vector<Message> messages;
    add_call(messages, "c1", "Read", "a");
    add_call(messages, "c2", "web_fetch", "b");
    const auto names = qc::tool_use_names(messages);
    const qorva_config::CompactConfig config;
    struct Case {
        std::string name;
        ContentBlock block;
        bool expected;
    };
    // The marker counts as cleared only when it is the whole content; text that merely quotes it
    // is still ordinary output. Errors are as eligible as successes.
    const std::vector<Case> cases = {
        {"result of Read", ToolResultBlock{"c1", "data", false}, true},
        {"error result of Read", ToolResultBlock{"c1", "failed", true}, true},
        {"already cleared", ToolResultBlock{"c1", "[Tool result cleared]", false}, false},
        {"merely contains the marker", ToolResultBlock{"c1", "x [Tool result cleared]", false},
         true},
        {"tool not listed", ToolResultBlock{"c2", "data", false}, false},
        {"unknown call", ToolResultBlock{"c9", "data", false}, false},
        {"not a result", TextBlock{"data"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qc::is_compactable_result(c.block, names, config.compactable_tools), c.expected)
            << c.name;
    // With an empty map the call's tool is unknown, and an unknown tool is treated as not
    // compactable.
    EXPECT_FALSE(qc::is_compactable_result(ToolResultBlock{"c1", "data", false}, {},
                                           config.compactable_tools));
    const std::vector<std::string> lower = {"read"};
    EXPECT_FALSE(qc::is_compactable_result(ToolResultBlock{"c1", "data", false}, names, lower))
        << "names compare case-sensitively";
}

// The count trigger fires when the uncleared compactable results exceed twice micro_keep_recent,
// so each pass has more than a trivial amount to clear.
TEST(ShouldMicrocompact, CountTrigger) {
    struct Case {
        std::size_t results;
        std::uint64_t keep;
        bool enabled;
        bool expected;
    };
    // The bound is strict: with keep 5, ten results stay quiet and eleven fire. With keep 0 the
    // bound is zero, so one result fires and none does not.
    const std::vector<Case> cases = {
        {10, 5, true, false}, {11, 5, true, true}, {11, 5, false, false}, {0, 0, true, false},
        {1, 0, true, true},   {3, 1, true, true},  {2, 1, true, false},
    };
    for (const auto& c : cases) {
        qorva_config::CompactConfig config;
        config.micro_keep_recent = c.keep;
        config.enabled = c.enabled;
        EXPECT_EQ(qc::should_microcompact(read_calls(c.results), config, now), c.expected)
            << c.results << " results, keep " << c.keep;
    }
}

// Starts one over the default bound of ten. Clearing one result brings the count to ten, the
// web_fetch result leaves it there, and the Grep result lifts it back to eleven.
TEST(ShouldMicrocompact, ClearedAndForeignResultsDoNotCount) {
    auto messages = read_calls(11);
    std::get<ToolResultBlock>(messages[2].content[0]).content = "[Tool result cleared]";
    const qorva_config::CompactConfig config;
    EXPECT_FALSE(qc::should_microcompact(messages, config, now));
    add_call(messages, "w1", "web_fetch", "page");
    EXPECT_FALSE(qc::should_microcompact(messages, config, now));
    add_call(messages, "r1", "Grep", "hits");
    EXPECT_TRUE(qc::should_microcompact(messages, config, now));
}

// The gap is measured from the newest assistant message that has a stamp, and the default limit of
// 3600 seconds is inclusive.
TEST(ShouldMicrocompact, IdleGapTrigger) {
    using std::chrono::seconds;
    struct Case {
        std::string name;
        std::vector<std::optional<qorva_base::SystemTime>>
            stamps; ///< assistant stamps, oldest first
        bool expected;
    };
    // A gap of 3599.999 seconds must not be rounded up to the limit, and a future stamp gives a
    // negative gap that must not turn into a huge one through unsigned arithmetic.
    const std::vector<Case> cases = {
        {"exactly the gap", {now - seconds(3600)}, true},
        {"one second short", {now - seconds(3599)}, false},
        {"fraction short of a whole second",
         {now - seconds(3600) + std::chrono::milliseconds(1)},
         false},
        {"no stamp at all", {std::nullopt}, false},
        {"newest without stamp is skipped", {now - seconds(7200), std::nullopt}, true},
        {"older stamps are not consulted", {now - seconds(7200), now - seconds(10)}, false},
        {"stamp in the future", {now + seconds(7200)}, false},
    };
    for (const auto& c : cases) {
        // The calls use web_fetch, which is not in the compactable list, so the count trigger
        // stays at zero and only the gap can decide the outcome.
        std::vector<Message> messages{Message::text(Role::User, "start")};
        for (std::size_t i = 0; i < c.stamps.size(); ++i)
            add_call(messages, fmt::format("c{}", i), "web_fetch", "page", c.stamps[i]);
        EXPECT_EQ(qc::should_microcompact(messages, qorva_config::CompactConfig{}, now), c.expected)
            << c.name;
    }
    // The gap trigger fires with few results too, and respects the switch.
    std::vector<Message> messages{Message::text(Role::User, "start")};
    // 4000 seconds is past the limit, so the disabled switch is the only thing that holds the
    // trigger back.
    add_call(messages, "c1", "Read", "x", now - seconds(4000));
    qorva_config::CompactConfig off;
    off.enabled = false;
    EXPECT_FALSE(qc::should_microcompact(messages, off, now));
}

// Eleven results with the default keep of 5 leave six to clear. Freed tokens are bytes divided by
// four, rounded down for each result: 4099 / 4 gives 1024, six times. Rounding the sum instead
// would give 6148 and not 6144. The marker's own size is not subtracted.
TEST(Microcompact, ClearsAllButTheNewestAndCountsFreedTokens) {
    auto messages = read_calls(11, 4099);
    const auto outcome = qc::microcompact(messages, qorva_config::CompactConfig{});
    EXPECT_EQ(outcome, (qc::MicrocompactOutcome{6, 6 * 1024}));
    std::vector<std::string> expected(6, "[Tool result cleared]");
    for (int i = 0; i < 5; ++i)
        expected.push_back(std::string(4099, 'x'));
    EXPECT_EQ(result_contents(messages), expected);
    // Ids and error flags stay.
    EXPECT_EQ(std::get<ToolResultBlock>(messages[2].content[0]),
              (ToolResultBlock{"c0", "[Tool result cleared]", false}));

    // A second pass finds nothing more to clear.
    EXPECT_EQ(qc::microcompact(messages, qorva_config::CompactConfig{}),
              (qc::MicrocompactOutcome{0, 0}));
}

/// An assistant message calling `tool` as `id` with `input`, then its successful result.
void add_call_with(std::vector<Message>& messages, const std::string& id, const std::string& tool,
                   nlohmann::json input, std::string content) {
    add_call(messages, id, tool, std::move(content));
    // add_call has just appended the call and then the result, so the call is second from the end.
    // It was created with an empty object as input, which is replaced here.
    std::get<ToolUseBlock>(messages[messages.size() - 2].content[0]).input = std::move(input);
}

// A notice has no content of its own and only refers to an earlier result of the same call.
// Clearing that earlier result would leave a kept notice pointing at nothing, so the content has
// to move or the notice has to go.
TEST(Microcompact, AnUnchangedNoticeGoesWithTheResultItPointsAt) {
    const std::string notice(qorva_tools::read::unchanged_notice);
    const nlohmann::json a = {{"file_path", "/p/a.txt"}};
    const std::string cleared = "[Tool result cleared]";
    const std::string content(40, 'a');
    // Adds five reads of five other files, enough to push whatever came before them out of the
    // five newest results without touching the file under test.
    const auto others = [](std::vector<Message>& messages, int from) {
        for (int i = from; i < from + 5; ++i)
            add_call_with(messages, fmt::format("o{}", i), "Read",
                          {{"file_path", fmt::format("/p/{}.txt", i)}}, "other");
    };
    struct Case {
        std::string name;
        std::function<void(std::vector<Message>&)> build;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"the earlier result is cleared now: the notice takes its content",
         [&](auto& m) {
             // Seven results with keep 5 clear a1 and the first filler. The kept a2 then receives
             // the content a1 held, which must be taken before the marker overwrites it.
             add_call_with(m, "a1", "Read", a, content);
             others(m, 0);
             add_call_with(m, "a2", "Read", a, notice);
         },
         {cleared, cleared, "other", "other", "other", "other", content}},
        {"only the first kept notice takes it: the later ones point at that one",
         [&](auto& m) {
             // Eight results clear a1 and two fillers. Once a2 holds the content, a3 has a
             // readable result before it again and can stay a notice, so the content is stored
             // once.
             add_call_with(m, "a1", "Read", a, content);
             others(m, 0);
             add_call_with(m, "a2", "Read", a, notice);
             add_call_with(m, "a3", "Read", a, notice);
         },
         {cleared, cleared, cleared, "other", "other", "other", content, notice}},
        {"the earlier result was cleared before: nothing holds it, the notice goes",
         [&](auto& m) {
             // An already cleared result does not count toward the limit: six uncleared ones
             // remain, so only the first filler is cleared by age. The notice is then cleared as
             // well, which leaves four readable results.
             add_call_with(m, "a1", "Read", a, cleared);
             others(m, 0);
             add_call_with(m, "a2", "Read", a, notice);
         },
         {cleared, cleared, "other", "other", "other", "other", cleared}},
        {"the earlier result is kept: so is the notice",
         [&](auto& m) {
             // Only the two oldest fillers fall outside the newest five, so a1 keeps its content
             // and a2 still refers to something readable.
             others(m, 0);
             add_call_with(m, "a1", "Read", a, content);
             add_call_with(m, "a2", "Read", a, notice);
         },
         {cleared, cleared, "other", "other", "other", content, notice}},
        {"a Write in between carries the content: the notice stays",
         [&](auto& m) {
             add_call_with(m, "a1", "Read", a, content);
             others(m, 0);
             // The Write counts as a compactable result itself, which makes eight in total and
             // three to clear. Its call input holds the file's content, and clearing results does
             // not touch that input.
             add_call_with(m, "w", "Write", {{"file_path", "/p/a.txt"}, {"content", "x"}}, "Updated");
             add_call_with(m, "a2", "Read", a, notice);
         },
         {cleared, cleared, cleared, "other", "other", "other", "Updated", notice}},
        {"another window of the file is no earlier result of this one",
         [&](auto& m) {
             others(m, 0);
             // The offset makes this a different input, so although its content is kept, it cannot
             // back the notice of a2, which reads the file without an offset.
             add_call_with(m, "a1", "Read", {{"file_path", "/p/a.txt"}, {"offset", 3}}, content);
             add_call_with(m, "a2", "Read", a, notice);
         },
         {cleared, cleared, "other", "other", "other", content, cleared}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Message> messages{Message::text(Role::User, "start")};
        c.build(messages);
        (void)qc::microcompact(messages, qorva_config::CompactConfig{});
        EXPECT_EQ(result_contents(messages), c.expected);
    }
}

/// Whether each of the newest `keep` results of `messages` holds what the model would see
/// without compaction: content, or an "unchanged" notice whose earlier result holds content.
bool newest_are_readable(const std::vector<Message>& messages, std::size_t keep) {
    // Inputs are not compared here, so this check fits only conversations in which all reads are
    // of the same file, as in the loop test below.
    const std::string notice(qorva_tools::read::unchanged_notice);
    const auto contents = result_contents(messages);
    // The comparison comes before the subtraction because the sizes are unsigned: with fewer
    // results than keep, the difference would wrap to a huge index.
    for (std::size_t i = contents.size() > keep ? contents.size() - keep : 0; i < contents.size(); ++i) {
        if (contents[i] == "[Tool result cleared]") return false;
        if (contents[i] != notice) continue;
        bool backed = false;
        // Walks back over earlier notices to the nearest result that is not one, and that result
        // decides. If there is none, backed stays false and the check fails.
        for (std::size_t j = i; j-- > 0;) {
            if (contents[j] == notice) continue;
            backed = contents[j] != "[Tool result cleared]";
            break;
        }
        if (!backed) return false;
    }
    return true;
}

// Repeated passes must hand the content on each time. At round 10 there are eleven uncleared
// results: r0 to r5 are cleared, r6 takes the text and r7 to r10 stay notices. At round 16 the
// text moves on from r6 to r12.
TEST(Microcompact, ALongReadLoopOfOneFileKeepsItsNewestResultsReadable) {
    const nlohmann::json a = {{"file_path", "/p/a.txt"}};
    const std::string content = "the file's text";
    qorva_config::CompactConfig config;
    std::vector<Message> messages{Message::text(Role::User, "start")};
    std::size_t compactions = 0;
    for (int round = 0; round < 40; ++round) {
        // The Read tool answers a second read of an unchanged file with its notice.
        add_call_with(messages, fmt::format("r{}", round), "Read", a,
                      round == 0 ? content : std::string(qorva_tools::read::unchanged_notice));
        if (!qc::should_microcompact(messages, config, now)) continue;
        ++compactions;
        (void)qc::microcompact(messages, config);
        EXPECT_TRUE(newest_are_readable(messages, 5)) << "round " << round;
        // Exactly one copy may exist: zero would mean the text was lost, and more would mean
        // notices were expanded without need.
        EXPECT_EQ(std::ranges::count(result_contents(messages), content), 1) << "round " << round;
    }
    // Whenever more than ten are uncleared: after the first, every sixth round.
    EXPECT_EQ(compactions, 5U);
}

// Covers the lower bounds of keep and of the token count, and tools that are not in the list.
TEST(Microcompact, EdgeCases) {
    struct Case {
        std::string name;
        std::size_t results;
        std::size_t bytes;
        std::uint64_t keep;
        qc::MicrocompactOutcome expected;
    };
    // Keep 0 is raised to one here, so the newest result survives. Eight bytes free 2 tokens,
    // while three bytes round down to 0 for each result, so two results can be cleared with
    // nothing freed.
    const std::vector<Case> cases = {
        {"keep 0 keeps one", 1, 8, 0, {0, 0}},
        {"keep 0 with two clears one", 2, 8, 0, {1, 2}},
        {"tiny results free nothing but are cleared", 3, 3, 1, {2, 0}},
        {"no more than keep", 5, 100, 5, {0, 0}},
    };
    for (const auto& c : cases) {
        auto messages = read_calls(c.results, c.bytes);
        qorva_config::CompactConfig config;
        config.micro_keep_recent = c.keep;
        EXPECT_EQ(qc::microcompact(messages, config), c.expected) << c.name;
    }
    // Results of tools outside the list stay whole.
    std::vector<Message> messages{Message::text(Role::User, "start")};
    // Were these eight counted, keep 1 would clear seven of them.
    for (int i = 0; i < 8; ++i)
        add_call(messages, fmt::format("w{}", i), "web_fetch", "page");
    qorva_config::CompactConfig config;
    config.micro_keep_recent = 1;
    EXPECT_EQ(qc::microcompact(messages, config), (qc::MicrocompactOutcome{0, 0}));
    EXPECT_EQ(result_contents(messages), std::vector<std::string>(8, "page"));
}

// Roles alternate from user at index 0 and each text carries its index, so a failed comparison
// shows which messages were folded.
std::vector<Message> numbered(std::size_t n) {
    std::vector<Message> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(
            Message::text(i % 2 == 0 ? Role::User : Role::Assistant, fmt::format("m{}", i)));
    return out;
}

// A fold leaves the first message, one note and the newest keep messages. Ten messages with keep 8
// already have that length, so folding would save nothing and they stay as they are.
TEST(FoldConversation, KeepsTheFirstAndTheNewest) {
    auto ten = numbered(10);
    qc::fold_conversation(ten, 8);
    EXPECT_EQ(ten, numbered(10));

    // The tail starts at 11 - 8 = 3, so m1 and m2 become the note and ten messages remain.
    auto eleven = numbered(11);
    qc::fold_conversation(eleven, 8);
    // The last closing bracket comes from describe; the one before it ends the note itself.
    std::vector<std::string> expected = {
        "user[text:m0]",
        "user[text:[Previous conversation summary: 2 messages exchanged, including tool calls and "
        "results. Key context preserved in recent messages.]]"};
    for (int i = 3; i < 11; ++i)
        expected.push_back(describe(numbered(11)[static_cast<std::size_t>(i)]));
    EXPECT_EQ(describe(eleven), expected);
    // The note is a new message and takes over neither a stamp nor a cache breakpoint from those
    // it replaces.
    EXPECT_FALSE(eleven[1].timestamp.has_value());
    EXPECT_FALSE(eleven[1].cache_breakpoint.has_value());

    // Even with keep 0 the first message stays, and the note stands for the two after it.
    auto three = numbered(3);
    qc::fold_conversation(three, 0);
    EXPECT_EQ(describe(three), (std::vector<std::string>{
                                   "user[text:m0]", "user[text:" + qc::fold_note_text(2) + "]"}));
}

// A tool result is meaningful only after the call with its id, so the cut may not fall between the
// two.
TEST(FoldConversation, TheTailNeverOpensWithResultsOfFoldedCalls) {
    // m0 user, then call/result pairs: a1 u2 a3 u4 a5 u6 a7 u8 a9 u10.
    std::vector<Message> messages{Message::text(Role::User, "start")};
    for (int i = 0; i < 5; ++i)
        add_call(messages, fmt::format("c{}", i), "Read", fmt::format("r{}", i));
    ASSERT_EQ(messages.size(), 11U);

    // keep 3 would start the tail at index 8 (the results of c3, whose call at index 7 would be
    // folded): the cut moves back to the call.
    auto folded = messages;
    // With the cut moved from 8 to 7, messages 1 to 6 are folded, and the tail holds four
    // messages, one more than keep asks for.
    qc::fold_conversation(folded, 3);
    EXPECT_EQ(describe(folded), (std::vector<std::string>{
                                    "user[text:start]", "user[text:" + qc::fold_note_text(6) + "]",
                                    "assistant[tool_use:c3:Read]", "user[tool_result:c3:ok:r3]",
                                    "assistant[tool_use:c4:Read]", "user[tool_result:c4:ok:r4]"}));

    // When moving back would fold nothing, the cut moves forward past the results instead.
    std::vector<Message> odd{Message::text(Role::User, "start")};
    add_call(odd, "c0", "Read", "r0");
    // A second result for c0 in its own message puts a result at index 3, exactly where keep 3
    // cuts six messages.
    Message repeated;
    repeated.role = Role::User;
    repeated.content = {ToolResultBlock{"c0", "again", false}};
    odd.push_back(repeated);
    odd.push_back(Message::text(Role::Assistant, "done"));
    odd.push_back(Message::text(Role::User, "next"));
    ASSERT_EQ(odd.size(), 6U);
    // Going back would end at the call at index 1, with nothing between it and the first message
    // to fold. The cut therefore goes to index 4, which folds messages 1 to 3 and leaves a tail of
    // two, fewer than keep.
    qc::fold_conversation(odd, 3);
    EXPECT_EQ(describe(odd), (std::vector<std::string>{"user[text:start]",
                                                       "user[text:" + qc::fold_note_text(3) + "]",
                                                       "assistant[text:done]", "user[text:next]"}));
}

} // namespace
