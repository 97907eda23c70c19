#pragma once
// The run's resolved configuration as the engine is built from it: made once from the
// configuration files and the command line, handed whole to the run mode and by value to the
// engine (which keeps a copy), and copied per sub-agent with the child's own limits.
//
//     qorva_agent::engine::AgentSettings settings = settings_from_config(config);
//     qorva_agent::engine::Engine engine(provider, std::move(settings), registry, sink);

#include <qorva_config/sections/compact.hpp>
#include <qorva_config/sections/default.hpp>
#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/hooks.hpp>
#include <qorva_config/sections/mcp.hpp>
#include <qorva_config/sections/providers.hpp>
#include <qorva_config/sections/session.hpp>
#include <qorva_config/sections/tools.hpp>
#include <qorva_providers/provider.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qorva_agent::engine {

struct AgentSettings {
    /// The provider's name.
    std::string provider;
    std::string model;
    /// The assembled system prompt (see build_system_prompt); absent gives an empty one.
    std::optional<std::string> system_prompt;
    /// The turn limit (`max_turns`, `--max-turns`); absent: no limit.
    std::optional<std::uint64_t> max_turns;
    /// Output tokens allowed per model response (`max_tokens`, `--max-tokens`).
    std::uint32_t max_tokens = 8192;
    std::optional<qorva_providers::ThinkingConfig> thinking;
    /// The active provider's compatibility record (costs per token among them).
    qorva_config::ProviderCompat provider_compat;
    qorva_config::McpCurationPolicy mcp_curation = qorva_config::McpCurationTopK{15};
    qorva_config::ToolsConfig tools;
    /// `[session]`: when enabled, the engine keeps a session store over `directory` holding at
    /// most `max_sessions` sessions.
    qorva_config::SessionConfig session;
    qorva_config::CompactConfig compact;
    qorva_config::HooksConfig hooks;
    qorva_config::ApprovalMode approval_mode = qorva_config::ApprovalMode::Default;
    std::uint64_t dream_cycle_throttle_secs = 1800;
    /// The `[observability]` switches (structured_traces, online_evolution,
    /// workflow_detection_enabled, workflow_live_mode among them).
    qorva_config::ObservabilityConfig observability;
    /// Engine switches, off as loaded; the bootstrap sets them.
    bool rpc_tool_script = false;
    bool cost_attribution = false;
    bool online_evolution = false;

    friend bool operator==(const AgentSettings&, const AgentSettings&) = default;
};

} // namespace qorva_agent::engine
