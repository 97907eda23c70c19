/*
 * Delivers one message over SMTP, upgrading the connection with STARTTLS before any credentials or
 * mail are sent. SmtpTransport::send opens a connection, wraps it in a Conversation and walks a
 * fixed order: greeting, EHLO, STARTTLS, EHLO again, AUTH, envelope, DATA, QUIT. Each step either
 * yields a Reply or ends the send with an SmtpFailure. Its kind comes from classify_failure and
 * tells the caller whether another try makes sense. The lines of the final reply go back to the
 * caller in the form message_id_from_reply takes.
 */
#include <qorva_channel_email/smtp/client.hpp>

#include <fmt/format.h>
#include <qorva_base/base64.hpp>
#include <qorva_base/siphash.hpp>
#include <qorva_base/text.hpp>

namespace qorva_channel_email::smtp {

namespace {

// A complete server reply, one entry in lines per line received, with the code and separator cut
// off. A code of 0 means that no line has been read yet.
struct Reply {
    int code = 0;
    std::vector<std::string> lines;

    // Flattens a multi-line reply into one line for error texts: code 550 with the line "5.1.1
    // mailbox unavailable" gives "550 5.1.1 mailbox unavailable".
    [[nodiscard]] std::string text() const {
        std::string joined = std::to_string(code);
        for (const auto& line : lines) {
            joined += ' ';
            joined += line;
        }
        return joined;
    }
};

/// One SMTP conversation; every failure carries the reply that caused it, when there was one.
class Conversation {
public:
    // Takes over the connection but keeps only references to the settings and the cancel token, so
    // both must outlive the conversation.
    Conversation(net::MailConnection connection, const SmtpSettings& settings,
                 const qorva_runtime::CancelToken& cancel)
        : m_connection(std::move(connection)), m_settings(settings), m_cancel(cancel) {}

    // Collects lines until one has a space, or nothing, after its three digits; a '-' there
    // announces another line. "250-STARTTLS" continues the reply, "250 OK" ends it.
    std::expected<Reply, SmtpFailure> read_reply(std::string_view what) {
        Reply reply;
        for (;;) {
            // The timeout is handed over afresh for each line, so it limits a single read and not
            // the whole reply. One line may take at most 64 KiB.
            auto line = m_connection.read_line(m_settings.timeout, m_cancel, 64 * 1024);
            if (!line) return fail(fmt::format("reading the reply to {}: {}", what, line.error()));
            const std::string& l = *line;
            // The digits are checked before std::stoi, which would otherwise throw on other text.
            // The cast is needed because std::isdigit is undefined for negative char values.
            if (l.size() < 3 || !std::isdigit(static_cast<unsigned char>(l[0])) ||
                !std::isdigit(static_cast<unsigned char>(l[1])) ||
                !std::isdigit(static_cast<unsigned char>(l[2])) ||
                (l.size() > 3 && l[3] != ' ' && l[3] != '-')) {
                return fail(fmt::format("malformed reply to {}: {}", what, l.substr(0, 200)));
            }
            const int code = std::stoi(l.substr(0, 3));
            // All lines of one reply must repeat the same code; a change means the two sides have
            // lost step.
            if (reply.code != 0 && code != reply.code)
                return fail(fmt::format("malformed reply to {}: mixed reply codes", what));
            reply.code = code;
            // A bare "250" or "250 " has no text and is stored as an empty string, which keeps the
            // line count right.
            reply.lines.push_back(l.size() > 4 ? l.substr(4) : std::string());
            if (l.size() == 3 || l[3] == ' ') return reply;
            if (reply.lines.size() > 1000)
                return fail(fmt::format("malformed reply to {}: too many lines", what));
        }
    }

    /// Sends `line` (CRLF added) and reads the reply, which must carry one of `expected`.
    /// `shown` names the command in errors: the AUTH arguments never appear.
    std::expected<Reply, SmtpFailure> command(std::string_view line, std::string_view shown,
                                              std::initializer_list<int> expected) {
        if (auto sent = write(std::string(line) + "\r\n", shown); !sent)
            return std::unexpected(sent.error());
        return expect(shown, expected);
    }

    // Reads a reply without sending anything, for the two moments when the server answers
    // unprompted by a command line: the greeting and the end of the message.
    std::expected<Reply, SmtpFailure> expect(std::string_view shown,
                                             std::initializer_list<int> expected) {
        auto reply = read_reply(shown);
        if (!reply) return reply;
        for (const int code : expected) {
            if (reply->code == code) return reply;
        }
        // The reply text becomes part of the failure, and the code is passed separately so that a
        // 5xx can be told from a 4xx.
        SmtpFailure failure;
        failure.text = fmt::format("{} rejected: {}", shown, reply->text());
        failure.kind = classify_failure(failure.text, reply->code);
        return std::unexpected(std::move(failure));
    }

