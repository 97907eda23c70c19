/*
 * Checks how a chain of errors is turned into text and compared, and how strings are quoted for
 * debug output. context() makes the present error the cause of a new outer one, so the newest
 * message stands first. The three text forms show the outer message alone, the chain joined by
 * colons, or a block that lists the causes.
 */
#include <gtest/gtest.h>
#include <memory>
#include <qorva_base/error.hpp>
#include <string>
#include <vector>

namespace qorva_base {
namespace {

TEST(ErrorTest, DisplayChainAndDebugForms) {
    struct Case {
        Error error;
        std::string display;
        std::string chain;
        std::string debug;
    };
    // context() is called on this constant in more than one row, so it must build a new error and
    // leave root as it is.
    const Error root("Permission denied (os error 13)");
    // A lone cause is printed without a number; two or more are counted from 0, beginning below
    // the outer message. Further lines of a cause line up with its text: four spaces in without a
    // number, seven after "0: ".
    const std::vector<Case> cases = {
        {root, "Permission denied (os error 13)", "Permission denied (os error 13)",
         "Permission denied (os error 13)"},
        {root.context("failed to save session"), "failed to save session",
         "failed to save session: Permission denied (os error 13)",
         "failed to save session\n\nCaused by:\n    Permission denied (os error 13)"},
        {root.context("writing index.json").context("turn failed"), "turn failed",
         "turn failed: writing index.json: Permission denied (os error 13)",
         "turn failed\n\nCaused by:\n    0: writing index.json\n    1: Permission denied (os error "
         "13)"},
        {Error("outer", Error("two\nlines")), "outer", "outer: two\nlines",
         "outer\n\nCaused by:\n    two\n    lines"},
        {Error("outer", Error("a\nb", Error("c"))), "outer", "outer: a\nb: c",
         "outer\n\nCaused by:\n    0: a\n       b\n    1: c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.display_chain(), c.chain);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

TEST(ErrorTest, CausesAndEquality) {
    const Error e = Error("inner").context("outer");
    // Stops the test here on a null cause, since the next lines dereference it.
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_EQ(e.cause()->message(), "inner");
    EXPECT_EQ(e.cause()->cause(), nullptr);
    // Equality takes in the whole chain: the same outer message with no cause, or with another
    // cause, is a different error.
    EXPECT_EQ(e, Error("outer", Error("inner")));
    EXPECT_NE(e, Error("outer"));
    EXPECT_NE(e, Error("outer", Error("other")));
}

// Offers display() and nothing else, which is enough for Error::from to make a one-message error
// of it.
struct FakeError {
    std::string display() const { return "fake failure"; }
};

TEST(ErrorTest, FromAnyErrorWithDisplay) {
    EXPECT_EQ(Error::from(FakeError{}).display_chain(), "fake failure");
    EXPECT_EQ(Error::from(FakeError{}).context("loading").display_chain(), "loading: fake failure");
}

TEST(ErrorTest, DebugQuote) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"it's", R"("it's")"},
        {std::string("\n\r\t\0", 4), R"("\n\r\t\0")"},
        {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80", "\"café 日本 😀\""},
        {"\xC2\x85", R"("\u{85}")"}, // C1 control (NEL)
        {"a\xC2\xA0"
         "b",
         R"("a\u{a0}b")"},                    // no-break space
        {"\xE2\x80\x8B", R"("\u{200b}")"},    // zero-width space (format)
        {"\xE2\x80\xA8", R"("\u{2028}")"},    // line separator
        {"e\xCC\x81", R"("e\u{301}")"},       // combining acute accent
        {"\xEE\x80\x80", R"("\u{e000}")"},    // private use
        {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""}, // ill-formed: U+FFFD shown as is
    };
    for (const Case& c : cases)
        EXPECT_EQ(debug_quote(c.input), c.expected) << c.input;
}

// A set but empty string gives Some(""), so it cannot be mistaken for None; the content goes
// through the same quoting as above.
TEST(ErrorTest, DebugOptional) {
    EXPECT_EQ(debug_optional(std::nullopt), "None");
    EXPECT_EQ(debug_optional(std::string("main")), R"(Some("main"))");
    EXPECT_EQ(debug_optional(std::string("a\"b")), R"(Some("a\"b"))");
    EXPECT_EQ(debug_optional(std::string()), R"(Some(""))");
}

} // namespace
} // namespace qorva_base
