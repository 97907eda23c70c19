/*
 * Turns a directory of TOML files into registered chat channels. auto_register_channels lists and
 * sorts the files, reads each one into a ChannelRecord, looks up the factory of its platform and
 * lets it build the channel. A factory checks the options, creates the channel and names the hosts
 * it will contact; these are added to the installed egress policy before the manager takes the
 * channel. A file that fails a step is logged and skipped, so one bad file does not hold back the
 * others.
 */
#include <algorithm>
#include <fstream>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_channel_discord/channel.hpp>
#include <qorva_channel_email/channel.hpp>
#include <qorva_channel_matrix/channel.hpp>
#include <qorva_channel_msteams/channel.hpp>
#include <qorva_channel_signal/channel.hpp>
#include <qorva_channel_slack/channel.hpp>
#include <qorva_channel_sms/channel.hpp>
#include <qorva_channel_telegram/channel.hpp>
#include <qorva_channel_whatsapp/channel.hpp>
#include <qorva_channels/config/reader.hpp>
#include <qorva_channels/config/records.hpp>
#include <qorva_channels_registry/registry.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_config/toml/source.hpp>
#include <qorva_egress/egress_policy.hpp>
#include <qorva_egress/url.hpp>
#include <sstream>

namespace qorva_channels_registry {

namespace config = qorva_channels::config;

std::string RegistryError::display() const {
    switch (m_kind) {
    case Kind::UnknownPlatform:
        return "unknown platform: " + m_text;
    case Kind::ConfigParse:
        return "config parse: " + m_text;
    case Kind::ChannelConstruct:
        return "channel construct: " + m_text;
    }
    // Reached only for a value outside the enumerators; it gives every path a return value.
    return m_text;
}

namespace {

/// The host of an https origin such as "https://discord.com".
std::vector<std::string> host_of(std::string_view origin) {
    auto url = qorva_egress::Url::parse(origin);
    // An address that does not parse gives an empty list, not an error. The factory still
    // succeeds, and the channel then adds no host for that address.
    if (!url) return {};
    return {std::string(url->host())};
}

/// A client that sends the program's User-Agent, or a plain one when that cannot be built.
qorva_egress::EgressClient identified_client(bool idle_pool) {
    auto builder = qorva_egress::EgressClient::builder().user_agent();
    // The builder is changed in place. Without idle_pool its own default timeout stays.
    if (idle_pool) builder.pool_idle_timeout(std::chrono::seconds(90));
    auto client = builder.build();
    // A failed build is not passed on: the channel gets the default client instead, so the
    // factories that call this need no error path for it.
    return client ? std::move(*client) : qorva_egress::EgressClient::make_default();
}

/// The fixed address of a service, or the one the variable names.
std::string service_address(std::string_view variable, std::string_view fixed) {
    // A variable that is set but empty counts as unset. The value is read each time a channel is
    // built.
    auto value = qorva_base::process_environment().get(variable);
    if (value && !value->empty()) return *value;
    return std::string(fixed);
}

// Reads the options into the platform's config type and turns a failure into a ConfigParse error,
// so a factory can pass the error on as it is.
template <class Config>
std::expected<Config, RegistryError> read_options(const qorva_json::Value& options) {
    auto record = config::read_config<Config>(options);
    if (!record) return std::unexpected(RegistryError::config_parse(record.error().text()));
    return std::move(*record);
}

} // namespace

std::expected<BuiltChannel, RegistryError>
discord_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials) {
    auto record = config::read_config<config::DiscordConfig>(options);
    if (!record) return std::unexpected(RegistryError::config_parse(record.error().text()));
    // A client that cannot be built does not fail the factory; the default client takes its place
    // below.
    auto client = qorva_egress::EgressClient::builder()
                      .user_agent()
                      .pool_idle_timeout(std::chrono::seconds(90))
                      .build();
    BuiltChannel built;
    built.channel = std::make_unique<qorva_channel_discord::DiscordChannel>(
        std::move(name), std::move(*record), std::string(qorva_channel_discord::kDiscordApiBase),
        std::string(qorva_channel_discord::kDiscordGatewayUrl),
        client ? std::move(*client) : qorva_egress::EgressClient::make_default(),
        std::move(credentials));
    built.egress_hosts = host_of(qorva_channel_discord::kDiscordApiBase);
    return built;
}

