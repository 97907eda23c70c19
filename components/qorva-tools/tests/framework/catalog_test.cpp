/*
 * Pins the table of built-in tools that the program describes to the model: its order, texts, size
 * caps, flags, and the rules for when a call only reads. Most tests go through two helpers, one
 * that fetches a row's description and one that collects the names of rows matching a condition.
 * Expected values are written out in full, so a change to the table has to be repeated here. The
 * last test reads the same rows through a small tool object and checks that it answers with the
 * table's values.
 */
#include <qorva_tools/framework/catalog.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/shared_tool.hpp>
#include <qorva_tools/shell/bash_tool.hpp>

#include "framework/fake_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace {

using nlohmann::json;
using qorva_tools::ToolCategory;
using qorva_tools::ToolKind;
using testing::HasSubstr;

// Returns a copy of the row's text. For an unknown name or a row without text it records a failure
// and returns an empty string, so the caller goes on and its own comparison names the row too.
std::string description_of(std::string_view name) {
    const auto* entry = qorva_tools::find_catalog_entry(name);
    if (entry == nullptr || !entry->description) {
        ADD_FAILURE() << "no description for " << name;
        return {};
    }
    return std::string(*entry->description);
}

// Collects into a set, so the expected names can be written in any order. Compared for equality,
// the set must match in both directions: a row that newly meets the condition fails the test just
// as a lost one does.
std::set<std::string>
names_where(const std::function<bool(const qorva_tools::CatalogEntry&)>& keep) {
    std::set<std::string> names;
    for (const auto& entry : qorva_tools::builtin_catalog()) {
        if (keep(entry)) {
            names.emplace(entry.name);
        }
    }
    return names;
}

// A row's position equals the number of its kind. Inserting a kind in the middle of the enum
// therefore means inserting its row at the same place.
TEST(CatalogTest, RowsAreInKindOrderWithUniqueNames) {
    const auto rows = qorva_tools::builtin_catalog();
    // The total fits the description tests: 54 rows with a fixed length, Bash, 3 with their whole
    // text and 6 without a text make 64. A new row should raise this number and join one of those
    // groups.
    EXPECT_EQ(rows.size(), 64u);
    std::set<std::string_view> names;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(rows[i].kind), i) << rows[i].name;
        // Addresses are compared, not contents: both lookups must return the row in the table
        // itself and not a copy of it.
        EXPECT_EQ(&qorva_tools::catalog_entry(rows[i].kind), &rows[i]);
        EXPECT_EQ(qorva_tools::find_catalog_entry(rows[i].name), &rows[i]);
        // `insert` reports false in `second` when the name is already there, so the message names
        // the repeated row.
        EXPECT_TRUE(names.insert(rows[i].name).second) << rows[i].name;
    }
    // Names are matched with their case: `Read` is a row, `read` is not. `Browser` has no row
    // either, although a description function for that tool exists beside the table.
    EXPECT_EQ(qorva_tools::find_catalog_entry("read"), nullptr);
    EXPECT_EQ(qorva_tools::find_catalog_entry("Browser"), nullptr);
}

// Lengths are in bytes, not characters, so an em dash counts 3. The numbers catch any slip in a
// long text, even one space, but do not show where it is. Bash is left out because its text
// depends on the sandbox, and the three composed rows because they are compared whole.
TEST(CatalogTest, DescriptionByteLengths) {
    struct Case {
        std::string_view name;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"Read", 497},
        {"Write", 366},
        {"Edit", 551},
        {"Glob", 406},
        {"Grep", 392},
        {"Script", 312},
        {"Git", 351},
        {"Jsonl", 487},
        {"pdf_extract", 408},
        {"Archive", 481},
        {"markdown_table", 498},
        {"email_parse", 546},
        {"RepoMap", 232},
        {"sql_query", 377},
        {"postgres_schema", 266},
        {"kubectl", 659},
        {"gcloud", 665},
        {"clarify", 739},
        {"AskUserQuestion", 302},
        {"todo", 647},
        {"Spawn", 421},
        {"Delegate", 525},
        {"Workflow", 773},
        {"Skill", 134},
        {"ToolSearch", 96},
        {"EnterPlanMode", 175},
        {"ExitPlanMode", 128},
        {"session_search", 447},
        {"record_episode", 440},
        {"assert_fact", 459},
        {"cronjob", 790},
        {"quorvel_status", 183},
        {"quorvel_telemetry_query", 178},
        {"image_inspect", 505},
        {"vision_analyze", 301},
        {"video_analyze", 316},
        {"image_generate", 216},
        {"transcribe_audio", 324},
        {"text_to_speech", 223},
        {"voice_mode", 339},
        {"web", 308},
        {"spotify_search", 86},
        {"spotify_albums", 45},
        {"spotify_playback", 93},
        {"spotify_queue", 54},
        {"spotify_devices", 72},
        {"spotify_library", 92},
        {"spotify_playlists", 60},
        {"meet_status", 169},
        {"meet_transcript", 159},
        {"meet_say", 294},
        {"meet_leave", 172},
        {"homeassistant", 406},
        {"yuanbao", 403},
    };
    // A name without a description yields length 0, which matches no case, so a misspelt name
    // cannot pass.
    for (const auto& c : cases) {
        EXPECT_EQ(description_of(c.name).size(), c.bytes) << c.name;
    }
    // These two texts are not in the table and so cannot be fetched by name.
    EXPECT_EQ(qorva_tools::browser_tool_description().size(), 481u);
    EXPECT_EQ(qorva_tools::cua_tool_description().size(), 195u);
}

