// Tool result views fed null, a string, an array and their real shapes; the choice of a view,
// the call summaries, the Sources list and the card body.

#include "../tui_testing.hpp"

#include <qorva_cli/tui/views/lines.hpp>
#include <qorva_cli/tui/views/result_views.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_cli::tui {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A name is matched whole, ignoring case and outer spaces, with a space and an underscore counting
// alike: " shell " and "WEB_FETCH" find their views. A known word inside a longer name is not
// enough, so "bash2" and "mcp__x__bash" stay with the default, and "WebSearch" is not read as
// "web_search".
TEST(ResultViews, Choice) {
    const std::pair<const char*, const char*> cases[] = {
        {"Bash", "shell"}, {" shell ", "shell"}, {"Web Search", "web search"}, {"WEB_FETCH", "web fetch"},
        {"bash2", "default"}, {"WebSearch", "default"}, {"", "default"}, {"mcp__x__bash", "default"},
        {"Read", "file operations"}, {"github_api", "GitHub"}, {"image_gen", "image generation"},
        {"Analyze Image", "vision"}, {"stt", "transcription"}, {"tts", "speech"}, {"discord", "chat post"},
        {"HomeAssistant", "home automation"}};
    for (auto [name, view] : cases) EXPECT_EQ(tool_result_view_name(name), view) << name;
}

// None of the three values is an object, so a view that looks up a member without checking the
// type first would throw here. Twelve tools times three values go into one text in loop order,
// which the golden file then fixes.
TEST(ResultViews, EveryViewTakesAnyValue) {
    const Theme theme = testing::slot_theme();
    std::string out;
    for (const char* tool : {"default", "bash", "read", "web_search", "web_fetch", "github", "image_gen", "vision",
                             "stt", "tts", "discord", "ha"}) {
        const ToolResultView& v = tool_result_view_for(tool);
        for (const json& value : {json(nullptr), json("plain text"), json::array({1, 2})}) {
            // The tool and the dumped value head each block, so a golden difference can be traced
            // to its pair. The zero duration keeps measured time out of the text.
            out += std::string(tool) + " " + value.dump() + ": " + v.summary_line(value, 0ns) + "\n";
            out += testing::styled(v.detail_lines(value, theme));
            for (const auto& l : v.source_links(value)) out += "link " + l + "\n";
        }
    }
    testing::expect_golden("views_fallbacks", out);
}

TEST(ResultViews, RealShapes) {
    const Theme theme = testing::slot_theme();
    struct Case {
        const char* tool;
        json result;
    };
    std::string stdout25;
    for (int i = 0; i < 25; ++i) stdout25 += "out " + std::to_string(i) + "\n";
    // Odd values sit beside ordinary ones: blank and 61-character strings, a fractional exit code,
    // a negative width, a number and an untitled object among the search results. The id
    // 9223372036854775808 is one above the largest signed 64-bit value, so reading it as signed
    // would change it. Both long image URLs are exactly 200 bytes (5 + 195 and 14 + 186), which
    // leaves their scheme as the difference. One speech path uses backslashes, and another ends in
    // a slash and so has no file name.
    const Case cases[] = {
        {"other", json{{"b", "  "}, {"a", 5}, {"c", "hello"}}},
        {"other", json{{"k", std::string(61, 'x')}}},
        {"bash", json{{"cmd", "ls -la"}, {"exit_code", -1}, {"stdout", stdout25}}},
        {"bash", json{{"exit_code", 1.5}}},
        {"read", json{{"path", "a.txt"}, {"lines", 12}}},
        {"edit", json{{"action", "Edit"}, {"added", 3}}},
        {"write", json{{"lines", 1}, {"bytes", 9}}},
        {"web_search", json{{"results", json::array({json{{"url", "https://h.org/p?q"}, {"snippet", "s"}},
                                                      json{{"title", ""}}, 7})}}},
        {"web_fetch", json{{"url", "https://docs.rs/x"}, {"bytes", 10}, {"readability_score", 0.5}, {"content", "a\nb"}}},
        {"web_fetch", json{{"readability_score", "high"}}},
        {"github", json{{"action", "Opened"}, {"repo", "a/b"}, {"id", 12}, {"title", "T"}, {"html_url", "https://github.com/a/b/1"}}},
        {"github", json{{"id", 9223372036854775808ULL}}},
        {"image_gen", json{{"provider", "p"}, {"width", 2}, {"height", 3}, {"url", "data:" + std::string(195, 'z')}}},
        {"image_gen", json{{"url", "https://i.org/" + std::string(186, 'y')}}},
        {"vision", json{{"width", -1}, {"height", 12.5}, {"analysis", "seen"}}},
        {"stt", json{{"seconds", 12.6}, {"segments", json::array({1})}, {"language", "en"}, {"text", "hi"}}},
        {"tts", json{{"chars", 4}, {"provider", "p"}, {"path", "C:\\out\\v.wav"}}},
        {"tts", json{{"path", "/tmp/dir/"}}},
        {"discord", json{{"channel_name", "ops"}, {"chars", 3}, {"message", "m"}}},
        {"ha", json{{"domain", "light"}, {"service", "on"}, {"entities", json::array({"a", json::object(), "b"})}}},
    };
    std::string out;
    for (const auto& c : cases) {
        const ToolResultView& v = tool_result_view_for(c.tool);
        // A fixed 1234ms makes the views that print a duration show a fraction and still repeat
        // exactly.
        out += std::string(c.tool) + ": " + v.summary_line(c.result, 1234ms) + "\n";
        out += testing::styled(v.detail_lines(c.result, theme));
        for (const auto& l : v.source_links(c.result)) out += "link " + l + "\n";
    }
    testing::expect_golden("views_shapes", out);
    json many = json{{"results", json::array()}};
    // The twelve URLs are distinct, so the ten links come from the cap and not from dropping
    // duplicates.
    for (int i = 0; i < 12; ++i) many["results"].push_back(json{{"url", "https://r.org/" + std::to_string(i)}});
    EXPECT_EQ(tool_result_view_for("web").source_links(many).size(), 10u);
}