// The credentials parameter has no name because this channel does not take the store. The host
// list stays empty, so registration adds nothing to the egress policy.
std::expected<BuiltChannel, RegistryError>
signal_factory(std::string name, const qorva_json::Value& options, SharedCredentials) {
    auto record = config::read_config<config::SignalConfig>(options);
    if (!record) return std::unexpected(RegistryError::config_parse(record.error().text()));
    BuiltChannel built;
    built.channel =
        std::make_unique<qorva_channel_signal::SignalChannel>(std::move(name), std::move(*record));
    return built;
}

// Only the options can make this factory fail. The channel gets the credentials store but no
// client.
std::expected<BuiltChannel, RegistryError>
email_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials) {
    auto record = config::read_config<config::EmailConfig>(options);
    if (!record) return std::unexpected(RegistryError::config_parse(record.error().text()));
    BuiltChannel built;
    built.channel = std::make_unique<qorva_channel_email::EmailChannel>(
        std::move(name), std::move(*record), std::move(credentials));
    return built;
}

std::expected<BuiltChannel, RegistryError>
slack_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials) {
    auto record = read_options<config::SlackChannelConfig>(options);
    if (!record) return std::unexpected(record.error());
    BuiltChannel built;
    // The host must be taken before the record is moved into the channel below; afterwards its
    // strings can no longer be relied on.
    built.egress_hosts = host_of(record->api_base_url);
    built.channel = std::make_unique<qorva_channel_slack::SlackChannel>(
        std::move(name), std::move(*record), qorva_egress::EgressClient::make_default(),
        std::move(credentials));
    return built;
}

std::expected<BuiltChannel, RegistryError>
telegram_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials) {
    auto record = read_options<config::TelegramConfig>(options);
    if (!record) return std::unexpected(record.error());
    // The same address goes to the host list and to the channel, so an override through the
    // variable is also allowed by the egress policy.
    const std::string base =
        service_address(kTelegramApiBaseVariable, qorva_channel_telegram::kTelegramApiBase);
    BuiltChannel built;
    built.egress_hosts = host_of(base);
    built.channel = std::make_unique<qorva_channel_telegram::TelegramChannel>(
        std::move(name), std::move(*record), base, identified_client(true),
        std::move(credentials));
    return built;
}

// Building looks up no secret: the channel receives only the handles and the store. A missing
// token therefore shows up when the channel is started, not as a factory error.
std::expected<BuiltChannel, RegistryError>
whatsapp_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials) {
    auto record = read_options<config::WhatsappChannelConfig>(options);
    if (!record) return std::unexpected(record.error());
    BuiltChannel built;
    // The host comes from the configured base address, so a file that names another base gets that
    // host allowed. It is read before the record is moved.
    built.egress_hosts = host_of(record->api_base_url);
    built.channel = std::make_unique<qorva_channel_whatsapp::WhatsappChannel>(
        std::move(name), std::move(*record), qorva_egress::EgressClient::make_default(),
        std::move(credentials));
    return built;
}

std::expected<BuiltChannel, RegistryError>
sms_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials) {
    auto record = read_options<config::SmsChannelConfig>(options);
    if (!record) return std::unexpected(record.error());
    BuiltChannel built;
    // Read before the move below, as the channel takes over the record's strings.
    built.egress_hosts = host_of(record->api_base_url);
    built.channel = std::make_unique<qorva_channel_sms::SmsChannel>(
        std::move(name), std::move(*record), qorva_egress::EgressClient::make_default(),
        std::move(credentials));
    return built;
}

std::expected<BuiltChannel, RegistryError>
matrix_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials) {
    auto record = read_options<config::MatrixChannelConfig>(options);
    if (!record) return std::unexpected(record.error());
    BuiltChannel built;
    // The homeserver is the user's choice, so its host comes from the options and not from a
    // constant.
    built.egress_hosts = host_of(record->homeserver_url);
    built.channel = std::make_unique<qorva_channel_matrix::MatrixChannel>(
        std::move(name), std::move(*record), identified_client(false), std::move(credentials));
    return built;
}

