// The texts of a model-written summary: prompt, reply cleaning, continuation and retry cut.

#include "engine/test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_agent/compaction/summary.hpp>
#include <qorva_agent/engine/conversation.hpp>

namespace {

using namespace engine_test;
namespace qc = qorva_agent::compact;
using qorva_types::TextBlock;
using qorva_types::ToolResultBlock;
using qorva_types::ToolUseBlock;

TEST(SummaryPrompt, IsTheFourPiecesJoinedByBlankLines) {
    // The total pins the byte length of the joined prompt: 378 + 1445 + 219 + 172 is 2214, plus
    // three two-byte separators gives 2220. Lengths are in bytes, so the em dash in the last piece
    // counts as three. Rewording a piece means updating its number here.
    const std::string& prompt = qc::summary_prompt();
    // 378 + 1445 + 219 + 172 bytes and three separators.
    EXPECT_EQ(prompt.size(), 378U + 1445U + 219U + 172U + 6U);
    // The opening ban on tools is matched at the very start of the prompt, so nothing may be put
    // ahead of it.
    EXPECT_TRUE(prompt.starts_with("CRITICAL: Respond with TEXT ONLY. Do NOT call any tools.\n- Do "
                                   "NOT use Read, Bash, Grep, Glob, Edit, Write, or ANY other "
                                   "tool.\n"));
    // This text straddles the join between the first and second pieces, so it fails if the blank
    // line is lost or doubled, which a search inside one piece would miss. The next two checks do
    // the same for the other joins.
    EXPECT_NE(prompt.find("an <analysis> block followed by a <summary> block.\n\nYour task is to "
                          "create a detailed summary"),
              std::string::npos);
    EXPECT_NE(prompt.find("Quote the user's request verbatim to prevent drift.\n\nFormat your "
                          "response exactly as follows:\n\n<analysis>\n"),
              std::string::npos);
    EXPECT_TRUE(prompt.ends_with(
        "following the 9 sections above\n</summary>\n\nREMINDER: Do NOT call any tools. Respond "
        "with plain text only \xE2\x80\x94 an <analysis> block followed by a <summary> block. Tool "
        "calls will be rejected and you will fail the task."));
    // These lengths guard constants that go out word for word. The placeholder and the marker also
    // appear as literals in the tests below, so a change to either has to be made there too.
    EXPECT_EQ(qc::summarizer_system_text.size(), 69U);
    EXPECT_EQ(qc::retry_placeholder_text.size(), 53U);
    EXPECT_EQ(qc::compaction_marker.size(), 24U);
}

TEST(FormatCompactSummary, CleansTheReply) {
    struct Case {
        std::string name;
        std::string reply;
        std::string expected;
    };
    // A non-blank summary block replaces the whole reply: its trimmed body goes under "Summary:"
    // and text before it, such as "Intro", is dropped. A blank block or tags in the wrong order
    // leave the tags as plain text. Blank runs inside the summary shrink when an analysis block
    // was removed, as in "1. done\n\n\n2. next", but stay when there was none, as in "a\n\n\nb".
    const std::vector<Case> cases = {
        {"analysis dropped, summary block kept",
         "<analysis>weighing things</analysis>\n\n\n<summary> \n S \n </summary>", "Summary:\nS"},
        {"no tags: blank runs shrink, ends trimmed", "\n\nline one\n\n\n\nline two\n  ",
         "line one\n\nline two"},
        {"closing summary tag first", "</summary> x <summary>", "</summary> x <summary>"},
        {"blank summary block", "before\n\n\n<summary>  \n </summary>",
         "before\n\n<summary>  \n </summary>"},
        {"analysis only", "  <analysis>a\n\nb</analysis>Answer\n\n\nmore ", "Answer\n\nmore"},
        {"closing analysis tag first", "</analysis> x <analysis>", "</analysis> x <analysis>"},
        {"summary after text and analysis",
         "Intro\n<analysis>\nthinking\n</analysis>\n<summary>\n1. done\n\n\n2. next\n</summary>\n",
         "Summary:\n1. done\n\n2. next"},
        {"crlf lines", "a\r\n\r\n\r\nb", "a\n\nb"},
        {"summary inside keeps its inner blank runs when no analysis block",
         "<summary>a\n\n\nb</summary>", "Summary:\na\n\n\nb"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qc::format_compact_summary(c.reply), c.expected) << c.name;
}

TEST(CollapseBlankLines, ShrinksRunsAndDropsLeadingBlankLines) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The first blank line of a run survives with its own spaces, so "a\n \n\t\nb" keeps the line
    // holding a space and loses the one holding a tab. Text lines keep their indentation and
    // trailing spaces. A CR goes only as part of a CRLF, so "a\r" is unchanged. The final line
    // ending is dropped, which turns "a\n\n" into "a\n".
    const std::vector<Case> cases = {
        {"", ""},     {"\n\n\nx", "x"},       {"a\n \n\t\nb", "a\n \nb"},         {"a\r", "a\r"},
        {"a\n", "a"}, {"a\r\nb\r\n", "a\nb"}, {"  a  \n\n\n  b", "  a  \n\n  b"}, {"a\n\n", "a\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qc::collapse_blank_lines(c.text), c.expected) << c.text;
}

TEST(ContinuationMessage, WrapsTheSummary) {
    const std::string lead =
        "This session is being continued from a previous conversation that ran out of context. "
        "The summary below covers the earlier portion of the conversation.\n\n";
    // The blank line before the instruction belongs to this part and not to the lead, so leaving
    // the instruction out also leaves no trailing newlines behind the summary.
    const std::string resume =
        "\n\nContinue the conversation from where it left off without asking the user any "
        "further questions. Resume directly \xE2\x80\x94 do not acknowledge the summary, do not "
        "recap what was happening, do not preface with \"I'll continue\" or similar. Pick up the "
        "last task as if the break never happened.";
    // These two sizes check the literals of this test and not the library, so a slip in copying
    // the wording shows up here before the comparisons below fail. The em dash in the second text
    // counts as three bytes.
    EXPECT_EQ(lead.size(), 153U);
    EXPECT_EQ(resume.size(), 284U);
    EXPECT_EQ(qc::continuation_message("Summary:\nS", qc::ResumeInstruction::Include),
              lead + "Summary:\nS" + resume);
    EXPECT_EQ(qc::continuation_message("Summary:\nS", qc::ResumeInstruction::Omit),
              lead + "Summary:\nS");
}

TEST(CompactMetadata, IsCompactJsonInFieldOrder) {
    // The values are given by position: trigger, tokens before the compaction, then the number of
    // summarized messages. Reordering the fields of the struct could swap the two numbers without
    // a compile error.
    const qc::CompactMetadata metadata{"auto", 167000, 42};
    // The exact string fixes the key order as well as the lack of spaces. A plain nlohmann::json
    // object dumps its keys sorted, which would put messages_summarized first and fail this check.
    EXPECT_EQ(metadata.to_json(),
              R"({"trigger":"auto","pre_compact_tokens":167000,"messages_summarized":42})");
    // The header is the marker, one newline and the same JSON, so it can be split again at the
    // first line break.
    EXPECT_EQ(qc::compaction_header_text(metadata),
              "[Conversation compacted]\n"
              R"({"trigger":"auto","pre_compact_tokens":167000,"messages_summarized":42})");
}

/// n messages alternating user, assistant, ... named u0, a1, u2, ...
std::vector<Message> alternating(std::size_t n, Role first = Role::User) {
    std::vector<Message> out;
    for (std::size_t i = 0; i < n; ++i) {
        // The two comparisons agree when the role at this index is the user's. With an assistant
        // first, index 0 gives true == false, so a0 is an assistant message, and index 1 gives
        // false == false, so u1 is a user message.
        const bool user = (i % 2 == 0) == (first == Role::User);
        // The number is the index in the full list and not a count per role, so the names left
        // after a cut show which messages were dropped.
        out.push_back(Message::text(user ? Role::User : Role::Assistant,
                                    fmt::format("{}{}", user ? "u" : "a", i)));
    }
    return out;
}

TEST(TruncateForRetry, DropsTheOldestFifth) {
    struct Case {
        std::size_t n;
        Role first;
        // An empty optional means that there is nothing left to cut, which differs from a cut that
        // returns an empty list.
        std::optional<std::vector<std::string>> expected;
    };
    const std::string placeholder =
        "user[text:[earlier conversation truncated for compaction retry]]";
    // A fifth of the count is dropped, rounded down but at least one message: 10 / 5 drops two,
    // while 4 / 5 is 0 and still drops one. With zero or one message no cut is possible, since
    // nothing would remain. When the kept part opens with an assistant message, a user placeholder
    // goes in front so that the list still begins with the user.
    const std::vector<Case> cases = {
        {0, Role::User, std::nullopt},
        {1, Role::User, std::nullopt},
        // 2 keep 1: the assistant message a1 gets the placeholder in front.
        {2, Role::User, std::vector<std::string>{placeholder, "assistant[text:a1]"}},
        // 4 keep 3, starting with a1.
        {4, Role::User,
         std::vector<std::string>{placeholder, "assistant[text:a1]", "user[text:u2]",
                                  "assistant[text:a3]"}},
        // 10 keep 8, starting with u2: no placeholder.
        {10, Role::User,
         std::vector<std::string>{"user[text:u2]", "assistant[text:a3]", "user[text:u4]",
                                  "assistant[text:a5]", "user[text:u6]", "assistant[text:a7]",
                                  "user[text:u8]", "assistant[text:a9]"}},
        // 5 drop 1, keep 4 starting with u1.
        {5, Role::Assistant,
         std::vector<std::string>{"user[text:u1]", "assistant[text:a2]", "user[text:u3]",
                                  "assistant[text:a4]"}},
    };
    for (const auto& c : cases) {
        const auto input = alternating(c.n, c.first);
        const auto cut = qc::truncate_for_retry(input);
        // This has to stop the test on a mismatch, because the body below dereferences both
        // optionals after testing just one of them.
        ASSERT_EQ(cut.has_value(), c.expected.has_value()) << c.n;
        if (cut) {
            EXPECT_EQ(describe(*cut), *c.expected) << c.n;
        }
        EXPECT_EQ(input, alternating(c.n, c.first)) << "the input stays as it was";
    }
}

TEST(TruncateForRetry, ResultsWhoseCallsWereCutBecomeText) {
    std::vector<Message> messages;
    messages.push_back(Message::text(Role::User, "read two files"));
    Message calls;
    calls.role = Role::Assistant;
    calls.content = {ToolUseBlock{"c1", "Read", {{"path", "a"}}, std::nullopt},
                     ToolUseBlock{"c2", "Read", {{"path", "b"}}, std::nullopt}};
    messages.push_back(calls);
    Message results;
    results.role = Role::User;
    // One success, one error and one plain text in the same message show that the later rewriting
    // treats the blocks separately and keeps their order.
    results.content = {ToolResultBlock{"c1", "alpha", false}, ToolResultBlock{"c2", "nope", true},
                       TextBlock{"note"}};
    messages.push_back(results);
    messages.push_back(Message::text(Role::Assistant, "done"));
    messages.push_back(Message::text(Role::User, "next"));
    messages.push_back(Message::text(Role::Assistant, "ok"));

    // Six messages drop the first, which leaves the call message first: the placeholder leads.
    auto cut = qc::truncate_for_retry(messages);
    // Six messages give 6 / 5 = 1 to drop. The calls and their results both survive, so the
    // results stay real tool_result blocks.
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(describe(*cut),
              (std::vector<std::string>{
                  "user[text:[earlier conversation truncated for compaction retry]]",
                  "assistant[tool_use:c1:Read|tool_use:c2:Read]",
                  "user[tool_result:c1:ok:alpha|tool_result:c2:error:nope|text:note]",
                  "assistant[text:done]", "user[text:next]", "assistant[text:ok]"}));

    // Cutting again drops the calls; their results may not open the request.
    auto again = qc::truncate_for_retry(std::vector<Message>(messages.begin() + 1, messages.end()));
    ASSERT_TRUE(again.has_value());
    // The second input is the original list without its first message, so it holds five messages
    // and no placeholder, and 5 / 5 = 1 drops the calls. The results message then comes first with
    // no call to refer to, so its results turn into text that names the call id and tells a result
    // from an error. It is a user message, so no placeholder is added.
    EXPECT_EQ(describe(*again),
              (std::vector<std::string>{
                  "user[text:[result of tool call c1]\nalpha|text:[error of tool "
                  "call c2]\nnope|text:note]",
                  "assistant[text:done]", "user[text:next]", "assistant[text:ok]"}));
}

/// "u" a user text, "a" an assistant text, "c" an assistant call, "r" the user's result of the
/// call before it; every text is 40 bytes, so that each message weighs 12 in the split.
std::vector<Message> shaped(std::string_view shape) {
    std::vector<Message> out;
    // A result takes the current value of this counter, so it answers the latest call. In a shape
    // string an "r" therefore has to come after its "c".
    int call = 0;
    for (const char kind : shape) {
        Message message;
        switch (kind) {
        case 'u': message = Message::text(Role::User, std::string(40, 'u')); break;
        case 'a': message = Message::text(Role::Assistant, std::string(40, 'a')); break;
        case 'c':
            message.role = Role::Assistant;
            message.content = {ToolUseBlock{fmt::format("c{}", ++call), "R", nullptr, std::nullopt}};
            break;
        // Any letter other than u, a or c ends up here and becomes a tool result, so a mistyped
        // shape does not fail by itself.
        default:
            message.role = Role::User;
            message.content = {ToolResultBlock{fmt::format("c{}", call), std::string(40, 'r'), false}};
            break;
        }
        out.push_back(std::move(message));
    }
    return out;
}

TEST(SplitForSummary, CutsOldestFirstWhereCallsStayWithTheirResults) {
    struct Case {
        std::string shape;
        std::uint64_t budget;
        std::vector<qc::SummaryPart> parts;
    };
    // Parts are half-open index ranges, and each begins where the one before it ended, so no
    // message is lost or summarized twice. In "uauaua" two messages weigh 24 and a third would
    // make 36, over the budget of 30. In "ucrcrcr" there is no later user text to cut at, so the
    // first part ends with the call at index 3 and the second opens with its result at index 4.
    const std::vector<Case> cases = {
        {"", 30, {}},
        {"uaua", 100, {{0, 4}}},
        // Two messages fit; each part begins with the user.
        {"uauaua", 30, {{0, 2}, {2, 4}, {4, 6}}},
        // The cut goes back before the user's last words rather than between call and result.
        {"uaucr", 40, {{0, 2}, {2, 5}}},
        // A tool loop longer than a part: before a results message, as late as possible.
        {"ucrcrcr", 40, {{0, 4}, {4, 7}}},
        // A message heavier than the budget is a part alone.
        {"uau", 5, {{0, 1}, {1, 2}, {2, 3}}},
    };
    for (const auto& c : cases) {
        const auto messages = shaped(c.shape);
        EXPECT_EQ(qc::split_for_summary(messages, c.budget), c.parts) << c.shape;
    }
}

TEST(FitMessage, CutsTextsToTheBudgetAndDropsThinking) {
    Message big;
    big.role = Role::User;
    // The two long texts are far over the budget together, so both a plain text and a tool result
    // have to give way, besides the thinking block.
    big.content = {qorva_types::ThinkingBlock{"deep", "sig"}, TextBlock{std::string(4000, 't')},
                   ToolResultBlock{"c1", std::string(8000, 'r'), false}};
    const Message fitted = qc::fit_message(big, 500);
    // The limit applies to the whole message as the engine's own estimate counts it, so the cut
    // notice has to fit within the 500 as well.
    EXPECT_LE(qorva_agent::engine::estimate_message_tokens(std::span<const Message>(&fitted, 1)), 500U);
    // Two blocks remain because the thinking block is gone. The order is kept, which the lookups
    // by position below rely on; std::get throws if a block has another type.
    ASSERT_EQ(fitted.content.size(), 2U);
    const auto& text = std::get<TextBlock>(fitted.content[0]).text;
    EXPECT_TRUE(text.starts_with("tttt"));
    EXPECT_TRUE(text.ends_with("\n[\xE2\x80\xA6 cut to fit the summary request]")) << text;
    // The call id must survive the cut, or the shortened result would no longer match its call.
    EXPECT_EQ(std::get<ToolResultBlock>(fitted.content[1]).tool_use_id, "c1");

    // A message already within the budget comes back equal to the input, with no cut notice added.
    const Message small = Message::text(Role::User, "short");
    EXPECT_EQ(qc::fit_message(small, 500), small);
}

} // namespace
