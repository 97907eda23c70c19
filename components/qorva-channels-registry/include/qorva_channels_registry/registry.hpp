#pragma once
// Chat channels from channel files. A user drops one TOML file per channel into
// ~/.quorvel/channels (`discord.toml`: name, platform, enabled, options, secrets); every start
// turns each file into a registered channel through the factory of its platform.
//
//     qorva_channels::ChannelManager manager;
//     auto count = qorva_channels_registry::auto_register_default(manager, credentials);
//     // count of channels registered, or RegistryError ("config parse: no home dir")
//
// Files that fail a check are skipped with one log line (target "qorva_channels_registry");
// only a directory that cannot be listed fails the run. Registration does not start channels.
// The exact hosts a registered channel sends to join the egress guard's host list: the files
// are the user's own configuration.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_base/env.hpp>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/manager/manager.hpp>
#include <qorva_config/credentials/store.hpp>
#include <qorva_json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_channels_registry {

inline constexpr std::string_view kRegistryLogTarget = "qorva_channels_registry";

/// The failure of a channel factory and of auto-registration.
class RegistryError {
public:
    enum class Kind { UnknownPlatform, ConfigParse, ChannelConstruct };

    static RegistryError unknown_platform(std::string text) {
        return {Kind::UnknownPlatform, std::move(text)};
    }
    static RegistryError config_parse(std::string text) {
        return {Kind::ConfigParse, std::move(text)};
    }
    static RegistryError channel_construct(std::string text) {
        return {Kind::ChannelConstruct, std::move(text)};
    }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& text() const { return m_text; }
    /// "unknown platform: …", "config parse: …", "channel construct: …".
    [[nodiscard]] std::string display() const;

private:
    RegistryError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
};

using SharedCredentials = std::shared_ptr<const qorva_config::CredentialsStore>;

/// A channel as a factory builds it: not started, and the hosts it will send requests to.
struct BuiltChannel {
    std::unique_ptr<qorva_channels::ChannelAdapter> channel;
    std::vector<std::string> egress_hosts;
};

/// Builds one channel from its name, its file's `options` table and the credentials store.
using ChannelFactory = std::function<std::expected<BuiltChannel, RegistryError>(
    std::string name, const qorva_json::Value& options, SharedCredentials credentials)>;

/// The factory of a platform word, matched exactly; nothing for a platform without one.
[[nodiscard]] std::optional<ChannelFactory> channel_factory_for(std::string_view platform);

[[nodiscard]] std::expected<BuiltChannel, RegistryError>
discord_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials);
[[nodiscard]] std::expected<BuiltChannel, RegistryError>
signal_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials);
/// No HTTP client and no egress hosts: mail goes over SMTP and IMAP of its own.
[[nodiscard]] std::expected<BuiltChannel, RegistryError>
email_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials);
[[nodiscard]] std::expected<BuiltChannel, RegistryError>
slack_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials);
[[nodiscard]] std::expected<BuiltChannel, RegistryError>
telegram_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials);
[[nodiscard]] std::expected<BuiltChannel, RegistryError>
whatsapp_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials);
[[nodiscard]] std::expected<BuiltChannel, RegistryError>
sms_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials);
[[nodiscard]] std::expected<BuiltChannel, RegistryError>
matrix_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials);
[[nodiscard]] std::expected<BuiltChannel, RegistryError>
msteams_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials);

/// Where a Telegram channel reaches the Bot API and a Teams channel asks for its token: the
/// services' public addresses, unless these variables name others (a local stand-in).
inline constexpr std::string_view kTelegramApiBaseVariable = "QUORVEL_TELEGRAM_API_BASE";
inline constexpr std::string_view kMsTeamsTokenUrlVariable = "QUORVEL_MSTEAMS_TOKEN_URL";

/// The content of one channel file.
struct ChannelRecord {
    std::string name;
    std::string platform;
    bool enabled = true;
    qorva_json::Value options = qorva_json::Value::object();
    qorva_json::Value secrets = qorva_json::Value::object();
};

/// The record of a channel file's text; the TOML reader's or the record's error text.
[[nodiscard]] std::expected<ChannelRecord, std::string> read_channel_record(std::string_view text);

/// The entries of `listing` whose extension is exactly "toml", in listing order (entries that
/// cannot be read are passed over; a directory named x.toml is yielded too).
[[nodiscard]] std::vector<std::filesystem::path>
list_toml_files(std::filesystem::directory_iterator listing);

/// ~/.quorvel/channels (the home directory from HOME, else the user database); QUORVEL_HOME
/// does not move it.
[[nodiscard]] std::optional<std::filesystem::path>
default_channels_dir(const qorva_base::Environment& env = qorva_base::process_environment());

/// Registers every channel file of `dir` with `manager`; the number registered.
[[nodiscard]] std::expected<std::size_t, RegistryError>
auto_register_channels(const std::filesystem::path& dir, qorva_channels::ChannelManager& manager,
                       const SharedCredentials& credentials);

/// `auto_register_channels` over the default directory; ConfigParse "no home dir" without a
/// home directory.
[[nodiscard]] std::expected<std::size_t, RegistryError>
auto_register_default(qorva_channels::ChannelManager& manager, const SharedCredentials& credentials,
                      const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_channels_registry
