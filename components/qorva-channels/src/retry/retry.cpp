/*
 * Runs an HTTP attempt until it gives an answer worth returning or the attempt budget is spent,
 * pausing between tries. Send errors, 429 and 5xx are retried; other statuses, refusals included,
 * go straight back to the caller. The pause follows a readable Retry-After on a 429, else a
 * doubling delay. Waiting and randomness come in through the settings, so both can be replaced.
 * Separate helpers turn failures into channel errors.
 */
#include <algorithm>
#include <charconv>
#include <limits>
#include <qorva_base/text.hpp>
#include <qorva_channels/retry/retry.hpp>
#include <random>

namespace qorva_channels::retry {

std::string RetryExhausted::display() const {
    return "retry budget exhausted (" + std::to_string(attempts) + "): " + last_failure;
}

HttpApiError HttpApiError::client_error(int status, std::string_view text) {
    std::string message = "HTTP " + std::to_string(status) + ": " + std::string(text);
    if (status == 401 || status == 403) return auth(std::move(message));
    return rejected(std::move(message));
}

ChannelError HttpApiError::to_channel_error() const {
    switch (m_kind) {
    case Kind::Auth:
    case Kind::Credentials:
        return ChannelError::auth_failed(m_text);
    case Kind::Rejected:
    case Kind::Decode:
        return ChannelError::rejected(m_text);
    // Going back through RetryExhausted keeps the attempt count in the text, as in "retry budget
    // exhausted (3): HTTP 503".
    case Kind::RetryExhausted:
        return ChannelError::transport(RetryExhausted{m_text, m_attempts}.display());
    }
    return ChannelError::other(m_text);
}

RetryWait real_retry_wait() {
    // The sleep result is dropped, so a caller must check the token itself to learn of a cancelled
    // wait, as send_with_retries does.
    return [](std::chrono::milliseconds delay, const qorva_runtime::CancelToken& cancel) {
        (void)qorva_runtime::sleep_for(delay, cancel);
    };
}

RandomSource thread_random_source() {
    return [] {
        // One generator per thread, seeded on its first use, so calls from several threads need no
        // lock.
        thread_local std::mt19937_64 generator{[] {
            std::random_device device;
            return (static_cast<std::uint64_t>(device()) << 32) ^ device();
        }()};
        return generator();
    };
}

std::optional<std::uint64_t> parse_retry_after(const qorva_egress::Headers& headers) {
    const auto value = headers.get("Retry-After");
    if (!value) return std::nullopt;
    for (unsigned char c : *value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    }
    std::string_view text = qorva_base::trim(*value);
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    // The whole text must be a number that fits 64 bits: 120 and +120 give 120, while 1.5, -5, an
    // HTTP date or an overflowing value give nullopt, and the delay is then computed instead.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return seconds;
}

namespace {

/// A uniform draw from -span..+span without modulo bias.
std::int64_t draw_symmetric(std::int64_t span, const RandomSource& random) {
    const auto width = static_cast<std::uint64_t>(span) * 2 + 1;
    // Span 62 gives 125 possible results. Draws at or above the largest multiple of 125 are thrown
    // away, so each remainder is equally likely; remainder 0 becomes -62 and 124 becomes +62.
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() -
                                std::numeric_limits<std::uint64_t>::max() % width;
    std::uint64_t r = random();
    while (r >= limit)
        r = random();
    return static_cast<std::int64_t>(r % width) - span;
}

std::chrono::milliseconds seconds_capped(std::uint64_t seconds, std::chrono::milliseconds cap) {
    const auto cap_seconds = static_cast<std::uint64_t>(cap.count() / 1000);
    // Compared in seconds before multiplying, so a huge value from the service cannot overflow the
    // millisecond count.
    if (seconds >= cap_seconds) return cap;
    return std::chrono::milliseconds(static_cast<std::int64_t>(seconds) * 1000);
}

} // namespace

std::chrono::milliseconds backoff_delay(BackoffRule rule, std::uint32_t attempt,
                                        std::optional<std::uint64_t> retry_after,
                                        const RandomSource& random) {
    // Attempts count from 1, and 0 is treated as 1, so the first failure shifts by 0 for a base of
    // 250 ms and the second by 1 for 500 ms.
    const std::uint32_t failed = std::max<std::uint32_t>(attempt, 1) - 1;
    if (rule == BackoffRule::Capped) {
        if (retry_after) return seconds_capped(*retry_after, kSmsMaxDelay);
        const std::int64_t base = 250LL << std::min<std::uint32_t>(failed, 10);
        return std::chrono::milliseconds(std::min<std::int64_t>(base, kSmsMaxDelay.count()));
    }
    if (retry_after) return seconds_capped(*retry_after, kMaxServiceDelay);
    const std::int64_t base = 250LL << std::min<std::uint32_t>(failed, 6);
    // After the first failure base is 250 and span 62, so the delay falls in 188..312 ms; from the
    // seventh on base stays at 16000 and the delay falls in 12000..20000 ms.
    const auto span = static_cast<std::int64_t>(static_cast<double>(base) * 0.25);
    const std::int64_t jitter = span >= 1 ? draw_symmetric(span, random) : 0;
    return std::chrono::milliseconds(std::max<std::int64_t>(base + jitter, 0));
}

void retry_backoff(const RetrySettings& settings, std::uint32_t attempt,
                   std::optional<std::uint64_t> retry_after,
                   const qorva_runtime::CancelToken& cancel) {
    settings.wait(backoff_delay(settings.rule, attempt, retry_after, settings.random), cancel);
}

std::expected<qorva_egress::Response, RetryExhausted>
send_with_retries(const RetrySettings& settings, const qorva_runtime::CancelToken& cancel,
                  const SendAttempt& attempt) {
    std::optional<std::string> last_failure;
    for (std::uint32_t number = 1; number <= settings.max_attempts; ++number) {
        std::optional<std::uint64_t> service_delay;
        auto answer = attempt();
        if (!answer) {
            // The address may carry an account id: the text goes without it.
            last_failure = "send error: " + answer.error().text_without_url();
        } else if (answer->status == 429) {
            last_failure = "HTTP 429";
            service_delay = parse_retry_after(answer->headers);
        } else if (answer->status >= 500 && answer->status <= 599) {
            last_failure = "HTTP " + std::to_string(answer->status);
        } else {
            return std::move(*answer);
        }
        if (number == settings.max_attempts) break;
        retry_backoff(settings, number, service_delay, cancel);
        // A cancel during the pause ends the run with the number of attempts really made, not the
        // budget.
        if (cancel.is_cancelled()) return std::unexpected(RetryExhausted{*last_failure, number});
    }
    // With a budget of 0 the loop body does not run, and the failure text is "unknown".
    return std::unexpected(RetryExhausted{last_failure.value_or("unknown"), settings.max_attempts});
}

} // namespace qorva_channels::retry
