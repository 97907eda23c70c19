#pragma once
// The Discord REST message sender: one POST per attempt to
// <api_base>/api/v10/channels/<channel id>/messages, at most five attempts, backing off 200,
// 400, 800, 1600 ms, waiting what a 429's Retry-After asks (capped at 30 s), giving up at once on
// other client errors.
//
//     auto message = qorva_channel_discord::rest::create_message(
//         client, "https://discord.com", token, "1234", {.content = "build done"}, cancel);
//     if (!message) return message.error().to_channel_error();   // "transport: server 503 …"
//
// The channel id is the model's text: it goes into the path as one percent-encoded segment, so
// it cannot reach another endpoint with the bot token (a snowflake is unchanged).

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_egress/client.hpp>
#include <string>
#include <string_view>

namespace qorva_json {
template <class T> class Record;
}

namespace qorva_channel_discord::rest {

inline constexpr int kMaxAttempts = 5;

/// The error kinds of `create_message`.
class DiscordError {
public:
    enum class Kind { Transport, Auth, Api, RateLimited, Decode };

    static DiscordError transport(std::string text) {
        return {Kind::Transport, std::move(text), 0, 0};
    }
    static DiscordError auth(std::string text) { return {Kind::Auth, std::move(text), 0, 0}; }
    static DiscordError api(std::uint16_t status, std::string message) {
        return {Kind::Api, std::move(message), status, 0};
    }
    static DiscordError rate_limited(double seconds) { return {Kind::RateLimited, {}, 0, seconds}; }
    static DiscordError decode(std::string text) { return {Kind::Decode, std::move(text), 0, 0}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& text() const { return m_text; }
    [[nodiscard]] std::uint16_t status() const { return m_status; }
    [[nodiscard]] double seconds() const { return m_seconds; }

    /// Transport → Transport, Auth → AuthFailed, Api → Rejected "404: msg", RateLimited →
    /// Transport "rate limited after retries (1.5s)", Decode → Other "decode: …".
    [[nodiscard]] qorva_channels::ChannelError to_channel_error() const;

private:
    DiscordError(Kind kind, std::string text, std::uint16_t status, double seconds)
        : m_kind(kind), m_text(std::move(text)), m_status(status), m_seconds(seconds) {}
    Kind m_kind;
    std::string m_text;
    std::uint16_t m_status;
    double m_seconds;
};

struct CreateMessageBody {
    std::string content;
    /// The message replied to.
    std::optional<std::string> reply_to;
    /// {"content":…} or {"content":…,"message_reference":{"message_id":…}}.
    [[nodiscard]] std::string to_json() const;
};

/// The created message as the answer gives it.
struct Message {
    std::string id;
    std::optional<std::string> timestamp;
    std::optional<std::string> channel_id;
    static const qorva_json::Record<Message>& record();
};

/// Waits before an attempt (the back-off and the Retry-After waits); tests record instead.
using RetryWait =
    std::function<void(std::chrono::milliseconds delay, const qorva_runtime::CancelToken& cancel)>;
[[nodiscard]] RetryWait real_retry_wait();

[[nodiscard]] std::expected<Message, DiscordError>
create_message(const qorva_egress::EgressClient& client, std::string_view api_base,
               std::string_view token, std::string_view channel_id, const CreateMessageBody& body,
               const qorva_runtime::CancelToken& cancel, const RetryWait& wait = real_retry_wait());

/// The seconds a 429 asks to wait: its Retry-After as a decimal number; 1.0 when absent,
/// unreadable, negative or not finite.
[[nodiscard]] double parse_retry_after(const qorva_egress::Headers& headers);

/// One URL path segment: unreserved characters as they are, every other byte as %XX.
[[nodiscard]] std::string percent_encode_segment(std::string_view text);

/// "1" for 1.0, "1.5" for 1.5: the shortest decimal form.
[[nodiscard]] std::string shortest_decimal(double value);

} // namespace qorva_channel_discord::rest
