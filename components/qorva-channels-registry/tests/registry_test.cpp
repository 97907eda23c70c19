/*
 * Tests the path from a channel's TOML file to a registered channel. One group writes files into a
 * temporary directory, runs the registration into a fresh ChannelManager and compares the returned
 * count, the manager and the captured log lines. Another calls the platform factories directly
 * with JSON options and casts the result to the concrete channel to read its defaults, endpoints
 * and egress hosts. Environment overrides are set in EnvScope objects around the calls they
 * affect. The egress guard is state shared by the whole process, so the test that installs it
 * checks a request before and after registration on the same guard.
 */
#include <fstream>
#include <gtest/gtest.h>
#include <qorva_base/log.hpp>
#include <qorva_channel_discord/channel.hpp>
#include <qorva_channel_email/channel.hpp>
#include <qorva_channel_msteams/channel.hpp>
#include <qorva_channel_telegram/channel.hpp>
#include <qorva_channel_signal/channel.hpp>
#include <qorva_channels_registry/registry.hpp>
#include <qorva_egress/egress_policy.hpp>
#include <qorva_egress/request.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

namespace {

using namespace qorva_channels_registry;
namespace fs = std::filesystem;

// Creates the parent directories first because an ofstream does not make them. The stream closes
// before the function returns, so the caller can read the file at once; an existing file is
// replaced.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A log record reduced to strings so that tests can compare it directly. Fields keep the order in
// which they were logged, and the tests below index them by position.
struct Logged {
    std::string level;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

// Keeps only records logged under the registry's own target, in capture order, so lines from other
// components cannot disturb the exact comparisons.
std::vector<Logged> registry_lines(const qorva_base::LogCapture& logs) {
    std::vector<Logged> out;
    for (const auto& r : logs.records_for(kRegistryLogTarget)) {
        Logged l{std::string(qorva_base::log_level_name(r.level)), r.message, {}};
        for (const auto& [name, value] : r.fields) {
            std::string text;
            // A value that is not a string becomes empty text, but its field is still added, so
            // the positions of later fields do not shift.
            if (const auto* s = std::get_if<std::string>(&value.storage())) text = *s;
            l.fields.emplace_back(name, text);
        }
        out.push_back(std::move(l));
    }
    return out;
}

// A minimal valid file. Its name is "discord", so it registers only from a file whose stem is also
// "discord".
constexpr std::string_view kDiscord =
    "name = \"discord\"\nplatform = \"discord\"\n[options]\ncredential_handle = \"discord_bot\"\n";

// An absent directory counts as success with zero channels and one debug line, unlike a path that
// exists but is not a directory, which fails the run.
TEST(ChannelRegistration, MissingDirectoryIsNoError) {
    qorva_testkit::TempDir dir;
    qorva_base::LogCapture logs;
    qorva_channels::ChannelManager manager;
    auto count = auto_register_channels(dir.path() / "channels", manager, nullptr);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0U);
    const auto lines = registry_lines(logs);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].level, "DEBUG");
    EXPECT_EQ(lines[0].message, "channels dir does not exist; nothing to auto-register");
}

