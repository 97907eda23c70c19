/*
 * Pins three string helpers down with literal inputs: one decides whether a provider error message
 * is fatal, one cuts a text at a byte limit and appends a marker, one recognises hook notices. The
 * tests share no state and may run in any order. Both tables mix hits with near misses and print
 * the row's text on failure, so a changed matching rule shows up as the input it broke.
 */
#include <gtest/gtest.h>
#include <qorva_agent/engine/text.hpp>
#include <string>

namespace {

using qorva_agent::engine::is_fatal_provider_error;
using qorva_agent::engine::is_hook_notice;
using qorva_agent::engine::truncate_with_marker;

TEST(IsFatalProviderError, DecidesByPrefixAndStandaloneCodes) {
    struct Case {
        std::string message;
        bool fatal;
    };
    // A code counts only when no other digit touches it: 4011, 4290 and 1401 are not hits. 418 is
    // fatal right after the API error prefix but not in the middle of a sentence, and 500 is not
    // fatal even there.
    const Case cases[] = {
        {"API error 401: {\"error\":\"bad key\"}", true},
        {"API error 4011", false},
        {"API error 418 teapot", true},
        {"the server said 418 once", false},
        {"API 429", true},
        {"API 42", false},
        {"rate limited (429) by upstream", true},
        {"payload 413, too big", true},
        {"code 4290 then later 429 alone", false},
        {"API error 500: overloaded", false},
        {"Connection error: connection reset by peer", false},
        {"provider stream closed before a Done event (truncated response)", false},
        {"", false},
        {"api error 401: lower case words", true}, // decided by the standalone 401
        {"error 4000 and 1401", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_fatal_provider_error(c.message), c.fatal) << c.message;
}

TEST(TruncateWithMarker, KeepsCharactersThatBeginBeforeTheLimit) {
    const std::string ascii(5000, 'a');
    const std::string cut = truncate_with_marker(ascii, 4096);
    EXPECT_EQ(cut, std::string(4096, 'a') + "\xE2\x80\xA6[truncated]");
    // 4096 kept bytes, 3 for the UTF-8 ellipsis and 11 for the bracketed word.
    EXPECT_EQ(cut.size(), 4110U);

    // Bytes 4094..4097 form one four-byte character: it stays whole.
    std::string straddling = std::string(4094, 'b') + "\xF0\x9F\x98\x80" + std::string(100, 'c');
    EXPECT_EQ(truncate_with_marker(straddling, 4096),
              std::string(4094, 'b') + "\xF0\x9F\x98\x80" + "\xE2\x80\xA6[truncated]");

    // A text exactly at the limit is not cut and gets no marker.
    EXPECT_EQ(truncate_with_marker(std::string(4096, 'x'), 4096), std::string(4096, 'x'));
    EXPECT_EQ(truncate_with_marker("", 0), "");
}

TEST(IsHookNotice, MatchesOnlyThePrefixesAtTheStart) {
    struct Case {
        std::string text;
        bool notice;
    };
    // The bracket forms need no closing bracket, but the colon must be there.
    const Case cases[] = {
        {"[plugin-hook:p:h] on_turn_end fired (turn 0)", true},
        {"[hook:no closing bracket", true},
        {" [hook:x] leading space", false},
        {"see [hook:x] later", false},
        {"on_turn_end fired", true},
        {"on_turn_end fire", false},
        {"pre_session fired and more words", true},
        {"session_start fired ", false},
        {"", false},
        {"[hook", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_hook_notice(c.text), c.notice) << c.text;
}

} // namespace
