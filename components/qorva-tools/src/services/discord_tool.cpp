/*
 * Checks a tool call against a table of Discord actions and passes the accepted ones to a backend.
 * Both execute methods lead to run, which parses the JSON into DiscordArgs, looks up the
 * parameters the action requires, tests URLs in free text and then dispatches. A failed step
 * returns an error output at once, so the backend sees only calls that passed them all. Names,
 * requirements and 403 explanations sit in separate tables joined by the action string, so they
 * have to be kept in step by hand.
 */
#include <qorva_tools/services/discord_tool.hpp>

#include <algorithm>
#include <array>
#include <qorva_base/text.hpp>
#include <qorva_egress/url_safety.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/catalog.hpp>
#include <qorva_tools/services/service_tool.hpp>
#include <vector>

namespace qorva_tools::services {
namespace {

using nlohmann::json;

// These names fill the schema's enum and the available_actions list of the unknown-action error.
// Acceptance is decided by requirements() instead, so a name added here alone would be advertised
// and then refused.
constexpr std::array<std::string_view, 14> action_names{
    "list_guilds", "server_info",    "list_channels", "channel_info",  "list_roles",
    "member_info", "search_members", "fetch_messages", "list_pins",    "pin_message",
    "unpin_message", "create_thread", "add_role",      "remove_role"};

// Parameters an action cannot run without, named as discord_arg_by_name knows them. A name that
// function does not handle would read as empty and make the action fail on every call.
struct Requirement {
    std::string_view action;
    std::vector<std::string_view> required;
};

// Built once on first use, because vectors cannot sit in a constexpr table like the ones around
// it. The reference stays valid for the rest of the program, so run may keep an iterator into it.
const std::vector<Requirement>& requirements() {
    static const std::vector<Requirement> table{
        {"list_guilds", {}},
        {"server_info", {"guild_id"}},
        {"list_channels", {"guild_id"}},
        {"channel_info", {"channel_id"}},
        {"list_roles", {"guild_id"}},
        {"member_info", {"guild_id", "user_id"}},
        {"search_members", {"guild_id", "query"}},
        {"fetch_messages", {"channel_id"}},
        {"list_pins", {"channel_id"}},
        {"pin_message", {"channel_id", "message_id"}},
        {"unpin_message", {"channel_id", "message_id"}},
        {"create_thread", {"channel_id", "name"}},
        {"add_role", {"guild_id", "user_id", "role_id"}},
        {"remove_role", {"guild_id", "user_id", "role_id"}},
    };
    return table;
}

struct Explanation {
    std::string_view action;
    std::string_view text;
};

constexpr std::string_view cannot_read_channel =
    "Bot cannot view this channel (missing VIEW_CHANNEL or READ_MESSAGE_HISTORY).";

// Hints for 403 replies. list_guilds, server_info, list_channels and list_roles have no entry, and
// their message carries just the raw body. The array size is part of the type and has to grow with
// a new entry.
constexpr std::array<Explanation, 10> explanations{{
    {"add_role", "Either the bot lacks MANAGE_ROLES, or the target role sits higher than the "
                 "bot's highest role. Roles can only be assigned below the bot's own position in "
                 "the role hierarchy."},
    {"remove_role", "Either the bot lacks MANAGE_ROLES, or the target role sits higher than the "
                    "bot's highest role."},
    {"member_info", "Bot cannot see this guild member (missing Server Members intent or "
                    "insufficient permissions)."},
    {"search_members", "Likely missing the Server Members privileged intent — enable it in the "
                       "Discord Developer Portal under your bot's settings."},
    {"fetch_messages", cannot_read_channel},
    {"list_pins", cannot_read_channel},
    {"channel_info", "Bot cannot view this channel (missing VIEW_CHANNEL)."},
    {"pin_message", "Bot lacks MANAGE_MESSAGES permission in this channel. Ask the server admin "
                    "to grant the bot a role that has MANAGE_MESSAGES, or a per-channel "
                    "overwrite."},
    {"unpin_message", "Bot lacks MANAGE_MESSAGES permission in this channel."},
    {"create_thread", "Bot lacks CREATE_PUBLIC_THREADS in this channel, or cannot view it."},
}};

// Absent and wrongly typed members both become an empty string, which run later reports as missing
// if the action requires it. The text is not trimmed, so a blank string counts as present.
std::string text_member(const json& input, std::string_view key) {
    const auto found = input.find(key);
    if (found == input.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

/// A JSON integer that is not negative; nothing for anything else.
std::optional<std::uint64_t> count_member(const json& input, std::string_view key) {
    const auto found = input.find(key);
    if (found == input.end()) return std::nullopt;
    if (found->is_number_unsigned()) return found->get<std::uint64_t>();
    // Reached for a value stored as a signed integer, as when the json was built in code. The sign
    // test has to come before the cast, since -1 would otherwise turn into a huge count.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint64_t>(found->get<std::int64_t>());
    }
    return std::nullopt;
}

bool is_public_by_default(std::string_view url) {
    // By name only: a name in a message is no reason to ask a name server about it.
    return qorva_egress::is_public_url_by_name(url);
}

} // namespace

std::span<const std::string_view> discord_action_names() {
    return action_names;
}

// Walks discord_operations() rather than enabled, so the text keeps the order of that list and
// names in enabled that match no operation drop out.
std::string discord_tool_description(std::span<const std::string_view> enabled) {
    std::vector<DiscordOperation> kept;
    for (const auto& operation : discord_operations()) {
        if (std::ranges::find(enabled, operation.name) != enabled.end()) kept.push_back(operation);
    }
    return compose_discord_description(kept);
}

json discord_input_schema(std::span<const std::string_view> enabled) {
    const auto text = [](std::string_view description) {
        return json{{"type", "string"}, {"description", description}};
    };
    // An empty list stands for every action here, which keeps the enum from ending up with no
    // permitted value.
    const auto names = enabled.empty() ? discord_action_names() : enabled;
    json properties = json::object();
    properties["action"] = {{"type", "string"},
                            {"enum", std::vector<std::string_view>(names.begin(), names.end())}};
    properties["guild_id"] = text("Discord server (guild) ID.");
    properties["channel_id"] = text("Discord channel ID.");
    properties["user_id"] = text("Discord user ID.");
    properties["role_id"] = text("Discord role ID.");
    properties["message_id"] = text("Discord message ID.");
    properties["query"] = text("Member name prefix to search for (search_members).");
    properties["name"] = text("New thread name (create_thread).");
    properties["limit"] = {
        {"type", "integer"},
        {"minimum", 1},
        {"maximum", 100},
        {"description", "Max results (default 50). Applies to fetch_messages, search_members."}};
    properties["before"] = text("Snowflake ID for reverse pagination (fetch_messages).");
    properties["after"] = text("Snowflake ID for forward pagination (fetch_messages).");
    // Minutes for one hour, one day, three days and seven days.
    properties["auto_archive_duration"] = {
        {"type", "integer"},
        {"enum", {60, 1440, 4320, 10080}},
        {"description", "Thread archive duration in minutes (create_thread, default 1440)."}};
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"action"}}};
}