// The Bash row tells the model what this process's sandbox allows, as the tool itself does.
TEST(CatalogTest, BashDescriptionIsTheSandboxsOwn) {
    // Compared with the function and not with a fixed text, since the wording follows the socket
    // rule in force where the test runs.
    EXPECT_EQ(description_of("Bash"), qorva_tools::bash_description());
    // Without this check the row and the function could agree on a text that leaves the rule out.
    EXPECT_NE(qorva_tools::bash_description().find(qorva_sandbox::socket_rule_description(qorva_sandbox::socket_rule())),
              std::string_view::npos);
}

// `description_of` would record a failure for each of these six, so no other test here may ask for
// their text. A row that gains a text must leave this list and gets a length above.
TEST(CatalogTest, DescriptionsThatComeWithTheirToolAreAbsent) {
    EXPECT_EQ(names_where([](const auto& e) { return !e.description.has_value(); }),
              (std::set<std::string>{"aws_cli", "github_api", "gitlab_api", "linear_api",
                                     "notion_api", "WebFetch"}));
}

// Lengths alone would miss a swap of equal size, such as a space in place of a line break. The
// fragments are therefore taken from places that are easily mistyped: breaks inside a sentence,
// quotes, backslashes, double spaces and characters outside ASCII.
TEST(CatalogTest, EscapesAndDashesSpotChecks) {
    // Two backslashes before each of `s` and `w` in the example pattern.
    EXPECT_THAT(description_of("Grep"), HasSubstr(R"((e.g., "log.*Error", "fn\\s+\\w+").)"));
    EXPECT_THAT(description_of("Bash"), HasSubstr("\n\n# Instructions\n- Use absolute paths"));
    EXPECT_THAT(description_of("Bash"), HasSubstr("\n\n# Git safety\n- Never force push"));
    EXPECT_THAT(description_of("Bash"), HasSubstr("curl/wget/git-fetch"));
    EXPECT_THAT(description_of("Read"), HasSubstr("return \"(binary file, N bytes)\" instead"));
    EXPECT_THAT(description_of("pdf_extract"), HasSubstr("page onward;\nadd end_page"));
    EXPECT_THAT(description_of("email_parse"), HasSubstr("Cc, Subject,\nDate, plain-text"));
    EXPECT_THAT(description_of("email_parse"), HasSubstr("summary per\nmessage plus"));
    EXPECT_THAT(description_of("Workflow"), HasSubstr("`Pipeline(over: \"changed_files\")` stage"));
    EXPECT_THAT(description_of("session_search"),
                HasSubstr("(\"we did this before\", \"remember when\""));
    EXPECT_THAT(description_of("transcribe_audio"), HasSubstr("(e.g. \"en\")"));
    EXPECT_THAT(description_of("Delegate"), HasSubstr("- Batch:  provide `tasks`"));
    EXPECT_THAT(description_of("yuanbao"), HasSubstr("Tencent Yuanbao (元宝 / Pai 派)"));
    EXPECT_THAT(description_of("yuanbao"), HasSubstr("TIM face / 贴纸 by keyword"));
    EXPECT_THAT(description_of("quorvel_status"), HasSubstr("(PRD-1 §4.3)"));
    EXPECT_THAT(description_of("quorvel_telemetry_query"), HasSubstr("(PRD-1 §4.2)"));
    EXPECT_THAT(description_of("markdown_table"), HasSubstr("1. format — reformats"));
    EXPECT_THAT(description_of("Jsonl"),
                HasSubstr("(.jsonl) files — newline-delimited JSON — in a large-file-friendly"));
    EXPECT_THAT(description_of("Write"), HasSubstr("existing files — Edit only sends the diff."));

    // The em dash is the three bytes of U+2014 and nothing ASCII stands in for it.
    const std::string em_dash = "\xE2\x80\x94";
    struct DashCase {
        std::string_view name;
        std::size_t dashes;
    };
    // The rows with 0 matter as well: they would fail if a dash slipped into a text that has none.
    // Rows not listed are not counted here.
    const DashCase dash_cases[] = {
        {"Write", 1},
        {"Edit", 1},
        {"Bash", 1},
        {"Jsonl", 2},
        {"Archive", 1},
        {"markdown_table", 3},
        {"email_parse", 1},
        {"clarify", 2},
        {"Delegate", 1},
        {"session_search", 1},
        {"record_episode", 1},
        {"assert_fact", 1},
        {"cronjob", 1},
        {"quorvel_status", 1},
        {"image_inspect", 1},
        {"video_analyze", 1},
        {"transcribe_audio", 1},
        {"meet_status", 1},
        {"meet_say", 1},
        {"meet_leave", 1},
        {"yuanbao", 2},
        {"Read", 0},
        {"Grep", 0},
        {"Spawn", 0},
    };
    for (const auto& c : dash_cases) {
        const auto text = description_of(c.name);
        std::size_t count = 0;
        // Stepping on by one byte is enough: the second and third bytes of a dash differ from its
        // first, so no match can begin inside another. Each dash is counted once, and a text
        // without any gives 0.
        for (auto at = text.find(em_dash); at != std::string::npos;
             at = text.find(em_dash, at + 1)) {
            ++count;
        }
        EXPECT_EQ(count, c.dashes) << c.name;
    }
    EXPECT_THAT(std::string(qorva_tools::browser_tool_description()),
                HasSubstr("use `WebFetch` instead — it does not require any sidecar"));
}

