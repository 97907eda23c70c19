// How a loop applies slash results to the engine and the sink.

#include "engine/test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_agent/slash/commands.hpp>
#include <qorva_agent/slash/loop.hpp>
#include <qorva_agent/slash/registry.hpp>
#include <string>
#include <vector>

namespace qorva_agent::slash {
namespace {

using engine_test::TestEngine;

// `sink_lines` is the full expected content of the sink, so an empty list asserts that the line
// showed nothing.
struct LineCase {
    std::string line;
    SlashLineAction action;
    std::vector<std::string> sink_lines;
};

// A line that names no registered command is a user message, not an error: "/frobnicate now" and
// "/Help" go on as ordinary text, the latter because names are case-sensitive. A known command
// with bad arguments is refused instead, and its error text reaches the sink.
TEST(HandleSlashLine, EachResultReachesTheSinkAsTheLoopShowsIt) {
    const auto registry = SlashRegistry::with_builtins();
    const std::vector<LineCase> cases = {
        {"/help", SlashLineAction::Handled, {"info: " + std::string(slash_help_text())}},
        {"/exit", SlashLineAction::Exit, {}},
        {"/frobnicate now", SlashLineAction::UserMessage, {}},
        {"/Help", SlashLineAction::UserMessage, {}},
        {"hello", SlashLineAction::UserMessage, {}},
        {"/ help", SlashLineAction::UserMessage, {}},
        {"/style Terse",
         SlashLineAction::Refused,
         {"error(final): bad slash invocation: unknown style 'Terse'. Options: terse | playful | "
          "focused | match-me"}},
        {"/agent show nobody",
         SlashLineAction::Refused,
         {"error(final): bad slash invocation: no built-in agent named 'nobody' (run /agent "
          "list)"}},
    };
    for (const auto& c : cases) {
        // A new engine and sink per case, so lines shown by one case can't turn up in the next.
        TestEngine t;
        EXPECT_EQ(handle_slash_line(*t.engine, registry, c.line, *t.sink, SlashLoop::Line), c.action)
            << c.line;
        EXPECT_EQ(t.sink->lines(), c.sink_lines) << c.line;
    }
}

TEST(HandleSlashLine, StylesAppendToTheSystemPromptOneSentenceEach) {
    const auto registry = SlashRegistry::with_builtins();
    TestEngine t;
    // With the prompt and its tail both empty, the first style must appear without a leading blank
    // line.
    t->system_prompt.clear();
    t->prompt_tail.reset();
    EXPECT_EQ(handle_slash_line(*t.engine, registry, "/style terse", *t.sink, SlashLoop::Line),
              SlashLineAction::Handled);
    EXPECT_EQ(t->system_prompt, "Respond in a terse style.");
    // Repeating a style adds its sentence again after a blank line; nothing is deduplicated, and
    // the Host loop behaves as the Line loop does.
    EXPECT_EQ(handle_slash_line(*t.engine, registry, "/style terse", *t.sink, SlashLoop::Host),
              SlashLineAction::Handled);
    EXPECT_EQ(t->system_prompt, "Respond in a terse style.\n\nRespond in a terse style.");
    EXPECT_EQ(t.sink->lines(),
              (std::vector<std::string>{"info: style updated", "info: style updated"}));
}

TEST(HandleSlashLine, AStyleSurvivesALaterChangeOfThePromptsHead) {
    TestEngine t;
    t->system_prompt = "base";
    // The tail is what set_system_prompt puts after a new head. append_system_prompt has to extend
    // it together with the prompt: if only the prompt grew, the change to "head" below would give
    // "head\n\nbase" and lose the style.
    t->prompt_tail = "base";
    append_system_prompt(*t.engine, "Respond in a playful style.");
    EXPECT_EQ(t->system_prompt, "base\n\nRespond in a playful style.");
    t->set_system_prompt("head");
    EXPECT_EQ(t->system_prompt, "head\n\nbase\n\nRespond in a playful style.");
}

TEST(HandleSlashLine, ClearEmptiesTheConversationWithTheLoopsNotice) {
    struct Case {
        SlashLoop loop;
        std::string notice;
    };
    const auto registry = SlashRegistry::with_builtins();
    // The Line notice starts with the terminal sequences that erase the screen and move the cursor
    // to the top left; the Host notice is plain text without parentheses.
    for (const auto& c : {Case{SlashLoop::Line, "\x1b[2J\x1b[H(conversation cleared)"},
                          Case{SlashLoop::Host, "conversation cleared"}}) {
        TestEngine t;
        t->conversation = {qorva_types::Message::text(qorva_types::Role::User, "hi"),
                           qorva_types::Message::text(qorva_types::Role::Assistant, "yo")};
        // Set beforehand to show that clearing drops the pinned model along with the messages.
        t->model_pin = "pinned";
        EXPECT_EQ(handle_slash_line(*t.engine, registry, "/clear", *t.sink, c.loop),
                  SlashLineAction::Handled);
        EXPECT_TRUE(t->conversation.empty());
        EXPECT_EQ(t->model_pin, std::nullopt);
        EXPECT_EQ(t.sink->lines(), (std::vector<std::string>{"info: " + c.notice}));
    }
    // 4 bytes to erase the screen, 3 to move the cursor and 22 of text make 29.
    EXPECT_EQ(kClearedNoticeLine.size(), 29u);
}

} // namespace
} // namespace qorva_agent::slash
