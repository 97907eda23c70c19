/*
 * Pins how TOML tables become channel config records and what the JSON schemas for these channels
 * say. The record tests parse TOML text to a value, hand it to read_config for one record type and
 * compare either the fields or the exact error text. Failing cases cover missing, unknown,
 * mistyped and out-of-range input; accepted ones cover defaults and edge values such as zero. The
 * last test parses the schema documents and checks their title, draft and strictness.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_channels/config/records.hpp>
#include <qorva_channels/config/schemas.hpp>
#include <qorva_config/toml/source.hpp>

namespace {

using namespace qorva_channels::config;

qorva_json::Value table(std::string_view toml) {
    auto document = qorva_config::TomlDocument::parse(toml);
    EXPECT_TRUE(document) << (document ? "" : document.error().display());
    return document->to_value();
}

// A table that reads without error yields "(read)", so a case that should have failed shows up as
// a plain text mismatch.
template <class T> std::string failure(std::string_view toml) {
    auto read = read_config<T>(table(toml));
    if (read) return "(read)";
    return read.error().text();
}

// Where more than one key is missing, only one is reported, and these texts pin which. A key
// missing at the top level gets no second line naming its place.
TEST(ChannelConfigRecords, EmptyTablesNameTheFirstRequiredKey) {
    EXPECT_EQ(failure<SlackChannelConfig>(""), "missing field `workspace_name`\n");
    EXPECT_EQ(failure<WhatsappChannelConfig>(""), "missing field `workspace_name`\n");
    EXPECT_EQ(failure<SmsChannelConfig>(""), "missing field `from_number`\n");
    EXPECT_EQ(failure<SignalConfig>(""), "missing field `account`\n");
    EXPECT_EQ(failure<DiscordConfig>(""), "missing field `credential_handle`\n");
    EXPECT_EQ(failure<TelegramConfig>(""), "missing field `credential_handle`\n");
    EXPECT_EQ(failure<MatrixChannelConfig>(""), "missing field `homeserver_url`\n");
    EXPECT_EQ(failure<MsTeamsChannelConfig>(""), "missing field `credential_handle_app_id`\n");
    EXPECT_EQ(failure<EmailConfig>(""), "missing field `from_address`\n");
}

TEST(ChannelConfigRecords, FailureTexts) {
    struct Case {
        std::string got;
        std::string want;
    };
    // Key names are case-sensitive, so Workspace_name is unknown. An error about a value adds a
    // second line with its dotted path, as in smtp.port for 70000, which is over the u16 limit of
    // 65535. A bad list element is reported under the list's key without an index, and a key
    // missing inside a table is placed by that table, here imap.
    const Case cases[] = {
        {failure<SlackChannelConfig>("Workspace_name = 'a'"),
         "unknown field `Workspace_name`, expected one of `workspace_name`, `default_channel_id`, "
         "`credential_handle_bot_token`, `credential_handle_signing_secret`, `api_base_url`, "
         "`max_retry_attempts`\n"},
        // The first entry in byte order decides: the unknown key sorts before the bad value.
        {failure<SlackChannelConfig>("aaa = 1\nworkspace_name = 5"),
         "unknown field `aaa`, expected one of `workspace_name`, `default_channel_id`, "
         "`credential_handle_bot_token`, `credential_handle_signing_secret`, `api_base_url`, "
         "`max_retry_attempts`\n"},
        {failure<TelegramConfig>("credential_handle = 'h'\nallowed_chat_ids = [12345]"),
         "invalid type: integer `12345`, expected a string\nin `allowed_chat_ids`\n"},
        {failure<EmailConfig>("from_address = 'a@b'\n[smtp]\nhost = 'h'\nport = 70000\n"
                              "user_credential_handle = 'u'\npassword_credential_handle = 'p'"),
         "invalid value: integer `70000`, expected u16\nin `smtp.port`\n"},
        {failure<SlackChannelConfig>(
             "workspace_name = 'w'\ncredential_handle_bot_token = 'b'\n"
             "credential_handle_signing_secret = 's'\nmax_retry_attempts = -1"),
         "invalid value: integer `-1`, expected u32\nin `max_retry_attempts`\n"},
        {failure<TelegramConfig>("credential_handle = 'h'\nparse_mode = 'html'"),
         "unknown variant `html`, expected one of `MarkdownV2`, `HTML`, `Markdown`\nin "
         "`parse_mode`\n"},
        {failure<EmailConfig>(
             "from_address = 'a@b'\n[smtp]\nhost = 'h'\nuser_credential_handle = 'u'\n"
             "password_credential_handle = 'p'\n[imap]\nuser_credential_handle = 'u'\n"
             "password_credential_handle = 'p'"),
         "missing field `host`\nin `imap`\n"},
        {failure<EmailConfig>("from_address = 'a@b'\nsmtp = 'x'"),
         "invalid type: string \"x\", expected struct SmtpConfig\nin `smtp`\n"},
        {failure<SignalConfig>("account = '+1'\nsignal_cli_path = 3"),
         "invalid type: integer `3`, expected path string\nin `signal_cli_path`\n"},
        {failure<DiscordConfig>("credential_handle = 'h'\nintents = 'all'"),
         "invalid type: string \"all\", expected u64\nin `intents`\n"},
    };
    // EXPECT lets the remaining cases run after a mismatch.
    for (const auto& c : cases)
        EXPECT_EQ(c.got, c.want);
}

TEST(ChannelConfigRecords, DefaultsAndAcceptedValues) {
    auto discord = read_config<DiscordConfig>(table("credential_handle = 'discord_bot'"));
    ASSERT_TRUE(discord);
    // The table sets only the credential handle, so these values are the record's defaults; the
    // schema test below expects the same 33280.
    EXPECT_EQ(discord->intents, 33280U);
    EXPECT_EQ(discord->heartbeat_grace_ms, 5000U);
    EXPECT_TRUE(discord->allowed_channel_ids.empty());

    auto signal =
        read_config<SignalConfig>(table("account = '+15551234567'\nsend_timeout_secs = 0"));
    ASSERT_TRUE(signal);
    EXPECT_EQ(signal->signal_cli_path, "signal-cli");
    // An explicit 0 is kept as 0 and not taken for a missing key.
    EXPECT_EQ(signal->send_timeout_secs, 0U);

    // A zero long poll timeout must be accepted as well; the parse mode is left out and falls back
    // to MarkdownV2.
    auto telegram =
        read_config<TelegramConfig>(table("credential_handle = 'h'\nlong_poll_timeout_secs = 0"));
    ASSERT_TRUE(telegram);
    EXPECT_EQ(telegram->parse_mode, ParseMode::MarkdownV2);

    // Port 0 fits u16 and is accepted for smtp, while imap leaves out port and mailbox to show
    // their defaults.
    auto email = read_config<EmailConfig>(
        table("from_address = 'a@b'\n[smtp]\nhost = 'h'\nport = 0\nuser_credential_handle = 'u'\n"
              "password_credential_handle = 'p'\n[imap]\nhost = 'i'\nuser_credential_handle = 'u'\n"
              "password_credential_handle = 'p'\nallowed_senders = ['x@y']"));
    ASSERT_TRUE(email) << email.error().text();
    EXPECT_EQ(email->smtp.port, 0);
    // The imap table is optional, so its presence is asserted before the fields behind it are
    // read.
    ASSERT_TRUE(email->imap.has_value());
    EXPECT_EQ(email->imap->port, 993);
    EXPECT_EQ(email->imap->mailbox, "INBOX");
    EXPECT_EQ(email->imap->allowed_senders, std::vector<std::string>{"x@y"});

    auto slack =
        read_config<SlackChannelConfig>(table("workspace_name = 'w'\ncredential_handle_bot_token = "
                                              "'b'\ncredential_handle_signing_secret = 's'\n"
                                              "max_retry_attempts = 50"));
    ASSERT_TRUE(slack);
    // A retry count of 50 must come through unchanged, neither refused nor lowered.
    EXPECT_EQ(slack->max_retry_attempts, 50U);
    // A TOML date-time is taken as its text for a text key.
    auto matrix = read_config<MatrixChannelConfig>(
        table("homeserver_url = 'https://m'\ncredential_handle_access_token = 't'\nuser_id = "
              "1979-05-27T07:32:00Z"));
    ASSERT_TRUE(matrix) << matrix.error().text();
    // Only the date part is compared, which leaves the exact form of the time open.
    EXPECT_EQ(matrix->user_id.substr(0, 10), "1979-05-27");
}

TEST(ChannelConfigSchemas, EveryDocumentParsesWithItsTitleAndDraft) {
    const std::string draft07 = "http://json-schema.org/draft-07/schema#";
    const std::string draft2020 = "https://json-schema.org/draft/2020-12/schema";
    struct Case {
        const char* kind;
        const char* title;
        std::string draft;
    };
    // The schemas do not share one draft: sms, slack and whatsapp use 2020-12, the other six
    // draft-07.
    const Case cases[] = {
        {"sms", "SmsChannelConfig", draft2020},
        {"email", "EmailConfig", draft07},
        {"slack", "SlackChannelConfig", draft2020},
        {"matrix", "Matrix Channel Config", draft07},
        {"signal", "SignalConfig", draft07},
        {"discord", "DiscordConfig", draft07},
        {"msteams", "MS Teams Channel Config", draft07},
        {"telegram", "TelegramConfig", draft07},
        {"whatsapp", "WhatsappChannelConfig", draft2020},
    };
    for (const auto& c : cases) {
        // With exceptions turned off, a bad document comes back as a discarded value, which is not
        // an object, so the ASSERT below stops the test and names the kind.
        const auto doc = nlohmann::json::parse(schema_for(c.kind), nullptr, false);
        ASSERT_TRUE(doc.is_object()) << c.kind;
        EXPECT_EQ(doc.at("title"), c.title) << c.kind;
        EXPECT_EQ(doc.at("$schema"), c.draft) << c.kind;
        EXPECT_EQ(doc.at("type"), "object") << c.kind;
        // The schema has to be as strict as read_config, which refuses unknown keys.
        EXPECT_EQ(doc.at("additionalProperties"), false) << c.kind;
    }
    const auto discord = nlohmann::json::parse(discord_schema());
    EXPECT_EQ(discord.at("properties").at("intents").at("default"), 33280);
    // An unknown kind yields empty text rather than an error.
    EXPECT_TRUE(schema_for("irc").empty());
}

} // namespace
