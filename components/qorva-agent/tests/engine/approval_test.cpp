#include <gtest/gtest.h>
#include <qorva_agent/engine/approval.hpp>
#include <sstream>

namespace {

namespace qe = qorva_agent::engine;
using qe::ApprovalAnswer;

constexpr std::string_view question =
    "\n[tool] Bash({\"command\":\"ls\"})\nAllow? [y]es / [n]o / [a]lways / [q]uit > ";

TEST(TerminalApproval, AnswersFromOneLine) {
    struct Case {
        std::string input;
        ApprovalAnswer answer;
    };
    const Case cases[] = {
        {"\n", ApprovalAnswer::Allow},        {"y\n", ApprovalAnswer::Allow},
        {"  YES  \n", ApprovalAnswer::Allow}, {"n\n", ApprovalAnswer::Deny},
        {"no\n", ApprovalAnswer::Deny},       {"maybe\n", ApprovalAnswer::Deny},
        {"Q\n", ApprovalAnswer::Quit},        {"quit", ApprovalAnswer::Quit},
        {"", ApprovalAnswer::Unanswered},     {"y\xFF\n", ApprovalAnswer::Deny},
    };
    for (const auto& c : cases) {
        auto state = qe::TerminalApproval::from_config(false, {});
        std::istringstream in(c.input);
        std::ostringstream err;
        EXPECT_EQ(qe::prompt_terminal_approval(state, "Bash", "{\"command\":\"ls\"}", in, err),
                  c.answer)
            << c.input;
        EXPECT_EQ(err.str(), question);
    }
}

TEST(TerminalApproval, AlwaysRemembersOnlyThatTool) {
    auto state = qe::TerminalApproval::from_config(false, {"Read", "Read"});
    EXPECT_EQ(state.allowed.size(), 1U);
    std::istringstream in("Always\n");
    std::ostringstream err;
    EXPECT_EQ(qe::prompt_terminal_approval(state, "Bash", "{}", in, err), ApprovalAnswer::Allow);

    std::istringstream none;
    std::ostringstream quiet;
    EXPECT_EQ(qe::prompt_terminal_approval(state, "Bash", "{}", none, quiet),
              ApprovalAnswer::Allow);
    EXPECT_EQ(qe::prompt_terminal_approval(state, "Read", "{}", none, quiet),
              ApprovalAnswer::Allow);
    EXPECT_EQ(quiet.str(), "");
    // Names compare exactly: "read" is asked (and end of input answers nothing, which refuses).
    EXPECT_EQ(qe::prompt_terminal_approval(state, "read", "{}", none, quiet),
              ApprovalAnswer::Unanswered);
    EXPECT_EQ(qe::prompt_terminal_approval(state, "Edit", "{}", none, quiet),
              ApprovalAnswer::Unanswered);
}

// The question shows an outside tool under its source; the allow-list and "always" stay keyed by
// the registered name, so a grant of the built-in "Read" never covers the server's "read".
TEST(TerminalApproval, TheQuestionShowsTheSourceAndAnswersKeepTheName) {
    auto state = qe::TerminalApproval::from_config(false, {"Read"});
    std::istringstream in("a\n");
    std::ostringstream err;
    EXPECT_EQ(qe::prompt_terminal_approval(state, "mcp__look__read", "mcp look \u00b7 read", "{}", in, err),
              ApprovalAnswer::Allow);
    EXPECT_EQ(err.str(), "\n[tool] mcp look \u00b7 read({})\nAllow? [y]es / [n]o / [a]lways / [q]uit > ");
    EXPECT_TRUE(state.allowed.contains("mcp__look__read"));
    EXPECT_FALSE(state.allowed.contains("mcp look \u00b7 read"));
}

TEST(TerminalApproval, AutoApproveAsksNothing) {
    auto state = qe::TerminalApproval::from_config(true, {});
    std::istringstream in("n\n");
    std::ostringstream err;
    EXPECT_EQ(qe::prompt_terminal_approval(state, "Bash", "{}", in, err), ApprovalAnswer::Allow);
    EXPECT_EQ(err.str(), "");
}

} // namespace
