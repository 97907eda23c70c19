#include <qorva_channels/config/records.hpp>

namespace qorva_channels::config {

std::string ConfigReadError::text() const {
    std::string out = message + "\n";
    if (!path.empty()) {
        out += "in `";
        for (std::size_t i = 0; i < path.size(); ++i) {
            if (i > 0) out += ".";
            out += path[i];
        }
        out += "`\n";
    }
    return out;
}

namespace {
constexpr std::string_view kDatetimeKey = "$__toml_private_datetime";
} // namespace

bool is_table(const qorva_json::Value& value) {
    return value.is_object() && !(value.size() == 1 && value.contains(std::string(kDatetimeKey)));
}

std::optional<std::string> text_of(const qorva_json::Value& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_object() && value.size() == 1) {
        const auto found = value.find(std::string(kDatetimeKey));
        if (found != value.end() && found->is_string()) return found->get<std::string>();
    }
    return std::nullopt;
}

std::string describe_value(const qorva_json::Value& value) {
    if (value.is_string()) return "string \"" + value.get<std::string>() + "\"";
    if (value.is_boolean())
        return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    if (value.is_number_unsigned())
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    if (value.is_number_integer())
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    if (value.is_number_float()) return "floating point `" + value.dump() + "`";
    if (value.is_array()) return "sequence";
    if (auto text = text_of(value)) return "datetime `" + *text + "`";
    if (value.is_object()) return "map";
    return "unit value";
}

ConfigReadError invalid_type(const qorva_json::Value& found, std::string_view expected) {
    return {"invalid type: " + describe_value(found) + ", expected " + std::string(expected), {}};
}

std::string_view parse_mode_name(ParseMode mode) {
    switch (mode) {
    case ParseMode::MarkdownV2:
        return "MarkdownV2";
    case ParseMode::Html:
        return "HTML";
    case ParseMode::Markdown:
        return "Markdown";
    }
    return "MarkdownV2";
}

namespace {

FieldRule<TelegramConfig> parse_mode_field() {
    return {
        "parse_mode", false,
        [](const qorva_json::Value& value, TelegramConfig& out) -> std::optional<ConfigReadError> {
            if (!value.is_string()) return invalid_type(value, "enum ParseMode");
            const auto text = value.get<std::string>();
            for (ParseMode mode : {ParseMode::MarkdownV2, ParseMode::Html, ParseMode::Markdown}) {
                if (text == parse_mode_name(mode)) {
                    out.parse_mode = mode;
                    return std::nullopt;
                }
            }
            return ConfigReadError{"unknown variant `" + text +
                                       "`, expected one of `MarkdownV2`, `HTML`, `Markdown`",
                                   {}};
        }};
}

const TableReader<SmtpConfig>& smtp_reader() {
    static const TableReader<SmtpConfig> reader(
        "SmtpConfig",
        {text_field("host", &SmtpConfig::host, true), unsigned_field("port", &SmtpConfig::port),
         text_field("user_credential_handle", &SmtpConfig::user_credential_handle, true),
         text_field("password_credential_handle", &SmtpConfig::password_credential_handle, true)});
    return reader;
}

const TableReader<ImapConfig>& imap_reader() {
    static const TableReader<ImapConfig> reader(
        "ImapConfig",
        {text_field("host", &ImapConfig::host, true), unsigned_field("port", &ImapConfig::port),
         text_field("user_credential_handle", &ImapConfig::user_credential_handle, true),
         text_field("password_credential_handle", &ImapConfig::password_credential_handle, true),
         text_field("mailbox", &ImapConfig::mailbox),
         unsigned_field("poll_interval_secs", &ImapConfig::poll_interval_secs),
         text_list_field("allowed_senders", &ImapConfig::allowed_senders)});
    return reader;
}

} // namespace

template <>
std::expected<EmailConfig, ConfigReadError>
read_config<EmailConfig>(const qorva_json::Value& table) {
    static const TableReader<EmailConfig> reader(
        "EmailConfig",
        {text_field("from_address", &EmailConfig::from_address, true),
         section_field<EmailConfig, SmtpConfig>("smtp", &EmailConfig::smtp, smtp_reader(), true),
         section_field<EmailConfig, ImapConfig>("imap", &EmailConfig::imap, imap_reader())});
    return reader.read(table, EmailConfig{});
}

