/*
 * Plays an SMTP server for tests, with replies that can be overridden stage by stage. Each
 * connection runs State::serve, which reads a line, records it and answers by verb, while the
 * public methods script replies or return copies of what was collected. To deliver a message a
 * client must switch to TLS, greet again, authenticate, and then send MAIL, RCPT and DATA in that
 * order. The connection handlers and the test share State, whose mutex guards the scripts and the
 * records.
 */
#include <qorva_testkit/smtp_server.hpp>

#include "line_server.hpp"

#include <qorva_base/base64.hpp>

#include <deque>
#include <fmt/format.h>
#include <map>
#include <mutex>

namespace qorva_testkit {

namespace {

/// The address inside "<…>" of a MAIL FROM or RCPT TO argument.
std::string path_of(std::string_view argument) {
    // "FROM:<a> SIZE=10" has its brackets at 5 and 7 and gives "a". The search for '>' starts at
    // '<', so an earlier stray '>' does no harm. Missing brackets give an empty string, just as
    // "<>" does.
    const auto open = argument.find('<');
    const auto close = argument.find('>', open == std::string_view::npos ? 0 : open);
    if (open == std::string_view::npos || close == std::string_view::npos) return {};
    return std::string(argument.substr(open + 1, close - open - 1));
}

} // namespace

// The mutex guards the two reply maps and the three record lists. The options and the TLS context
// are written by the constructor before the server exists and are only read afterwards. The server
// is declared last, so it is destroyed before the members its handler uses.
struct SmtpServer::State {
    SmtpServerOptions options;
    mutable std::mutex mutex;
    std::map<SmtpStage, std::deque<std::string>> scripted;
    std::map<SmtpStage, std::string> fixed;
    std::vector<SmtpMessage> messages;
    std::vector<std::string> commands;
    std::vector<std::string> plain_commands;
    std::shared_ptr<SSL_CTX> tls;
    std::unique_ptr<detail::LineServer> server;

    /// The scripted reply for `stage`, if any.
    std::optional<std::string> override_for(SmtpStage stage) {
        // Queued replies come first and are used up one per call, then the fixed reply applies
        // each time. With "450 x" queued and "250 y" fixed, the first call gives "450 x" and later
        // ones "250 y".
        std::lock_guard lock(mutex);
        if (auto it = scripted.find(stage); it != scripted.end() && !it->second.empty()) {
            std::string reply = std::move(it->second.front());
            it->second.pop_front();
            return reply;
        }
        if (auto it = fixed.find(stage); it != fixed.end()) return it->second;
        return std::nullopt;
    }

    void record(const std::string& line, bool over_tls) {
        std::lock_guard lock(mutex);
        commands.push_back(line);
        if (!over_tls) plain_commands.push_back(line);
    }

