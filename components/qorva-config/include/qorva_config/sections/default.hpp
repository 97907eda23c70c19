#pragma once
// The `[default]` section: the default provider, model and run settings.

#include <qorva_config/toml/record.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_config {

/// How tool calls are approved. Spelled "default", "auto-edit", "force" (exactly: case and the
/// hyphen count).
enum class ApprovalMode : std::uint8_t { Default, AutoEdit, Force };

[[nodiscard]] std::string_view spelling(ApprovalMode mode);

struct DefaultConfig {
    std::string provider = "anthropic";
    std::optional<std::string> model;
    std::uint32_t max_tokens = 8192;
    std::optional<std::uint64_t> max_turns;
    ApprovalMode approval_mode = ApprovalMode::Default;
    std::optional<std::string> system_prompt;
    std::optional<std::string> user;
    bool read_only = false;

    friend bool operator==(const DefaultConfig&, const DefaultConfig&) = default;
    /// Array form: `model` (1) and `system_prompt` (5) must be given, the rest may run out.
    static const qorva_json::Record<DefaultConfig>& record();
};

} // namespace qorva_config

QORVA_CONFIG_ENUM_CODEC(qorva_config::ApprovalMode);
QORVA_CONFIG_RECORD_CODEC(qorva_config::DefaultConfig);
