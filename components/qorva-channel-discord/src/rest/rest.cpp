/*
 * Posts one message to a Discord channel over HTTP and sorts the outcome into a Message or a
 * DiscordError. create_message renders the body once, then loops: an attempt may wait, checks the
 * cancel token, sends, and either returns or notes the error and goes round again. Transport
 * failures, 429 and 5xx are retried, while other 4xx answers and undecodable bodies end the call.
 * Delays go through the RetryWait passed in, so a caller can record them instead of sleeping.
 * to_channel_error then maps a DiscordError to the channel layer's own error type.
 */
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_channel_discord/rest/rest.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_egress/status_text.hpp>
#include <qorva_json/json.hpp>
#include <qorva_runtime/cancel.hpp>

namespace qorva_channel_discord::rest {

using qorva_channels::ChannelError;

// to_chars without a precision gives the fewest digits that read back to the same value: 1.5 gives
// "1.5" and 1.0 gives "1", where std::to_string would pad with zeros.
std::string shortest_decimal(double value) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (ec != std::errc()) return "0";
    return std::string(buffer, end);
}

ChannelError DiscordError::to_channel_error() const {
    switch (m_kind) {
    case Kind::Transport:
        return ChannelError::transport(m_text);
    case Kind::Auth:
        return ChannelError::auth_failed(m_text);
    case Kind::Api:
        return ChannelError::rejected(std::to_string(m_status) + ": " + m_text);
    // A rate limit that outlasted the retries becomes a transport error, not a rejection.
    case Kind::RateLimited:
        return ChannelError::transport("rate limited after retries (" +
                                       shortest_decimal(m_seconds) + "s)");
    case Kind::Decode:
        return ChannelError::other("decode: " + m_text);
    }
    return ChannelError::other(m_text);
}

std::string CreateMessageBody::to_json() const {
    // The object is assembled by hand so that content comes first and message_reference appears
    // only for a reply. Both strings go through the JSON writer, which adds the quotes and
    // escapes.
    std::string out = R"({"content":)" +
                      qorva_json::to_compact(qorva_json::Value(qorva_base::to_utf8_lossy(content)));
    if (reply_to)
        out += R"(,"message_reference":{"message_id":)" +
               qorva_json::to_compact(qorva_json::Value(qorva_base::to_utf8_lossy(*reply_to))) +
               "}";
    return out + "}";
}

const qorva_json::Record<Message>& Message::record() {
    // Built on first use and kept until the program ends, so the returned reference stays valid.
    // Only id must be present; an answer without it fails to decode.
    static const auto r = qorva_json::Record<Message>("Message")
                              .required("id", &Message::id)
                              .optional("timestamp", &Message::timestamp)
                              .optional("channel_id", &Message::channel_id);
    return r;
}

namespace {

struct ErrorResponse {
    std::optional<std::int64_t> code;
    std::optional<std::string> message;
    static const qorva_json::Record<ErrorResponse>& record() {
        static const auto r = qorva_json::Record<ErrorResponse>("ErrorResponse")
                                  .optional("code", &ErrorResponse::code)
                                  .optional("message", &ErrorResponse::message);
        return r;
    }
};

std::string status_words(int status) {
    const auto reason = qorva_egress::canonical_reason(status);
    if (reason.empty()) return "<unknown status code>";
    return std::to_string(status) + " " + std::string(reason);
}

} // namespace

RetryWait real_retry_wait() {
    return [](std::chrono::milliseconds delay, const qorva_runtime::CancelToken& cancel) {
        (void)qorva_runtime::sleep_for(delay, cancel);
    };
}

double parse_retry_after(const qorva_egress::Headers& headers) {
    const auto value = headers.get("Retry-After");
    if (!value) return 1.0;
    // One control or non-ASCII byte spoils the whole value, even beside a good number: "1\x01"
    // gives 1.0.
    for (unsigned char c : *value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return 1.0;
    }
    std::string_view text = *value;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    double seconds = 0;
    // from_chars skips no leading blanks, hence the trimming, and stops at the first character it
    // cannot use, so comparing end with the end of the text rejects "2 s".
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 1.0;
    // from_chars reads "inf", "nan" and "-3" without an error, so they have to be turned away
    // here.
    if (!std::isfinite(seconds) || seconds < 0) return 1.0;
    return seconds;
}