std::expected<BuiltChannel, RegistryError>
msteams_factory(std::string name, const qorva_json::Value& options, SharedCredentials credentials) {
    auto record = read_options<config::MsTeamsChannelConfig>(options);
    if (!record) return std::unexpected(record.error());
    const std::string token_url =
        service_address(kMsTeamsTokenUrlVariable, qorva_channel_msteams::token::kBotTokenUrl);
    BuiltChannel built;
    built.egress_hosts = host_of(record->service_url);
    // The channel talks to two addresses, the service and the token endpoint, so both hosts are
    // listed. If one of them does not parse, the other is still added.
    for (auto& host : host_of(token_url))
        built.egress_hosts.push_back(std::move(host));
    built.channel = std::make_unique<qorva_channel_msteams::TeamsChannel>(
        std::move(name), std::move(*record), token_url, identified_client(false),
        std::move(credentials));
    return built;
}

// The table holds plain function pointers so that it can be constexpr; the match is wrapped in a
// ChannelFactory on return. The comparison is exact, so "Slack" finds nothing while "slack" does.
std::optional<ChannelFactory> channel_factory_for(std::string_view platform) {
    using Build = std::expected<BuiltChannel, RegistryError> (*)(std::string, const qorva_json::Value&, SharedCredentials);
    static constexpr std::pair<std::string_view, Build> kFactories[] = {
        {"slack", &slack_factory},       {"telegram", &telegram_factory}, {"email", &email_factory},
        {"discord", &discord_factory},   {"sms", &sms_factory},           {"whatsapp", &whatsapp_factory},
        {"signal", &signal_factory},     {"matrix", &matrix_factory},     {"msteams", &msteams_factory},
    };
    for (const auto& [name, build] : kFactories)
        if (name == platform) return ChannelFactory(build);
    return std::nullopt;
}

// Works in two steps with one error type: first the text must be valid TOML, then the document
// must fit the record. Either failure comes back as text for the caller's log line.
std::expected<ChannelRecord, std::string> read_channel_record(std::string_view text) {
    auto document = qorva_config::TomlDocument::parse(text);
    if (!document) return std::unexpected(document.error().display());
    // Built on the first call and shared by later ones, since the field list does not change.
    static const config::TableReader<ChannelRecord> reader(
        "ChannelRecord", {config::text_field("name", &ChannelRecord::name, true),
                          config::text_field("platform", &ChannelRecord::platform, true),
                          config::bool_field("enabled", &ChannelRecord::enabled),
                          config::table_field("options", &ChannelRecord::options),
                          config::table_field("secrets", &ChannelRecord::secrets)});
    // Reading starts from a default record, which has enabled set to true and empty tables for
    // options and secrets.
    auto record = reader.read(document->to_value(), ChannelRecord{});
    if (!record) return std::unexpected(record.error().text());
    return std::move(*record);
}

std::vector<std::filesystem::path> list_toml_files(std::filesystem::directory_iterator listing) {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // Advancing with an error code does not throw. If it fails, the listing ends and the paths
    // gathered so far are returned.
    for (auto it = std::move(listing); it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        if (ec) break;
        const auto path = it->path();
        // ".toml" alone has no extension: its only dot is its first character.
        if (path.has_extension() && path.extension() == ".toml") out.push_back(path);
    }
    return out;
}

// Only builds the path; whether the directory exists is checked by auto_register_channels.
std::optional<std::filesystem::path> default_channels_dir(const qorva_base::Environment& env) {
    auto dir = qorva_config::program_dir(env);
    if (!dir) return std::nullopt;
    return *dir / "channels";
}

