// The permission prompt's frame and its input readers.

#include <qorva_cli/tui/permission.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_cli::tui {
namespace {

using nlohmann::json;

// Checks the permission prompt as plain text, and the readers that pull the prompt's content out
// of a tool call. `card` builds a call awaiting approval whose input is raw JSON text, a renderer
// or reader takes it, and `text_of` joins the spans of a rendered line, so styles are not
// compared. The tests share no state.
std::string text_of(const qorva_term::Line& line) {
    std::string s;
    for (const auto& span : line.spans) s += span.text;
    return s;
}

ToolCard card(std::string name, std::string summary, std::string input = {}) {
    ToolCard c;
    c.call_id = "c1";
    c.tool_name = std::move(name);
    c.summary = std::move(summary);
    c.input_json = std::move(input);
    c.status = ToolCardStatus::AwaitingApproval;
    return c;
}

TEST(Permission, PromptFrame) {
    std::vector<std::string> lines;
    for (const auto& l : render_permission_prompt(card("Bash", "  git push --force origin "), PromptContext{.width = 5}))
        lines.push_back(text_of(l));
    // The width sets the rule's length, five dashes here, while longer rows are neither cut nor
    // wrapped to it. The summary loses its outer spaces before the indent is added.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "", "─────", " $ Run command Bash", " git push --force origin",
                         " destructive command — review carefully before approving", "",
                         " y allow · a always allow `git push …` · n deny · esc cancel"}));
    const auto zero = render_permission_prompt(card("x", "y"), PromptContext{.width = 0});
    EXPECT_EQ(text_of(zero[1]), "─");
}

TEST(Permission, ComponentChoiceAndBodyCap) {
    EXPECT_EQ(permission_component_name("bash"), "fallback");
    EXPECT_EQ(permission_component_name("FileWrite"), "file write");
    EXPECT_EQ(permission_component_name("Grep"), "search and read");
    // Capped, 13 lines become 12 plus a notice for the one left out, which is 13 rows again, so
    // the last row's text has to be checked as well as the size.
    std::vector<qorva_term::Line> lines(13, qorva_term::Line::plain("x"));
    auto capped = cap_body_lines(lines, false);
    ASSERT_EQ(capped.size(), 13u);
    EXPECT_EQ(text_of(capped.back()), "… (1 more lines · ctrl+f to expand)");
    EXPECT_EQ(cap_body_lines(std::vector<qorva_term::Line>(12), false).size(), 12u);
    EXPECT_EQ(cap_body_lines(std::vector<qorva_term::Line>(40), true).size(), 40u);
}

TEST(Permission, CommandReaders) {
    // The prefix is the first two words joined by one space, and it ends in a space. A second word
    // that starts with a dash is left out.
    EXPECT_EQ(suggested_prefix("  git   push origin main "), "git push ");
    EXPECT_EQ(suggested_prefix("git --version"), "git ");
    EXPECT_EQ(suggested_prefix(" \t "), "");
    EXPECT_EQ(sed_in_place_target("sed -i s/a/b/ file.txt"), "file.txt");
    EXPECT_EQ(sed_in_place_target("sed -n p file.txt"), std::nullopt);
    EXPECT_EQ(sed_in_place_target("gsed -i x f"), std::nullopt);
    EXPECT_EQ(sed_in_place_target("sed -i"), "sed");
    for (const char* yes : {"sudo RM -RF /tmp/x", "dd if=/dev/zero of=x", "echo hi > /dev/sda1",
                            "git push --force-with-lease", "cat notes-about-mkfs.txt"})
        EXPECT_TRUE(is_destructive_command(yes)) << yes;
    for (const char* no : {"ddrescue a b", "rm -r -f /"}) EXPECT_FALSE(is_destructive_command(no)) << no;
}

TEST(Permission, QuestionNotebookAndUrlReaders) {
    EXPECT_EQ(read_question(card("AskUserQuestion", " Pick one ", "not json")), (QuestionPrompt{"Pick one", {}}));
    // The empty `questions` list makes the reader fall back to the top-level `question` and
    // `choices`. Two of the four choices remain: the object without a label and the blank string
    // are dropped.
    const json input = {{"questions", json::array()},
                        {"question", " Which? "},
                        {"choices", json::array({"  a ", json{{"description", "only"}}, "   ",
                                                 json{{"label", "b"}, {"description", " why "}}})}};
    EXPECT_EQ(read_question(card("AskUserQuestion", "", input.dump())),
              (QuestionPrompt{"Which?", {{"a", std::nullopt}, {"b", std::string("why")}}}));
    EXPECT_EQ(notebook_cell_view(json{{"cell_number", 3}, {"new_source", "x"}}, 0), (NotebookCellView{"3", "code", "x"}));
    // -1 is not taken as a cell number, so the zero-based position 4 gives cell 5.
    EXPECT_EQ(notebook_cell_view(json{{"cell_number", -1}, {"source", "x"}}, 4), (NotebookCellView{"5", "code", "x"}));
    // A `new_source` of the wrong type gives no view; `source` is not tried instead.
    EXPECT_EQ(notebook_cell_view(json{{"new_source", 3}, {"source", "x"}}, 0), std::nullopt);
    EXPECT_EQ(notebook_cell_view(json{{"source", "x"}, {"cell_type", ""}}, 0)->cell_type, "code");
    EXPECT_FALSE(is_external_url("https://me@github.com:443/a"));
    EXPECT_TRUE(is_external_url("http://github.com/a"));
    // A match needs a dot before the name and nothing after it, so this host and the next are
    // external while `api.github.com` is not.
    EXPECT_TRUE(is_external_url("https://evilgithub.com/"));
    EXPECT_TRUE(is_external_url("https://github.com.evil.org/"));
    EXPECT_FALSE(is_external_url("https://api.github.com/x"));
    EXPECT_TRUE(is_external_url("https://"));
    EXPECT_EQ(workflow_input_summary(card("Workflow", " summary ", R"({"name":"  "})")), "summary");
    EXPECT_EQ(fetch_url_text(card("WebFetch", "s", R"({"url":"https://x"})")), "https://x");
}

} // namespace
} // namespace qorva_cli::tui