// Fourteen entries go in, nearly each with a single defect, so each skip reason can be tied to one
// file. Two channels register, nine entries are skipped with a log line, and three are passed over
// silently because their names do not qualify.
TEST(ChannelRegistration, EachFileIsCheckedAndSkippedWithItsLine) {
    qorva_testkit::TempDir dir;
    const auto channels = dir.path() / "channels";
    write(channels / "discord.toml", kDiscord);
    // The extra `secrets` table does not stop this file from registering, while badsecrets.toml,
    // where `secrets` is a string, fails to parse.
    write(channels / "signal.toml", "name = \"signal\"\nplatform = \"signal\"\n[options]\naccount "
                                    "= \"+15551234567\"\n[secrets]\nx = 1\n");
    write(channels / "alerts.toml", "name = \"ops\"\nplatform = \"discord\"\n");
    write(channels / "off.toml", "name = \"off\"\nplatform = \"discord\"\nenabled = false\n");
    write(channels / "irc.toml", "name = \"irc\"\nplatform = \"irc\"\n");
    // Name and stem agree here, so the capital T in the platform is the only reason for the skip:
    // platform names are matched by exact case.
    write(channels / "tg.toml", "name = \"tg\"\nplatform = \"Telegram\"\n");
    write(channels / "extra.toml", "name = \"extra\"\nplatform = \"discord\"\ntoken = \"abc\"\n");
    write(channels / "noplat.toml", "name = \"noplat\"\n");
    write(channels / "badsecrets.toml",
          "name = \"badsecrets\"\nplatform = \"signal\"\nsecrets = \"x\"\n");
    // The record itself parses, since the contents of `options` are checked only when the factory
    // builds the channel. The failure is therefore logged as construction, under the channel name,
    // not as a parse error under the path.
    write(channels / "broken.toml",
          "name = \"broken\"\nplatform = \"discord\"\n[options]\nintents = \"all\"\n");
    write(channels / "notes.txt", "x");
    // Neither this file nor the next yields a log line. The extension is compared by exact case,
    // and std::filesystem treats ".toml" as a stem with no extension.
    write(channels / "DISCORD.TOML", kDiscord);
    write(channels / ".toml", kDiscord);
    // A directory whose name ends in .toml passes the name filter and fails only when it is read,
    // which skips that entry and not the run.
    fs::create_directories(channels / "dir.toml");

    qorva_base::LogCapture logs;
    qorva_channels::ChannelManager manager;
    auto count = auto_register_channels(channels, manager, nullptr);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 2U);
    EXPECT_TRUE(manager.has_channel("discord"));
    EXPECT_TRUE(manager.has_channel("signal"));
    EXPECT_FALSE(manager.has_poller("discord")); // registered, not started

    auto file = [&](std::string_view name) { return (channels / name).string(); };
    const auto lines = registry_lines(logs);
    std::vector<std::pair<std::string, std::string>> seen;
    // The first field identifies the entry: the file path for problems with the file, its name or
    // its platform, and the channel name once the record has been accepted.
    for (const auto& l : lines)
        seen.emplace_back(l.message, l.fields.empty() ? "" : l.fields[0].second);
    // The order is that of the sorted file names, not the order of writing: alerts, badsecrets,
    // broken, dir and so on. Directory iteration has no defined order, so the registration has to
    // sort for this comparison to be stable.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"channel config name does not match file stem; skipping", file("alerts.toml")},
        {"channel config parse failed; skipping", file("badsecrets.toml")},
        {"channel construction failed; skipping", "broken"},
        {"channel config read failed; skipping", file("dir.toml")},
        {"channel auto-registered", "discord"},
        {"channel config parse failed; skipping", file("extra.toml")},
        {"no factory registered for platform; skipping", file("irc.toml")},
        {"channel config parse failed; skipping", file("noplat.toml")},
        {"channel disabled; skipping", "off"},
        {"channel auto-registered", "signal"},
        {"no factory registered for platform; skipping", file("tg.toml")},
    };
    EXPECT_EQ(seen, want);
    for (const auto& l : lines) {
        if (l.message == "channel config name does not match file stem; skipping") {
            EXPECT_EQ(l.fields,
                      (std::vector<std::pair<std::string, std::string>>{
                          {"file", file("alerts.toml")}, {"expected", "alerts"}, {"got", "ops"}}));
        }
        // Three files share this message, so the path in the first field picks out the one whose
        // error text is compared.
        if (l.message == "channel config parse failed; skipping" &&
            l.fields[0].second == file("extra.toml")) {
            EXPECT_EQ(l.fields[1].second, "unknown field `token`, expected one of `name`, "
                                          "`platform`, `enabled`, `options`, `secrets`\n");
        }
        // The third field carries the factory's error, including its "config parse: " prefix and
        // the trailing newline.
        if (l.message == "channel construction failed; skipping") {
            EXPECT_EQ(l.fields[2].second,
                      "config parse: invalid type: string \"all\", expected u64\nin `intents`\n");
        }
        if (l.message == "channel disabled; skipping") {
            EXPECT_EQ(l.level, "INFO");
        }
    }
}

// The error belongs to the whole run and not to one entry, so no count comes back. Its text joins
// the path with the system's own wording.
TEST(ChannelRegistration, AFileInPlaceOfTheDirectoryFailsTheRun) {
    qorva_testkit::TempDir dir;
    write(dir.path() / "channels", "not a directory");
    qorva_channels::ChannelManager manager;
    auto count = auto_register_channels(dir.path() / "channels", manager, nullptr);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().display(),
              "config parse: " + (dir.path() / "channels").string() + ": Not a directory");
}

