// SMTP sending against the loopback ESMTP server of the testkit: STARTTLS with a certificate of
// the test CA (handed to the transport), AUTH, the envelope, DATA and the server's replies.

#include <gtest/gtest.h>
#include <qorva_channel_email/smtp/client.hpp>
#include <qorva_testkit/smtp_server.hpp>
#include <qorva_testkit/tls_certs.hpp>

namespace {
namespace client_test {

using namespace std::chrono_literals;
using namespace qorva_channel_email;
using namespace qorva_channel_email::smtp;
using qorva_runtime::CancelToken;
using qorva_testkit::SmtpStage;

// The callback edits a default-constructed options object in place, so a test names just the
// fields in which it departs from the testkit's defaults.
template <class F> qorva_testkit::SmtpServerOptions smtp_options(F change) {
    qorva_testkit::SmtpServerOptions options;
    change(options);
    return options;
}

// The port is read from the running server, so the server must exist first and stay alive for the
// send. The extra CA file is what lets the client verify the server's certificate. User and
// password have to match the server's defaults, since tests that change no option expect the login
// to succeed.
SmtpSettings settings_for(const qorva_testkit::SmtpServer& server) {
    SmtpSettings s;
    s.host = "127.0.0.1";
    s.port = server.port();
    s.user = "bot";
    s.password = "pw";
    s.timeout = 5s;
    s.extra_ca_file = qorva_testkit::test_certificates().ca_file;
    return s;
}

// The result of build_message is dereferenced without a check, so a test may pass only valid UTF-8
// as the body. The fixed time keeps the Date header the same on every run.
OutgoingEmail email(std::string body = "hello") {
    const Mailbox from{"Bot", "bot@example.com"};
    const Mailbox to{std::nullopt, "alice@example.com"};
    return {from, to,
            *build_message(from, to, body, std::chrono::system_clock::time_point(
                                               std::chrono::seconds(1751356800)))};
}

std::expected<std::vector<std::string>, SmtpFailure> send(const SmtpSettings& settings,
                                                          const OutgoingEmail& message = email()) {
    // A transport that cannot be built is reported as Transient with the text "no transport". A
    // test that expects Transient therefore has to look at the text too, or it could not tell this
    // case from a failed send.
    auto transport = smtp_transport_for(settings);
    if (!transport) return std::unexpected(SmtpFailure{SmtpFailure::Kind::Transient, "no transport"});
    return (*transport)->send(message, CancelToken::never());
}

TEST(SmtpTransport, SendsOverStartTlsWithPlainAuthAndDotStuffing) {
    qorva_testkit::SmtpServer server;
    // The body has lines that start with one dot and with two, and ends in a line that is a lone
    // dot. Sent as it is, that last line would end DATA early.
    const auto message = email("first\n.second\n..third\n.");
    auto reply = send(settings_for(server), message);
    ASSERT_TRUE(reply) << reply.error().text;
    // The reply is a list with one entry per line, without the three-digit reply code in front;
    // message_id_from_reply takes the list in this form.
    EXPECT_EQ(*reply, std::vector<std::string>{"2.0.0 Ok: queued as 4F2A81C0"});
    EXPECT_EQ(message_id_from_reply(*reply), "4F2A81C0");
    const auto messages = server.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].mail_from, "bot@example.com");
    EXPECT_EQ(messages[0].rcpt_to, std::vector<std::string>{"alice@example.com"});
    EXPECT_EQ(messages[0].auth_user, "bot");
    EXPECT_EQ(messages[0].auth_mechanism, "PLAIN");
    EXPECT_TRUE(messages[0].over_tls);
    // The server must end up with the message as it was before dot stuffing: ".second" has one dot
    // again and "..third" two. The line breaks are CRLF because build_message turned each "\n"
    // into one, and it also closed the last line.
    EXPECT_EQ(messages[0].data, message.data);
    EXPECT_TRUE(messages[0].data.ends_with("\r\nfirst\r\n.second\r\n..third\r\n.\r\n"));
    // Nothing but the greeting exchange went in clear.
    EXPECT_EQ(server.plain_commands(), (std::vector<std::string>{"EHLO localhost", "STARTTLS"}));
}

TEST(SmtpTransport, UsesLoginWhenPlainIsNotOffered) {
    // With LOGIN as the sole offer the client has to fall back; the test above shows it using
    // PLAIN under the default options.
    qorva_testkit::SmtpServer server(smtp_options([](auto& o) { o.auth_mechanisms = "LOGIN"; }));
    ASSERT_TRUE(send(settings_for(server)));
    ASSERT_EQ(server.messages().size(), 1u);
    EXPECT_EQ(server.messages()[0].auth_mechanism, "LOGIN");
}

TEST(SmtpTransport, RefusesAServerWithoutStartTls) {
    qorva_testkit::SmtpServer server(smtp_options([](auto& o) { o.offer_starttls = false; }));
    auto reply = send(settings_for(server));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, SmtpFailure::Kind::Transient);
    EXPECT_NE(reply.error().text.find("does not offer STARTTLS"), std::string::npos)
        << reply.error().text;
    // The client gives up right after the greeting exchange, so neither the credentials nor the
    // envelope is sent over the unencrypted connection.
    EXPECT_EQ(server.commands(), std::vector<std::string>{"EHLO localhost"});
}

