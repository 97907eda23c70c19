#pragma once
// Small pieces the channels share: the secret lookup at start (each secret is named in the
// channel file by a credential handle and read once, when the channel starts), the signed
// decimals of message ids, and JSON strings of request bodies.
//
//     auto token = qorva_channels::lookup_secret(credentials, config.credential_handle_bot_token);
//     if (!token) return std::unexpected(ChannelError::auth_failed(token.error()));
//     // "no value for credential handle slack_bot", or the store's error text

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_config/credentials/store.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace qorva_channels {

/// The secret stored under `handle`; the store's error display text, or "no value for
/// credential handle <handle>" when nothing is stored there (or there is no store).
[[nodiscard]] std::expected<std::string, std::string>
lookup_secret(const std::shared_ptr<const qorva_config::CredentialsStore>& store,
              std::string_view handle);

/// Both secrets, or the first lookup's failure text.
[[nodiscard]] std::expected<std::pair<std::string, std::string>, std::string>
lookup_secret_pair(const std::shared_ptr<const qorva_config::CredentialsStore>& store,
                   std::string_view first, std::string_view second);

/// A signed decimal integer written as an optional "+" or "-" and digits only, within 64 bits
/// ("+7" is 7); nothing for any other text ("", "+", "4 2", "+-5").
[[nodiscard]] std::optional<std::int64_t> parse_signed_decimal(std::string_view text);

/// The state and inbound queue of a channel that only sends: the queue carries nothing but the
/// status events of its own start and stop.
class SendOnlyLifecycle {
public:
    [[nodiscard]] ChannelStatus state() const { return m_state; }
    [[nodiscard]] bool started() const { return m_state == ChannelStatus::Started; }
    /// A start that is looking its secrets up; a failed one stays here.
    void starting() { m_state = ChannelStatus::Starting; }
    /// Started, with its status event queued.
    void started_now();
    /// Stopped, with its status event queued; false (nothing queued) when already stopped.
    bool stop();
    /// Everything queued; with `strict`, NotStarted for an empty queue outside Started.
    [[nodiscard]] std::expected<std::vector<ChannelEvent>, ChannelError> poll(bool strict);

private:
    ChannelStatus m_state = ChannelStatus::Stopped;
    std::shared_ptr<InboundQueue> m_inbound = std::make_shared<InboundQueue>();
};

/// An HTTP status as error texts show it: "401 Unauthorized", "599 <unknown status code>".
[[nodiscard]] std::string status_words(int status);

/// The common part of the send-only channels that start by loading two secrets (WhatsApp, Slack,
/// SMS): the name, the lookups, the lifecycle and the strict poll (NotStarted on an empty queue
/// outside Started). A subclass adds its kind, its send and its schema.
class TwoSecretChannel : public ChannelAdapter {
public:
    [[nodiscard]] std::string name() const override { return m_name; }
    [[nodiscard]] std::expected<void, ChannelError>
    start(const qorva_runtime::CancelToken& cancel) override;
    [[nodiscard]] std::expected<void, ChannelError> stop() override;
    [[nodiscard]] std::expected<std::vector<ChannelEvent>, ChannelError> poll_events() override;

    [[nodiscard]] ChannelStatus state() const { return m_life.state(); }

protected:
    TwoSecretChannel(std::string name,
                     std::shared_ptr<const qorva_config::CredentialsStore> credentials,
                     std::string first_handle, std::string second_handle);
    [[nodiscard]] bool started() const { return m_life.started(); }
    /// Held between a successful start and the next stop.
    [[nodiscard]] const std::optional<std::string>& first_secret() const { return m_first; }
    [[nodiscard]] const std::optional<std::string>& second_secret() const { return m_second; }

private:
    std::string m_name;
    std::shared_ptr<const qorva_config::CredentialsStore> m_credentials;
    std::string m_first_handle;
    std::string m_second_handle;
    std::optional<std::string> m_first;
    std::optional<std::string> m_second;
    SendOnlyLifecycle m_life;
};

/// `text` as a JSON string (invalid UTF-8 replaced by U+FFFD; non-ASCII written as it is).
[[nodiscard]] std::string json_string(std::string_view text);

} // namespace qorva_channels
