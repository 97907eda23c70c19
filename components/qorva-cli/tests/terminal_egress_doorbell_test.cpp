/*
 * Puts consent questions through a doorbell that reads answers from one stdio stream and writes
 * its question to another, with temporary files in place of a terminal. A test fills the input
 * file, passes both raw streams to the doorbell, and compares the returned answer and, where the
 * wording matters, the exact bytes written. The File owners are declared before the doorbell, so
 * the streams outlive it.
 */
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <qorva_cli/terminal_egress_doorbell.hpp>
#include <string>

namespace qorva_cli {
namespace {

using qorva_egress::ConsentAnswer;

// unique_ptr skips its deleter when it holds null, so fclose gets no null pointer from here.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File file_with(const std::string& text) {
    File file(std::tmpfile());
    std::fwrite(text.data(), 1, text.size(), file.get());
    // Writing leaves the position at the end. The rewind lets the doorbell read from the first
    // byte, and C requires such a repositioning between writing and reading one stream.
    std::rewind(file.get());
    return file;
}

std::string contents(std::FILE* file) {
    // Starts from the first byte wherever the stream stood, and leaves it at the end.
    std::rewind(file);
    std::string text;
    // `c` is an int so that a 0xff byte stays distinct from EOF.
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
        text.push_back(static_cast<char>(c));
    return text;
}

TEST(TerminalEgressDoorbell, AnswersMapToConsent) {
    struct Case {
        std::string input;
        ConsentAnswer expected;
    };
    // Letter case and surrounding spaces do not matter, and a last line without a newline still
    // counts. What is not a known yes or always declines: a blank line, the end of the input, an
    // unknown word, a byte that is not valid UTF-8.
    const Case cases[] = {
        {"y\n", ConsentAnswer::AllowOnce},   {" YES \n", ConsentAnswer::AllowOnce},
        {"a\n", ConsentAnswer::AllowAlways}, {"Always\n", ConsentAnswer::AllowAlways},
        {"n\n", ConsentAnswer::Declined},    {"\n", ConsentAnswer::Declined},
        {"", ConsentAnswer::Declined},       {"sure\n", ConsentAnswer::Declined},
        {"\xff\n", ConsentAnswer::Declined}, {"y", ConsentAnswer::AllowOnce},
    };
    for (const auto& c : cases) {
        File in = file_with(c.input);
        File out(std::tmpfile());
        TerminalEgressDoorbell doorbell(in.get(), out.get());
        EXPECT_EQ(doorbell.ask("docs.example.com", "example.com",
                               "first request to a new destination",
                               qorva_runtime::CancelToken::never()),
                  c.expected)
            << c.input;
    }
}

TEST(TerminalEgressDoorbell, AsksOneLineAtATimeAndShowsTheQuestion) {
    // Two answers wait in one file. The first question may take just `a` and its newline; reading
    // further would leave the second without its `y`.
    File in = file_with("a\ny\n");
    File out(std::tmpfile());
    TerminalEgressDoorbell doorbell(in.get(), out.get());
    const auto never = qorva_runtime::CancelToken::never();
    EXPECT_EQ(
        doorbell.ask("cdn.example.com", "example.com", "first request to a new destination", never),
        ConsentAnswer::AllowAlways);
    EXPECT_EQ(
        doorbell.ask("api.other.org", "other.org", "first request to a new destination", never),
        ConsentAnswer::AllowOnce);
    // The question names the second argument of ask() and shows the first at the end as the host.
    // The prompt ends without a newline, so the newline that opens the next question is what moves
    // it to a fresh line.
    EXPECT_EQ(contents(out.get()),
              "\n[egress] Allow network access to `example.com`? (first request to a new "
              "destination) Yes lets this one request go; always lets plain requests to "
              "`example.com` go for the rest of this process, while requests with a body and long "
              "or high-entropy URLs to it stay refused. (host cdn.example.com)\n"
              "Allow? [y]es / [a]lways / [N]o > "
              "\n[egress] Allow network access to `other.org`? (first request to a new "
              "destination) Yes lets this one request go; always lets plain requests to "
              "`other.org` go for the rest of this process, while requests with a body and long "
              "or high-entropy URLs to it stay refused. (host api.other.org)\n"
              "Allow? [y]es / [a]lways / [N]o > ");
}

TEST(TerminalEgressDoorbell, CancelledRequestIsDeclinedWithoutAQuestion) {
    File in = file_with("y\n");
    File out(std::tmpfile());
    TerminalEgressDoorbell doorbell(in.get(), out.get());
    qorva_runtime::CancelToken token;
    // Cancelled before ask() is called. The waiting `y` would mean AllowOnce, so Declined shows
    // that the token decided.
    token.cancel();
    EXPECT_EQ(doorbell.ask("a.example.com", "example.com", "r", token), ConsentAnswer::Declined);
    EXPECT_EQ(contents(out.get()), "");
    EXPECT_EQ(contents(in.get()), "y\n"); // the answer is left for whoever reads next
}

} // namespace
} // namespace qorva_cli