// Compares whole texts where the other tests use lengths and fragments, so a difference shows up
// in the failure message in full.
TEST(CatalogTest, ComposedDescriptions) {
    EXPECT_EQ(
        description_of("send_message"),
        "Send a message to a connected messaging platform.\n\nTarget format: 'platform' (uses "
        "host's default channel), 'platform:chat_id', or 'platform:chat_id:thread_id' for "
        "Telegram topics / Discord threads. Examples: 'telegram', "
        "'telegram:-1001234567890:17585', 'discord:999888777:555444333', 'slack:C012ABCDE', "
        "'matrix:!roomid:matrix.org'. Supported platforms: telegram, discord, slack, "
        "whatsapp, signal, bluebubbles, qqbot, matrix, mattermost, homeassistant, dingtalk, "
        "feishu, wecom, wecom_callback, weixin, email, sms.");
    EXPECT_EQ(description_of("meet_join"),
              "Join a Google Meet call and start scraping live captions into a transcript. Only "
              "meet.google.com URLs are accepted; no calendar scanning, no auto-dial. Spawns a "
              "headless browser bot that runs in parallel — returns immediately. Poll with "
              "meet_status and read captions with meet_transcript. The agent must announce itself "
              "in the meeting (no automatic consent announcement).");
    // Kept in a variable because two results must equal it: the text stored in the row and the
    // text composed from the full list of operations. If only one of them changes, one of the two
    // checks fails.
    const std::string discord =
        "Query and manage a Discord server via the REST API.\n\nAvailable actions:\n"
        "  list_guilds()  — list servers the bot is in\n"
        "  server_info(guild_id)  — server details + member counts\n"
        "  list_channels(guild_id)  — all channels grouped by category\n"
        "  channel_info(channel_id)  — single channel details\n"
        "  list_roles(guild_id)  — roles sorted by position\n"
        "  member_info(guild_id, user_id)  — lookup a specific member\n"
        "  search_members(guild_id, query)  — find members by name prefix\n"
        "  fetch_messages(channel_id)  — recent messages; optional before/after snowflakes\n"
        "  list_pins(channel_id)  — pinned messages in a channel\n"
        "  pin_message(channel_id, message_id)  — pin a message\n"
        "  unpin_message(channel_id, message_id)  — unpin a message\n"
        "  create_thread(channel_id, name)  — create a public thread; optional message_id anchor\n"
        "  add_role(guild_id, user_id, role_id)  — assign a role\n"
        "  remove_role(guild_id, user_id, role_id)  — remove a role"
        "\n\nCall list_guilds first to discover guild_ids, then list_channels for channel_ids. "
        "Runtime errors will tell you if the bot lacks a specific per-guild permission (e.g. "
        "MANAGE_ROLES for add_role).";
    EXPECT_EQ(description_of("discord_server"), discord);
    EXPECT_EQ(qorva_tools::compose_discord_description(qorva_tools::discord_operations()), discord);
    // With no operations the head and the tail remain. The head ends in one line break and the
    // tail begins with two, so three stand in a row where the action lines would be.
    EXPECT_EQ(qorva_tools::compose_discord_description({}),
              "Query and manage a Discord server via the REST API.\n\nAvailable actions:\n"
              "\n\nCall list_guilds first to discover guild_ids, then list_channels for "
              "channel_ids. Runtime errors will tell you if the bot lacks a specific per-guild "
              "permission (e.g. MANAGE_ROLES for add_role).");
}

