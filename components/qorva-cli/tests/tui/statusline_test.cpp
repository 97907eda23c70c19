// The status-line command run through a real /bin/sh, and its input document.

#include <qorva_cli/tui/background.hpp>
#include <qorva_cli/tui/statusline.hpp>

#include <gtest/gtest.h>

#include <cmath>

namespace qorva_cli::tui {
namespace {

// Checks the JSON document handed to a status-line command, then runs real shell commands and
// compares the single line kept from each. A last test covers how the environment tells a light
// terminal background from a dark one.
TEST(Statusline, Document) {
    // The text is compared exactly, so key order counts too. The remaining share is 100 - 37.5 =
    // 62.5, and 200000 does not yet exceed the limit, while 200001 below does.
    EXPECT_EQ(build_statusline_input("quorvel", "", "", "/w", "/w", "0.10.0", 0.0, 0, 37.5, 200000),
              R"({"context_window":{"context_window_size":200000,"remaining_pct":62.5,"used_pct":37.5},)"
              R"("contract_version":1,"cost":{"total_cost_usd":0.0,"total_duration_ms":0},)"
              R"("exceeds_200k_tokens":false,"model":{"display_name":"","id":""},)"
              R"("rate_limits":{"five_hour":null,"seven_day":null},"session_name":"quorvel","version":"0.10.0",)"
              R"("workspace":{"current_dir":"/w","project_dir":"/w"}})");
    // JSON has no NaN, so an unknown share turns both percentages into null.
    const std::string big = build_statusline_input("s", "", "", "", "", "v", 0.0, 0, std::nan(""), 200001);
    EXPECT_NE(big.find(R"("remaining_pct":null,"used_pct":null)"), std::string::npos) << big;
    EXPECT_NE(big.find(R"("exceeds_200k_tokens":true)"), std::string::npos);
}

TEST(Statusline, CommandRuns) {
    struct Case {
        std::string command;
        std::optional<std::string> line;
    };
    // Only the first line counts, stripped of control characters; an empty one, a failing exit
    // status or a late answer gives none. The grep case shows that the document arrives on
    // standard input. In the last case 4095 letters leave room for one byte of the two-byte "é"
    // before the cut at 4096, and that half becomes U+FFFD.
    const Case cases[] = {
        {"printf 'hello\\nworld\\n'", "hello"},
        {"printf 'hello\\r\\nworld'", "hello"},
        {"printf '\\nlater'", std::nullopt},
        {"printf '\\033[31mred\\033[0m\\tx'", "[31mred[0mx"},
        {"echo oops; exit 1", std::nullopt},
        {"sleep 2; echo late", std::nullopt},
        {"grep -o '\"contract_version\":1'", "\"contract_version\":1"},
        {"head -c 4095 /dev/zero | tr '\\0' a; printf '\\303\\251'; head -c 900 /dev/zero | tr '\\0' b",
         std::string(4095, 'a') + "\uFFFD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run_statusline_once(c.command, qorva_runtime::CancelToken::never()), c.line) << c.command;
    EXPECT_EQ(current_statusline_text(), std::nullopt); // nothing was started
}

TEST(Background, ColorfgbgAndTermProgram) {
    struct Case {
        std::optional<std::string> colorfgbg;
        std::optional<std::string> term_program;
        bool light;
    };
    // The part after the last semicolon decides: 15 is light, 0 and 7 are dark. With "default" or
    // -1 there, TERM_PROGRAM decides instead, and its case matters.
    const Case cases[] = {
        {"15;0", std::nullopt, false}, {"0;15", std::nullopt, true}, {"0;7", std::nullopt, false},
        {"0;default", "Apple_Terminal", true}, {"15;", std::nullopt, false}, {"0;+12", std::nullopt, true},
        {"0;-1", "Apple_Terminal", true}, {"12", std::nullopt, true}, {std::nullopt, std::nullopt, false},
        {std::nullopt, "apple_terminal", false}, {"0;99999999999", std::nullopt, false},
    };
    for (const auto& c : cases) {
        qorva_base::MapEnvironment env;
        // Absent values stay unset, so they are not mistaken for empty ones.
        if (c.colorfgbg) env.set("COLORFGBG", *c.colorfgbg);
        if (c.term_program) env.set("TERM_PROGRAM", *c.term_program);
        EXPECT_EQ(terminal_prefers_light_background(env), c.light) << c.colorfgbg.value_or("-");
    }
    // A sign without digits is no answer at all, which differs from an answer of dark.
    EXPECT_EQ(colorfgbg_background_is_light("+"), std::nullopt);
    EXPECT_EQ(colorfgbg_background_is_light("0;15 "), std::optional<bool>(true));
}

} // namespace
} // namespace qorva_cli::tui
