#pragma once
// The inbound half of the Telegram channel: one background task asks getUpdates again and again,
// each request held open by the service up to `long_poll_timeout_secs`, and queues every message
// of an allowed chat. Failures are logged (target "qorva_channel_telegram::longpoll") and followed
// by a pause of 2 s per failure in a row, at most 30 s; the task ends only when its shutdown
// token is cancelled, which also abandons a request in flight.
//
//     LongPollSettings settings{.api_base = base, .token = token, .client = client,
//                               .allowed_chats = {"-1001234567890"}};
//     telegram_long_poll(settings, *inbound, stop_token);      // returns after stop

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <qorva_channel_telegram/api/api.hpp>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/retry/retry.hpp>
#include <qorva_egress/client.hpp>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qorva_channel_telegram::longpoll {

inline constexpr std::string_view kLongPollLogTarget = "qorva_channel_telegram::longpoll";

/// One getUpdates request: GET "<base>/bot<token>/getUpdates?offset=<o>&timeout=<t>" with a
/// request time limit of t + 10 s. Nothing is retried.
[[nodiscard]] std::expected<std::vector<api::Update>, api::TelegramError>
get_updates(const qorva_egress::EgressClient& client, std::string_view api_base,
            std::string_view token, std::int64_t offset, std::uint32_t long_poll_timeout_secs,
            const qorva_runtime::CancelToken& cancel);

/// The inbound message of a received message: the chat id in decimal as conversation, the sender
/// as username, else first name, else user id, else "unknown".
[[nodiscard]] qorva_channels::InboundMessage inbound_message(const api::Message& message);

/// The pause after `failures` failed requests in a row: min(2 × failures, 30) seconds.
[[nodiscard]] std::chrono::seconds failure_pause(std::uint32_t failures);

struct LongPollSettings {
    std::string api_base;
    std::string token;
    qorva_egress::EgressClient client;
    /// Chat ids as decimal text; empty admits every chat.
    std::unordered_set<std::string> allowed_chats = {};
    std::int64_t offset = 0;
    std::uint32_t long_poll_timeout_secs = 30;
    /// Whether anything reads the queued messages now; while it answers false no getUpdates
    /// is sent (each one confirms the updates before it), and it is asked again every
    /// `reader_check_interval`. Absent: the caller reads them.
    std::function<bool()> has_reader = {};
};

/// How often a poll without a reader looks again.
inline constexpr std::chrono::milliseconds reader_check_interval{250};

/// The task body; returns when `shutdown` is cancelled.
void telegram_long_poll(
    LongPollSettings settings, qorva_channels::InboundQueue& inbound,
    const qorva_runtime::CancelToken& shutdown,
    const qorva_channels::retry::RetryWait& pause = qorva_channels::retry::real_retry_wait());

} // namespace qorva_channel_telegram::longpoll
