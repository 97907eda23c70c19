#pragma once
// The Telegram channel: one bot, long-polled for inbound messages while started and something
// in the process reads them, answering through sendMessage.
//
//     qorva_channel_telegram::TelegramChannel channel("telegram", config, kTelegramApiBase,
//                                                     client, credentials);
//     channel.start(cancel);   // looks the bot token up and starts the long poll
//     channel.send({.conversation_id = "-1001234567890", .text = "done"}, cancel);
//
// The bot token is held in memory only while started and never logged. Taking updates confirms
// them to Telegram, which then deletes them for every consumer of the bot: without an inbound
// reader (`set_inbound_reader`) getUpdates is never called. A send refused because its text
// does not parse in the configured parse_mode goes once more without one.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qorva_channel_telegram/api/api.hpp>
#include <qorva_channel_telegram/longpoll/longpoll.hpp>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/adapter/task.hpp>
#include <qorva_channels/config/records.hpp>
#include <qorva_config/credentials/store.hpp>
#include <string>

namespace qorva_channel_telegram {

/// The Bot API's public base address.
inline constexpr std::string_view kTelegramApiBase = "https://api.telegram.org";
inline constexpr std::string_view kTelegramLogTarget = "qorva_channel_telegram";
inline constexpr std::chrono::seconds kShutdownGrace{2};

/// The waits of the channel; the real ones unless a test records them.
struct TelegramWaits {
    /// Between sendMessage attempts.
    qorva_channels::retry::RetryWait send = qorva_channels::retry::real_retry_wait();
    /// The long poll's pause after a failed request.
    qorva_channels::retry::RetryWait poll = qorva_channels::retry::real_retry_wait();
};

/// A reply target as a message id: an optional sign and decimal digits within 64 bits.
[[nodiscard]] std::optional<std::int64_t> reply_message_id(std::string_view target);

/// Whether Telegram refused a send because its text does not parse in the requested
/// parse_mode: 400 "Bad Request: can't parse entities: …".
[[nodiscard]] bool is_entity_refusal(const api::TelegramError& error);

class TelegramChannel final : public qorva_channels::ChannelAdapter {
public:
    TelegramChannel(std::string name, qorva_channels::config::TelegramConfig config,
                    std::string api_base, qorva_egress::EgressClient client,
                    std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                    TelegramWaits waits = {});
    ~TelegramChannel() override;

    [[nodiscard]] std::string name() const override { return m_name; }
    [[nodiscard]] std::string kind() const override { return "telegram"; }
    [[nodiscard]] std::expected<void, qorva_channels::ChannelError>
    start(const qorva_runtime::CancelToken& cancel) override;
    [[nodiscard]] std::expected<void, qorva_channels::ChannelError> stop() override;
    [[nodiscard]] std::expected<std::vector<qorva_channels::ChannelEvent>,
                                qorva_channels::ChannelError>
    poll_events() override;
    [[nodiscard]] std::expected<qorva_channels::SendReceipt, qorva_channels::ChannelError>
    send(qorva_channels::OutgoingMessage message,
         const qorva_runtime::CancelToken& cancel) override;
    [[nodiscard]] std::string_view config_schema() const override;
    /// Updates are fetched only while `has_reader` answers true.
    void set_inbound_reader(std::function<bool()> has_reader) override {
        m_has_reader = std::move(has_reader);
    }

    [[nodiscard]] const std::string& api_base() const { return m_api_base; }

private:
    std::string m_name;
    qorva_channels::config::TelegramConfig m_config;
    std::string m_api_base;
    std::optional<std::string> m_token;
    qorva_egress::EgressClient m_client;
    std::shared_ptr<qorva_channels::InboundQueue> m_inbound =
        std::make_shared<qorva_channels::InboundQueue>();
    std::shared_ptr<const qorva_config::CredentialsStore> m_credentials;
    qorva_channels::BackgroundTask m_poll_task;
    TelegramWaits m_waits;
    std::function<bool()> m_has_reader;
};

} // namespace qorva_channel_telegram
