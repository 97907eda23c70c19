#pragma once
// The few IMAP4rev1 commands the mailbox poll needs, over one implicit-TLS connection:
//
//     auto session = ImapSession::open(server, tls, cancel);        // connect, handshake, greeting
//     session->login(user, password);                                // LOGIN "user" "password"
//     session->select("INBOX");                                      // SELECT "INBOX"
//     auto uids = session->uid_search("8:*");                        // UID SEARCH 8:*
//     auto parts = session->uid_fetch(8, "RFC822");                  // UID FETCH 8 RFC822
//     session->logout();
//
// Every reply line must come within the reply limit; a stalled server ends the command with an
// error whose text ends in "timed out". Command failures carry the server's own words ("NO
// [AUTHENTICATIONFAILED] Authentication failed.").

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <qorva_channel_email/net/connection.hpp>
#include <qorva_runtime/cancel.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_channel_email::imap {

/// Where and how patiently to reach the server.
struct ImapEndpoint {
    std::string host;
    std::uint16_t port = 993;
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds reply_timeout{60'000};
};

/// The biggest message a fetch accepts; a larger literal fails the fetch.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

/// `text` as an IMAP quoted string: `\` and `"` escaped. CR, LF and NUL cannot be quoted, so a
/// value holding one is refused ("contains a line break or NUL") before anything is sent.
[[nodiscard]] std::expected<std::string, std::string> quote_imap_string(std::string_view text);

/// One FETCH response of a UID FETCH: its RFC822 data when the response carried it.
struct FetchedMessage {
    std::optional<std::uint32_t> uid;
    std::optional<std::string> rfc822;
};

class ImapSession {
public:
    /// Connects, handshakes (TLS 1.2/1.3, the certificate checked against `endpoint.host`) and
    /// reads the greeting, which must be "* OK" (or "* PREAUTH").
    [[nodiscard]] static std::expected<ImapSession, std::string>
    open(const ImapEndpoint& endpoint, const net::TlsClientContext& tls,
         const qorva_runtime::CancelToken& cancel);

    [[nodiscard]] std::expected<void, std::string> login(std::string_view user,
                                                         std::string_view password);
    [[nodiscard]] std::expected<void, std::string> select(std::string_view mailbox);
    /// The UIDs of the SEARCH responses, in the server's order.
    [[nodiscard]] std::expected<std::vector<std::uint32_t>, std::string>
    uid_search(std::string_view criteria);
    [[nodiscard]] std::expected<std::vector<FetchedMessage>, std::string>
    uid_fetch(std::uint32_t uid, std::string_view item);
    /// Sends LOGOUT and closes; the outcome is ignored.
    void logout();

private:
    /// An untagged response: its text with every literal cut out (and "{N}" left in place), and
    /// the literals in order.
    struct Untagged {
        std::string text;
        std::vector<std::string> literals;
        /// Where in `text` each literal's "{N}" begins.
        std::vector<std::size_t> literal_at;
    };

    ImapSession(net::MailConnection connection, ImapEndpoint endpoint,
                qorva_runtime::CancelToken cancel)
        : m_connection(std::move(connection)), m_endpoint(std::move(endpoint)),
          m_cancel(std::move(cancel)) {}

    /// Sends "<tag> <command>" and reads up to its tagged reply; the untagged responses on the
    /// way. A tagged NO or BAD is an error with the server's text.
    [[nodiscard]] std::expected<std::vector<Untagged>, std::string>
    command(std::string_view command_text);
    /// One response: a line and the literals it announces, with the lines that follow them.
    [[nodiscard]] std::expected<Untagged, std::string> read_response();

    net::MailConnection m_connection;
    ImapEndpoint m_endpoint;
    qorva_runtime::CancelToken m_cancel;
    unsigned m_next_tag = 1;
};

} // namespace qorva_channel_email::imap
