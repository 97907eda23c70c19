// The e-mail channel end to end: a channel file and its secrets under a temporary HOME, the real
// program in one-shot mode against a scripted Anthropic server, and the testkit's loopback SMTP
// and IMAP servers. The program trusts the test CA through OpenSSL's SSL_CERT_FILE, the way an
// installation adds a private CA to the system's roots.

#include "cli_process.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/imap_server.hpp>
#include <qorva_testkit/smtp_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_testkit/tls_certs.hpp>
#include <string>

namespace qorva_cli {
namespace {
namespace email_channel_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::text_answer;
using testing::tool_answer;
using testing::tool_result;

const std::string kPassword = "SMTP-SECRET-31c7";

qorva_testkit::SmtpServerOptions smtp_options() {
    qorva_testkit::SmtpServerOptions options;
    options.user = "bot";
    options.password = kPassword;
    return options;
}

qorva_testkit::ImapServerOptions imap_options() {
    qorva_testkit::ImapServerOptions options;
    options.user = "bob";
    options.password = kPassword;
    return options;
}

struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir work{"qorva-email-e2e"};
    qorva_testkit::LoopbackServer llm;
    qorva_testkit::SmtpServer smtp{smtp_options()};
    fs::path project = work.make_dir("project");

    Fixture() {
        std::ofstream(home.quorvel_home() / "credentials.toml")
            << "[secrets]\nsmtp_user = \"bot\"\nsmtp_password = \"" << kPassword
            << "\"\nimap_user = \"bob\"\nimap_password = \"" << kPassword << "\"\n";
    }
    void channel_file(const std::string& extra = "") {
        const fs::path dir = home.quorvel_home() / "channels";
        fs::create_directories(dir);
        std::ofstream(dir / "email.toml")
            << "name = \"email\"\nplatform = \"email\"\n[options]\n"
               "from_address = \"Quorvel <bot@example.com>\"\n"
               "[options.smtp]\nhost = \"127.0.0.1\"\nport = "
            << smtp.port()
            << "\nuser_credential_handle = \"smtp_user\"\n"
               "password_credential_handle = \"smtp_password\"\n"
            << extra;
    }
    testing::CliRun run(const std::string& prompt) {
        return testing::run_cli(
            {"--provider", "anthropic", "--api-key", "test", "--base-url", llm.url(), "--no-color",
             "--auto-approve", prompt},
            {.env = {{"SSL_CERT_FILE", qorva_testkit::test_certificates().ca_file.string()}},
             .cwd = project});
    }
    std::string log_text() const {
        std::string all;
        for (const auto& entry : fs::recursive_directory_iterator(home.dir().path())) {
            if (entry.is_regular_file() && entry.path().extension() == ".log") {
                std::ifstream in(entry.path());
                all += std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
        return all;
    }
};

TEST(EmailChannelEndToEnd, SendMessageMailsTheRecipientOverStartTls) {
    Fixture f;
    f.channel_file();
    f.llm.enqueue(tool_answer("toolu_1", "send_message",
                              {{"target", "email:alice@example.com"}, {"message", "hi"}}));
    f.llm.enqueue(text_answer("sent."));
    const auto ran = f.run("mail alice");
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto messages = f.smtp.messages();
    ASSERT_EQ(messages.size(), 1u) << ran.err;
    EXPECT_EQ(messages[0].mail_from, "bot@example.com");
    EXPECT_EQ(messages[0].rcpt_to, std::vector<std::string>{"alice@example.com"});
    EXPECT_TRUE(messages[0].over_tls);
    EXPECT_EQ(messages[0].auth_user, "bot");
    const std::string& data = messages[0].data;
    EXPECT_TRUE(data.starts_with("From: Quorvel <bot@example.com>\r\nTo: alice@example.com\r\n"
                                 "Subject: \r\n"))
        << data;
    EXPECT_NE(data.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
    EXPECT_TRUE(data.ends_with("\r\n\r\nhi\r\n")) << data;

    ASSERT_EQ(f.llm.request_count(), 2u);
    const auto result = tool_result(f.llm.requests()[1], "toolu_1");
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->is_error) << result->text;
    EXPECT_NE(result->text.find("4F2A81C0"), std::string::npos) << result->text;
    EXPECT_EQ(ran.err.find(kPassword), std::string::npos);
    EXPECT_EQ(f.log_text().find(kPassword), std::string::npos);
}

TEST(EmailChannelEndToEnd, AHeaderInTheTargetIsRefusedAndNothingIsSent) {
    Fixture f;
    f.channel_file();
    f.llm.enqueue(tool_answer(
        "toolu_1", "send_message",
        {{"target", "email:alice@example.com\r\nBcc: eve@evil.test"}, {"message", "hi"}}));
    f.llm.enqueue(text_answer("could not."));
    const auto ran = f.run("mail alice");
    ASSERT_EQ(ran.code, 0) << ran.err;
    EXPECT_TRUE(f.smtp.messages().empty());
    EXPECT_EQ(f.smtp.connection_count(), 0u);
    ASSERT_EQ(f.llm.request_count(), 2u);
    const auto result = tool_result(f.llm.requests()[1], "toolu_1");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_error) << result->text;
    EXPECT_NE(result->text.find("rejected by platform: envelope: to alice@example.com"),
              std::string::npos)
        << result->text;
}

TEST(EmailChannelEndToEnd, PolledMailIsAnsweredToItsSender) {
    Fixture f;
    // The model's first answer waits until the program has fetched the mail, so that the reply
    // below follows the poll in every run.
    auto fetched = qorva_testkit::make_gate();
    auto options = imap_options();
    options.on_fetch = [fetched](std::uint32_t) { fetched->open(); };
    qorva_testkit::ImapServer imap(options);
    imap.deliver("From: Alice <alice@example.com>\r\nSubject: status?\r\nMessage-ID: "
                 "<q1@example.com>\r\n\r\nhow is the build\r\n");
    f.channel_file("[options.imap]\nhost = \"127.0.0.1\"\nport = " + std::to_string(imap.port()) +
                   "\nuser_credential_handle = \"imap_user\"\n"
                   "password_credential_handle = \"imap_password\"\n"
                   "allowed_senders = [\"alice@example.com\"]\n");
    f.llm.enqueue(
        testing::tool_answer("toolu_1", "send_message",
                             {{"target", "email:alice@example.com"}, {"message", "build is green"}})
            .with_gate(fetched));
    f.llm.enqueue(text_answer("answered."));
    const auto ran = f.run("answer the mail");
    ASSERT_EQ(ran.code, 0) << ran.err;
    const auto commands = imap.commands();
    ASSERT_GE(commands.size(), 4u) << ran.err;
    EXPECT_EQ(commands[0], "LOGIN \"bob\" \"" + kPassword + "\"");
    EXPECT_EQ(commands[1], "SELECT \"INBOX\"");
    EXPECT_EQ(commands[2], "UID SEARCH UID 1:*");
    // Nothing in the program reads the inbound messages: the mail is fetched without being
    // marked \Seen, so it stays unread in the user's mailbox.
    EXPECT_EQ(commands[3], "UID FETCH 1 BODY.PEEK[]");
    EXPECT_FALSE(imap.is_seen(1));
    const auto messages = f.smtp.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rcpt_to, std::vector<std::string>{"alice@example.com"});
    EXPECT_TRUE(messages[0].data.ends_with("\r\n\r\nbuild is green\r\n"));
    EXPECT_EQ(ran.err.find(kPassword), std::string::npos);
    EXPECT_EQ(f.log_text().find(kPassword), std::string::npos);
}

} // namespace email_channel_test
} // namespace
} // namespace qorva_cli
