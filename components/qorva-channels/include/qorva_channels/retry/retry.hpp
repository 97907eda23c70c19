#pragma once
// The attempt loop of the channels that deliver a message with one HTTP request (WhatsApp, Slack,
// SMS): passing failures (no answer, 429, 5xx) are sent again after a back-off, anything else
// ends the loop and goes back to the channel to judge.
//
//     qorva_channels::retry::RetrySettings settings{.max_attempts = config.max_retry_attempts,
//                                                   .rule = BackoffRule::Jittered};
//     auto answer = qorva_channels::retry::send_with_retries(settings, cancel, [&] {
//         return client.request("POST", url).bearer_auth(token).body(payload).send(cancel);
//     });
//     if (!answer) return ChannelError::transport(answer.error().display());
//     // "retry budget exhausted (5): HTTP 503"
//     if (answer->status == 401 || answer->status == 403) ...   // the channel's own judgement
//
// The loop logs nothing. Its waits go through `RetrySettings::wait` and its jitter through
// `RetrySettings::random`, so tests record the waits instead of sleeping. A service's
// Retry-After is honoured but never beyond 300 s: the caller holds the channel manager's lock
// for the whole send, and every other send and cron job waits behind it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_egress/error.hpp>
#include <qorva_egress/request.hpp>
#include <qorva_runtime/cancel.hpp>
#include <string>

namespace qorva_channels::retry {

/// The longest wait a Retry-After may ask of the WhatsApp and Slack loops.
inline constexpr std::chrono::seconds kMaxServiceDelay{300};
/// The SMS loop's bound of both the Retry-After wait and its own back-off.
inline constexpr std::chrono::milliseconds kSmsMaxDelay{30000};

/// How long the loop waits before the next attempt.
enum class BackoffRule {
    /// 250 ms doubling per attempt up to 16 s, ± a quarter at random; Retry-After as asked
    /// (at most 300 s). WhatsApp and Slack.
    Jittered,
    /// 250 ms doubling per attempt up to 30 s, no jitter; Retry-After at most 30 s. SMS.
    Capped,
};

/// A wait of the loop; the real one sleeps on the timer and ends early when `cancel` fires.
using RetryWait =
    std::function<void(std::chrono::milliseconds delay, const qorva_runtime::CancelToken& cancel)>;
/// 64 random bits; the real source is a per-thread generator seeded from the operating system.
using RandomSource = std::function<std::uint64_t()>;

[[nodiscard]] RetryWait real_retry_wait();
[[nodiscard]] RandomSource thread_random_source();

/// The failure when every attempt met a passing failure.
struct RetryExhausted {
    /// The text of the last passing failure ("send error: …", "HTTP 429", "HTTP 503"), or
    /// "unknown" when no attempt was made.
    std::string last_failure;
    std::uint32_t attempts = 0;

    /// "retry budget exhausted (<attempts>): <last_failure>".
    [[nodiscard]] std::string display() const;
    friend bool operator==(const RetryExhausted&, const RetryExhausted&) = default;
};

/// The failure of a send through one of the channels that use this loop (each names it after its
/// service: SlackError, WhatsappError, SmsError), and of their secret lookups at start.
class HttpApiError {
public:
    enum class Kind { Auth, Credentials, Rejected, Decode, RetryExhausted };

    static HttpApiError auth(std::string text) { return {Kind::Auth, std::move(text), 0}; }
    static HttpApiError credentials(std::string text) {
        return {Kind::Credentials, std::move(text), 0};
    }
    static HttpApiError rejected(std::string text) { return {Kind::Rejected, std::move(text), 0}; }
    static HttpApiError decode(std::string text) { return {Kind::Decode, std::move(text), 0}; }
    static HttpApiError retry_exhausted(const RetryExhausted& exhausted) {
        return {Kind::RetryExhausted, exhausted.last_failure, exhausted.attempts};
    }
    /// A 4xx answer: Auth for 401 and 403, Rejected otherwise, with "HTTP <status>: <text>".
    static HttpApiError client_error(int status, std::string_view text);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& text() const { return m_text; }
    /// Auth and Credentials → AuthFailed, Rejected and Decode → Rejected, RetryExhausted →
    /// Transport "retry budget exhausted (<n>): <last failure>"; the text unchanged.
    [[nodiscard]] ChannelError to_channel_error() const;

private:
    HttpApiError(Kind kind, std::string text, std::uint32_t attempts)
        : m_kind(kind), m_text(std::move(text)), m_attempts(attempts) {}
    Kind m_kind;
    std::string m_text;
    std::uint32_t m_attempts;
};

struct RetrySettings {
    /// Requests in all, the first one included; 0 sends nothing.
    std::uint32_t max_attempts = 5;
    BackoffRule rule = BackoffRule::Jittered;
    RetryWait wait = real_retry_wait();
    RandomSource random = thread_random_source();
};

/// The seconds of a response's first Retry-After header: visible ASCII and tabs only, trimmed,
/// an optional "+" and decimal digits within 64 bits; nothing for any other form (HTTP dates,
/// "-7", "7.5").
[[nodiscard]] std::optional<std::uint64_t> parse_retry_after(const qorva_egress::Headers& headers);

/// The wait after attempt `attempt` (counted from 1; 0 counts as 1) failed, with the service's
/// delay when it gave one.
[[nodiscard]] std::chrono::milliseconds backoff_delay(BackoffRule rule, std::uint32_t attempt,
                                                      std::optional<std::uint64_t> retry_after,
                                                      const RandomSource& random);

/// Waits `backoff_delay` through `settings.wait`.
void retry_backoff(const RetrySettings& settings, std::uint32_t attempt,
                   std::optional<std::uint64_t> retry_after,
                   const qorva_runtime::CancelToken& cancel);

/// One attempt: the request built afresh and sent.
using SendAttempt =
    std::function<std::expected<qorva_egress::Response, qorva_egress::EgressError>()>;

/// Runs the attempts. Returns the first answer that is not a passing failure (any status but
/// 429 and 500..599), for the channel to judge, or the exhausted failure. A cancelled `cancel`
/// ends the loop after the current attempt with the failure met so far.
[[nodiscard]] std::expected<qorva_egress::Response, RetryExhausted>
send_with_retries(const RetrySettings& settings, const qorva_runtime::CancelToken& cancel,
                  const SendAttempt& attempt);

} // namespace qorva_channels::retry