// "." and ".." alone would still walk the path: dots are encoded too.
std::string percent_encode_segment(std::string_view text) { return qorva_egress::percent_encode(text, "-_~"); }

std::expected<Message, DiscordError>
create_message(const qorva_egress::EgressClient& client, std::string_view api_base,
               std::string_view token, std::string_view channel_id, const CreateMessageBody& body,
               const qorva_runtime::CancelToken& cancel, const RetryWait& wait) {
    const std::string url = std::string(api_base) + "/api/v10/channels/" +
                            percent_encode_segment(channel_id) + "/messages";
    const std::string authorization = "Bot " + std::string(token);
    const std::string payload = body.to_json();
    std::optional<DiscordError> last_error;
    double latest_retry_after = 0;
    for (int attempt = 1;; ++attempt) {
        // Every retryable failure leaves through here. Once any 429 has asked for a positive wait,
        // that is what gets reported, even if later attempts failed differently: a 429 with "2"
        // followed by 503s ends as rate limited with 2 s.
        if (attempt > kMaxAttempts) {
            if (latest_retry_after > 0)
                return std::unexpected(DiscordError::rate_limited(latest_retry_after));
            return std::unexpected(last_error.value_or(DiscordError::transport("no attempt made")));
        }
        if (attempt >= 2) {
            // Attempt 2 waits 200 ms, attempt 3 waits 400, then 800 and 1600. Capping the exponent
            // keeps the shift in range however many attempts are allowed.
            const auto exponent = std::min(attempt - 2, 10);
            wait(std::chrono::milliseconds(std::min<std::int64_t>(200LL << exponent, 30000)),
                 cancel);
        }
        // The wait returns nothing, so a cancel during it is noticed here, before another request
        // goes out.
        if (cancel.is_cancelled())
            return std::unexpected(DiscordError::transport("network: cancelled"));
        auto answer =
            client.request("POST", url)
                .header("Authorization", authorization, qorva_egress::Sensitivity::Sensitive)
                .header("Content-Type", "application/json")
                .body(payload)
                .send(cancel);
        if (!answer) {
            last_error = DiscordError::transport("network: " + answer.error().display());
            continue;
        }
        const int status = answer->status;
        if (status == 429) {
            const double seconds = parse_retry_after(answer->headers);
            latest_retry_after = seconds;
            // The cap is applied while the value is still a double, since converting a huge one to
            // an integer would be undefined. 1.5 waits 1500 ms; 120 waits 30000 ms but is still
            // reported as 120. The back-off of the next attempt comes on top.
            const double millis = std::floor(std::max(seconds, 0.0) * 1000.0);
            wait(std::chrono::milliseconds(static_cast<std::int64_t>(std::min(millis, 30000.0))),
                 cancel);
            last_error = DiscordError::rate_limited(seconds);
            continue;
        }
        // 429 must be handled before this range, or it would be returned as final.
        if (status >= 400 && status <= 499) {
            std::string message = "status " + status_words(status);
            // A body that is not JSON or has no message, such as an HTML page, keeps the status
            // words.
            if (auto error = qorva_json::read<ErrorResponse>(answer->body); error && error->message)
                message = *error->message;
            if (status == 401 || status == 403)
                return std::unexpected(DiscordError::auth(std::move(message)));
            return std::unexpected(
                DiscordError::api(static_cast<std::uint16_t>(status), std::move(message)));
        }
        if (status >= 500 && status <= 599) {
            last_error = DiscordError::transport("server " + status_words(status));
            continue;
        }
        auto message = qorva_json::read<Message>(answer->body);
        if (!message) return std::unexpected(DiscordError::decode(message.error().display()));
        return std::move(*message);
    }
}

} // namespace qorva_channel_discord::rest
