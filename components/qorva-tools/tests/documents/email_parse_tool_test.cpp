/*
 * Checks how the email tool turns a message or a mailbox into a text summary. Most cases write raw
 * bytes to a temporary file, run the tool on it and compare the output, so spacing and
 * placeholders are fixed here too. A file ending in .mbox is split into messages that are listed
 * with their headers and attachments, while other files are parsed as one message whose body is
 * shown as well. The mailbox splitter and the formatting functions also have tests of their own
 * that need no file.
 */
#include "files/file_test_support.hpp"

#include <filesystem>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/documents/email_parse_tool.hpp>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qorva_tools::email;
using qorva_tools::ToolOutput;

// Mail lines end in CR LF, so a CR goes in before each LF. The input must use bare LF, since an
// existing CR would be doubled.
std::string crlf(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The outer part b1 holds a nested b2 with a plain and an HTML version of the text, followed by
// four attachments. Each shows a different source for the name: the disposition's filename wins
// over the type's name, the image has only a name and no disposition, the third part has neither,
// and the last is an entire message.
const std::string full_message = crlf("From: Ann Example <ann@example.com>\n"
                                      "To: bob@example.com, Carl <carl@example.com>\n"
                                      "Cc: dave@example.com\n"
                                      "Subject: Quarterly =?UTF-8?Q?r=C3=A9sum=C3=A9?=\n"
                                      "Date: Tue, 1 Jul 2025 10:20:30 -0500\n"
                                      "MIME-Version: 1.0\n"
                                      "Content-Type: multipart/mixed; boundary=\"b1\"\n"
                                      "\n"
                                      "--b1\n"
                                      "Content-Type: multipart/alternative; boundary=\"b2\"\n"
                                      "\n"
                                      "--b2\n"
                                      "Content-Type: text/plain; charset=utf-8\n"
                                      "Content-Transfer-Encoding: quoted-printable\n"
                                      "\n"
                                      "Hello Bob,=0Athe figures are attached. Caf=C3=A9.\n"
                                      "--b2\n"
                                      "Content-Type: text/html; charset=utf-8\n"
                                      "\n"
                                      "<p>Hello Bob</p>\n"
                                      "--b2--\n"
                                      "--b1\n"
                                      "Content-Type: application/pdf; name=\"ignored.pdf\"\n"
                                      "Content-Disposition: attachment; filename=\"report.pdf\"\n"
                                      "Content-Transfer-Encoding: base64\n"
                                      "\n"
                                      "MDEyMzQ1Njc4OQ==\n"
                                      "--b1\n"
                                      "Content-Type: image/png; name=\"chart.png\"\n"
                                      "Content-Transfer-Encoding: base64\n"
                                      "\n"
                                      "AAEC\n"
                                      "--b1\n"
                                      "Content-Type: application/octet-stream\n"
                                      "Content-Disposition: attachment\n"
                                      "\n"
                                      "raw bytes\n"
                                      "--b1\n"
                                      "Content-Type: message/rfc822\n"
                                      "Content-Disposition: attachment; filename=\"fwd.eml\"\n"
                                      "\n"
                                      "From: x@example.com\n"
                                      "Subject: inner\n"
                                      "\n"
                                      "inner body\n"
                                      "--b1--\n");

// Each test gets a new directory, so the same file name can be used in several tests.
class EmailParseTest : public ::testing::Test {
protected:
    qorva_testkit::TempDir dir{"qorva-email"};
    EmailParseTool tool;

    // The bytes are written as given, without adding CR. The name matters as well as the content,
    // because its ending decides whether the file is read as a mailbox.
    ToolOutput parse(const std::string& name, std::string_view bytes) {
        return tool.execute({{"file_path", dir.write(name, bytes).string()}});
    }
};

// Covers decoding, attachment order and the choice of body in one message with CR LF line ends.
TEST_F(EmailParseTest, AFullMessage) {
    const auto out = parse("full.eml", full_message);
    ASSERT_FALSE(out.is_error) << out.output;
    // Part bodies end before the line break that opens the next boundary.
    const auto inner_size =
        std::string("From: x@example.com\r\nSubject: inner\r\n\r\ninner body").size();
    // The encoded subject and the quoted-printable body come out as UTF-8, and =0A becomes a real
    // line break. The date keeps its own offset of -05:00 and is not converted to UTC. Sizes are
    // those of the decoded data: AAEC is four base64 characters, thus 3 bytes. The forwarded
    // message counts as one attachment, and its own subject appears nowhere. The HTML version is
    // left out because there is plain text.
    EXPECT_EQ(out.output, "From:    Ann Example <ann@example.com>\n"
                          "To:      bob@example.com, Carl <carl@example.com>\n"
                          "Cc:      dave@example.com\n"
                          "Subject: Quarterly r\u00e9sum\u00e9\n"
                          "Date:    2025-07-01T10:20:30-05:00\n"
                          "\n"
                          "Attachments:\n"
                          "  [0] report.pdf (10 bytes)\n"
                          "  [1] chart.png (3 bytes)\n"
                          "  [2] (unnamed) (9 bytes)\n" +
                              fmt::format("  [3] fwd.eml ({} bytes)\n", inner_size) +
                              "\n"
                              "--- Body ---\n"
                              "Hello Bob,\nthe figures are attached. Caf\u00e9.");
}

// Each missing header has its own placeholder, and the Attachments section stays even when there
// is nothing in it.
TEST_F(EmailParseTest, MissingHeadersAndBodies) {
    EXPECT_EQ(parse("bare.eml", "From: solo@example.com\n\n"),
              ToolOutput::success(
                  "From:    solo@example.com\nTo:      (none)\nCc:      (none)\n"
                  "Subject: (no subject)\nDate:    (no date)\n\nAttachments:\n  (none)\n\n"
                  "--- Body ---\n"));
    // This message has no text part at all, which gives the note about no plain-text body. The
    // bare message above does have a body, an empty one, so nothing follows its heading. The
    // offset +0000 is written as Z.
    const auto attachment_only =
        parse("att.eml", "From: a@example.com\nDate: Wed, 2 Jul 2025 08:00:00 +0000\nSubject: s\n"
                         "Content-Type: multipart/mixed; boundary=x\n\n--x\n"
                         "Content-Type: application/zip\nContent-Disposition: attachment; "
                         "filename=a.zip\n\nPK\n--x--\n");
    EXPECT_EQ(attachment_only,
              ToolOutput::success("From:    a@example.com\nTo:      (none)\nCc:      (none)\n"
                                  "Subject: s\nDate:    2025-07-02T08:00:00Z\n\nAttachments:\n"
                                  "  [0] a.zip (2 bytes)\n\n--- Body ---\n(no plain-text body)"));
}

// A group such as "Team: a, b;" is replaced by its members, in order and together with the
// addresses outside it. A group without members leaves nothing to show, so Cc reads (none) as if
// the header were missing.
TEST_F(EmailParseTest, GroupMembersAreListedWithoutTheGroup) {
    const auto out = parse("group.eml", "From: Team Lead <lead@example.com>\nTo: Team: "
                                        "x@example.com, Zed <z@example.com>;, w@example.com\n"
                                        "Cc: undisclosed-recipients:;\n\nbody\n");
    ASSERT_FALSE(out.is_error) << out.output;
    EXPECT_TRUE(out.output.starts_with(
        "From:    Team Lead <lead@example.com>\nTo:      x@example.com, Zed <z@example.com>, "
        "w@example.com\nCc:      (none)\n"))
        << out.output;
}

// Without a plain text part the HTML is turned into text.
TEST_F(EmailParseTest, HtmlOnlyBodiesBecomeText) {
    const auto out = parse(
        "html.eml", "From: a@example.com\nContent-Type: text/html; charset=utf-8\n\n"
                    "<html><head><title>T</title><style>p{color:red}</style></head><body>"
                    "<h1>Title</h1><p>Hello   <b>world</b>,<br>second line</p>"
                    "<script>alert(1)</script><ul><li>one</li><li>two</li></ul></body></html>\n");
    ASSERT_FALSE(out.is_error) << out.output;
    // The marker line has 12 characters and a line break, so adding 13 moves to the first
    // character of the body.
    const auto body = out.output.substr(out.output.find("--- Body ---\n") + 13);
    // Title, style and script contents are gone, runs of spaces shrink to one, a br gives a single
    // line break, and paragraphs are set apart by an empty line. List items start with a dash.
    EXPECT_EQ(body, "Title\n\nHello world,\nsecond line\n\n- one\n- two");
}

// When a part repeats its Content-Disposition header, the later one supplies the file name, here
// second.bin. The content abc is 3 bytes because the line break before the boundary is not part of
// it.
TEST_F(EmailParseTest, TheLastDispositionCounts) {
    const auto out =
        parse("twice.eml", "From: a@example.com\nContent-Type: multipart/mixed; boundary=x\n\n--x\n"
                           "Content-Type: text/plain\n\nhi\n--x\n"
                           "Content-Type: application/octet-stream\n"
                           "Content-Disposition: attachment; filename=first.bin\n"
                           "Content-Disposition: attachment; filename=second.bin\n\nabc\n--x--\n");
    EXPECT_NE(out.output.find("  [0] second.bin (3 bytes)"), std::string::npos) << out.output;
}

// The body limit is 50000 bytes, and a body of exactly that length is shown without a note.
TEST_F(EmailParseTest, LongBodiesAreCutOnACharacterBoundary) {
    // Runs one body through the tool and returns what is printed after the marker, including a
    // truncation note if there is one.
    const auto body_of = [&](const std::string& body) {
        const auto out = parse(
            "long.eml", "From: a@example.com\nContent-Type: text/plain; charset=utf-8\n\n" + body);
        return out.output.substr(out.output.find("--- Body ---\n") + 13);
    };
    const std::string exact(50000, 'b');
    EXPECT_EQ(body_of(exact), exact);
    // One byte more is enough: the extra c is dropped and the note is added.
    EXPECT_EQ(body_of(exact + "c"), exact + "\n\n... [email body truncated]");
    // The last character takes two bytes, so the body has 49999 + 2 = 50001. A cut at 50000 would
    // split that character, so it is left out entirely and 49999 bytes remain.
    EXPECT_EQ(body_of(std::string(49999, 'b') + "\u00e9"),
              std::string(49999, 'b') + "\n\n... [email body truncated]");
}

// A message starts at a line beginning with "From" and a space; the header "From:" has a colon
// there and does not count. Text before the first such line is dropped. The third separator
// directly follows a closing boundary, so no empty line is needed before it.
TEST_F(EmailParseTest, Mailboxes) {
    const std::string mbox =
        "preface line that belongs to no message\n"
        "From alice@example.com Mon Jul  1 10:00:00 2025\n"
        "From: Alice <alice@example.com>\nSubject: first\nDate: Mon, 30 Jun 2025 23:00:00 +0000\n\n"
        ">From the start\n\n"
        "From bob@example.com Mon Jul  1 11:00:00 2025\n"
        "From: bob@example.com\nSubject: second\n"
        "Content-Type: multipart/mixed; boundary=q\n\n--q\nContent-Type: text/plain\n\nhi\n--q\n"
        "Content-Type: text/csv; name=data.csv\nContent-Disposition: attachment\n\na,b\n--q--\n"
        "From carol@example.com Mon Jul  1 12:00:00 2025\n"
        "From: carol@example.com\n\nno subject here\n";
    // Mailboxes show headers and attachments but no bodies. The date is the one from the Date
    // header, as the first message shows: its separator line has another day and hour. Attachment
    // numbers start again at 0 in each message.
    const auto expected = ToolOutput::success(
        "Mailbox: 3 message(s)\n\n"
        "[0] From: Alice <alice@example.com>\n     Subject: first\n     Date: "
        "2025-06-30T23:00:00Z\n"
        "     Attachments:\n  (none)\n\n"
        "[1] From: bob@example.com\n     Subject: second\n     Date: (no date)\n     Attachments:\n"
        "  [0] data.csv (3 bytes)\n\n"
        "[2] From: carol@example.com\n     Subject: (no subject)\n     Date: (no date)\n     "
        "Attachments:\n"
        "  (none)");
    EXPECT_EQ(parse("box.mbox", mbox), expected);
    // The ending is compared without regard to case.
    EXPECT_EQ(parse("BOX.MBOX", mbox), expected);
    EXPECT_FALSE(parse("box.txt", mbox).output.starts_with("Mailbox:"));
    // A file called just mbox has no extension, and for std::filesystem neither has .mbox, where
    // the leading dot belongs to the name. Both are read as single messages.
    EXPECT_FALSE(parse("mbox", mbox).output.starts_with("Mailbox:"));
    EXPECT_FALSE(parse(".mbox", mbox).output.starts_with("Mailbox:"));
    // The second line is a header and not a separator, so the splitter finds no message. That is
    // an error and not an empty list.
    const auto none = dir.write("none.mbox", "no separator at all\nFrom: x@example.com\n");
    EXPECT_EQ(
        tool.execute({{"file_path", none.string()}}),
        ToolOutput::error("Failed to parse " + none.string() + ": mbox file contains no messages"));
}

// The heading gives the real number of messages even though only the first 500 are listed.
TEST_F(EmailParseTest, AMailboxOf501MessagesListsTheFirst500) {
    std::string mbox;
    // The running number goes into the address and the subject, so an entry can be matched with
    // its message.
    for (int i = 0; i < 501; ++i)
        mbox += fmt::format(
            "From sender Mon Jul  1 10:00:00 2025\nFrom: m{}@example.com\nSubject: n{}\n\nbody\n",
            i, i);
    const auto out = parse("many.mbox", mbox);
    ASSERT_FALSE(out.is_error) << out.output.substr(0, 200);
    EXPECT_TRUE(out.output.starts_with("Mailbox: 501 message(s)\n\n[0] From: m0@example.com\n"));
    EXPECT_NE(out.output.find("[499] From: m499@example.com\n     Subject: n499\n"),
              std::string::npos);
    // Numbering starts at 0, so [500] would be the 501st message. The closing note also says 500
    // but without brackets, so it can't match here.
    EXPECT_EQ(out.output.find("[500]"), std::string::npos);
    EXPECT_TRUE(out.output.ends_with("  (none)\n\n... [truncated: showing 500 of 501 messages]"));
}

// Feeds lines one at a time. A message is only known to be complete when the next separator
// arrives, so line() hands it back at that point, and the last one has to be fetched with
// finish().
TEST(MboxSplitter, SeparatorsAndQuotedFromLines) {
    MboxSplitter splitter;
    std::vector<std::string> messages;
    // The line "before" is dropped and "From a" opens the first message without returning
    // anything. Each quoted From line loses one >, so >>From there keeps one, while ">not from"
    // stays as it is. "From" without a space after it is content. "From b" then releases the first
    // message.
    for (std::string_view line : {"before\n", "From a\n", "x\n", ">From here\n", ">>From there\n",
                                  ">not from\n", "From\n", "From b\n", "y"}) {
        if (auto message = splitter.line(line)) messages.push_back(*message);
    }
    // The final line has no line break, and none is added: the second message is just "y". Without
    // this call it would be lost.
    if (auto message = splitter.finish()) messages.push_back(*message);
    EXPECT_EQ(messages,
              (std::vector<std::string>{"x\nFrom here\n>From there\n>not from\nFrom\n", "y"}));
}

TEST(MailFormatting, AddressesDatesAndAttachments) {
    // With both parts the address goes in angle brackets, with one part that part stands alone,
    // and an entry with neither is skipped without leaving a comma.
    EXPECT_EQ(format_address_list({{"Ann", "a@x"},
                                   {std::nullopt, "b@x"},
                                   {"Name", std::nullopt},
                                   {std::nullopt, std::nullopt}}),
              "Ann <a@x>, b@x, Name");
    EXPECT_EQ(format_address_list({}), "(none)");
    // A list whose entries all turn out empty reads the same as an empty list.
    EXPECT_EQ(format_address_list({{std::nullopt, std::nullopt}}), "(none)");
    // The last field is the offset from UTC in minutes: -300 is five hours behind, 330 is 5 * 60 +
    // 30 and gives +05:30, and 0 is written as Z. Years are padded to four digits and the other
    // fields to two.
    EXPECT_EQ(format_mail_date(MailDate{2025, 7, 1, 9, 5, 3, -300}), "2025-07-01T09:05:03-05:00");
    EXPECT_EQ(format_mail_date(MailDate{2025, 7, 1, 9, 5, 3, 330}), "2025-07-01T09:05:03+05:30");
    EXPECT_EQ(format_mail_date(MailDate{999, 1, 2, 0, 0, 0, 0}), "0999-01-02T00:00:00Z");
    EXPECT_EQ(format_mail_date(std::nullopt), "(no date)");
    // The word bytes is used for a size of 1 as well, and an empty attachment is still listed.
    EXPECT_EQ(format_attachment_list({{"a", 1}, {"(unnamed)", 0}}),
              "  [0] a (1 bytes)\n  [1] (unnamed) (0 bytes)");
    EXPECT_EQ(format_attachment_list({}), "  (none)");
}

// Parameter and path errors are reported before anything is parsed, and a directory gets the same
// message as a missing file.
TEST_F(EmailParseTest, InputAndFileFailures) {
    EXPECT_EQ(tool.execute(json::object()),
              ToolOutput::error("Missing required parameter: file_path"));
    EXPECT_EQ(tool.execute({{"file_path", "x.eml"}}),
              ToolOutput::error("Refused to read x.eml: path must be absolute: \"x.eml\""));
    EXPECT_EQ(tool.execute({{"file_path", dir.path().string()}}),
              ToolOutput::error("Email file not found or not a file: " + dir.path().string()));
    // A sparse file one byte above the cap is refused without being read.
    const auto big = dir.file("big.eml");
    {
        std::FILE* f = std::fopen(big.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // Setting the length writes no data, so a file of 268435457 bytes takes almost no space or
        // time. Using the tool's own constant keeps the file one byte over if the limit changes.
        ASSERT_EQ(::ftruncate(::fileno(f), static_cast<off_t>(max_message_file_bytes + 1)), 0);
        std::fclose(f);
    }
    // The message gives the limit, 256 * 1024 * 1024 bytes, and not the size of the file.
    EXPECT_EQ(tool.execute({{"file_path", big.string()}}),
              ToolOutput::error("Failed to read " + big.string() +
                                ": file is larger than 268435456 bytes"));
}

TEST_F(EmailParseTest, MessagesTheParserRefuses) {
    // A message that can't be parsed keeps its place and number, and the others are still listed.
    // The first has nothing at all between two separators and is refused. The second is a single
    // empty line, which counts as a message without headers. The third starts with a line that is
    // no header.
    EXPECT_EQ(
        parse("e.mbox", "From a\nFrom b\n\nFrom c\nnot a header line at all\n"),
        ToolOutput::success("Mailbox: 3 message(s)\n\n"
                            "[0] (message could not be parsed \u2014 malformed RFC 5322 input)\n\n"
                            "[1] From: (none)\n     Subject: (no subject)\n     Date: (no date)\n"
                            "     Attachments:\n  (none)\n\n"
                            "[2] (message could not be parsed \u2014 malformed RFC 5322 input)"));
    // For a single message the same failure is the result of the whole call. An empty file is
    // refused just like one with unreadable content.
    for (const char* bytes : {"", "\x01\x02 garbage\n"}) {
        const auto path = dir.write("bad.eml", bytes);
        EXPECT_EQ(tool.execute({{"file_path", path.string()}}),
                  ToolOutput::error("Failed to parse " + path.string() +
                                    ": could not parse email message (malformed RFC 5322 input)"));
    }
}

TEST_F(EmailParseTest, SummaryAndSchema) {
    EXPECT_EQ(tool.name(), "email_parse");
    EXPECT_EQ(tool.max_result_size(), 54124u);
    EXPECT_EQ(tool.tool_call_summary({{"file_path", "/m.eml"}}), "Parse email file /m.eml");
    // The summary must also work without a path, where execute would return an error.
    EXPECT_EQ(tool.tool_call_summary(json::object()), "Parse email file unknown");
    // Unlike the archive tool's schema, this one forbids properties it doesn't name.
    EXPECT_EQ(
        tool.input_schema().dump(),
        R"JSON({"additionalProperties":false,"properties":{"file_path":{"description":"Absolute path to the .eml or .mbox file to parse","type":"string"}},"required":["file_path"],"type":"object"})JSON");
}

} // namespace
