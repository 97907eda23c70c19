#pragma once
// `discord_server`: a Discord server (guild) read and managed as a bot through the REST API:
// fourteen actions from listing the bot's servers to assigning roles.
//
//     DiscordTool discord(backend);        // built only when DISCORD_BOT_TOKEN is set
//     discord.execute({{"action", "fetch_messages"}, {"channel_id", "42"}, {"limit", 10}});
//     // the backend's GET /channels/42/messages?limit=10 → Discord's answer as compact JSON
//
// The tool checks the action and its parameters, refuses a `name` or `query` that is a URL of a
// non-public host, and hands one `DiscordArgs` to the backend, which owns the HTTP exchange.

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace qorva_runtime {
class CancelToken;
}

namespace qorva_tools::services {

/// The tool's parsed input. Texts are as supplied (only `action` is trimmed); a member that is
/// not a JSON string is the empty text.
struct DiscordArgs {
    std::string action;
    std::string guild_id;
    std::string channel_id;
    std::string user_id;
    std::string role_id;
    std::string message_id;
    std::string query;
    std::string name;
    std::string before;
    std::string after;
    std::uint32_t limit = 50;                   ///< capped at 100
    std::uint32_t auto_archive_duration = 1440; ///< minutes
    friend bool operator==(const DiscordArgs&, const DiscordArgs&) = default;
};

/// A 2xx answer, decoded (null for an empty body).
struct DiscordSuccess {
    nlohmann::json value;
    friend bool operator==(const DiscordSuccess&, const DiscordSuccess&) = default;
};
/// A 403 answer's body text.
struct DiscordForbidden {
    std::string body;
    friend bool operator==(const DiscordForbidden&, const DiscordForbidden&) = default;
};
/// Any other failure, its message complete.
struct DiscordFailed {
    std::string message;
    friend bool operator==(const DiscordFailed&, const DiscordFailed&) = default;
};

using DiscordOutcome = std::variant<DiscordSuccess, DiscordForbidden, DiscordFailed>;

class DiscordBackend {
public:
    virtual ~DiscordBackend() = default;
    /// Performs the action `args` names: at most two HTTP requests, at most 45 seconds.
    [[nodiscard]] virtual DiscordOutcome dispatch(const DiscordArgs& args,
                                                  const qorva_runtime::CancelToken& cancel) const = 0;
};

/// The fourteen action names, in table order.
[[nodiscard]] std::span<const std::string_view> discord_action_names();

/// The description over the enabled actions (table order, unknown names ignored).
[[nodiscard]] std::string discord_tool_description(std::span<const std::string_view> enabled);
/// The input schema; an empty list stands for all fourteen actions.
[[nodiscard]] nlohmann::json discord_input_schema(std::span<const std::string_view> enabled);
/// The parsed input, or "Missing required parameter: 'action'".
[[nodiscard]] std::variant<DiscordArgs, std::string> parse_discord_args(const nlohmann::json& input);
/// The field named `name` (name, query, user_id, role_id, guild_id, channel_id, message_id);
/// empty for any other name.
[[nodiscard]] std::string_view discord_arg_by_name(const DiscordArgs& args, std::string_view name);
/// The error text of a 403 answer to `action`.
[[nodiscard]] std::string discord_forbidden_message(std::string_view action, std::string_view body);

/// Whether a URL names a public target; the default resolves names through the system.
using PublicUrlTest = std::function<bool(std::string_view url)>;

class DiscordTool final : public CatalogTool {
public:
    explicit DiscordTool(std::shared_ptr<const DiscordBackend> backend,
                         PublicUrlTest is_public = {});

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    nlohmann::json m_schema;
    std::shared_ptr<const DiscordBackend> m_backend;
    PublicUrlTest m_is_public;
};

/// The tool over `backend` with every action enabled.
[[nodiscard]] std::unique_ptr<DiscordTool> new_discord_tool(std::shared_ptr<const DiscordBackend> backend);

} // namespace qorva_tools::services
