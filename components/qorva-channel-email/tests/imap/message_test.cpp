/*
 * Table-driven checks of how one raw mail becomes a message and how a sender is reduced to a
 * comparable address. Each row of the parse table goes through parse_inbound_email with UID 7, and
 * a failed assertion names its row through the scoped trace. The UID matters because it fills in
 * for a missing Message-ID or From. Body text is kept as written except for its trailing line
 * break.
 */
#include <gtest/gtest.h>
#include <qorva_channel_email/imap/message.hpp>

namespace {

using namespace qorva_channel_email;
using namespace qorva_channel_email::imap;

// One row: the raw mail and the four values expected from it. A missing or unreadable date is
// expected as timestamp 0.
struct ParseCase {
    const char* name;
    std::string raw;
    std::string message_id;
    std::string sender;
    std::string text;
    std::int64_t timestamp;
};

// The body loses trailing LFs first and trailing CRs second, so "Line\r\n\r\n" shrinks to
// "Line\r\n\r" and then to "Line\r\n". In the first row 10:00 at +0200 is 08:00 UTC, the same
// 1751356800 as in the row with the comment.
TEST(ParseInboundEmail, ReadsTheFourHeadersAndTheBodyAsWritten) {
    const std::vector<ParseCase> cases = {
        {"plain", "From: Alice <alice@example.com>\r\nSubject: Hi\r\nMessage-ID: <abc@x>\r\n"
                  "Date: Tue, 1 Jul 2025 10:00:00 +0200\r\n\r\nLine\r\n\r\n",
         "abc@x", "Alice <alice@example.com>", "Hi\n\nLine\r\n", 1751356800},
        {"trailing LF removed before CR", "Subject: Hi\r\n\r\nLine\r\n\r\n\n\n", "uid:7",
         "unknown@uid-7", "Hi\n\nLine\r\n", 0},
        {"folded subject", "Subject: first\r\n\tsecond  \r\nFrom: a@b\r\n\r\nbody", "uid:7", "a@b",
         "first second\n\nbody", 0},
        {"empty subject gives the body", "Subject:\r\nFrom: a@b\r\n\r\nonly body", "uid:7", "a@b",
         "only body", 0},
        {"no blank line: all header", "From: a@b\r\nSubject: just this", "uid:7", "a@b",
         "just this", 0},
        {"bare LF split", "From: a@b\nSubject: s\n\nbody\n", "uid:7", "a@b", "s\n\nbody", 0},
        {"capitalised FROM not recognised", "FROM: a@b\r\n\r\nx", "uid:7", "unknown@uid-7", "x", 0},
        {"lower-case names recognised", "from: a@b\r\nsubject: s\r\nmessage-id: <m>\r\n\r\n",
         "m", "a@b", "s", 0},
        {"last occurrence wins", "From: first@x\r\nFrom: second@x\r\n\r\nb", "uid:7",
         "second@x", "b", 0},
        {"empty Message-ID stays empty", "Message-Id:\r\n\r\nb", "", "unknown@uid-7", "b", 0},
        {"unreadable date", "Date: yesterday\r\n\r\nb", "uid:7", "unknown@uid-7", "b", 0},
        {"date with a trailing comment", "Date: Tue, 1 Jul 2025 08:00:00 +0000 (UTC)\r\n\r\nb",
         "uid:7", "unknown@uid-7", "b", 1751356800},
        {"encoded words stay as they are", "Subject: =?utf-8?q?h=C3=A9?=\r\n\r\n", "uid:7",
         "unknown@uid-7", "=?utf-8?q?h=C3=A9?=", 0},
        {"continuation without a header", "\tstray\r\nFrom: a@b\r\n\r\nb", "uid:7", "a@b", "b",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto mail = parse_inbound_email(c.raw, 7);
        ASSERT_TRUE(mail) << mail.error().display();
        EXPECT_EQ(mail->message_id, c.message_id);
        EXPECT_EQ(mail->sender, c.sender);
        EXPECT_EQ(mail->text(), c.text);
        EXPECT_EQ(mail->timestamp, c.timestamp);
    }
}

TEST(ParseInboundEmail, RefusesInvalidUtf8) {
    // 0xC3 opens a two-byte sequence, but 0x28 is no continuation byte, so decoding fails.
    auto mail = parse_inbound_email("From: a@b\r\n\r\nbad \xC3\x28 byte", 3);
    ASSERT_FALSE(mail);
    EXPECT_EQ(mail.error().kind(), EmailError::Kind::Decode);
    EXPECT_TRUE(mail.error().display().starts_with("decode rfc5322: utf-8: "))
        << mail.error().display();
    EXPECT_EQ(mail.error().to_channel_error().display().substr(0, 23), "channel error: decode: ");
}

// The first non-empty pair of angle brackets wins; with "<>" the whole text is kept. Lower-casing
// reaches beyond ASCII, as "ÄB" shows.
TEST(NormalizeSenderAddress, ComparesAddressesOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Alice <ALICE@Example.COM> ", "alice@example.com"},
        {"alice@example.com", "alice@example.com"},
        {"\"alice@example.com\"", "alice@example.com"},
        {"'Alice@example.com'", "alice@example.com"},
        {"Alice <>", "alice <>"},
        {"Alice", "alice"},
        {"\"Ünïcode\" <ÄB@x.de>", "äb@x.de"},
        {"<a@b> <c@d>", "a@b"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(normalize_sender_address(in), out) << in;
}

} // namespace