// The only error reported here is a missing action. Other members are read leniently, because
// which of them matter depends on the action, and run checks that afterwards against the
// requirement table.
std::variant<DiscordArgs, std::string> parse_discord_args(const json& input) {
    auto action = selector_param(input, "action");
    if (!action) return missing_selector_text("action");
    DiscordArgs args;
    args.action = *std::move(action);
    args.guild_id = text_member(input, "guild_id");
    args.channel_id = text_member(input, "channel_id");
    args.user_id = text_member(input, "user_id");
    args.role_id = text_member(input, "role_id");
    args.message_id = text_member(input, "message_id");
    args.query = text_member(input, "query");
    args.name = text_member(input, "name");
    if (auto limit = count_member(input, "limit")) {
        // The cap is applied in 64 bits before narrowing, so 250 becomes 100 and a value beyond 32
        // bits does too instead of wrapping. An absent or negative limit leaves the member as
        // DiscordArgs initialises it.
        args.limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(*limit, 100));
    }
    args.before = text_member(input, "before");
    args.after = text_member(input, "after");
    if (auto minutes = count_member(input, "auto_archive_duration")) {
        args.auto_archive_duration = static_cast<std::uint32_t>(*minutes & 0xFFFFFFFFu);
    }
    return args;
}

// Links the parameter names in the requirement table to the struct members. The result is a view
// into args, so args has to outlive it, and an unknown name gives an empty view.
std::string_view discord_arg_by_name(const DiscordArgs& args, std::string_view name) {
    if (name == "name") return args.name;
    if (name == "query") return args.query;
    if (name == "user_id") return args.user_id;
    if (name == "role_id") return args.role_id;
    if (name == "guild_id") return args.guild_id;
    if (name == "channel_id") return args.channel_id;
    if (name == "message_id") return args.message_id;
    return {};
}

