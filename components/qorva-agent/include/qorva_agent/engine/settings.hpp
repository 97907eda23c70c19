#pragma once
// The run's resolved configuration as the engine is built from it: made once by the
// configuration loader from the configuration files and the command line, handed whole to the
// run mode and to the engine, and copied per sub-agent.
//
// Only the fields that the session, budget and sub-agent parts read or write are here so far;
// the engine adds the rest of the record where it is built.

#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/providers.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qorva_agent::engine {

struct EngineSettings {
    /// The provider's name.
    std::string provider;
    /// The turn limit (`max_turns`, `--max-turns`); absent: no limit.
    std::optional<std::uint64_t> max_turns;
    /// The custom system prompt (`system_prompt`, `--system-prompt`).
    std::optional<std::string> system_prompt;
    /// Output tokens allowed per model response (`max_tokens`, `--max-tokens`).
    std::uint32_t max_tokens = 4096;
    /// The resolved provider compatibility values (costs per token among them).
    qorva_config::ProviderCompat compat;
    /// `[session]` `enabled`: when on, the engine keeps a session store over `session_directory`
    /// holding at most `max_sessions` sessions.
    bool session_enabled = true;
    std::string session_directory;
    std::uint64_t max_sessions = 20;
    /// Engine switches, off as loaded; the bootstrap sets them.
    bool rpc_tool_script = false;
    bool cost_attribution = false;
    bool online_evolution = false;
    /// The `[observability]` switches (structured_traces, online_evolution,
    /// workflow_detection_enabled, workflow_live_mode among them).
    qorva_config::ObservabilityConfig observability;

    friend bool operator==(const EngineSettings&, const EngineSettings&) = default;
};

} // namespace qorva_agent::engine