TEST(ResultViews, DefaultDetailCapsAtThirtyLines) {
    const Theme theme = testing::slot_theme();
    json thirty = json::array();
    // Indented JSON puts each number on its own line and each bracket on another: 28 + 2 = 30
    // lines, exactly the cap, so no note is added.
    for (int i = 0; i < 28; ++i) thirty.push_back(i);
    EXPECT_EQ(tool_result_view_for("x").detail_lines(thirty, theme).size(), 30u);
    // The 29th number makes 31 lines. The view keeps 30 and adds a note, which is again 31, so the
    // size alone would not tell a capped list from an uncapped one; the last line's text does.
    thirty.push_back(28);
    const auto lines = tool_result_view_for("x").detail_lines(thirty, theme);
    ASSERT_EQ(lines.size(), 31u);
    EXPECT_EQ(testing::line_text(lines.back()), "... (1 more lines)");
}

TEST(ResultViews, InputSummaries) {
    // Blank text gives nothing to quote, so the summary falls back to the whole input as compact
    // JSON.
    EXPECT_EQ(tool_call_summary("tts", json{{"text", "   "}}), R"({"text":"   "})");
    // The limit is 50 characters: the 51st is replaced by an ellipsis inside the quotes.
    EXPECT_EQ(tool_call_summary("tts", json{{"text", std::string(51, 's')}}), "\"" + std::string(50, 's') + "…\"");
    // A channel_name of the wrong type is not skipped in favour of channel; the whole input is
    // shown, its keys in the sorted order nlohmann::json keeps.
    EXPECT_EQ(tool_call_summary("discord", json{{"channel_name", 3}, {"channel", "c"}}), R"({"channel":"c","channel_name":3})");
    EXPECT_EQ(tool_call_summary("discord", json{{"channel", "c"}}), "#c");
    // A message that is no string likewise hides the text beside it, leaving the channel alone. In
    // the next case message is absent, so text is used, trimmed.
    EXPECT_EQ(tool_call_summary("discord", json{{"channel", "c"}, {"message", 1}, {"text", "t"}}), "#c");
    EXPECT_EQ(tool_call_summary("discord", json{{"channel", "c"}, {"text", " hi "}}), "#c · \"hi\"");
    EXPECT_EQ(tool_call_summary("Bash", json{{"command", "ls"}}), "ls");
    // The fallback is cut to 80 characters: 6 for the opening {"k":", 71 of the value and 3 dots.
    EXPECT_EQ(tool_call_summary("Other", json{{"k", std::string(100, 'x')}}), std::string(R"({"k":")") + std::string(71, 'x') + "...");
}

TEST(ResultViews, SourcesAndCardBodies) {
    ToolCard search;
    search.tool_name = "web_search";
    search.output = json{{"results", json::array({json{{"url", "https://a.org/1"}}, json{{"url", "https://c.org"}}})}}.dump();
    ToolCard broken;
    broken.tool_name = "web_fetch";
    broken.output = "not json";
    EXPECT_EQ(collect_sources("see [a](https://a.org/1) and <https://b.org>", {search, broken}),
              (std::vector<std::string>{"https://a.org/1", "https://b.org", "https://c.org"}));
    const Theme theme = testing::slot_theme();
    ToolCard none;
    none.tool_name = "mystery";
    none.status = ToolCardStatus::Done;
    // Nothing to summarise: no summary row, and so no body either.
    EXPECT_EQ(render_tool_card_body(none, theme, false), std::vector<qorva_term::Line>{});
    EXPECT_EQ(render_tool_card_body(none, theme, true), std::vector<qorva_term::Line>{});
    ToolCard shell;
    shell.tool_name = "bash";
    shell.status = ToolCardStatus::Failed;
    shell.output = json{{"cmd", "false"}, {"exit_code", 1}}.dump();
    // Each span is printed between guillemets with its style in braces. The row has an unstyled
    // four-space indent, and the Failed status gives the summary its error colour. Without stdout
    // the size is 0 bytes and no detail line follows.
    EXPECT_EQ(testing::styled(render_tool_card_body(shell, theme, true)),
              "«    »«Ran `false` · exit 1 · 0 bytes»{fg=error}\n");
}

TEST(Lines, Iterators) {
    const Theme theme = testing::slot_theme();
    // A carriage return before the newline is dropped, and the final newline opens no empty third
    // line. The second argument is the most lines to return, so 0 gives none.
    EXPECT_EQ(testing::texts(text_lines("a\r\nb\n", 5, {})), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(text_lines("a\nb", 0, {}).empty());
    EXPECT_EQ(testing::styled(tool_view_added_lines("x\n", theme)), "«+ »{fg=success}«x»{fg=text}\n");
    EXPECT_EQ(testing::styled(tool_view_lines("x", theme)), "«x»{fg=text_muted}\n");
}

} // namespace
} // namespace qorva_cli::tui