// Both candidate directories hold the same valid file, so a count of one cannot tell which was
// read; the comparison of the path does. QUORVEL_HOME is itself the base directory, while HOME
// gets `.quorvel` added.
TEST(ChannelRegistration, TheDefaultDirectoryFollowsQuorvelHomeElseIsUnderHome) {
    qorva_testkit::TempDir dir;
    write(dir.path() / "q" / "channels" / "discord.toml", kDiscord);
    write(dir.path() / "home" / ".quorvel" / "channels" / "discord.toml", kDiscord);
    {
        qorva_testkit::EnvScope env(
            {{"HOME", (dir.path() / "home").string()}, {"QUORVEL_HOME", (dir.path() / "q").string()}});
        qorva_channels::ChannelManager manager;
        auto count = auto_register_default(manager, nullptr);
        ASSERT_TRUE(count);
        EXPECT_EQ(*count, 1U);
        EXPECT_EQ(default_channels_dir(), dir.path() / "q" / "channels");
    }
    qorva_testkit::EnvScope env({{"HOME", (dir.path() / "home").string()}});
    // Needed because the variable may be set in the environment the tests are started from, and it
    // would take precedence over HOME.
    env.unset("QUORVEL_HOME");
    EXPECT_EQ(default_channels_dir(), dir.path() / "home" / ".quorvel" / "channels");
}

// The options give only the required field, so the other values checked here are the defaults of
// each channel.
TEST(ChannelFactories, DiscordAndSignalAreBuiltFromTheirOptions) {
    // The lookup neither folds case nor trims spaces; an unknown name gives an empty result.
    EXPECT_FALSE(channel_factory_for("Discord"));
    EXPECT_FALSE(channel_factory_for(" discord"));
    EXPECT_FALSE(channel_factory_for("irc"));
    EXPECT_FALSE(channel_factory_for("TELEGRAM"));
    auto discord =
        discord_factory("discord", qorva_json::Value{{"credential_handle", "h"}}, nullptr);
    ASSERT_TRUE(discord);
    // The pointer form of the cast gives null for a different channel type, so the assertion stops
    // the test before the channel is used.
    auto* channel = dynamic_cast<qorva_channel_discord::DiscordChannel*>(discord->channel.get());
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->api_base(), "https://discord.com");
    EXPECT_EQ(channel->gateway_url(), "wss://gateway.discord.gg");
    EXPECT_EQ(channel->config().intents, 33280U);
    // Only the host of the API base is reported; the gateway's host is not in the list.
    EXPECT_EQ(discord->egress_hosts, std::vector<std::string>{"discord.com"});

    auto signal = signal_factory("signal", qorva_json::Value{{"account", "+15551234567"}}, nullptr);
    ASSERT_TRUE(signal);
    auto* signal_channel =
        dynamic_cast<qorva_channel_signal::SignalChannel*>(signal->channel.get());
    ASSERT_NE(signal_channel, nullptr);
    EXPECT_EQ(signal_channel->config().signal_cli_path, "signal-cli");
    EXPECT_EQ(signal_channel->config().send_timeout_secs, 10U);
    EXPECT_TRUE(signal->egress_hosts.empty());

    auto bad = signal_factory("signal", qorva_json::Value::object(), nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "config parse: missing field `account`\n");
}

