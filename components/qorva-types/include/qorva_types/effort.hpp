#pragma once
// The reasoning-effort setting that the engine applies per session.
//
//     qorva_types::EffortLevel level = qorva_types::EffortLevel::High;
//     std::string text = qorva_types::as_str(level);                    // "high"
//     auto parsed = qorva_types::parse_effort_level("max");              // EffortLevel::Max
//
// There is no "unset" level: a holder whose effort is optional keeps a
// std::optional<EffortLevel>.

#include <optional>
#include <string>
#include <string_view>

namespace qorva_types {

enum class EffortLevel {
    Low,
    Medium,
    High,
    Max,
};

/// The level's text as a new string: "low", "medium", "high" or "max".
std::string as_str(EffortLevel level);

/// The level whose text is exactly `text` (byte for byte, no trimming or case folding);
/// nothing for any other text.
std::optional<EffortLevel> parse_effort_level(std::string_view text);

} // namespace qorva_types