template <>
std::expected<SlackChannelConfig, ConfigReadError>
read_config<SlackChannelConfig>(const qorva_json::Value& table) {
    using C = SlackChannelConfig;
    static const TableReader<C> reader(
        "SlackChannelConfig",
        {text_field("workspace_name", &C::workspace_name, true),
         text_field("default_channel_id", &C::default_channel_id),
         text_field("credential_handle_bot_token", &C::credential_handle_bot_token, true),
         text_field("credential_handle_signing_secret", &C::credential_handle_signing_secret, true),
         text_field("api_base_url", &C::api_base_url),
         unsigned_field("max_retry_attempts", &C::max_retry_attempts)});
    return reader.read(table, C{});
}

template <>
std::expected<MatrixChannelConfig, ConfigReadError>
read_config<MatrixChannelConfig>(const qorva_json::Value& table) {
    using C = MatrixChannelConfig;
    static const TableReader<C> reader(
        "MatrixChannelConfig",
        {text_field("homeserver_url", &C::homeserver_url, true),
         text_field("credential_handle_access_token", &C::credential_handle_access_token, true),
         text_field("user_id", &C::user_id, true)});
    return reader.read(table, C{});
}

template <>
std::expected<SignalConfig, ConfigReadError>
read_config<SignalConfig>(const qorva_json::Value& table) {
    using C = SignalConfig;
    static const TableReader<C> reader(
        "SignalConfig", {path_field("signal_cli_path", &C::signal_cli_path),
                         text_field("account", &C::account, true),
                         unsigned_field("send_timeout_secs", &C::send_timeout_secs)});
    return reader.read(table, C{});
}

template <>
std::expected<DiscordConfig, ConfigReadError>
read_config<DiscordConfig>(const qorva_json::Value& table) {
    using C = DiscordConfig;
    static const TableReader<C> reader(
        "DiscordConfig", {text_field("credential_handle", &C::credential_handle, true),
                          text_list_field("allowed_channel_ids", &C::allowed_channel_ids),
                          unsigned_field("intents", &C::intents),
                          unsigned_field("heartbeat_grace_ms", &C::heartbeat_grace_ms)});
    return reader.read(table, C{});
}

template <>
std::expected<MsTeamsChannelConfig, ConfigReadError>
read_config<MsTeamsChannelConfig>(const qorva_json::Value& table) {
    using C = MsTeamsChannelConfig;
    static const TableReader<C> reader(
        "MsTeamsChannelConfig",
        {text_field("credential_handle_app_id", &C::credential_handle_app_id, true),
         text_field("credential_handle_app_password", &C::credential_handle_app_password, true),
         text_field("service_url", &C::service_url)});
    return reader.read(table, C{});
}

template <>
std::expected<TelegramConfig, ConfigReadError>
read_config<TelegramConfig>(const qorva_json::Value& table) {
    using C = TelegramConfig;
    static const TableReader<C> reader(
        "TelegramConfig",
        {text_field("credential_handle", &C::credential_handle, true),
         text_list_field("allowed_chat_ids", &C::allowed_chat_ids),
         unsigned_field("long_poll_timeout_secs", &C::long_poll_timeout_secs), parse_mode_field()});
    return reader.read(table, C{});
}

template <>
std::expected<WhatsappChannelConfig, ConfigReadError>
read_config<WhatsappChannelConfig>(const qorva_json::Value& table) {
    using C = WhatsappChannelConfig;
    static const TableReader<C> reader(
        "WhatsappChannelConfig",
        {text_field("workspace_name", &C::workspace_name, true),
         text_field("phone_number_id", &C::phone_number_id, true),
         text_field("default_recipient", &C::default_recipient),
         text_field("credential_handle_access_token", &C::credential_handle_access_token, true),
         text_field("credential_handle_app_secret", &C::credential_handle_app_secret, true),
         text_field("api_base_url", &C::api_base_url),
         text_field("graph_version", &C::graph_version),
         unsigned_field("max_retry_attempts", &C::max_retry_attempts)});
    return reader.read(table, C{});
}

template <>
std::expected<SmsChannelConfig, ConfigReadError>
read_config<SmsChannelConfig>(const qorva_json::Value& table) {
    using C = SmsChannelConfig;
    static const TableReader<C> reader(
        "SmsChannelConfig",
        {text_field("from_number", &C::from_number, true),
         text_field("credential_handle_account_sid", &C::credential_handle_account_sid, true),
         text_field("credential_handle_auth_token", &C::credential_handle_auth_token, true),
         text_field("api_base_url", &C::api_base_url),
         unsigned_field("max_retry_attempts", &C::max_retry_attempts)});
    return reader.read(table, C{});
}

} // namespace qorva_channels::config
