// The slash command table, skill rows, the /help listing and the classification of lines.

#include "../tui_testing.hpp"

#include <qorva_cli/tui/commands/table.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

namespace sp = slash_parse;

TEST(SlashTable, BuiltIns) {
    const auto table = builtin_slash_commands();
    ASSERT_EQ(table.size(), 27u);
    EXPECT_EQ(table[1].name, "/rewind");
    EXPECT_TRUE(table[1].return_mark);
    EXPECT_EQ(std::count_if(table.begin(), table.end(), [](const auto& r) { return r.return_mark; }), 1);
    testing::expect_golden("slash_help", slash_help_text(table));
}

TEST(SlashTable, Parse) {
    const auto table = builtin_slash_commands();
    struct Case {
        const char* line;
        SlashParse want;
    };
    const Case cases[] = {
        {"/help", sp::Help{}},
        {"/help me", sp::Help{}},
        {"  /model  gpt  ", sp::Run{"/model"}},
        {"/Model", sp::DidYouMean{"/Model", "/model"}},
        {"/mdoel", sp::DidYouMean{"/mdoel", "/model"}},
        {"/quti", sp::DidYouMean{"/quti", "/quit"}},
        {"/hepl", sp::DidYouMean{"/hepl", "/help"}},
        {"/modle", sp::Other{"/modle"}},
        {"/res", sp::DidYouMean{"/res", "/new"}},
        {"/frobnicate x", sp::Other{"/frobnicate"}},
        {"  hello there ", sp::Other{"hello there"}},
        {"   ", sp::Other{""}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_slash_input(table, c.line), c.want) << c.line;
}

TEST(SlashTable, SkillsAndUpserts) {
    auto table = builtin_slash_commands();
    add_skill_commands(table, {{"review", "Reviews code.\nMore.", true}, {"help", "x", true}, {"quiet", "q", false},
                               {"long", std::string(80, 'd'), true}});
    ASSERT_EQ(table.size(), 29u);
    EXPECT_EQ(table[27], SlashCommand::make("/review", "Reviews code.", SlashCategory::ToolsExtensions));
    EXPECT_EQ(table[28].description, std::string(71, 'd') + "…");
    EXPECT_EQ(parse_slash_input(table, "/review now"), SlashParse{sp::Run{"/review"}});
    upsert_slash_command(table, SlashCommand::make("rewind", "mine", SlashCategory::Workflow));
    EXPECT_EQ(table[1].description, "mine");
    std::vector<SlashCommand> no_session = {SlashCommand::make("/model", "m", SlashCategory::ModelProvider)};
    EXPECT_EQ(slash_help_text(no_session), "\nMODEL & PROVIDER\n  /model — m\n");
}

} // namespace
} // namespace qorva_cli::tui
