#pragma once
// A loopback ESMTP server for tests of SMTP clients: plain greeting, STARTTLS with a
// certificate of the test CA, AUTH PLAIN and LOGIN only inside TLS, MAIL, RCPT, DATA with
// dot-unstuffing, RSET, NOOP and QUIT. Every accepted message is recorded with its envelope.
//
//     qorva_testkit::SmtpServer server({.user = "bot", .password = "pw"});
//     server.script(SmtpStage::Data, {"451 4.3.0 try again later"});   // the first DATA end only
//     ... send to 127.0.0.1:server.port(), trusting test_certificates().ca_file ...
//     ASSERT_EQ(server.messages().size(), 1u);
//     EXPECT_EQ(server.messages()[0].rcpt_to, std::vector<std::string>{"alice@example.com"});
//
// The reply to an accepted message is "250 2.0.0 Ok: queued as <id>" with the configured id.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qorva_testkit {

/// The points where a scripted reply replaces the server's own.
enum class SmtpStage { Greeting, Ehlo, Auth, Mail, Rcpt, DataCommand, Data };

struct SmtpServerOptions {
    std::string user = "bot";
    std::string password = "pw";
    bool offer_starttls = true;
    /// The AUTH mechanisms listed after STARTTLS ("PLAIN LOGIN", "LOGIN", "").
    std::string auth_mechanisms = "PLAIN LOGIN";
    std::string queue_id = "4F2A81C0";
    /// Certificate and key; the test CA's 127.0.0.1 certificate when empty.
    std::optional<std::pair<std::string, std::string>> certificate;
};

/// One message the server accepted.
struct SmtpMessage {
    std::string mail_from;
    std::vector<std::string> rcpt_to;
    /// The DATA content, unstuffed, without the final ".".
    std::string data;
    std::string auth_user;
    std::string auth_mechanism;
    bool over_tls = false;
};

class SmtpServer {
public:
    explicit SmtpServer(SmtpServerOptions options = {});
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    /// Replies (full lines such as "451 4.3.0 later") used, in order, the next times `stage`
    /// comes; after them the server answers on its own again.
    void script(SmtpStage stage, std::vector<std::string> replies);
    /// `reply` at `stage`, every time.
    void always(SmtpStage stage, std::string reply);

    [[nodiscard]] std::vector<SmtpMessage> messages() const;
    /// Every line the client sent outside DATA, in order, AUTH payloads included.
    [[nodiscard]] std::vector<std::string> commands() const;
    /// Lines received before the TLS upgrade (for checks that nothing secret went in clear).
    [[nodiscard]] std::vector<std::string> plain_commands() const;
    [[nodiscard]] std::size_t connection_count() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace qorva_testkit
