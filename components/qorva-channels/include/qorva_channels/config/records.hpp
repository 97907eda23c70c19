#pragma once
// The configuration records of the nine channel platforms: what a channel file's `options`
// table holds. Secrets are never here: a record names them by credential handle, looked up when
// the channel starts.
//
//     auto document = qorva_config::TomlDocument::parse(text);
//     auto config = qorva_channels::config::read_config<DiscordConfig>(options_value);
//     if (!config) return fail("config parse: " + config.error().text());

#include <cstdint>
#include <optional>
#include <qorva_channels/config/reader.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_channels::config {

struct SmtpConfig {
    std::string host;
    std::uint16_t port = 587;
    std::string user_credential_handle;
    std::string password_credential_handle;
    friend bool operator==(const SmtpConfig&, const SmtpConfig&) = default;
};

struct ImapConfig {
    std::string host;
    std::uint16_t port = 993;
    std::string user_credential_handle;
    std::string password_credential_handle;
    std::string mailbox = "INBOX";
    std::uint32_t poll_interval_secs = 30;
    std::vector<std::string> allowed_senders;
    friend bool operator==(const ImapConfig&, const ImapConfig&) = default;
};

struct EmailConfig {
    std::string from_address;
    SmtpConfig smtp;
    std::optional<ImapConfig> imap;
    friend bool operator==(const EmailConfig&, const EmailConfig&) = default;
};

struct SlackChannelConfig {
    std::string workspace_name;
    std::string default_channel_id;
    std::string credential_handle_bot_token;
    std::string credential_handle_signing_secret;
    std::string api_base_url = "https://slack.com";
    std::uint32_t max_retry_attempts = 5;
    friend bool operator==(const SlackChannelConfig&, const SlackChannelConfig&) = default;
};

struct MatrixChannelConfig {
    std::string homeserver_url;
    std::string credential_handle_access_token;
    std::string user_id;
    friend bool operator==(const MatrixChannelConfig&, const MatrixChannelConfig&) = default;
};

struct SignalConfig {
    std::string signal_cli_path = "signal-cli";
    std::string account;
    std::uint64_t send_timeout_secs = 10;
    friend bool operator==(const SignalConfig&, const SignalConfig&) = default;
};

/// Bit 9 (guild messages) and bit 15 (message content).
inline constexpr std::uint64_t kDefaultDiscordIntents = (1u << 9) | (1u << 15);

struct DiscordConfig {
    std::string credential_handle;
    std::vector<std::string> allowed_channel_ids;
    std::uint64_t intents = kDefaultDiscordIntents;
    std::uint64_t heartbeat_grace_ms = 5000;
    friend bool operator==(const DiscordConfig&, const DiscordConfig&) = default;
};

struct MsTeamsChannelConfig {
    std::string credential_handle_app_id;
    std::string credential_handle_app_password;
    std::string service_url = "https://smba.trafficmanager.net/amer/";
    friend bool operator==(const MsTeamsChannelConfig&, const MsTeamsChannelConfig&) = default;
};

enum class ParseMode { MarkdownV2, Html, Markdown };
/// "MarkdownV2", "HTML", "Markdown".
[[nodiscard]] std::string_view parse_mode_name(ParseMode mode);

struct TelegramConfig {
    std::string credential_handle;
    std::vector<std::string> allowed_chat_ids;
    std::uint32_t long_poll_timeout_secs = 30;
    ParseMode parse_mode = ParseMode::MarkdownV2;
    friend bool operator==(const TelegramConfig&, const TelegramConfig&) = default;
};

struct WhatsappChannelConfig {
    std::string workspace_name;
    std::string phone_number_id;
    std::string default_recipient;
    std::string credential_handle_access_token;
    std::string credential_handle_app_secret;
    std::string api_base_url = "https://graph.facebook.com";
    std::string graph_version = "v18.0";
    std::uint32_t max_retry_attempts = 5;
    friend bool operator==(const WhatsappChannelConfig&, const WhatsappChannelConfig&) = default;
};

struct SmsChannelConfig {
    std::string from_number;
    std::string credential_handle_account_sid;
    std::string credential_handle_auth_token;
    std::string api_base_url = "https://api.twilio.com";
    std::uint32_t max_retry_attempts = 5;
    friend bool operator==(const SmsChannelConfig&, const SmsChannelConfig&) = default;
};

/// Reads the record from a table (the JSON form of a TOML table). Instantiated for the nine
/// platform records.
template <class T>
[[nodiscard]] std::expected<T, ConfigReadError> read_config(const qorva_json::Value& table);

} // namespace qorva_channels::config