TEST(SmtpTransport, ClassifiesTheServersRefusals) {
    // The server answers with the reply at the given stage, and kind and text are what send must
    // then report. The text is the name of the rejected step, " rejected: " and the whole reply
    // with its code.
    struct Case {
        const char* name;
        SmtpStage stage;
        std::string reply;
        SmtpFailure::Kind kind;
        std::string text;
    };
    // The same class of code can mean different kinds: 535 is Auth, while 550 and 554 are
    // Permanent. The 451 is Transient, so a caller can tell a failure worth another try from a
    // final one.
    const std::vector<Case> cases = {
        {"credentials", SmtpStage::Auth, "535 5.7.8 Authentication credentials invalid",
         SmtpFailure::Kind::Auth, "AUTH PLAIN rejected: 535 5.7.8 Authentication credentials invalid"},
        {"unknown recipient", SmtpStage::Rcpt, "550 5.1.1 <alice@example.com>: user unknown",
         SmtpFailure::Kind::Permanent, "RCPT TO rejected: 550 5.1.1 <alice@example.com>: user unknown"},
        {"try later", SmtpStage::Data, "451 4.3.0 try again later", SmtpFailure::Kind::Transient,
         "the message rejected: 451 4.3.0 try again later"},
        {"greeting", SmtpStage::Greeting, "554 5.3.2 go away", SmtpFailure::Kind::Permanent,
         "the greeting rejected: 554 5.3.2 go away"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own server, because the reply set with always() would otherwise still
        // apply in the next case.
        qorva_testkit::SmtpServer server;
        server.always(c.stage, c.reply);
        auto reply = send(settings_for(server));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, c.kind);
        EXPECT_EQ(reply.error().text, c.text);
        EXPECT_TRUE(server.messages().empty());
    }
}

TEST(SmtpTransport, TlsAndConnectionFailuresAreTransient) {
    const auto& certs = qorva_testkit::test_certificates();
    {
        qorva_testkit::SmtpServer server;
        auto settings = settings_for(server);
        // The client now trusts a different CA from the one in settings_for, so the server's
        // certificate no longer verifies.
        settings.extra_ca_file = certs.other_ca_file;
        auto reply = send(settings);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, SmtpFailure::Kind::Transient);
        EXPECT_TRUE(reply.error().text.starts_with("tls handshake with 127.0.0.1: certificate "
                                                   "verify failed"))
            << reply.error().text;
        // No credentials after a failed handshake.
        EXPECT_EQ(server.commands(), (std::vector<std::string>{"EHLO localhost", "STARTTLS"}));
    }
    {
        // The trusted CA stays the usual one here, so it is the server's own certificate, replaced
        // by one for another host, that makes verification fail.
        qorva_testkit::SmtpServer server(smtp_options([&](auto& o) {
            o.certificate =
                std::pair{certs.wrong_host_cert_file.string(), certs.wrong_host_key_file.string()};
        }));
        auto reply = send(settings_for(server));
        ASSERT_FALSE(reply);
        EXPECT_NE(reply.error().text.find("certificate verify failed"), std::string::npos)
            << reply.error().text;
    }
    // Nothing is expected to listen on port 1, so the failure comes from connect itself, before
    // TLS or the login. That is why user, password and CA file can stay at their defaults. The
    // check covers just the prefix, as the rest is the system's wording.
    SmtpSettings closed;
    closed.host = "127.0.0.1";
    closed.port = 1;
    auto reply = send(closed);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, SmtpFailure::Kind::Transient);
    EXPECT_TRUE(reply.error().text.starts_with("connect 127.0.0.1:1: ")) << reply.error().text;
}

TEST(SmtpTransport, ThePasswordIsInNoErrorText) {
    const std::string marker = "SECRET-MARKER-8d1f";
    qorva_testkit::SmtpServer server(smtp_options([](auto& o) { o.password = "other"; }));
    auto settings = settings_for(server);
    settings.password = marker;
    // Both mechanisms have to run, since they send the password in different forms: PLAIN encodes
    // user and password together in one base64 string, LOGIN encodes the password by itself.
    for (const char* mechanisms : {"PLAIN LOGIN", "LOGIN"}) {
        qorva_testkit::SmtpServer s(smtp_options([&](auto& o) {
            o.password = "other";
            o.auth_mechanisms = mechanisms;
        }));
        // Only the port has to change for the server of this pass; host, user and CA file are the
        // same for each server.
        settings.port = s.port();
        auto reply = send(settings);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind, SmtpFailure::Kind::Auth);
        EXPECT_EQ(reply.error().text.find(marker), std::string::npos) << reply.error().text;
        EXPECT_EQ(reply.error().text.find("U0VDUkVU"), std::string::npos) << reply.error().text;
    }
}

// No server runs here: the CA file is loaded while the transport is built. The error therefore
// comes from smtp_transport_for as an EmailError, before there is anything to send with.
TEST(SmtpTransportFor, AMissingCaFileIsABuildError) {
    SmtpSettings settings;
    settings.host = "mail.example.com";
    settings.extra_ca_file = "/nonexistent/ca.pem";
    auto transport = smtp_transport_for(settings);
    ASSERT_FALSE(transport);
    EXPECT_EQ(transport.error().kind(), EmailError::Kind::SmtpTransport);
    EXPECT_TRUE(transport.error().text().starts_with("build relay mail.example.com: cannot load"))
        << transport.error().text();
}

} // namespace client_test
} // namespace