// Runs one table of options through the factory lookup, then checks endpoints, environment
// overrides and error texts by calling the factories directly. Discord, signal and email have no
// row because their options are covered in tests of their own.
TEST(ChannelFactories, TheHttpChannelsAreBuiltFromTheirOptions) {
    for (const char* platform : {"slack", "telegram", "discord", "sms", "whatsapp", "signal",
                                 "matrix", "msteams"})
        EXPECT_TRUE(channel_factory_for(platform)) << platform;
    // One row per platform: the options to build from, then the kind and the egress hosts expected
    // from the built channel.
    struct Case {
        const char* platform;
        qorva_json::Value options;
        std::string kind;
        std::vector<std::string> hosts;
    };
    const std::vector<Case> cases = {
        {"slack",
         {{"workspace_name", "acme"},
          {"credential_handle_bot_token", "b"},
          {"credential_handle_signing_secret", "s"}},
         "slack",
         {"slack.com"}},
        {"telegram", {{"credential_handle", "t"}}, "telegram", {"api.telegram.org"}},
        {"whatsapp",
         {{"workspace_name", "acme"},
          {"phone_number_id", "1"},
          {"credential_handle_access_token", "a"},
          {"credential_handle_app_secret", "s"}},
         "whatsapp",
         {"graph.facebook.com"}},
        {"sms",
         {{"from_number", "+1"},
          {"credential_handle_account_sid", "a"},
          {"credential_handle_auth_token", "t"},
          {"api_base_url", "https://twilio.example:8443/"}},
         "sms",
         {"twilio.example"}},
        {"matrix",
         {{"homeserver_url", "https://matrix.example.org"},
          {"credential_handle_access_token", "a"},
          {"user_id", "@bot:example.org"}},
         "matrix",
         {"matrix.example.org"}},
        {"msteams",
         {{"credential_handle_app_id", "i"}, {"credential_handle_app_password", "p"}},
         "msteams",
         {"smba.trafficmanager.net", "login.microsoftonline.com"}},
    };
    for (const auto& c : cases) {
        auto factory = channel_factory_for(c.platform);
        ASSERT_TRUE(factory) << c.platform;
        // The name is made different from the kind, so a factory that mixed up the two would fail
        // the checks below.
        auto built = (*factory)("name-" + std::string(c.platform), c.options, nullptr);
        ASSERT_TRUE(built) << c.platform << ": " << built.error().display();
        EXPECT_EQ(built->channel->kind(), c.kind);
        EXPECT_EQ(built->channel->name(), "name-" + std::string(c.platform));
        EXPECT_EQ(built->egress_hosts, c.hosts) << c.platform;
        // Built, not started: the send-only channels with a strict poll answer NotStarted.
        auto polled = built->channel->poll_events();
        if (c.kind == "slack" || c.kind == "whatsapp" || c.kind == "sms") {
            EXPECT_FALSE(polled) << c.platform;
        } else {
            // Telegram, matrix and msteams instead return success with no events when polled
            // before a start.
            ASSERT_TRUE(polled) << c.platform;
            EXPECT_TRUE(polled->empty()) << c.platform;
        }
    }
    auto telegram = telegram_factory("t", qorva_json::Value{{"credential_handle", "t"}}, nullptr);
    // The reference form of the cast throws std::bad_cast on a wrong type, which fails the test
    // without a separate null check.
    EXPECT_EQ(dynamic_cast<qorva_channel_telegram::TelegramChannel&>(*telegram->channel).api_base(),
              "https://api.telegram.org");
    auto teams = msteams_factory("m",
                                 qorva_json::Value{{"credential_handle_app_id", "i"},
                                                   {"credential_handle_app_password", "p"}},
                                 nullptr);
    EXPECT_EQ(dynamic_cast<qorva_channel_msteams::TeamsChannel&>(*teams->channel).token_url(),
              "https://login.microsoftonline.com/botframework.com/oauth2/v2.0/token");
    {
        // The options are the same as in the builds above, so the different addresses can come
        // only from these variables. The token override is used whole, including its path.
        qorva_testkit::EnvScope env({{"QUORVEL_TELEGRAM_API_BASE", "http://127.0.0.1:9"},
                                     {"QUORVEL_MSTEAMS_TOKEN_URL", "http://127.0.0.1:9/token"}});
        auto local = telegram_factory("t", qorva_json::Value{{"credential_handle", "t"}}, nullptr);
        EXPECT_EQ(dynamic_cast<qorva_channel_telegram::TelegramChannel&>(*local->channel).api_base(),
                  "http://127.0.0.1:9");
        auto local_teams = msteams_factory(
            "m",
            qorva_json::Value{{"credential_handle_app_id", "i"},
                              {"credential_handle_app_password", "p"}},
            nullptr);
        EXPECT_EQ(
            dynamic_cast<qorva_channel_msteams::TeamsChannel&>(*local_teams->channel).token_url(),
            "http://127.0.0.1:9/token");
    }
    // These options also lack a required field, yet the error names the unknown one, so a
    // misspelled key is reported as such and not as a missing field.
    auto bad = matrix_factory("m", qorva_json::Value{{"homeserver", "x"}}, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(),
              "config parse: unknown field `homeserver`, expected one of `homeserver_url`, "
              "`credential_handle_access_token`, `user_id`\n");
    // Only the start of the message is compared, which leaves open which required field each
    // platform reports first.
    for (const char* platform : {"slack", "telegram", "whatsapp", "sms", "matrix", "msteams"}) {
        auto empty = (*channel_factory_for(platform))("x", qorva_json::Value::object(), nullptr);
        ASSERT_FALSE(empty) << platform;
        EXPECT_TRUE(empty.error().display().starts_with("config parse: missing field `"))
            << platform;
    }
}