// Names 14 rows with their caps: 10 that differ from the default of 50000 and 4 that have it. The
// set comparison that follows covers the rest of the table, so a row with a new cap must be added
// in both places.
TEST(CatalogTest, ResultCaps) {
    struct Case {
        std::string_view name;
        std::size_t cap;
    };
    const Case cases[] = {{"Read", 100000},
                          {"Jsonl", 100000},
                          {"Write", 10000},
                          {"Edit", 10000},
                          {"Grep", 20000},
                          {"pdf_extract", 50090},
                          {"email_parse", 54124},
                          {"Glob", 50000},
                          {"Bash", 50000},
                          {"kubectl", 50000},
                          {"image_generate", 10489856},
                          {"text_to_speech", 4096},
                          {"video_analyze", 100000},
                          {"ToolSearch", 50000}};
    for (const auto& c : cases) {
        EXPECT_EQ(qorva_tools::find_catalog_entry(c.name)->max_result_size, c.cap) << c.name;
    }
    // Everything else keeps the default.
    EXPECT_EQ(names_where([](const auto& e) { return e.max_result_size != 50000; }),
              (std::set<std::string>{"Read", "Jsonl", "Write", "Edit", "Grep", "pdf_extract",
                                     "email_parse", "image_generate", "text_to_speech",
                                     "video_analyze"}));
}