    void serve(detail::LineConnection& c);
};

// Holds one conversation. The greeting, login and transaction state are locals, so connections
// share nothing but the scripts and the records. Returning ends the conversation.
void SmtpServer::State::serve(detail::LineConnection& c) {
    // Sends the override for the stage, or the normal text, and tells whether the step may go on.
    // Without an override the answer is true even when the normal text is itself a refusal, so the
    // caller must check its own condition again.
    const auto reply = [&](SmtpStage stage, const std::string& normal) {
        const auto scripted_reply = override_for(stage);
        const std::string text = scripted_reply.value_or(normal);
        c.write(text + "\r\n");
        // A scripted reply replaces the normal outcome: the step did not succeed.
        return !scripted_reply || scripted_reply->starts_with("2") ||
               scripted_reply->starts_with("3");
    };
    if (!reply(SmtpStage::Greeting, "220 qorva test ESMTP ready")) return;
    bool greeted = false;
    std::string auth_user;
    std::string auth_mechanism;
    std::optional<SmtpMessage> transaction;

    const auto check_credentials = [&](const std::string& user, const std::string& password,
                                       const std::string& mechanism) {
        if (!reply(SmtpStage::Auth, user == options.user && password == options.password
                                        ? "235 2.7.0 Authentication successful"
                                        : "535 5.7.8 Authentication credentials invalid"))
            return;
        // Checked again because the reply says nothing about the match. A scripted "235" for a
        // wrong password tells the client it is logged in, yet auth_user stays empty and MAIL is
        // still answered with 530.
        if (user == options.user && password == options.password) {
            auth_user = user;
            auth_mechanism = mechanism;
        }
    };

    for (;;) {
        auto line = c.read_line();
        if (!line) return;
        record(*line, c.is_tls());
        // Without a space, find gives npos and the whole line is the verb. "mail FROM:<a>" splits
        // into "MAIL" and "FROM:<a>"; only the verb is put in upper case.
        const std::string verb = detail::ascii_upper(line->substr(0, line->find(' ')));
        const std::string argument =
            line->find(' ') == std::string::npos ? "" : line->substr(line->find(' ') + 1);

        if (verb == "EHLO" || verb == "HELO") {
            // In a multi-line reply every line but the last has a hyphen after the code. The last
            // one carries no line ending here because reply adds it. STARTTLS is offered only
            // before the switch to TLS and AUTH only after it.
            std::string lines = "250-qorva test greets " + argument + "\r\n";
            if (options.offer_starttls && !c.is_tls()) lines += "250-STARTTLS\r\n";
            if (c.is_tls() && !options.auth_mechanisms.empty())
                lines += "250-AUTH " + options.auth_mechanisms + "\r\n";
            lines += "250 8BITMIME";
            if (reply(SmtpStage::Ehlo, lines)) greeted = true;
        } else if (verb == "STARTTLS") {
            if (!options.offer_starttls || c.is_tls()) {
                c.write("502 5.5.1 STARTTLS not available\r\n");
                continue;
            }
            // This answer has to go out in plain text, since the client starts its handshake only
            // after reading it.
            c.write("220 2.0.0 Ready to start TLS\r\n");
            if (!c.accept_tls(tls.get())) return;
            // What was agreed before TLS no longer counts, so the client has to send EHLO again
            // before AUTH is accepted.
            greeted = false;
            auth_user.clear();
            transaction.reset();
        } else if (verb == "AUTH") {
            if (!c.is_tls() || !greeted) {
                c.write("503 5.5.1 AUTH not available\r\n");
                continue;
            }
            const auto space = argument.find(' ');
            const std::string mechanism = detail::ascii_upper(argument.substr(0, space));
            if (mechanism == "PLAIN" &&
                options.auth_mechanisms.find("PLAIN") != std::string::npos) {
                // The credentials may follow the mechanism on the same line. If they do not, an
                // empty 334 challenge asks for them and the next line is the payload.
                std::string payload = space == std::string::npos ? "" : argument.substr(space + 1);
                if (payload.empty()) {
                    c.write("334 \r\n");
                    auto next = c.read_line();
                    if (!next) return;
                    record(*next, true);
                    payload = *next;
                }
                const std::string decoded = qorva_base::base64_decode(payload).value_or("");
                // The decoded form is an identity, NUL, user, NUL, password. For "\0ab\0pw" the
                // NULs are at 0 and 3, giving user "ab" and password "pw". Text that is not valid
                // base64 becomes empty, has no NUL and is answered with 501.
                const auto first = decoded.find('\0');
                const auto second = decoded.find('\0', first == std::string::npos ? 0 : first + 1);
                if (first == std::string::npos || second == std::string::npos) {
                    c.write("501 5.5.2 malformed PLAIN response\r\n");
                    continue;
                }
                check_credentials(decoded.substr(first + 1, second - first - 1),
                                  decoded.substr(second + 1), "PLAIN");
            } else if (mechanism == "LOGIN" &&
                       options.auth_mechanisms.find("LOGIN") != std::string::npos) {
                c.write("334 " + qorva_base::base64_encode("Username:") + "\r\n");
                auto user = c.read_line();
                if (!user) return;
                // Recorded as sent over TLS without asking, because AUTH is refused on a plain
                // connection.
                record(*user, true);
                c.write("334 " + qorva_base::base64_encode("Password:") + "\r\n");
                auto password = c.read_line();
                if (!password) return;
                record(*password, true);
                check_credentials(qorva_base::base64_decode(*user).value_or(""),
                                  qorva_base::base64_decode(*password).value_or(""), "LOGIN");
            } else {
                c.write("504 5.5.4 mechanism not supported\r\n");
            }
        } else if (verb == "MAIL") {
            // An empty auth_user doubles as the "not logged in" flag.
            if (auth_user.empty()) {
                c.write("530 5.7.0 Authentication required\r\n");
                continue;
            }
            if (reply(SmtpStage::Mail, "250 2.1.0 Ok")) {
                // A second MAIL starts afresh and discards the recipients collected so far.
                transaction = SmtpMessage{};
                transaction->mail_from = path_of(argument);
                transaction->auth_user = auth_user;
                transaction->auth_mechanism = auth_mechanism;
                transaction->over_tls = c.is_tls();
            }
        } else if (verb == "RCPT") {
            if (!transaction) {
                c.write("503 5.5.1 need MAIL first\r\n");
                continue;
            }
            // Only accepted recipients are kept. If every RCPT got a scripted refusal, the list
            // stays empty and DATA is answered with 503.
            if (reply(SmtpStage::Rcpt, "250 2.1.5 Ok"))
                transaction->rcpt_to.push_back(path_of(argument));
        } else if (verb == "DATA") {
            if (!transaction || transaction->rcpt_to.empty()) {
                c.write("503 5.5.1 need RCPT first\r\n");
                continue;
            }
            // A refusal at this point leaves the transaction in place, so the client can send DATA
            // again.
            if (!reply(SmtpStage::DataCommand, "354 End data with <CR><LF>.<CR><LF>")) continue;
            std::string data;
            for (;;) {
                auto data_line = c.read_line();
                if (!data_line) return;
                // The lone dot must be tested before the dot is stripped. Clients double a leading
                // dot, so "..a" is stored as ".a". Body lines do not go into the command record.
                if (*data_line == ".") break;
                if (data_line->starts_with(".")) data_line->erase(0, 1);
                data += *data_line + "\r\n";
            }
            transaction->data = std::move(data);
            if (reply(SmtpStage::Data, "250 2.0.0 Ok: queued as " + options.queue_id)) {
                // The lock is taken only after reply has returned, because override_for locks the
                // same non-recursive mutex. A refused message is not stored, but its transaction
                // ends all the same.
                std::lock_guard lock(mutex);
                messages.push_back(std::move(*transaction));
            }
            transaction.reset();
        } else if (verb == "RSET") {
            transaction.reset();
            c.write("250 2.0.0 Ok\r\n");
        } else if (verb == "NOOP") {
            c.write("250 2.0.0 Ok\r\n");
        } else if (verb == "QUIT") {
            c.write("221 2.0.0 Bye\r\n");
            return;
        } else {
            c.write("502 5.5.2 Error: command not recognized\r\n");
        }
    }
}

SmtpServer::SmtpServer(SmtpServerOptions options) : m_state(std::make_shared<State>()) {
    m_state->options = std::move(options);
    m_state->tls = detail::test_server_tls_context(m_state->options.certificate);
    // The handler gets a bare pointer because State owns the server: a shared pointer held by the
    // handler would keep State alive in a cycle. The server is created last, when the options and
    // the TLS context are ready for it.
    State* state = m_state.get();
    m_state->server = std::make_unique<detail::LineServer>(
        [state](detail::LineConnection& connection) { state->serve(connection); });
}

SmtpServer::~SmtpServer() {
    // Stopped while State is still whole, since the handlers reach it through a bare pointer.
    m_state->server->stop();
}

std::uint16_t SmtpServer::port() const {
    return m_state->server->port();
}

// Adds to the end of the stage's queue, so repeated calls build up one sequence.
void SmtpServer::script(SmtpStage stage, std::vector<std::string> replies) {
    std::lock_guard lock(m_state->mutex);
    auto& queue = m_state->scripted[stage];
    for (auto& r : replies)
        queue.push_back(std::move(r));
}

// Replaces an earlier fixed reply for the stage. Queued replies still go first.
void SmtpServer::always(SmtpStage stage, std::string reply) {
    std::lock_guard lock(m_state->mutex);
    m_state->fixed[stage] = std::move(reply);
}

std::vector<SmtpMessage> SmtpServer::messages() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->messages;
}

std::vector<std::string> SmtpServer::commands() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->commands;
}

std::vector<std::string> SmtpServer::plain_commands() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->plain_commands;
}

std::size_t SmtpServer::connection_count() const {
    return m_state->server->connection_count();
}

} // namespace qorva_testkit