    std::expected<void, SmtpFailure> write(std::string_view bytes, std::string_view what) {
        if (auto sent = m_connection.write_all(bytes, m_settings.timeout, m_cancel); !sent)
            return fail(fmt::format("sending {}: {}", what, sent.error()));
        return {};
    }

    net::MailConnection& connection() { return m_connection; }

    // Builds a failure that has no reply code, so it can never be Permanent. It is static because
    // send also needs it before a Conversation exists, when the connect itself fails.
    static std::unexpected<SmtpFailure> fail(std::string text) {
        SmtpFailure failure;
        // The kind must be worked out first, since the next statement moves the text away.
        failure.kind = classify_failure(text, std::nullopt);
        failure.text = std::move(text);
        return std::unexpected(std::move(failure));
    }

private:
    net::MailConnection m_connection;
    const SmtpSettings& m_settings;
    const qorva_runtime::CancelToken& m_cancel;
};

/// The EHLO keywords, upper-cased, with their parameters.
struct Capabilities {
    bool starttls = false;
    bool plain = false;
    bool login = false;
};

Capabilities capabilities_of(const Reply& ehlo) {
    Capabilities caps;
    for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
        const std::string line = qorva_base::to_ascii_lowercase(ehlo.lines[i]);
        if (line == "starttls") caps.starttls = true;
        // Some older servers announce "AUTH=LOGIN" instead of "AUTH LOGIN". Both prefixes are five
        // characters long, so one substr(5) serves for both.
        if (line.starts_with("auth ") || line.starts_with("auth=")) {
            std::string_view rest = std::string_view(line).substr(5);
            while (!rest.empty()) {
                while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
                // Without a further space find returns npos, and min turns that into the rest of
                // the line. "plain login" thus gives "plain", then "login".
                const auto end = std::min(rest.find(' '), rest.size());
                const auto mechanism = rest.substr(0, end);
                if (mechanism == "plain") caps.plain = true;
                if (mechanism == "login") caps.login = true;
                rest.remove_prefix(end);
            }
        }
    }
    return caps;
}

// True when "535" stands as a number of its own: a port such as 45351 in an
// address is not an authentication reply.
bool names_reply_535(std::string_view text) {
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    // The search resumes one character after each hit, so an embedded 535 does not hide a later
    // one that stands alone.
    for (auto at = text.find("535"); at != std::string_view::npos; at = text.find("535", at + 1)) {
        const bool digit_before = at > 0 && is_digit(text[at - 1]);
        const bool digit_after = at + 3 < text.size() && is_digit(text[at + 3]);
        if (!digit_before && !digit_after) return true;
    }
    return false;
}

} // namespace

// Order matters: the authentication test runs before the 5xx test, otherwise a 535 would come out
// as Permanent. For example, 550 gives Permanent, while 451 or a failure without a code gives
// Transient, unless the text speaks of authentication.
SmtpFailure::Kind classify_failure(std::string_view text, std::optional<int> reply_code) {
    const std::string lower = qorva_base::to_ascii_lowercase(text);
    if (lower.find("auth") != std::string::npos || reply_code == 535 || names_reply_535(lower) ||
        lower.find("credentials") != std::string::npos) {
        return SmtpFailure::Kind::Auth;
    }
    if (reply_code && *reply_code >= 500 && *reply_code <= 599) return SmtpFailure::Kind::Permanent;
    return SmtpFailure::Kind::Transient;
}

