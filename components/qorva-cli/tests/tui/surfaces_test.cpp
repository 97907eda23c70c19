// The plain workspace view and its keys, drawn into memory at a fixed size.

#include <qorva_cli/tui/surfaces.hpp>

#include <qorva_term/buffer/terminal.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

using qorva_term::Key;
using qorva_term::KeyCode;

// Enter and Up are built in place in the tests, with 0 as the character.
Key ch(char32_t c) { return Key{KeyCode::Char, c, 0, 0}; }

// Returns the text of the terminal's current buffer, not the bytes sent to the backend, so a test
// can check the picture and the output separately.
std::string draw(Surfaces& s, App& app, qorva_term::MemoryBackend& backend, qorva_term::Terminal& term) {
    EXPECT_TRUE(term.draw([&](qorva_term::Frame& f) { s.draw(f, app); }));
    (void)backend;
    return term.current().to_text();
}

TEST(Surfaces, WorkspaceShowsEntriesCardsThePromptAndTheComposer) {
    App app(SurfaceKind::Workspace);
    app.status.provider = "anthropic";
    app.status.model = "m1";
    app.transcript = {
        {TranscriptRole::User, {TextBlock{"list it"}}},
        {TranscriptRole::Assistant, {TextBlock{"Sure."}, ToolCallBlock{"c1"}}},
    };
    ToolCard card;
    card.call_id = "c1";
    card.tool_name = "Bash";
    card.summary = "ls";
    card.status = ToolCardStatus::AwaitingApproval;
    app.tool_cards = {card};
    app.activity = ActivityState::of(ActivityState::Kind::AwaitingApproval, "Bash", 1);
    Surfaces s;
    // Typed while the card waits: neither letter is one of the prompt's answers (y, a, n), so both
    // reach the composer and show as "> ok" in the last row.
    for (char32_t c : std::u32string_view(U"ok")) s.handle_key(ch(c), app);
    // The 17 rows must match the entries of `rows`, and the 44 columns the rule and the padding
    // below.
    qorva_term::MemoryBackend backend({44, 17});
    qorva_term::Terminal term(backend, {44, 17});
    std::string rule;
    // "─" takes three bytes in UTF-8, so it is appended as a string; the fill constructor repeats
    // a single char.
    for (int i = 0; i < 44; ++i) rule += "─";
    const std::vector<std::string> rows = {
        " quorvel-core · anthropic · m1 · default", "you  list it", "", "agent Sure.",
        "  ⚒ Bash ls  [waiting]", "", rule, " $ Run command Bash", " ls", "",
        " y allow · a always allow `ls …` · n deny ·", "esc cancel", "", "", "",
        " awaiting approval: Bash…", "> ok"};
    std::string expected;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) expected += '\n';
        expected += rows[i];
        std::size_t width = 0;
        // Counts code points by skipping UTF-8 continuation bytes (10xxxxxx): the rule is 132
        // bytes but 44 wide. This equals columns only while each character fills one cell.
        for (unsigned char c : rows[i]) width += (c & 0xC0) != 0x80;
        // Pads to the full width, as to_text() keeps trailing blanks: "> ok" gets 40 spaces. The
        // min keeps the unsigned subtraction from wrapping on a longer row.
        expected += std::string(44 - std::min<std::size_t>(44, width), ' ');
    }
    EXPECT_EQ(draw(s, app, backend, term), expected);
    // Nothing changed: the next frame writes nothing.
    (void)backend.take_written();
    (void)draw(s, app, backend, term);
    EXPECT_EQ(backend.take_written(), "");
}

TEST(Surfaces, KeysAnswerApprovalsAndSendOrQueueMessages) {
    App app(SurfaceKind::Workspace);
    ToolCard card;
    card.call_id = "c1";
    card.tool_name = "Bash";
    card.status = ToolCardStatus::AwaitingApproval;
    app.tool_cards = {card};
    Surfaces s;
    // With a card waiting, "y" is taken as the answer and stays out of the composer.
    s.handle_key(ch('y'), app);
    EXPECT_EQ(app.tool_cards[0].status, ToolCardStatus::Running);
    s.handle_key(ch('y'), app); // no card waits: a letter of the message
    EXPECT_EQ(s.composer().value(), "y");
    s.handle_key(Key{KeyCode::Enter, 0, 0, 0}, app);
    EXPECT_EQ(app.transcript, (std::vector<TranscriptEntry>{
                                  {TranscriptRole::User, {TextBlock{"y"}}},
                                  {TranscriptRole::System, {TextBlock{"(no engine attached — message not sent)"}}}}));
    EXPECT_EQ(app.input_history, (std::deque<std::string>{"y"}));
    // From here Enter queues the message instead of adding it to the transcript as sent.
    app.streaming = true;
    // The pasted CRLF becomes one space, keeping the message on one line.
    s.handle_paste("two\r\nlines", app);
    s.handle_key(Key{KeyCode::Enter, 0, 0, 0}, app);
    EXPECT_EQ(app.queued_message, std::optional<std::string>("two lines"));
    EXPECT_EQ(join_text_blocks(app.transcript.back()), "Message queued — it will be sent when this turn ends.");
    // The queue holds one message, so "z" takes the place of "two lines".
    s.handle_key(ch('z'), app);
    s.handle_key(Key{KeyCode::Enter, 0, 0, 0}, app);
    EXPECT_EQ(join_text_blocks(app.transcript.back()),
              "Replaced the queued message — it will be sent when this turn ends.");
    // Up brings back "y", the message entered before streaming, not the later queued ones.
    s.handle_key(Key{KeyCode::Up, 0, 0, 0}, app);
    EXPECT_EQ(s.composer().value(), "y");
    EXPECT_TRUE(s.run_slash_command("/quit", app));
    EXPECT_FALSE(s.run_slash_command("/compact", app));
    EXPECT_EQ(join_text_blocks(app.transcript.back()), "No engine attached.");
}

} // namespace
} // namespace qorva_cli::tui