// Each file passes the same checks in order: stem, content, record, name, enabled, platform,
// construction. The first failed check logs a line and moves on to the next file, so the manager
// and the egress policy are touched only for a channel that was fully built.
std::expected<std::size_t, RegistryError>
auto_register_channels(const std::filesystem::path& dir, qorva_channels::ChannelManager& manager,
                       const SharedCredentials& credentials) {
    std::error_code ec;
    (void)std::filesystem::status(dir, ec);
    // A directory that is missing or cannot be examined is a normal state, for example before the
    // user has added a channel: the result is 0 and not an error.
    if (ec || !std::filesystem::exists(dir, ec)) {
        QLOG_DEBUG(kRegistryLogTarget, "channels dir does not exist; nothing to auto-register",
                   {{"dir", dir.string()}});
        return 0;
    }
    std::filesystem::directory_iterator listing(dir, ec);
    // The path exists but cannot be listed, for example because it is a plain file. This is the
    // one error this function returns.
    if (ec) return std::unexpected(RegistryError::config_parse(dir.string() + ": " + ec.message()));
    auto paths = list_toml_files(std::move(listing));
    // The order of a directory listing is unspecified. Sorting makes the order of registration and
    // of the log lines the same for the same files.
    std::sort(paths.begin(), paths.end());

    // A file of exactly 1048576 bytes still passes; one byte more is refused.
    constexpr std::size_t kMaxFileBytes = 1024 * 1024;
    std::size_t count = 0;
    for (const auto& path : paths) {
        const std::string file = path.string();
        const std::string stem = path.stem().string();
        // The stem is compared with the record's name and written to the log, so it has to be
        // valid text first.
        if (!qorva_base::is_valid_utf8(stem)) {
            QLOG_WARN(kRegistryLogTarget, "channel config has no valid file stem; skipping",
                      {{"file", file}});
            continue;
        }
        std::string text;
        {
            std::string error;
            // list_toml_files also yields directories named like x.toml. They are caught here
            // because opening a directory as a stream may succeed on some systems and then give
            // empty text.
            if (std::filesystem::is_directory(path, ec)) {
                error = "Is a directory (os error 21)";
            } else {
                std::ifstream in(path, std::ios::binary);
                if (!in) {
                    error = "cannot open the file";
                } else {
                    std::ostringstream buffer;
                    // For an empty file nothing is copied and text stays empty. That is no read
                    // error; the file goes on to the record check.
                    buffer << in.rdbuf();
                    text = buffer.str();
                    if (text.size() > kMaxFileBytes) {
                        error = "file larger than " + std::to_string(kMaxFileBytes) + " bytes";
                    } else if (!qorva_base::is_valid_utf8(text)) {
                        error = "stream did not contain valid UTF-8";
                    }
                }
            }
            // All read problems meet here, so each one gives the same log line with its own error
            // text.
            if (!error.empty()) {
                QLOG_WARN(kRegistryLogTarget, "channel config read failed; skipping",
                          {{"file", file}, {"error", error}});
                continue;
            }
        }
        auto record = read_channel_record(text);
        if (!record) {
            QLOG_WARN(kRegistryLogTarget, "channel config parse failed; skipping",
                      {{"file", file}, {"error", record.error()}});
            continue;
        }
        // The file discord.toml must contain the name "discord". As file names in a directory are
        // unique, no two files of one run can register the same channel name.
        if (record->name != stem) {
            QLOG_WARN(kRegistryLogTarget, "channel config name does not match file stem; skipping",
                      {{"file", file}, {"expected", stem}, {"got", record->name}});
            continue;
        }
        // Logged as information because the user chose it. The check comes before the platform and
        // the options are looked at, so a disabled file with an unknown platform causes no
        // warning.
        if (!record->enabled) {
            QLOG_INFO(kRegistryLogTarget, "channel disabled; skipping",
                      {{"channel", record->name}});
            continue;
        }
        auto factory = channel_factory_for(record->platform);
        if (!factory) {
            QLOG_WARN(kRegistryLogTarget, "no factory registered for platform; skipping",
                      {{"file", file}, {"platform", record->platform}});
            continue;
        }
        // The name is copied, not moved, because the log lines below still use it.
        auto built = (*factory)(record->name, record->options, credentials);
        if (!built) {
            QLOG_WARN(kRegistryLogTarget, "channel construction failed; skipping",
                      {{"channel", record->name},
                       {"platform", record->platform},
                       {"error", built.error().display()}});
            continue;
        }
        // Hosts are allowed only after the channel was built, and before the manager gets it, so
        // the policy already knows them when the channel is started. Without an installed policy
        // there is nothing to extend.
        if (auto guard = qorva_egress::installed_egress_policy()) {
            for (auto& host : built->egress_hosts)
                guard->allow_host(std::move(host));
        }
        // Ownership passes to the manager here; the channel is not started.
        manager.register_channel(std::move(built->channel));
        ++count;
        QLOG_INFO(kRegistryLogTarget, "channel auto-registered",
                  {{"channel", record->name}, {"platform", record->platform}});
    }
    // Skipped files do not count: with three files, one disabled and one unreadable, the result is
    // 1.
    return count;
}

std::expected<std::size_t, RegistryError>
auto_register_default(qorva_channels::ChannelManager& manager, const SharedCredentials& credentials,
                      const qorva_base::Environment& env) {
    const auto dir = default_channels_dir(env);
    // Having no home directory is an error, whereas a home without a channels directory gives 0
    // from the call below.
    if (!dir) return std::unexpected(RegistryError::config_parse("no home dir"));
    return auto_register_channels(*dir, manager, credentials);
}

} // namespace qorva_channels_registry
