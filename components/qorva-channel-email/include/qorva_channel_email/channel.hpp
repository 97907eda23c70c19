#pragma once
// The e-mail channel (kind "email"): mail out over SMTP with STARTTLS, mail in from a mailbox
// polled over IMAP by a background loop while the channel is started.
//
//     qorva_channel_email::EmailChannel channel("email", config, credentials);
//     channel.start(cancel);    // looks up the SMTP (and IMAP) secrets, starts the poll loop
//     channel.send({.conversation_id = "alice@example.com", .text = "done"}, cancel);
//         // receipt: the id from the server's "queued as …", or "smtp-<hash>"
//
// The conversation of an inbound message is its From value, so a reply to it goes back to the
// sender. Send makes up to five attempts (waits of 200, 400, 800 and 1600 ms); refused
// credentials and permanent refusals are not retried.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <qorva_channel_email/error.hpp>
#include <qorva_channel_email/imap/poll.hpp>
#include <qorva_channel_email/smtp/client.hpp>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/adapter/task.hpp>
#include <qorva_channels/config/records.hpp>
#include <qorva_config/credentials/store.hpp>
#include <string>

namespace qorva_channel_email {

inline constexpr std::chrono::seconds kShutdownGrace{2};
inline constexpr int kSendAttempts = 5;

/// Waits before a send attempt; tests record instead of sleeping.
using AttemptWait =
    std::function<void(std::chrono::milliseconds delay, const qorva_runtime::CancelToken& cancel)>;
[[nodiscard]] AttemptWait real_attempt_wait();

/// What only tests change: a CA to trust, shorter limits, the waits, another sender.
struct EmailChannelOptions {
    std::optional<std::filesystem::path> extra_ca_file;
    std::chrono::milliseconds smtp_timeout{60'000};
    std::chrono::milliseconds imap_connect_timeout{30'000};
    std::chrono::milliseconds imap_reply_timeout{60'000};
    AttemptWait attempt_wait = real_attempt_wait();
    /// A send still waiting after this long is said on `slow_send_note` (once per send): a
    /// server that takes the connection and says nothing holds a send up to the SMTP limits.
    std::chrono::milliseconds slow_send_after{5'000};
    /// Where that line goes; standard error when empty.
    std::function<void(std::string_view)> slow_send_note;
    /// Builds the sender from the looked-up settings; smtp_transport_for when empty.
    std::function<std::expected<std::shared_ptr<smtp::SmtpSender>, EmailError>(
        smtp::SmtpSettings)>
        make_sender;
};

class EmailChannel final : public qorva_channels::ChannelAdapter {
public:
    EmailChannel(std::string name, qorva_channels::config::EmailConfig config,
                 std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                 EmailChannelOptions options = {});
    ~EmailChannel() override;

    [[nodiscard]] std::string name() const override { return m_name; }
    [[nodiscard]] std::string kind() const override { return "email"; }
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
    /// Mail is marked \Seen only while `has_reader` answers true.
    void set_inbound_reader(std::function<bool()> has_reader) override { m_has_reader = std::move(has_reader); }

    [[nodiscard]] const qorva_channels::config::EmailConfig& config() const { return m_config; }
    [[nodiscard]] qorva_channels::ChannelStatus state() const { return m_state; }
    [[nodiscard]] std::uint32_t last_seen_uid() const { return m_last_seen->get(); }
    [[nodiscard]] bool polling() const { return m_poll_task.valid(); }

private:
    std::string m_name;
    qorva_channels::config::EmailConfig m_config;
    std::shared_ptr<const qorva_config::CredentialsStore> m_credentials;
    EmailChannelOptions m_options;
    std::shared_ptr<qorva_channels::InboundQueue> m_inbound =
        std::make_shared<qorva_channels::InboundQueue>();
    std::shared_ptr<imap::LastSeenUid> m_last_seen = std::make_shared<imap::LastSeenUid>();
    std::shared_ptr<smtp::SmtpSender> m_sender;
    qorva_channels::BackgroundTask m_poll_task;
    qorva_channels::ChannelStatus m_state = qorva_channels::ChannelStatus::Stopped;
    std::function<bool()> m_has_reader;
};

} // namespace qorva_channel_email
