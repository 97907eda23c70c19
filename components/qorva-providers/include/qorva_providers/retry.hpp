#pragma once
// What every provider client puts around an HTTP exchange: one request under a fixed retry
// policy for transient failures, the conversion of transport failures, the delay a rate-limit
// answer asks for, and the request and response dumps of `[debug]`.
//
//     auto body = build_body(request);
//     qorva_providers::retry::dump_request_json(dumps, body);
//     auto builder = client.request("POST", url).header(...).body(qorva_json::to_compact(body));
//     auto response = qorva_providers::retry::retry_request(builder, cancel);
//     if (!response) return std::unexpected(response.error());
//     if (response->status() == 429)
//         return rate_limited(retry_after_delay_ms(response->headers(), read_body(*response)));
//
// The policy covers the response head only: three attempts, waits of 250 ms and 1000 ms, for
// 408, every status from 500 up, time-outs and refused connections. A 429 is never retried here.

#include <qorva_providers/error.hpp>

#include <qorva_base/clock.hpp>
#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_runtime/cancel.hpp>

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

namespace qorva_providers::retry {

/// Attempts in all, the first one included.
inline constexpr std::uint32_t retry_attempts = 3;
inline constexpr std::chrono::milliseconds initial_retry_delay{250};
inline constexpr std::uint32_t retry_delay_growth = 4;
inline constexpr std::chrono::milliseconds max_retry_delay{4000};

/// Delay of a rate-limit answer that names none (or none that can be used).
inline constexpr std::uint64_t default_rate_limit_delay_ms = 5000;
/// Ceiling of a delay found in a rate-limit answer's body.
inline constexpr std::uint64_t max_body_retry_after_ms = 300'000;
/// Ceiling of a delay taken from a `Retry-After` header: a far-off header value must not park
/// the agent for hours.
inline constexpr std::uint64_t max_header_retry_after_ms = 60'000;

/// How the retry loop waits between attempts; the real one sleeps, ending early on cancellation.
using RetryWait = std::function<qorva_runtime::WaitStatus(std::chrono::milliseconds,
                                                          const qorva_runtime::CancelToken&)>;
[[nodiscard]] RetryWait sleeping_wait();

/// One exchange, no retry: fails with the builder's error before anything is sent, with the
/// policy's refusal (Denied), or with the transport failure; any status is a response.
[[nodiscard]] std::expected<qorva_egress::ResponseStream, qorva_egress::EgressError>
send_request(const qorva_egress::EgressRequestBuilder& builder,
             const qorva_runtime::CancelToken& cancel);

/// The request under the retry policy. Returns the last response whatever its status, or:
/// `Egress` for a policy refusal (never retried), `Http` for other transport failures that are
/// neither a time-out nor a refused connection (not retried), `Connection` for a time-out or
/// refused connection after the third attempt. Each retry logs a WARN under
/// `qorva_providers::retry`. Cancelling `cancel` ends a wait at once with `Http` "HTTP error:
/// request cancelled".
[[nodiscard]] std::expected<qorva_egress::ResponseStream, ProviderError>
retry_request(const qorva_egress::EgressRequestBuilder& builder,
              const qorva_runtime::CancelToken& cancel, const RetryWait& wait = sleeping_wait());

/// Time-outs and refused connections become `Connection` with the error's text, anything else
/// `Http`; the request URL never appears in either.
[[nodiscard]] ProviderError provider_error_from_transport(const qorva_egress::EgressError& error);

/// True when `error` is a time-out or a failure to connect.
[[nodiscard]] bool is_timeout_or_connect(const qorva_egress::EgressError& error);

/// The delay, in ms, that a 429 answer asks for: the `Retry-After` header (at most 60 s), else
/// a hint in the JSON body (at most 300 s), else 5000.
[[nodiscard]] std::uint64_t
retry_after_delay_ms(const qorva_egress::Headers& headers, std::string_view body,
                     const qorva_base::Clock& clock = qorva_base::system_clock());

/// The first `Retry-After` header read with `parse_retry_after_value`; nothing when absent, not
/// made of visible ASCII and tabs, or not usable.
[[nodiscard]] std::optional<std::uint64_t>
retry_after_header_ms(const qorva_egress::Headers& headers,
                      const qorva_base::Clock& clock = qorva_base::system_clock());

/// A `Retry-After` value in ms: whole seconds (optional "+"; 0 gives nothing; saturating),
/// else positive decimal seconds, else an HTTP date in the future (IMF-fixdate or another RFC
/// 2822 date, RFC 850, asctime); nothing otherwise.
[[nodiscard]] std::optional<std::uint64_t>
parse_retry_after_value(std::string_view value,
                        const qorva_base::Clock& clock = qorva_base::system_clock());

/// The first positive delay of a rate-limit body: "retry_after_ms", "retry_after" (seconds), the
/// same under "parameters" and "body", then "retry-after" (text) under "headers"; at most
/// 300000 ms.
[[nodiscard]] std::optional<std::uint64_t>
retry_after_from_json(const nlohmann::json& document,
                      const qorva_base::Clock& clock = qorva_base::system_clock());

// ---------------------------------------------------------------------------------------------
// Dumps. Their paths come from the user's own configuration or the command line only. Files
// are created with mode 0600; an existing path that is not a regular file (a directory, a
// device, a FIFO, a symbolic link) is left alone, and so is a file another user owns or one that
// group or others may use (any bit of 077), which is said once per run and path on standard
// error. A failing dump never fails a request; other failures are not reported.

/// Replaces the file at `dump_request_path` with `body` as pretty JSON (two-space indent).
void dump_request_json(const qorva_config::DebugConfig& dumps, const nlohmann::json& body);
/// Appends `text` and a line feed to the file at `dump_response_path` (created when missing).
void dump_response_text(const qorva_config::DebugConfig& dumps, std::string_view text);
/// Empties the file at `dump_response_path` (created when missing), so the dump holds one
/// answer at a time.
void clear_response_dump(const qorva_config::DebugConfig& dumps);

} // namespace qorva_providers::retry
