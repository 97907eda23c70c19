/*
 * Drives the terminal approval prompt with string streams in place of a terminal, checking both
 * the answer and the exact text written. Each call takes a TerminalApproval state that holds the
 * allowed tool names; an "always" answer adds to it, and a tool already allowed is approved
 * without reading or writing. Tests therefore reuse one state where a grant should carry over and
 * make a new one where it should not.
 */
#include <gtest/gtest.h>
#include <qorva_agent/engine/approval.hpp>
#include <sstream>

namespace {

namespace qe = qorva_agent::engine;
using qe::ApprovalAnswer;

// The complete expected text, including the leading newline and the missing one at the end, so the
// answer is typed on the same line as the question.
constexpr std::string_view question = "\n[tool] Bash({\"command\":\"ls\"})\n[a]lways allows every "
                                      "Bash call for the rest of this run\n"
                                      "Allow? [y]es / [n]o / [a]lways / [q]uit > ";

TEST(TerminalApproval, AnswersFromOneLine) {
    struct Case {
        std::string input;
        ApprovalAnswer answer;
    };
    // Input is trimmed and case is ignored, so "  YES  " allows. A bare Enter allows as well, but
    // an empty stream is Unanswered: "\n" is a line, "" is the end of input. "quit" counts without
    // a newline, and anything not recognised denies, including "y" followed by an invalid byte.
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
        // Holds for each case, even the one with no input: the question is written once, before
        // the answer is read.
        EXPECT_EQ(err.str(), question);
    }
}

TEST(TerminalApproval, AlwaysRemembersOnlyThatTool) {
    // The duplicate name collapses, leaving one entry.
    auto state = qe::TerminalApproval::from_config(false, {"Read", "Read"});
    EXPECT_EQ(state.allowed.size(), 1U);
    std::istringstream in("Always\n");
    std::ostringstream err;
    // "Always" is reported as a plain Allow; what sets it apart is the name it leaves in state.
    EXPECT_EQ(qe::prompt_terminal_approval(state, "Bash", "{}", in, err), ApprovalAnswer::Allow);

    // An empty stream makes any attempt to ask come back Unanswered, so Allow from it proves that
    // nothing was read.
    std::istringstream none;
    std::ostringstream quiet;
    EXPECT_EQ(qe::prompt_terminal_approval(state, "Bash", "{}", none, quiet),
              ApprovalAnswer::Allow);
    EXPECT_EQ(qe::prompt_terminal_approval(state, "Read", "{}", none, quiet),
              ApprovalAnswer::Allow);
    // Has to come before the next two prompts, which do ask and therefore write to quiet.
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
    // This form takes the registered name first and the name to display second.
    EXPECT_EQ(qe::prompt_terminal_approval(state, "mcp__look__read", "mcp look \u00b7 read", "{}", in, err),
              ApprovalAnswer::Allow);
    // The call line shows the display name, while the "always" line gives the registered name,
    // which is the one stored.
    EXPECT_EQ(err.str(), "\n[tool] mcp look \u00b7 read({})\n[a]lways allows every mcp__look__read "
                         "call for the rest "
                         "of this run\nAllow? [y]es / [n]o / [a]lways / [q]uit > ");
    EXPECT_TRUE(state.allowed.contains("mcp__look__read"));
    EXPECT_FALSE(state.allowed.contains("mcp look \u00b7 read"));
}

// Read from a pipe, a call shown in parts is printed whole before its one question, so the
// piped answers stay in step with the calls; the note of what is left belongs to a terminal.
TEST(TerminalApproval, APipedQuestionPrintsTheWholeCallBeforeItsOneQuestion) {
    auto state = qe::TerminalApproval::from_config(false, {});
    // One answer for each call. Were the first call to ask again for its second part, it would use
    // up the "n" meant for the second call.
    std::istringstream in("y\nn\n");
    std::ostringstream err;
    // CallShown holds the part shown first and the rest; from a pipe they are printed joined, as
    // "pad SPAWN-TAIL".
    EXPECT_EQ(qe::prompt_terminal_approval(
                  state, "Spawn", qe::CallShown("{\"prompt\":\"pad", " SPAWN-TAIL\"}"), in, err),
              ApprovalAnswer::Allow);
    EXPECT_EQ(qe::prompt_terminal_approval(state, "Spawn", qe::CallShown("{}"), in, err),
              ApprovalAnswer::Deny);
    const std::string always = "[a]lways allows every Spawn call for the rest of this run\n";
    EXPECT_EQ(err.str(), "\n[tool] Spawn({\"prompt\":\"pad SPAWN-TAIL\"})\n" + always +
                             "Allow? [y]es / [n]o / [a]lways / [q]uit > \n[tool] Spawn({})\n" +
                             always + "Allow? [y]es / [n]o / [a]lways / [q]uit > ");
    EXPECT_EQ(qe::CallShown("a", "b\u00e9c").rest_note(),
              "\u2026 3 more characters of this call not shown yet: [y], Enter or [a] prints them "
              "and asks again");
}

TEST(TerminalApproval, AutoApproveAsksNothing) {
    auto state = qe::TerminalApproval::from_config(true, {});
    // A waiting "n" would deny the call if it were read, so Allow shows that the input was left
    // alone.
    std::istringstream in("n\n");
    std::ostringstream err;
    EXPECT_EQ(qe::prompt_terminal_approval(state, "Bash", "{}", in, err), ApprovalAnswer::Allow);
    EXPECT_EQ(err.str(), "");
}

} // namespace
