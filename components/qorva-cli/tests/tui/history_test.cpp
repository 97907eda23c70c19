// A stored conversation as the terminal UI's transcript.

#include <qorva_cli/tui/history.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_cli::tui {
namespace {

namespace qt = qorva_types;

// Feeds hand-built conversations to `transcript_from_history` and compares the entries and tool
// cards that come back. A tool call leaves a reference in its entry and its details in a card, and
// later results reach that card by call id. Messages left with nothing to show make no entry.
qt::Message msg(qt::Role role, std::vector<qt::ContentBlock> blocks) {
    qt::Message m;
    m.role = role;
    m.content = std::move(blocks);
    return m;
}

// Six messages give four entries: the two that answer `c1` only update its card, and the text
// beside the Tool result is not shown. The result for `early` matches no call and vanishes.
TEST(History, MessagesBecomeEntriesAndCards) {
    const std::vector<qt::Message> messages = {
        msg(qt::Role::System, {qt::TextBlock{"be brief"}}),
        msg(qt::Role::User, {qt::TextBlock{"list files"}, qt::ToolResultBlock{"early", "dropped", false}}),
        msg(qt::Role::Assistant, {qt::ThinkingBlock{"hmm", std::nullopt}}),
        msg(qt::Role::Assistant, {qt::TextBlock{"Sure."}, qt::ToolUseBlock{"c1", "Bash", {{"command", "ls"}}, std::nullopt},
                                  qt::ToolUseBlock{"c2", "Write", {{"file_path", "a"}, {"content", "x"}}, std::nullopt}}),
        msg(qt::Role::User, {qt::ToolResultBlock{"c1", "first", false}}),
        msg(qt::Role::Tool, {qt::ToolResultBlock{"c1", "second", true}, qt::TextBlock{"ignored"}}),
    };
    const Transcript t = transcript_from_history(messages);
    EXPECT_EQ(t.entries, (std::vector<TranscriptEntry>{
                             {TranscriptRole::System, {TextBlock{"be brief"}}},
                             {TranscriptRole::User, {TextBlock{"list files"}}},
                             {TranscriptRole::Assistant, {ThinkingBlock{"hmm", 0, 0}}},
                             {TranscriptRole::Assistant, {TextBlock{"Sure."}, ToolCallBlock{"c1"}, ToolCallBlock{"c2"}}},
                         }));
    ASSERT_EQ(t.cards.size(), 2u);
    // Both results name `c1` and the later one wins, so the output is `second` and its error flag
    // makes the status Failed.
    EXPECT_EQ(t.cards[0], (ToolCard{"c1", "Bash", "ls", "{\n  \"command\": \"ls\"\n}", "", std::string("second"),
                                    std::nullopt, std::nullopt, ToolCardStatus::Failed}));
    EXPECT_EQ(t.cards[1].status, ToolCardStatus::Running); // never answered
    // A Write call carries only new content, so the old text of its edit is empty.
    EXPECT_EQ(t.cards[1].edit, (FileEdit{"a", "", "x"}));
    EXPECT_EQ(transcript_from_history({}), Transcript{});
}

// A user block that opens with the reminder tag is dropped, even after a leading blank. The same
// tag in assistant text stays.
TEST(History, RemindersOfTheAgentAreNotShownAsTheUsersWords) {
    const std::vector<qt::Message> messages = {
        msg(qt::Role::User, {qt::TextBlock{"<system-reminder>\nRecalled: x\n</system-reminder>"}}),
        msg(qt::Role::User, {qt::TextBlock{"ship it"},
                             qt::TextBlock{" <system-reminder>\nSkill hint\n</system-reminder>"}}),
        msg(qt::Role::Assistant, {qt::TextBlock{"<system-reminder> quoted by the model"}}),
    };
    EXPECT_EQ(
        transcript_from_history(messages).entries,
        (std::vector<TranscriptEntry>{
            {TranscriptRole::User, {TextBlock{"ship it"}}},
            {TranscriptRole::Assistant, {TextBlock{"<system-reminder> quoted by the model"}}}}));
}

} // namespace
} // namespace qorva_cli::tui
