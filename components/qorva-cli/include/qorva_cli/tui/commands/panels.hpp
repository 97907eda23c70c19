#pragma once
// The texts that slash commands answer with as one system notice: saved sessions, profiles,
// MCP servers, providers, preset models, hooks, checkpoints, skills, the session's cost and the
// replay explanation; with the approval-mode names and the model-name resolution of /model.
// Every builder is a pure function of its arguments.
//
//     app.push_notice(qorva_cli::tui::models_panel("anthropic", "claude-sonnet-4-6"));

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/commands/table.hpp>

#include <qorva_agent/session/session.hpp>
#include <qorva_config/profiles.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

struct McpServerInfo {
    std::string name;
    bool connected = false;
};
struct HookInfo {
    std::string name;
    std::string event;
    std::string trigger;
};
struct CheckpointMeta {
    std::string id;
    std::string label;
    std::size_t file_count = 0;
    std::uint64_t created_at = 0; ///< seconds since the Unix epoch
    friend bool operator==(const CheckpointMeta&, const CheckpointMeta&) = default;
};

/// What the panels read of the live engine; absent when none is attached.
struct EngineLists {
    std::vector<SkillInfo> skills;
    std::vector<McpServerInfo> mcp_servers;
    std::vector<HookInfo> hooks;
};

/// "anthropic", "openai", "bedrock", "vertex", "gemini".
[[nodiscard]] const std::vector<std::string_view>& native_provider_names();

[[nodiscard]] std::string replay_notice();
[[nodiscard]] std::string sessions_panel(std::vector<qorva_agent::session::SessionMeta> sessions);
[[nodiscard]] std::string profiles_panel(const std::vector<qorva_config::ProfileSummary>& profiles);
[[nodiscard]] std::string mcp_servers_panel(const EngineLists* engine);
[[nodiscard]] std::string providers_panel(std::string_view current, std::optional<std::string_view> argument);
[[nodiscard]] bool is_known_provider(std::string_view name);
[[nodiscard]] std::string hooks_panel(const EngineLists* engine);
[[nodiscard]] std::string models_panel(std::string_view provider, std::string_view current_model);
/// `now`: seconds since the Unix epoch, or nothing when the clock reads before 1970; the
/// system clock unless given.
[[nodiscard]] std::string checkpoints_panel(const std::vector<CheckpointMeta>& checkpoints,
                                            std::optional<std::optional<std::uint64_t>> now = std::nullopt);
[[nodiscard]] std::string skills_panel(const EngineLists* engine);
[[nodiscard]] std::string cost_panel(const std::optional<CostReport>& cost);
/// 0 Default, 1 Auto-edit, 2 Force; nothing for an unknown name.
[[nodiscard]] std::optional<qorva_config::ApprovalMode> parse_approval_mode(std::string_view text);

struct ModelChoice {
    std::string model_id;
    std::string label;
    friend bool operator==(const ModelChoice&, const ModelChoice&) = default;
};
/// "<provider>:<typed>" as an alias, else the typed name as an alias, else the name itself.
[[nodiscard]] ModelChoice resolve_model_choice(std::string_view provider, std::string_view typed);

/// The first 8 bytes of an id longer than 8 whose ninth byte starts a character, else the id.
[[nodiscard]] std::string short_session_id(std::string_view id);

} // namespace qorva_cli::tui
