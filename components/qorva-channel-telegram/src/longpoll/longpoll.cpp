/*
 * Fetches Telegram updates by long polling and turns their messages into channel events.
 * telegram_long_poll loops on the calling thread until the shutdown token is cancelled: it calls
 * get_updates, moves the offset past what came back, drops chats that are not allowed, converts
 * the rest with inbound_message and queues them as one batch. The offset is kept in the loop's own
 * copy of the settings, and it moves only after an answer was read whole. Failed rounds are logged
 * and spaced by failure_pause.
 */
#include <algorithm>
#include <limits>
#include <qorva_base/log.hpp>
#include <qorva_channel_telegram/longpoll/longpoll.hpp>

namespace qorva_channel_telegram::longpoll {

using api::TelegramError;

std::expected<std::vector<api::Update>, TelegramError>
get_updates(const qorva_egress::EgressClient& client, std::string_view api_base,
            std::string_view token, std::int64_t offset, std::uint32_t long_poll_timeout_secs,
            const qorva_runtime::CancelToken& cancel) {
    // Both values are decimal numbers: nothing in them needs form encoding.
    const std::string url = api::method_url(api_base, token, "getUpdates") +
                            "?offset=" + std::to_string(offset) +
                            "&timeout=" + std::to_string(long_poll_timeout_secs);
    // The client waits 10 s longer than the server is asked to: with 30 the limit is 40 s, so a
    // quiet poll can end with an empty answer and not as a timeout failure. The sum is made in 64
    // bits, where it cannot wrap.
    auto answer = client.get(url)
                      .total_timeout(std::chrono::seconds(
                          static_cast<std::int64_t>(long_poll_timeout_secs) + 10))
                      .send(cancel);
    // The address holds the bot token, so the error text is taken without it; the poll loop writes
    // this text to the log.
    if (!answer)
        return std::unexpected(
            TelegramError::http("network: " + answer.error().text_without_url()));
    const int status = answer->status;
    if (status >= 500 && status <= 599)
        return std::unexpected(TelegramError::http("server " + api::status_words(status)));
    if (status >= 400 && status <= 499) return std::unexpected(api::refusal(status, answer->body));
    auto envelope = api::read_updates_envelope(answer->body);
    if (!envelope) return std::unexpected(TelegramError::decode(envelope.error().display()));
    if (!envelope->ok)
        return std::unexpected(TelegramError::not_ok(envelope->description.value_or("ok=false")));
    // ok=true without a result counts as a success with no updates, so the poll loop resets its
    // failure count.
    return std::move(envelope->result).value_or(std::vector<api::Update>{});
}

qorva_channels::InboundMessage inbound_message(const api::Message& message) {
    qorva_channels::InboundMessage inbound;
    inbound.message_id = std::to_string(message.message_id);
    inbound.conversation_id = std::to_string(message.chat.id);
    if (!message.from) {
        inbound.sender = "unknown";
    } else if (message.from->username) {
        inbound.sender = *message.from->username;
    } else if (message.from->first_name) {
        inbound.sender = *message.from->first_name;
    } else {
        inbound.sender = std::to_string(message.from->id);
    }
    inbound.text = message.text.value_or("");
    inbound.timestamp = message.date;
    return inbound;
}

// 2 s more for each failure in a row, at most 30 s: 14 gives 28, 15 and above give 30. The product
// is 64 bits wide; in 32 bits 2147483648 failures would wrap to no pause at all.
std::chrono::seconds failure_pause(std::uint32_t failures) {
    return std::chrono::seconds(std::min<std::uint64_t>(2ULL * failures, 30));
}

void telegram_long_poll(LongPollSettings settings, qorva_channels::InboundQueue& inbound,
                        const qorva_runtime::CancelToken& shutdown,
                        const qorva_channels::retry::RetryWait& pause) {
    std::uint32_t failures = 0;
    while (!shutdown.is_cancelled()) {
        if (settings.has_reader && !settings.has_reader()) {
            (void)shutdown.wait_for(reader_check_interval);
            continue;
        }
        auto updates = get_updates(settings.client, settings.api_base, settings.token,
                                   settings.offset, settings.long_poll_timeout_secs, shutdown);
        // The shutdown is looked at first: an answer that arrives with it is abandoned.
        if (shutdown.is_cancelled()) return;
        if (!updates) {
            QLOG_WARN(kLongPollLogTarget, "getUpdates failed; backing off",
                      {{"error", updates.error().display()}});
            if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
            pause(failure_pause(failures), shutdown);
            continue;
        }
        failures = 0;
        std::vector<qorva_channels::ChannelEvent> batch;
        batch.reserve(updates->size());
        for (const auto& update : *updates) {
            // The largest id + 1 confirms the whole answer, skipped updates included.
            const std::int64_t next = update.update_id == std::numeric_limits<std::int64_t>::max()
                                          ? update.update_id
                                          : update.update_id + 1;
            settings.offset = std::max(settings.offset, next);
            if (!update.message) continue;
            const std::string chat = std::to_string(update.message->chat.id);
            if (!settings.allowed_chats.empty() && !settings.allowed_chats.contains(chat)) continue;
            batch.push_back(
                qorva_channels::ChannelEvent::message(inbound_message(*update.message)));
        }
        // Queued before the next get_updates sends the raised offset, which is what confirms these
        // updates to Telegram.
        if (!batch.empty()) inbound.push_all(std::move(batch));
    }
}

} // namespace qorva_channel_telegram::longpoll