// Makes exactly one attempt on a fresh connection; repeating a Transient failure is left to the
// caller. Any step that fails returns at once, and the steps after it are not sent.
std::expected<std::vector<std::string>, SmtpFailure>
SmtpTransport::send(const OutgoingEmail& email, const qorva_runtime::CancelToken& cancel) const {
    const auto& s = m_settings;
    auto connection = net::MailConnection::connect(s.host, s.port, s.timeout, cancel);
    if (!connection)
        return Conversation::fail(fmt::format("connect {}:{}: {}", s.host, s.port,
                                              connection.error()));
    Conversation smtp(std::move(*connection), s, cancel);

    // In SMTP the server speaks first, so the greeting has to be read before EHLO or every later
    // reply would be matched to the wrong command.
    if (auto greeting = smtp.expect("the greeting", {220}); !greeting)
        return std::unexpected(greeting.error());
    auto ehlo = smtp.command("EHLO localhost", "EHLO", {250});
    if (!ehlo) return std::unexpected(ehlo.error());
    // Without STARTTLS the credentials and the message would cross the network in clear.
    if (!capabilities_of(*ehlo).starttls)
        return Conversation::fail(fmt::format(
            "{}:{} does not offer STARTTLS; refusing to send without TLS", s.host, s.port));
    if (auto upgrade = smtp.command("STARTTLS", "STARTTLS", {220}); !upgrade)
        return std::unexpected(upgrade.error());
    if (auto handshake = smtp.connection().start_tls(*m_tls, s.host, s.timeout, cancel);
        !handshake) {
        return Conversation::fail(
            fmt::format("tls handshake with {}: {}", s.host, handshake.error()));
    }
    // The first EHLO answer arrived in clear and no longer counts after the handshake. Servers
    // often offer AUTH only once TLS is up, so the mechanisms are taken from this second answer.
    ehlo = smtp.command("EHLO localhost", "EHLO", {250});
    if (!ehlo) return std::unexpected(ehlo.error());

    const Capabilities caps = capabilities_of(*ehlo);
    if (caps.plain) {
        // PLAIN expects identity, NUL, user, NUL, password, with the identity left empty here.
        // User "bot" and password "pw" make 7 bytes. The leading NUL is built by count because a
        // literal would end at it.
        const std::string token = std::string(1, '\0') + s.user + '\0' + s.password;
        if (auto auth = smtp.command("AUTH PLAIN " + qorva_base::base64_encode(token), "AUTH PLAIN", {235});
            !auth) {
            return std::unexpected(auth.error());
        }
    } else if (caps.login) {
        // LOGIN is a dialogue: the server asks with 334 for the user name and again for the
        // password, then confirms with 235. Each answer travels in base64.
        if (auto step = smtp.command("AUTH LOGIN", "AUTH LOGIN", {334}); !step)
            return std::unexpected(step.error());
        if (auto step = smtp.command(qorva_base::base64_encode(s.user), "AUTH LOGIN user name", {334});
            !step) {
            return std::unexpected(step.error());
        }
        if (auto step = smtp.command(qorva_base::base64_encode(s.password), "AUTH LOGIN password", {235});
            !step) {
            return std::unexpected(step.error());
        }
    } else {
        return Conversation::fail(
            "server offers no supported authentication mechanism (PLAIN, LOGIN)");
    }

    if (auto mail = smtp.command("MAIL FROM:<" + email.from.address + ">", "MAIL FROM", {250});
        !mail) {
        return std::unexpected(mail.error());
    }
    // 251 also counts as success: the user is not local, but the server will forward the message.
    if (auto rcpt = smtp.command("RCPT TO:<" + email.to.address + ">", "RCPT TO", {250, 251});
        !rcpt) {
        return std::unexpected(rcpt.error());
    }
    if (auto data = smtp.command("DATA", "DATA", {354}); !data) return std::unexpected(data.error());
    // Uses write and not command, because dot_stuff already ends the data with its final dot line.
    // An extra CRLF would reach the server as an empty command.
    if (auto sent = smtp.write(dot_stuff(email.data), "the message"); !sent)
        return std::unexpected(sent.error());
    auto accepted = smtp.expect("the message", {250});
    if (!accepted) return std::unexpected(accepted.error());
    (void)smtp.command("QUIT", "QUIT", {221});
    // The server took the message with its 250, so the outcome of QUIT is ignored. Reporting it as
    // a failure could lead a caller to send the same message twice.
    smtp.connection().close();
    return std::move(accepted->lines);
}

// Finds configuration errors once, before any send. The TLS context is built here and then serves
// every send of the transport.
std::expected<std::shared_ptr<SmtpTransport>, EmailError> smtp_transport_for(SmtpSettings settings) {
    if (settings.host.empty())
        return std::unexpected(EmailError::smtp_transport("build relay : empty host name"));
    auto tls = net::TlsClientContext::create(settings.extra_ca_file);
    if (!tls) {
        return std::unexpected(EmailError::smtp_transport(
            fmt::format("build relay {}: {}", settings.host, tls.error())));
    }
    return std::make_shared<SmtpTransport>(std::move(settings), std::move(*tls));
}

// Picks the queue id out of the final reply: "2.0.0 Ok: queued as 4F2A81C0" gives "4F2A81C0". The
// phrase is nine characters long, hence the offset used below.
std::string message_id_from_reply(const std::vector<std::string>& lines) {
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += ' ';
        joined += lines[i];
    }
    const std::string lower = qorva_base::to_lowercase(joined);
    const auto found = lower.find("queued as");
    // Lower-casing can change byte lengths outside ASCII; the phrase is searched in the
    // lower-cased text and cut from it only when both have the same length.
    if (found != std::string::npos) {
        const std::string_view source = lower.size() == joined.size() ? joined : lower;
        std::string_view rest = source.substr(found + 9);
        while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
            rest.remove_prefix(1);
        std::size_t end = 0;
        while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
        if (end > 0) return std::string(rest.substr(0, end));
    }
    // With no phrase, or nothing after it, the id is made from a hash of the reply text, so the
    // result is never empty.
    return fmt::format("smtp-{:x}", qorva_base::siphash13(joined + '\xff'));
}

} // namespace qorva_channel_email::smtp
