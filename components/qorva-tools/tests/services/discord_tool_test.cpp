/*
 * Checks how the Discord tool turns JSON arguments into a backend call and the backend's outcome
 * into output text. Input goes through execute to a FakeDiscord, and the tests compare the output
 * with what the fake recorded. The parser, the 403 message builder, the description and the schema
 * are also called directly, because their edge cases are hard to see through execute. The recorder
 * keeps adding to its list, so the refusal cases build a new Rig each time to be able to expect an
 * empty one.
 */
#include "services/fakes.hpp"

#include <gtest/gtest.h>
#include <qorva_tools/services/service_tool.hpp>

namespace qorva_tools::services {
namespace {
namespace discord_tool_test {

using nlohmann::json;
using testing::FakeDiscord;

// This is compared as serialised text, both inside the unknown-action error and with the schema's
// enum, so order and the lack of spaces matter. A new or moved action has to be changed here too.
constexpr std::string_view all_actions =
    R"(["list_guilds","server_info","list_channels","channel_info","list_roles","member_info",)"
    R"("search_members","fetch_messages","list_pins","pin_message","unpin_message",)"
    R"("create_thread","add_role","remove_role"])";

// The member order matters: tool is initialised from backend, and its callback writes to tested,
// so both must exist first. The callback captures this, so a Rig must stay where it was built; a
// copy or move would leave the callback pointing at the old object.
struct Rig {
    std::shared_ptr<FakeDiscord> backend =
        std::make_shared<FakeDiscord>(DiscordSuccess{json{{"id", "1"}}});
    std::vector<std::string> tested;
    // The callback logs the URL it is asked about and then returns true to accept it. It is a
    // plain substring test without name lookup, which keeps the tests off the network.
    DiscordTool tool{backend, [this](std::string_view url) {
                         tested.emplace_back(url);
                         return url.find("169.254.") == std::string_view::npos &&
                                url.find("127.0.0.1") == std::string_view::npos;
                     }};
};

TEST(DiscordTool, InputRefusalsSendNothing) {
    struct Case {
        json input;
        std::string output;
    };
    // Action names are case-sensitive, so LIST_GUILDS is unknown. The missing parameters are
    // reported together: add_role with just guild_id names user_id and role_id. A number where a
    // string is expected counts as missing, as guild_id 1 shows. The last row has its query tested
    // although list_guilds needs no query.
    const std::vector<Case> cases = {
        {json::array(), R"({"error":"Missing required parameter: 'action'"})"},
        {{{"action", 4}}, R"({"error":"Missing required parameter: 'action'"})"},
        {{{"action", "  "}}, R"({"error":"Missing required parameter: 'action'"})"},
        {{{"action", "LIST_GUILDS"}},
         R"({"available_actions":)" + std::string(all_actions) + R"(,"error":"Unknown action: LIST_GUILDS"})"},
        {{{"action", "add_role"}, {"guild_id", "1"}},
         R"({"error":"Missing required parameters for 'add_role': user_id, role_id"})"},
        {{{"action", "member_info"}, {"guild_id", 1}, {"user_id", "2"}},
         R"({"error":"Missing required parameters for 'member_info': guild_id"})"},
        {{{"action", "create_thread"}, {"channel_id", "1"}, {"name", "http://127.0.0.1/x"}},
         R"({"error":"Rejected unsafe URL in 'name' (private/metadata target)."})"},
        {{{"action", "list_guilds"}, {"query", "https://169.254.169.254/latest"}},
         R"({"error":"Rejected unsafe URL in 'query' (private/metadata target)."})"},
    };
    for (const auto& c : cases) {
        Rig rig;
        EXPECT_EQ(rig.tool.execute(c.input), ToolOutput::error(c.output)) << c.input;
        // The refusal must come before the backend is reached, so an error output alone would not
        // be enough.
        EXPECT_TRUE(rig.backend->requests().empty()) << c.input;
    }
}

TEST(DiscordTool, ParsedArguments) {
    struct Case {
        json input;
        std::uint32_t limit;
        std::uint32_t minutes;
    };
    // A limit above 100 is cut to 100, 0 is kept, and negative, fractional or string values give
    // the default 50. The archive duration defaults to 1440 minutes and is not restricted to a
    // fixed set, so 61 passes. It is held in 32 bits: 4294967357 is 2^32 + 61 and comes out as 61.
    const std::vector<Case> cases = {
        {{{"limit", 500}}, 100, 1440},      {{{"limit", -5}}, 50, 1440},
        {{{"limit", 2.5}}, 50, 1440},       {{{"limit", "10"}}, 50, 1440},
        {{{"limit", 0}}, 0, 1440},          {{{"auto_archive_duration", 61}}, 50, 61},
        {{{"auto_archive_duration", -1}}, 50, 1440},
        {{{"auto_archive_duration", 4294967357ULL}}, 50, 61},
    };
    for (const auto& c : cases) {
        json input = c.input;
        // The padded name checks that the parser trims the action before it is stored.
        input["action"] = " fetch_messages ";
        const auto parsed = parse_discord_args(input);
        ASSERT_TRUE(std::holds_alternative<DiscordArgs>(parsed));
        const auto& args = std::get<DiscordArgs>(parsed);
        EXPECT_EQ(args.action, "fetch_messages");
        EXPECT_EQ(args.limit, c.limit) << c.input;
        EXPECT_EQ(args.auto_archive_duration, c.minutes) << c.input;
    }
    // Parsing does not check the action name or the required parameters, so "x" still yields
    // DiscordArgs. A blank guild_id is kept as given, while the non-string user_id becomes empty.
    const auto parsed = parse_discord_args({{"action", "x"}, {"guild_id", " "}, {"user_id", 7}});
    EXPECT_EQ(std::get<DiscordArgs>(parsed).guild_id, " ");
    EXPECT_EQ(std::get<DiscordArgs>(parsed).user_id, "");
}

TEST(DiscordTool, UrlShapedTextsAreTestedAsSupplied) {
    Rig rig;
    // A public address passes and is used as the thread name; a leading blank is not tested.
    const json named{{"action", "create_thread"}, {"channel_id", "1"}, {"name", "https://93.184.216.34/a"}};
    EXPECT_FALSE(rig.tool.execute(named).is_error);
    EXPECT_FALSE(rig.tool.execute({{"action", "list_guilds"}, {"query", " https://169.254.169.254/"}}).is_error);
    EXPECT_EQ(rig.tested, std::vector<std::string>{"https://93.184.216.34/a"});
    // This has to be an ASSERT, since the indexing below would be out of range if a call had been
    // held back.
    ASSERT_EQ(rig.backend->requests().size(), 2U);
    EXPECT_EQ(rig.backend->requests()[0].name, "https://93.184.216.34/a");
    EXPECT_EQ(rig.backend->requests()[1].query, " https://169.254.169.254/");
}

TEST(DiscordTool, OutcomesAndForbiddenExplanations) {
    struct Case {
        std::string action;
        DiscordOutcome outcome;
        ToolOutput output;
    };
    // A null success is printed as the text null. A 403 gets the action's explanation, if there is
    // one, and then the raw reply; list_roles has none, so the raw part follows the prefix
    // directly. Other failures pass their message through without a prefix.
    const std::vector<Case> cases = {
        {"pin_message", DiscordSuccess{nullptr}, ToolOutput::success("null")},
        {"list_roles", DiscordForbidden{R"({"message":"Missing Access"})"},
         error_only_result_json(R"(Discord API 403 (forbidden) on 'list_roles'. (Raw: {"message":"Missing Access"}))")},
        {"pin_message", DiscordForbidden{"no"},
         error_only_result_json(
             "Discord API 403 (forbidden) on 'pin_message'. Bot lacks MANAGE_MESSAGES permission in "
             "this channel. Ask the server admin to grant the bot a role that has MANAGE_MESSAGES, "
             "or a per-channel overwrite. (Raw: no)")},
        {"list_roles", DiscordFailed{"Discord HTTP 404: Unknown Guild"},
         error_only_result_json("Discord HTTP 404: Unknown Guild")},
    };
    for (const auto& c : cases) {
        // The URL callback is left out here, so it is an optional constructor argument.
        DiscordTool tool(std::make_shared<FakeDiscord>(c.outcome));
        // One input serves both actions: it carries the ids either of them needs, and the surplus
        // ones do not cause a refusal.
        EXPECT_EQ(tool.execute({{"action", c.action}, {"guild_id", "1"}, {"channel_id", "2"},
                                {"message_id", "3"}}),
                  c.output)
            << c.action;
    }
}

// An empty explanation marks an action whose 403 message has just the prefix and the raw reply.
TEST(DiscordTool, ForbiddenExplanationPerAction) {
    const std::string channel = "Bot cannot view this channel (missing VIEW_CHANNEL or READ_MESSAGE_HISTORY).";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"list_guilds", ""},
        {"server_info", ""},
        {"list_channels", ""},
        {"channel_info", "Bot cannot view this channel (missing VIEW_CHANNEL)."},
        {"list_roles", ""},
        {"member_info", "Bot cannot see this guild member (missing Server Members intent or "
                        "insufficient permissions)."},
        {"search_members", "Likely missing the Server Members privileged intent \u2014 enable it in "
                           "the Discord Developer Portal under your bot's settings."},
        {"fetch_messages", channel},
        {"list_pins", channel},
        {"pin_message", "Bot lacks MANAGE_MESSAGES permission in this channel. Ask the server admin "
                        "to grant the bot a role that has MANAGE_MESSAGES, or a per-channel overwrite."},
        {"unpin_message", "Bot lacks MANAGE_MESSAGES permission in this channel."},
        {"create_thread", "Bot lacks CREATE_PUBLIC_THREADS in this channel, or cannot view it."},
        {"add_role", "Either the bot lacks MANAGE_ROLES, or the target role sits higher than the "
                     "bot's highest role. Roles can only be assigned below the bot's own position "
                     "in the role hierarchy."},
        {"remove_role", "Either the bot lacks MANAGE_ROLES, or the target role sits higher than the "
                        "bot's highest role."},
    };
    // Makes the table grow with the action list: adding an action without a row here fails. Only
    // the counts are compared, so the names themselves are checked by the loop.
    ASSERT_EQ(cases.size(), discord_action_names().size());
    for (const auto& [action, explanation] : cases) {
        const std::string prefix = "Discord API 403 (forbidden) on '" + action + "'.";
        // Without an explanation a single space must separate the prefix from the raw part, hence
        // the two forms.
        EXPECT_EQ(discord_forbidden_message(action, "{}"),
                  explanation.empty() ? prefix + " (Raw: {})" : prefix + " " + explanation + " (Raw: {})");
    }
}

TEST(DiscordTool, ReadOnlyDescriptionAndSchema) {
    Rig rig;
    EXPECT_TRUE(rig.tool.is_read_only({{"action", "list_guilds"}}));
    // The action is matched here without trimming, unlike in the parser, so a padded name is
    // reported as not read-only.
    EXPECT_FALSE(rig.tool.is_read_only({{"action", " list_guilds "}}));
    EXPECT_FALSE(rig.tool.is_read_only({{"action", "add_role"}}));
    EXPECT_FALSE(rig.tool.is_read_only(json::array()));
    EXPECT_EQ(rig.tool.description(), discord_tool_description(discord_action_names()));
    constexpr std::array<std::string_view, 2> some{"add_role", "list_guilds"};
    // The argument names add_role first, yet list_guilds is printed first: the text follows the
    // tool's own order and uses the argument just to select actions.
    EXPECT_EQ(discord_tool_description(some),
              "Query and manage a Discord server via the REST API.\n\nAvailable actions:\n"
              "  list_guilds()  — list servers the bot is in\n"
              "  add_role(guild_id, user_id, role_id)  — assign a role\n\n"
              "Call list_guilds first to discover guild_ids, then list_channels for channel_ids. "
              "Runtime errors will tell you if the bot lacks a specific per-guild permission (e.g. "
              "MANAGE_ROLES for add_role).");
    // An empty selection stands for the full action list, not for an empty enum.
    EXPECT_EQ(discord_input_schema({})["properties"]["action"]["enum"].dump(), all_actions);
    EXPECT_EQ(rig.tool.input_schema()["required"], json::array({"action"}));
    DiscordArgs args;
    args.guild_id = "g";
    args.before = "b";
    EXPECT_EQ(discord_arg_by_name(args, "guild_id"), "g");
    // The lookup does not cover all fields: before is set above but still gives an empty string.
    EXPECT_EQ(discord_arg_by_name(args, "before"), "");
}

} // namespace discord_tool_test
} // namespace
} // namespace qorva_tools::services
