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
        {"", ApprovalAnswer::Deny},           {"y\xFF\n", ApprovalAnswer::Deny},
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
    // Names compare exactly: "read" is asked (and end of input denies).
    EXPECT_EQ(qe::prompt_terminal_approval(state, "read", "{}", none, quiet), ApprovalAnswer::Deny);
    EXPECT_EQ(qe::prompt_terminal_approval(state, "Edit", "{}", none, quiet), ApprovalAnswer::Deny);
}

TEST(TerminalApproval, AutoApproveAsksNothing) {
    auto state = qe::TerminalApproval::from_config(true, {});
    std::istringstream in("n\n");
    std::ostringstream err;
    EXPECT_EQ(qe::prompt_terminal_approval(state, "Bash", "{}", in, err), ApprovalAnswer::Allow);
    EXPECT_EQ(err.str(), "");
}

} // namespace