// Each list is exact, so a new row has to be entered under every property it has. Similar tools
// need not share a category: `github_api` is Exec while `gitlab_api` is Edit, and `gcloud` is Exec
// while `kubectl` is not.
TEST(CatalogTest, FlagsAndCategories) {
    EXPECT_EQ(names_where([](const auto& e) { return e.streaming; }),
              std::set<std::string>{"Bash"});
    EXPECT_EQ(names_where([](const auto& e) { return e.deferred; }),
              (std::set<std::string>{"EnterPlanMode", "ExitPlanMode"}));
    EXPECT_EQ(names_where([](const auto& e) { return e.category == ToolCategory::Mcp; }),
              std::set<std::string>{"WebFetch"});
    EXPECT_EQ(names_where([](const auto& e) { return e.category == ToolCategory::Exec; }),
              (std::set<std::string>{"Bash", "Script", "Git", "gcloud", "aws_cli", "send_message",
                                     "Spawn", "Delegate", "Workflow", "cronjob", "homeassistant",
                                     "discord_server", "yuanbao", "github_api"}));
    // Of the Spotify tools only those that can change something are here; search and albums are
    // missing from this list.
    EXPECT_EQ(names_where([](const auto& e) { return e.category == ToolCategory::Edit; }),
              (std::set<std::string>{"Write", "Edit", "gitlab_api", "notion_api", "meet_join",
                                     "meet_leave", "meet_say", "spotify_devices", "spotify_library",
                                     "spotify_playback", "spotify_playlists", "spotify_queue",
                                     "text_to_speech"}));
    // The rule is separate from the category: `cronjob` is Exec, `text_to_speech` Edit and
    // `WebFetch` Mcp, yet all three depend on a backend flag.
    EXPECT_EQ(
        names_where([](const auto& e) {
            return e.availability == qorva_tools::AvailabilityRule::BackendFlag;
        }),
        (std::set<std::string>{
            "postgres_schema",   "cronjob",       "quorvel_status",  "quorvel_telemetry_query",
            "vision_analyze",    "video_analyze", "image_generate",  "transcribe_audio",
            "text_to_speech",    "voice_mode",    "spotify_search",  "spotify_albums",
            "spotify_playback",  "spotify_queue", "spotify_devices", "spotify_library",
            "spotify_playlists", "meet_join",     "meet_status",     "meet_transcript",
            "meet_say",          "meet_leave",    "homeassistant",   "discord_server",
            "yuanbao",           "WebFetch"}));
    // Has a rule of its own, which is why `web` is missing from the list above.
    EXPECT_EQ(qorva_tools::catalog_entry(ToolKind::Web).availability,
              qorva_tools::AvailabilityRule::SearchBackend);
    // Not read-only, yet of category Info.
    for (auto kind : {ToolKind::Todo, ToolKind::RecordEpisode, ToolKind::AssertFact}) {
        const auto& entry = qorva_tools::catalog_entry(kind);
        // Category and read-only rule are set independently, so code that needs to know whether a
        // call writes must not infer it from Info.
        EXPECT_EQ(entry.read_only, qorva_tools::ReadOnlyRule::Never) << entry.name;
        EXPECT_EQ(entry.category, ToolCategory::Info) << entry.name;
    }
    // Read-only although it calls an outside service.
    EXPECT_EQ(qorva_tools::catalog_entry(ToolKind::ImageGenerate).read_only,
              qorva_tools::ReadOnlyRule::Always);
}

// Checks the answer worked out from a call's input. A value that cannot be matched must not pass
// for a read, except where a tool has a reading action as its default.
TEST(CatalogTest, PerCallReadOnlyRules) {
    struct Case {
        ToolKind kind;
        // A braced list of pairs that begin with a string becomes a JSON object, so `{{"op",
        // "status"}}` is an object with one key. `json("status")` is a bare string and covers
        // input that is no object at all.
        json input;
        // Empty means that the table gives no per-call answer for this kind; that differs from
        // false, which says the call may write.
        std::optional<bool> read_only;
    };
    // Git, Archive and Discord compare the name exactly: `Status` and `LIST` count as writes. The
    // Spotify tools ignore case. For devices and queue a missing action, or one that is not a
    // string such as 1, counts as a read, while library and playlists answer false when it is
    // missing.
    const std::vector<Case> cases = {
        {ToolKind::Git, {{"op", "status"}}, true},
        {ToolKind::Git, {{"op", "diff"}}, true},
        {ToolKind::Git, {{"op", "log"}}, true},
        {ToolKind::Git, {{"op", "blame"}}, true},
        {ToolKind::Git, {{"op", "branch_list"}}, true},
        {ToolKind::Git, {{"op", "branch_current"}}, true},
        {ToolKind::Git, {{"op", "commit"}}, false},
        {ToolKind::Git, {{"op", "stash_pop"}}, false},
        {ToolKind::Git, {{"op", "Status"}}, false},
        {ToolKind::Git, {{"op", 3}}, false},
        {ToolKind::Git, json::object(), false},
        {ToolKind::Git, json("status"), false},
        {ToolKind::Archive, {{"action", "list"}}, true},
        {ToolKind::Archive, {{"action", "extract"}}, false},
        {ToolKind::Archive, {{"action", "LIST"}}, false},
        {ToolKind::Archive, json::object(), false},
        {ToolKind::SpotifyDevices, json::object(), true},
        {ToolKind::SpotifyDevices, {{"action", "LIST"}}, true},
        {ToolKind::SpotifyDevices, {{"action", "transfer"}}, false},
        {ToolKind::SpotifyDevices, json(nullptr), true},
        {ToolKind::SpotifyQueue, {{"action", "Get"}}, true},
        {ToolKind::SpotifyQueue, {{"action", "add"}}, false},
        {ToolKind::SpotifyQueue, {{"action", 1}}, true},
        {ToolKind::SpotifyLibrary, json::object(), false},
        {ToolKind::SpotifyLibrary, {{"action", "list"}}, true},
        {ToolKind::SpotifyLibrary, {{"action", "save"}}, false},
        {ToolKind::SpotifyPlaylists, {{"action", "GET"}}, true},
        {ToolKind::SpotifyPlaylists, {{"action", "list"}}, true},
        {ToolKind::SpotifyPlaylists, {{"action", "create"}}, false},
        {ToolKind::SpotifyPlaylists, json::object(), false},
        {ToolKind::Homeassistant, {{"operation", "call_service"}}, false},
        {ToolKind::Homeassistant, {{"operation", "get_state"}}, true},
        {ToolKind::Homeassistant, {{"operation", "list_entities"}}, true},
        {ToolKind::Homeassistant, {{"operation", "list_services"}}, true},
        {ToolKind::Homeassistant, json::object(), false},
        {ToolKind::DiscordServer, {{"action", "add_role"}}, false},
        {ToolKind::DiscordServer, {{"action", "fetch_messages"}}, true},
        {ToolKind::DiscordServer, {{"action", "list_pins"}}, true},
        {ToolKind::DiscordServer, {{"action", "pin_message"}}, false},
        {ToolKind::DiscordServer, {{"action", "LIST_GUILDS"}}, false},
        {ToolKind::Yuanbao, {{"action", "search_sticker"}}, std::nullopt},
        {ToolKind::GithubApi, {{"op", "x"}}, std::nullopt},
        {ToolKind::Read, json::object(), std::nullopt},
    };
    for (const auto& c : cases) {
        // Comparing optionals keeps empty and false apart, so a kind that loses its rule is
        // noticed even where the expected answer is false.
        EXPECT_EQ(qorva_tools::catalog_read_only(c.kind, c.input), c.read_only)
            << qorva_tools::catalog_entry(c.kind).name << " " << c.input.dump();
    }
}

