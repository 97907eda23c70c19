/*
 * Checks the text work behind an email without any network: reading one mailbox, building the
 * message, dot stuffing, taking an id from the server's reply and sorting failures into kinds. The
 * Mailbox that read_mailbox returns is the type build_message takes for sender and recipient. Each
 * function is called directly with fixed input, mostly from tables or single lines of input and
 * expected output. The tests share no state and can run in any order.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <qorva_base/siphash.hpp>
#include <qorva_channel_email/smtp/client.hpp>
#include <qorva_channel_email/smtp/message.hpp>

namespace {

using namespace qorva_channel_email::smtp;

TEST(ReadMailbox, ReadsAddressesWithAndWithoutDisplayNames) {
    struct Case {
        std::string text;
        std::optional<std::string> name;
        std::string address;
    };
    // Outer spaces and the quotes around a name are dropped, and a comma inside quotes does not
    // split the text. An address in angle brackets without a name gives nullopt, not an empty
    // name. Non-ASCII letters are accepted in the display name, though the refusals below show
    // they are not in the address.
    const std::vector<Case> cases = {
        {"alice@example.com", std::nullopt, "alice@example.com"},
        {"  Alice <alice@example.com> ", "Alice", "alice@example.com"},
        {"\"Doe, Jane\" <jane.doe@mail.example.org>", "Doe, Jane", "jane.doe@mail.example.org"},
        {"<bob+tag@[127.0.0.1]>", std::nullopt, "bob+tag@[127.0.0.1]"},
        {"Zoë <zoe@example.com>", "Zoë", "zoe@example.com"},
    };
    for (const auto& c : cases) {
        auto read = read_mailbox(c.text);
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        EXPECT_EQ(read->display_name, c.name) << c.text;
        EXPECT_EQ(read->address, c.address) << c.text;
    }
}

TEST(ReadMailbox, RefusesWhatIsNotOneMailbox) {
    // Each text is paired with its exact error. A line break must be refused because the address
    // goes into a header line, where "\r\nBcc: ..." would start a header of its own. The NUL case
    // passes the length 18, 17 characters and the NUL; without it the string would end before the
    // NUL and be a valid address.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "empty address"},
        {"   ", "empty address"},
        {"alice", "missing '@'"},
        {"alice@example.com\r\nBcc: eve@evil.test", "contains a line break or NUL"},
        {"alice@example.com\nX: y", "contains a line break or NUL"},
        {std::string("alice@example.com\0", 18), "contains a line break or NUL"},
        {"Alice <alice@example.com", "unterminated '<'"},
        {"<a@b.c> , <eve@evil.test>", "text after '>'"},
        {"a@b.c, eve@evil.test", "invalid address"},
        {"a b@c.d", "invalid address"},
        {"@example.com", "invalid address"},
        {"alice@", "invalid address"},
        {"alice@exa mple.com", "invalid address"},
        {"alïce@example.com", "invalid address"},
        {"a..b@example.com", "invalid address"},
    };
    for (const auto& [text, error] : cases) {
        auto read = read_mailbox(text);
        ASSERT_FALSE(read) << text;
        EXPECT_EQ(read.error(), error) << text;
    }
}

TEST(BuildMessage, WritesTheFixedHeadersAndAnEncodedBody) {
    const Mailbox from{"Quorvel Bot", "bot@example.com"};
    const Mailbox to{std::nullopt, "alice@example.com"};
    // These seconds since 1970 are 08:00:00 UTC on 1 July 2025, the value the Date header must
    // show.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1751356800));
    auto ascii = build_message(from, to, "hello\nworld", now);
    ASSERT_TRUE(ascii);
    // The 4 keeps the blank line that ends the headers. Searching just this part means that a
    // match cannot come from the body.
    const std::string head = ascii->substr(0, ascii->find("\r\n\r\n") + 4);
    // The Message-ID is checked from both sides, up to its "<" here and from its "@example.com>"
    // below, so the part between them may differ from run to run.
    EXPECT_TRUE(ascii->starts_with("From: Quorvel Bot <bot@example.com>\r\n"
                                   "To: alice@example.com\r\n"
                                   "Subject: \r\n"
                                   "Date: Tue, 01 Jul 2025 08:00:00 +0000\r\n"
                                   "Message-ID: <"))
        << *ascii;
    EXPECT_NE(head.find("@example.com>\r\nMIME-Version: 1.0\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\n"
                        "Content-Transfer-Encoding: 7bit\r\n\r\n"),
              std::string::npos)
        << head;
    // The single "\n" has become CRLF, and the last line, which came without a line break, has
    // gained one.
    EXPECT_TRUE(ascii->ends_with("\r\n\r\nhello\r\nworld\r\n"));

    // Text outside ASCII changes the form: the name becomes an encoded word, and the body switches
    // from 7bit to base64. The six UTF-8 bytes of "héllo" give the eight characters "aMOpbGxv".
    auto utf8 = build_message({std::string("Zoë"), "z@example.com"}, to, "héllo", now);
    ASSERT_TRUE(utf8);
    EXPECT_TRUE(utf8->starts_with("From: =?utf-8?B?Wm/Dqw==?= <z@example.com>\r\n")) << *utf8;
    EXPECT_NE(utf8->find("Content-Transfer-Encoding: base64\r\n\r\naMOpbGxv\r\n"),
              std::string::npos)
        << *utf8;

    // The byte C3 opens a two-byte sequence, but 28 is not a continuation byte. Such text is
    // refused, not repaired.
    auto bad = build_message(from, to, "\xC3\x28", now);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "invalid utf-8 in the text");
}

TEST(DotStuff, DoublesLeadingDotsAndEndsTheData) {
    // Every line that starts with a dot gains one, so "." becomes ".." and ".." becomes "...". The
    // text already ends in CRLF, so just the closing ".\r\n" is added.
    EXPECT_EQ(dot_stuff("a\r\n.b\r\n..\r\n.\r\nc\r\n"), "a\r\n..b\r\n...\r\n..\r\nc\r\n.\r\n");
    // The start of the text counts as the start of a line, and a missing last CRLF is added, as
    // the closing dot must stand on a line of its own.
    EXPECT_EQ(dot_stuff(".x"), "..x\r\n.\r\n");
}

TEST(MessageIdFromReply, TakesTheQueueIdOrHashesTheReply) {
    EXPECT_EQ(message_id_from_reply({"2.0.0 Ok: queued as 4F2A81C0"}), "4F2A81C0");
    // The marker is found in any letter case, the spaces after it are skipped, and the id ends at
    // the next space.
    EXPECT_EQ(message_id_from_reply({"2.0.0 OK: QUEUED AS   AbC123 thanks"}), "AbC123");
    // The lines are joined before the search, so the marker and the id may stand on different
    // lines.
    EXPECT_EQ(message_id_from_reply({"first", "queued as", "X9"}), "X9");
    const std::vector<std::string> plain = {"2.0.0 Ok", "done"};
    // Without a queue id the hash covers the lines joined by one space plus a final 0xff byte, so
    // the same reply gives the same id again.
    const std::uint64_t hash = qorva_base::siphash13(std::string("2.0.0 Ok done") + '\xff');
    EXPECT_EQ(message_id_from_reply(plain), fmt::format("smtp-{:x}", hash));
    // A marker with nothing after it counts as no id and falls back to the hash.
    EXPECT_EQ(message_id_from_reply({"ok queued as "}).substr(0, 5), "smtp-");
}

TEST(ClassifyFailure, TextBeforeReplyCode) {
    using Kind = SmtpFailure::Kind;
    EXPECT_EQ(classify_failure("AUTH PLAIN rejected: 535 5.7.8 bad", 535), Kind::Auth);
    EXPECT_EQ(classify_failure("MAIL FROM rejected: 530 5.7.0 Authentication required", 530),
              Kind::Auth);
    // Wording about credentials is enough for Auth, in any letter case and with no reply code at
    // hand.
    EXPECT_EQ(classify_failure("x: Invalid CREDENTIALS", std::nullopt), Kind::Auth);
    EXPECT_EQ(classify_failure("RCPT TO rejected: 550 5.1.1 no such user", 550), Kind::Permanent);
    EXPECT_EQ(classify_failure("the message rejected: 451 4.3.0 later", 451), Kind::Transient);
    EXPECT_EQ(classify_failure("connect h:1: Connection refused (os error 111)", std::nullopt),
              Kind::Transient);
    // A 535 that stands alone in the text counts even when no code is passed, whereas the two
    // ports below, 45351 and 5350, merely contain those digits and must stay Transient.
    EXPECT_EQ(classify_failure("535 5.7.8 bad", std::nullopt), Kind::Auth);
    // A port that holds the digits 535 says nothing about the credentials.
    EXPECT_EQ(classify_failure("127.0.0.1:45351 does not offer STARTTLS; refusing to send without "
                               "TLS",
                               std::nullopt),
              Kind::Transient);
    EXPECT_EQ(classify_failure("connect h:5350: timed out", std::nullopt), Kind::Transient);
}

} // namespace
