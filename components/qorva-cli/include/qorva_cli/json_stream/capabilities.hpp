#pragma once
// What the JSON-stream mode tells its host the session can do: the capability record of the
// "ready" event and of every "config_changed", rebuilt from the current state each time.
//
//     auto caps = qorva_cli::json_stream::build_capabilities(
//         *sink, qorva_cli::json_stream::engine_features(engine), mcp_flag,
//         registry->mode_name(), boot_flags);
//     qorva_cli::json_stream::send_ready(*writer, engine.session_id(), caps);

#include <qorva_protocol/event_writer.hpp>
#include <qorva_protocol/events.hpp>
#include <qorva_protocol/protocol_output.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::engine {
class Engine;
} // namespace qorva_agent::engine

namespace qorva_cli::json_stream {

/// The version text of "ready".
inline constexpr std::string_view kProtocolVersion = "0.10.0";

/// What the engine contributes to the record.
struct EngineFeatures {
    /// The current provider supports extended thinking (the flag the host's set_config honours).
    bool thinking = false;
    /// The current provider supports effort levels.
    bool effort = false;
    /// The provider's valid effort levels, in the engine's order; empty when it names none.
    std::vector<std::string> effort_levels;
    bool cost_attribution = false;
    bool rpc_tool_script = false;
    bool online_evolution = false;
};

/// The engine's features: provider support from its compatibility record, the three switches
/// from its settings as the bootstrap set them.
[[nodiscard]] EngineFeatures engine_features(const qorva_agent::engine::Engine& engine);

/// What the bootstrap found.
struct BootFlags {
    bool plugins = false;
    bool browser_suite = false;
    bool computer_use = false;
};

/// The record: tool approval always on, the three modes, the current mode as given, the sink's
/// flags and user-model backend, the engine's features, `mcp` as given, the bootstrap's flags;
/// every other field at its default. Reads only.
[[nodiscard]] qorva_protocol::ProtocolCapabilities
build_capabilities(const qorva_protocol::ProtocolOutput& sink, const EngineFeatures& engine,
                   bool mcp, std::string_view current_mode, const BootFlags& boot);

/// Writes "ready" {version "0.10.0", session_id (left out when absent), capabilities}; a failed
/// write is dropped.
void send_ready(qorva_protocol::EventWriter& writer, std::optional<std::string> session_id,
                qorva_protocol::ProtocolCapabilities capabilities);

} // namespace qorva_cli::json_stream