// The fake tool is given only a kind, so the answers checked here have to come from that kind's
// row.
TEST(CatalogToolTest, AnswersTheRowsValues) {
    using qorva_tools_test::CatalogFakeTool;
    const CatalogFakeTool git(ToolKind::Git);
    EXPECT_EQ(git.name(), "Git");
    EXPECT_EQ(git.description(), description_of("Git"));
    EXPECT_TRUE(git.is_read_only({{"op", "log"}}));
    EXPECT_FALSE(git.is_read_only({{"op", "commit"}}));
    EXPECT_EQ(git.category(), ToolCategory::Exec);
    // A call that only reads still keeps the row's category: `log` is read-only and Exec at once.
    EXPECT_EQ(git.category_for({{"op", "log"}}), ToolCategory::Exec);
    // The summary is the tool's name, a colon and the input as compact JSON without spaces.
    EXPECT_EQ(git.tool_call_summary({{"op", "log"}}), R"(Git: {"op":"log"})");

    const CatalogFakeTool bash(ToolKind::Bash);
    EXPECT_TRUE(bash.supports_streaming());
    // An empty input says nothing about a command, and the answer is then that the call may write.
    EXPECT_FALSE(bash.is_read_only(json::object()));

    const CatalogFakeTool plan(ToolKind::EnterPlanMode);
    EXPECT_TRUE(plan.is_deferred());
    // Being deferred does not affect the read-only answer; both hold for this row.
    EXPECT_TRUE(plan.is_read_only(json::object()));

    EXPECT_EQ(CatalogFakeTool(ToolKind::Read).max_result_size(), 100000u);
    EXPECT_TRUE(CatalogFakeTool(ToolKind::Read).is_available());
    // This row follows the backend flag, so the state passed in decides.
    EXPECT_FALSE(CatalogFakeTool(ToolKind::PostgresSchema, qorva_tools::BackendState::NotConfigured)
                     .is_available());
    // Without a second argument the fake reports a usable backend, so the same kind is available.
    EXPECT_TRUE(CatalogFakeTool(ToolKind::PostgresSchema).is_available());
    // Kinds whose availability is always true ignore the backend state.
    EXPECT_TRUE(
        CatalogFakeTool(ToolKind::Glob, qorva_tools::BackendState::NotConfigured).is_available());
    // A per-call kind whose rule comes with the tool answers false until the tool overrides it.
    EXPECT_FALSE(CatalogFakeTool(ToolKind::Yuanbao).is_read_only({{"action", "search_sticker"}}));
}

} // namespace
