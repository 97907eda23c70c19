#pragma once
// The Telegram Bot API as the channel uses it: the answer envelope every method shares, the
// records of updates and messages, and sendMessage with its five attempts.
//
//     auto message = qorva_channel_telegram::api::send_message(
//         client, "https://api.telegram.org", token,
//         {.chat_id = "-1001234567890", .text = "build done", .parse_mode = "MarkdownV2"}, cancel);
//     if (!message) return message.error().to_channel_error();   // "rejected by platform: 400: …"
//
// The method address carries the bot token ("<base>/bot<token>/sendMessage"), so no error text
// embeds the HTTP client's request address. Nothing here logs.

#include <cstdint>
#include <expected>
#include <optional>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/retry/retry.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_json/error.hpp>
#include <qorva_json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_json {
template <class T> class Record;
}

namespace qorva_channel_telegram::api {

/// Attempts of one sendMessage call, the first included.
inline constexpr int kSendAttempts = 5;

struct ResponseParameters {
    std::optional<std::uint64_t> retry_after;
    static const qorva_json::Record<ResponseParameters>& record();
};

struct User {
    std::int64_t id = 0;
    std::optional<std::string> username;
    std::optional<std::string> first_name;
    static const qorva_json::Record<User>& record();
};

struct Chat {
    std::int64_t id = 0;
    static const qorva_json::Record<Chat>& record();
};

struct Message {
    std::int64_t message_id = 0;
    /// Seconds since the Unix epoch; 0 when the answer leaves it out.
    std::int64_t date = 0;
    Chat chat;
    std::optional<User> from;
    std::optional<std::string> text;
    static const qorva_json::Record<Message>& record();
};

struct Update {
    std::int64_t update_id = 0;
    std::optional<Message> message;
    static const qorva_json::Record<Update>& record();
};

/// The envelope of every answer; `Result` is the method's payload.
template <class Result> struct ApiResponse {
    bool ok = false;
    std::optional<Result> result;
    std::optional<std::string> description;
    std::optional<std::int64_t> error_code;
    std::optional<ResponseParameters> parameters;
    static const qorva_json::Record<ApiResponse>& record();
};

/// The body of a refused request: `result` only checked to be JSON.
[[nodiscard]] std::expected<ApiResponse<qorva_json::Value>, qorva_json::ReadError>
read_error_body(std::string_view bytes);
[[nodiscard]] std::expected<ApiResponse<Message>, qorva_json::ReadError>
read_message_envelope(std::string_view bytes);
[[nodiscard]] std::expected<ApiResponse<std::vector<Update>>, qorva_json::ReadError>
read_updates_envelope(std::string_view bytes);

/// The failure of a Bot API call.
class TelegramError {
public:
    enum class Kind { Http, NotOk, Auth, Rejected, RateLimited, Config, Decode };

    static TelegramError http(std::string text) { return {Kind::Http, std::move(text), 0}; }
    static TelegramError not_ok(std::string text) { return {Kind::NotOk, std::move(text), 0}; }
    static TelegramError auth(std::string text) { return {Kind::Auth, std::move(text), 0}; }
    static TelegramError rejected(std::string description, std::int64_t code) {
        return {Kind::Rejected, std::move(description), code};
    }
    static TelegramError rate_limited(std::uint64_t retry_after) {
        return {Kind::RateLimited, {}, static_cast<std::int64_t>(retry_after)};
    }
    static TelegramError config(std::string text) { return {Kind::Config, std::move(text), 0}; }
    static TelegramError decode(std::string text) { return {Kind::Decode, std::move(text), 0}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& text() const { return m_text; }
    /// The error code of Rejected.
    [[nodiscard]] std::int64_t code() const { return m_number; }
    [[nodiscard]] std::uint64_t retry_after() const { return static_cast<std::uint64_t>(m_number); }

    /// "http transport: …", "api responded ok=false: …", "auth: bot token missing or rejected:
    /// …", "rejected by platform (<code>): …", "rate limited; retry_after = <n>s", "config: …",
    /// "decode: …".
    [[nodiscard]] std::string display() const;
    /// Http → Transport, NotOk → Other, Auth → AuthFailed, Rejected → Rejected "<code>: <text>",
    /// RateLimited → Transport "rate limited after retries (<n>s)", Config → Config, Decode →
    /// Other "decode: …".
    [[nodiscard]] qorva_channels::ChannelError to_channel_error() const;

    friend bool operator==(const TelegramError&, const TelegramError&) = default;

private:
    TelegramError(Kind kind, std::string text, std::int64_t number)
        : m_kind(kind), m_text(std::move(text)), m_number(number) {}
    Kind m_kind;
    std::string m_text;
    std::int64_t m_number;
};

/// The body of sendMessage: {"chat_id":…,"text":…[,"parse_mode":…][,"reply_to_message_id":n]}.
struct SendMessageRequest {
    std::string chat_id;
    std::string text;
    std::optional<std::string> parse_mode = std::nullopt;
    std::optional<std::int64_t> reply_to_message_id = std::nullopt;
    [[nodiscard]] std::string to_json() const;
};

/// "<base>/bot<token>/<method>", the base and the token as they are.
[[nodiscard]] std::string method_url(std::string_view api_base, std::string_view token,
                                     std::string_view method);
/// "401 Unauthorized"; "599 <unknown status code>" for a code without a reason phrase.
[[nodiscard]] std::string status_words(int status);
/// The message and code of a refused request (400..499): the envelope's description and
/// error_code, else "status <words>" and the HTTP status.
[[nodiscard]] TelegramError refusal(int status, std::string_view body);

/// Posts one message: at most five attempts, waiting 200, 400, 800, 1600 ms between them and
/// what a 429 asks (at most 30 s). 401/403 and other 4xx end at once.
[[nodiscard]] std::expected<Message, TelegramError> send_message(
    const qorva_egress::EgressClient& client, std::string_view api_base, std::string_view token,
    const SendMessageRequest& request, const qorva_runtime::CancelToken& cancel,
    const qorva_channels::retry::RetryWait& wait = qorva_channels::retry::real_retry_wait());

} // namespace qorva_channel_telegram::api