// For list_pins the result is the 403 line naming the action, then the channel hint, then the body
// in "(Raw: ...)". An action with no explanation goes straight from the first part to the last.
std::string discord_forbidden_message(std::string_view action, std::string_view body) {
    std::string text = "Discord API 403 (forbidden) on '" + std::string(action) + "'.";
    const auto found = std::ranges::find(explanations, action, &Explanation::action);
    if (found != explanations.end()) {
        text += ' ';
        text += found->text;
    }
    text += " (Raw: " + std::string(body) + ")";
    return text;
}

// The description and schema are built once from the full action list. An empty is_public falls
// back to the test by name, so m_is_public is callable whenever the function passed in is.
DiscordTool::DiscordTool(std::shared_ptr<const DiscordBackend> backend, PublicUrlTest is_public)
    : CatalogTool(ToolKind::DiscordServer, discord_tool_description(discord_action_names())),
      m_schema(discord_input_schema(discord_action_names())), m_backend(std::move(backend)),
      m_is_public(is_public ? std::move(is_public) : PublicUrlTest(is_public_by_default)) {}

json DiscordTool::input_schema() const {
    return m_schema;
}

ToolOutput DiscordTool::execute(json input) const {
    return run(input, qorva_runtime::CancelToken());
}

ToolOutput DiscordTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

ToolOutput DiscordTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    auto parsed = parse_discord_args(input);
    if (auto* fault = std::get_if<std::string>(&parsed)) return error_only_result_json(*fault);
    const auto& args = std::get<DiscordArgs>(parsed);

    const auto rule = std::ranges::find(requirements(), args.action, &Requirement::action);
    if (rule == requirements().end()) {
        // value_to_json_text yields a success output, so only its text is taken and wrapped again
        // as an error.
        return ToolOutput::error(
            value_to_json_text(json{{"available_actions", discord_action_names()},
                                    {"error", "Unknown action: " + args.action}})
                .output);
    }
    // Gathers every missing parameter before answering, so add_role with only guild_id reports
    // both user_id and role_id in one reply.
    std::vector<std::string_view> missing;
    for (const auto name : rule->required) {
        if (discord_arg_by_name(args, name).empty()) missing.push_back(name);
    }
    if (!missing.empty()) return error_only_result_json(missing_parameters_text(args.action, missing));

    // The free-text parameters are the ones that can hold a URL. A plain thread name such as
    // "release notes" skips the test, while http and https text has to pass m_is_public before
    // anything is dispatched.
    for (const std::string_view key : {"name", "query"}) {
        const std::string_view text = discord_arg_by_name(args, key);
        if ((text.starts_with("http://") || text.starts_with("https://")) && !m_is_public(text)) {
            return error_only_result_json("Rejected unsafe URL in '" + std::string(key) +
                                          "' (private/metadata target).");
        }
    }

    const auto outcome = m_backend->dispatch(args, cancel);
    if (const auto* ok = std::get_if<DiscordSuccess>(&outcome)) return value_to_json_text(ok->value);
    if (const auto* forbidden = std::get_if<DiscordForbidden>(&outcome)) {
        return error_only_result_json(discord_forbidden_message(args.action, forbidden->body));
    }
    // Takes whatever the two checks above did not match. std::get throws if the outcome holds
    // another alternative, so a new outcome type needs its own branch before this line.
    return error_only_result_json(std::get<DiscordFailed>(outcome).message);
}

std::unique_ptr<DiscordTool> new_discord_tool(std::shared_ptr<const DiscordBackend> backend) {
    return std::make_unique<DiscordTool>(std::move(backend));
}

} // namespace qorva_tools::services
