#pragma once
// Built-in defaults of the configuration.
//
//     qorva_config::Config config = qorva_config::default_config();   // what an empty file reads as

#include <string>
#include <vector>

namespace qorva_config {

struct Config;

/// The whole configuration when no file says anything: every section at its defaults, no
/// providers, no profiles, and no `bedrock`, `vertex`, `memory` or `session_cap`. The session
/// directory follows the environment at the time of the call (see sessions_dir()).
[[nodiscard]] Config default_config();

/// A new list of the eleven tools that skip confirmation by default: "Read", "Grep", "Glob",
/// "web", "WebFetch", "vision_analyze", "transcribe_audio", "ToolSearch", "Skill",
/// "quorvel_status", "quorvel_telemetry_query".
[[nodiscard]] std::vector<std::string> default_allow_list();

/// A new list of the six tools whose old results may be compacted: "Read", "Bash", "Grep",
/// "Glob", "Write", "Edit".
[[nodiscard]] std::vector<std::string> default_compactable_tools();

} // namespace qorva_config
