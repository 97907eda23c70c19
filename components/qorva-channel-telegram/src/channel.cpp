/*
 * Runs one bot as a channel around a shared inbound queue. start() looks up the token, queues
 * Started and spawns the long poll, which adds messages to the same queue that poll_events()
 * drains. send() needs the token and so works only between start() and stop(), while m_poll_task
 * decides whether start() and stop() have anything to do.
 */
#include <qorva_base/log.hpp>
#include <qorva_channel_telegram/channel.hpp>
#include <qorva_channels/adapter/support.hpp>
#include <qorva_channels/config/schemas.hpp>

namespace qorva_channel_telegram {

using qorva_channels::ChannelError;
using qorva_channels::ChannelEvent;
using qorva_channels::ChannelStatus;

std::optional<std::int64_t> reply_message_id(std::string_view target) {
    return qorva_channels::parse_signed_decimal(target);
}

// Code 400 also covers refusals such as "chat not found", so the description has to be searched.
// Those others give false and are not sent a second time.
bool is_entity_refusal(const api::TelegramError& error) {
    return error.kind() == api::TelegramError::Kind::Rejected && error.code() == 400 &&
           error.text().find("can't parse entities") != std::string::npos;
}

TelegramChannel::TelegramChannel(std::string name, qorva_channels::config::TelegramConfig config,
                                 std::string api_base, qorva_egress::EgressClient client,
                                 std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                                 TelegramWaits waits)
    : m_name(std::move(name)), m_config(std::move(config)), m_api_base(std::move(api_base)),
      m_client(std::move(client)), m_credentials(std::move(credentials)),
      m_waits(std::move(waits)) {}

// A channel dropped while started ends its long poll without waiting (BackgroundTask).
TelegramChannel::~TelegramChannel() = default;

std::expected<void, ChannelError> TelegramChannel::start(const qorva_runtime::CancelToken&) {
    // A repeated start succeeds without a second poll, which would compete with the first for the
    // same bot's updates, and without another Started event.
    if (m_poll_task.valid()) return {};
    if (!m_credentials)
        return std::unexpected(
            ChannelError::auth_failed("credentials lookup: no credentials store"));
    auto secret = m_credentials->get(m_config.credential_handle);
    if (!secret)
        return std::unexpected(
            ChannelError::auth_failed("credentials lookup: " + secret.error().display()));
    // The outer check was for a failed lookup; this one is for a lookup that worked but found no
    // secret. Both return before any member changes, so start() can be tried again.
    if (!*secret)
        return std::unexpected(ChannelError::auth_failed(
            "bot token not found at credential_handle " + m_config.credential_handle));
    m_token = **secret;
    // Queued before the task is spawned, so Started precedes the messages of this run.
    m_inbound->push(ChannelEvent::status(ChannelStatus::Started));
    // getUpdates confirms what it returned (the next offset deletes it for every consumer of
    // the bot), so updates are fetched only while something here reads them.
    std::function<bool()> has_reader = m_has_reader ? m_has_reader : [] { return false; };
    // The task gets its own copy of the token and of the reader check. A reader set after this
    // point takes effect at the next start. Offset 0 asks Telegram for the earliest update not yet
    // confirmed.
    longpoll::LongPollSettings settings{
        .api_base = m_api_base,
        .token = *m_token,
        .client = m_client,
        .allowed_chats = std::unordered_set<std::string>(m_config.allowed_chat_ids.begin(),
                                                         m_config.allowed_chat_ids.end()),
        .offset = 0,
        .long_poll_timeout_secs = m_config.long_poll_timeout_secs,
        .has_reader = std::move(has_reader),
    };
    // The lambda holds the queue through a shared_ptr and does not capture `this`, so a task that
    // outlives the channel still has a queue to write to.
    m_poll_task = qorva_channels::BackgroundTask::spawn(
        "telegram-poll", [settings = std::move(settings), inbound = m_inbound,
                          pause = m_waits.poll](const qorva_runtime::CancelToken& stop) {
            longpoll::telegram_long_poll(settings, *inbound, stop, pause);
        });
    return {};
}

// Stopping a channel that is not started succeeds and queues no event. Otherwise the stop request
// must come before the wait, or the poll would have no reason to end within the grace time.
std::expected<void, ChannelError> TelegramChannel::stop() {
    if (!m_poll_task.valid()) return {};
    m_poll_task.request_stop();
    if (!m_poll_task.wait_for(kShutdownGrace)) {
        QLOG_WARN(kTelegramLogTarget, "long-poll task did not exit within shutdown grace; aborted",
                  {{"channel", m_name}});
    }
    m_poll_task.detach();
    // From here send() answers not_started.
    m_token.reset();
    m_inbound->push(ChannelEvent::status(ChannelStatus::Stopped));
    return {};
}

std::expected<std::vector<ChannelEvent>, ChannelError> TelegramChannel::poll_events() {
    return m_inbound->drain();
}

std::expected<qorva_channels::SendReceipt, ChannelError>
TelegramChannel::send(qorva_channels::OutgoingMessage message,
                      const qorva_runtime::CancelToken& cancel) {
    if (!m_token) return std::unexpected(ChannelError::not_started());
    // conversation_id is copied because the receipt takes it at the end. A reply target that is
    // not a decimal id becomes nullopt, and the message goes out without a reply reference.
    api::SendMessageRequest request{
        .chat_id = message.conversation_id,
        .text = std::move(message.text),
        .parse_mode = std::string(qorva_channels::config::parse_mode_name(m_config.parse_mode)),
        .reply_to_message_id =
            message.reply_to ? reply_message_id(*message.reply_to) : std::nullopt,
    };
    auto sent = api::send_message(m_client, m_api_base, *m_token, request, cancel, m_waits.send);
    if (!sent && is_entity_refusal(sent.error())) {
        // The text does not parse in the configured mode (MarkdownV2 reserves ". - ! ( ) _"
        // and more): it goes once more as plain text, so the sentence arrives as written.
        request.parse_mode.reset();
        // The refused text was not posted, so this makes no duplicate. The second call has its own
        // five attempts, and its outcome replaces the first.
        sent = api::send_message(m_client, m_api_base, *m_token, request, cancel, m_waits.send);
    }
    if (!sent) return std::unexpected(sent.error().to_channel_error());
    return qorva_channels::SendReceipt{std::to_string(sent->message_id),
                                       std::move(message.conversation_id), sent->date};
}

std::string_view TelegramChannel::config_schema() const {
    return qorva_channels::config::telegram_schema();
}

} // namespace qorva_channel_telegram