// The listing goes by name alone, so empty files are enough. Of the four, b.TOML fails on case,
// .toml has no extension and c.md has another one.
TEST(ChannelFiles, OnlyExactTomlExtensions) {
    qorva_testkit::TempDir dir;
    for (const char* name : {"a.toml", "b.TOML", ".toml", "c.md"})
        write(dir.path() / name, "");
    auto files = list_toml_files(fs::directory_iterator(dir.path()));
    ASSERT_EQ(files.size(), 1U);
    EXPECT_EQ(files[0], dir.path() / "a.toml");
    qorva_testkit::TempDir empty;
    EXPECT_TRUE(list_toml_files(fs::directory_iterator(empty.path())).empty());
}

} // namespace

namespace {

// Registration must add the channel's egress hosts to the installed guard, or the channel would be
// built but its posts refused.
TEST(ChannelRegistration, ARegisteredChannelsApiHostJoinsTheEgressGuard) {
    // The guard is process-wide: this binary installs it here only.
    qorva_egress::install_egress_guard(
        {.enabled = true, .egress_allow = {}, .default_base_url = ""});
    // Fetched once, before registration. The later checks use this same object, so the new host
    // has to appear in the installed policy itself and not in a replacement.
    auto guard = qorva_egress::installed_egress_policy();
    ASSERT_TRUE(guard);
    qorva_egress::Request post;
    post.method = "POST";
    post.url = "https://discord.com/api/v10/channels/1/messages";
    post.body = "{}";
    // Refused before: a POST with a body to a host on none of the lists.
    EXPECT_FALSE(guard->check(post, qorva_runtime::CancelToken::never()).allowed());
    qorva_testkit::TempDir dir;
    write(dir.path() / "channels" / "discord.toml", kDiscord);
    qorva_channels::ChannelManager manager;
    // A failed run reads as 0 here, so errors and a wrong count both stop the test.
    ASSERT_EQ(auto_register_channels(dir.path() / "channels", manager, nullptr).value_or(0), 1U);
    EXPECT_TRUE(guard->allowlists().host_allow.contains("discord.com"));
    // The request is unchanged since the refusal, so the newly added host is what turns the
    // decision.
    const auto decision = guard->check(post, qorva_runtime::CancelToken::never());
    EXPECT_TRUE(decision.allowed()) << decision.refusal().value_or("");
}

} // namespace

namespace {

// Builds with a null last argument, and expects success even though both mail servers are
// configured.
TEST(ChannelFactories, EmailIsBuiltFromItsOptionsWithoutAnHttpClient) {
    auto factory = channel_factory_for("email");
    ASSERT_TRUE(factory);
    // Ports and mailbox are left out on purpose of the checks below, which expect 587, 993 and
    // INBOX as defaults.
    const qorva_json::Value options = {
        {"from_address", "Bot <bot@example.com>"},
        {"smtp",
         {{"host", "smtp.example.com"},
          {"user_credential_handle", "su"},
          {"password_credential_handle", "sp"}}},
        {"imap",
         {{"host", "imap.example.com"},
          {"user_credential_handle", "iu"},
          {"password_credential_handle", "ip"},
          {"allowed_senders", {"alice@example.com"}}}}};
    auto built = (*factory)("mail", options, nullptr);
    ASSERT_TRUE(built) << built.error().display();
    auto* channel = dynamic_cast<qorva_channel_email::EmailChannel*>(built->channel.get());
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->name(), "mail");
    EXPECT_EQ(channel->kind(), "email");
    EXPECT_EQ(channel->config().smtp.port, 587U);
    ASSERT_TRUE(channel->config().imap);
    EXPECT_EQ(channel->config().imap->port, 993U);
    EXPECT_EQ(channel->config().imap->mailbox, "INBOX");
    // Nothing has been polled yet, so the mark still stands at zero.
    EXPECT_EQ(channel->last_seen_uid(), 0U);
    // The SMTP and IMAP hosts are not reported as egress hosts, so registering an email channel
    // adds neither to the guard's list.
    EXPECT_TRUE(built->egress_hosts.empty());

    // A sender address alone is not enough: `smtp` is required, and its absence is classed as a
    // configuration parse error.
    auto bad = email_factory("mail", qorva_json::Value{{"from_address", "a@b.c"}}, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), RegistryError::Kind::ConfigParse);
    EXPECT_TRUE(bad.error().display().starts_with("config parse: missing field `smtp`"))
        << bad.error().display();
}

} // namespace
