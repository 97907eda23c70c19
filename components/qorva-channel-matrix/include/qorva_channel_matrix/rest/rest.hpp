#pragma once
// The Matrix client-server API's room send as the channel uses it: one PUT of an m.text
// message to "<homeserver>/_matrix/client/v3/rooms/<room>/send/m.room.message/<txn>". Nothing is
// tried again: a failed request is the send's answer.
//
//     auto event = qorva_channel_matrix::rest::send_room_message(
//         client, "https://matrix.example.org", token, "!abc:example.org", "hi", cancel);
//
// Transaction ids come from one counter of the process that starts at the current Unix time in
// microseconds: a homeserver treats a transaction id it has seen for the token as a resend and
// posts nothing, so ids must rise above those of every earlier run.

#include <cstdint>
#include <expected>
#include <qorva_egress/client.hpp>
#include <string>
#include <string_view>

namespace qorva_channel_matrix::rest {

class MatrixError {
public:
    enum class Kind { Http, Network, Parse };

    static MatrixError http(std::uint16_t status, std::string body) {
        return {Kind::Http, std::move(body), status};
    }
    static MatrixError network(std::string text) { return {Kind::Network, std::move(text), 0}; }
    static MatrixError parse(std::string text) { return {Kind::Parse, std::move(text), 0}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::uint16_t status() const { return m_status; }
    /// "HTTP error <status>: <body>", "network: …", "parse: …".
    [[nodiscard]] std::string display() const;

private:
    MatrixError(Kind kind, std::string text, std::uint16_t status)
        : m_kind(kind), m_text(std::move(text)), m_status(status) {}
    Kind m_kind;
    std::string m_text;
    std::uint16_t m_status;
};

/// The room id as one path segment: RFC 3986 unreserved bytes kept, others "%XX".
[[nodiscard]] std::string encode_path_segment(std::string_view text);

/// The next transaction id of the process (atomic; increasing in the order taken).
[[nodiscard]] std::uint64_t next_transaction_id();

/// {"msgtype":"m.text","body":…}.
[[nodiscard]] std::string room_message_body(std::string_view text);

/// The event id of the sent message.
[[nodiscard]] std::expected<std::string, MatrixError>
send_room_message(const qorva_egress::EgressClient& client, std::string_view homeserver_url,
                  std::string_view access_token, std::string_view room_id, std::string_view text,
                  const qorva_runtime::CancelToken& cancel);

} // namespace qorva_channel_matrix::rest
