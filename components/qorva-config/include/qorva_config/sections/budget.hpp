#pragma once
// Resource limits: the `[budget]` of one run and the `[session_cap]` of a session.

#include <qorva_config/toml/record.hpp>

#include <cstdint>
#include <optional>

namespace qorva_config {

/// Seven optional limits; an unset one sets no limit, zero is a limit.
struct BudgetConfig {
    std::optional<std::uint64_t> max_wall_time_secs;
    std::optional<std::uint64_t> max_tool_runtime_secs;
    std::optional<std::uint64_t> max_processes;
    std::optional<std::uint64_t> max_agent_depth;
    std::optional<std::uint64_t> max_tokens_in;
    std::optional<std::uint64_t> max_tokens_out;
    /// Kept as written: negative, infinite and not-a-number values too.
    std::optional<double> max_cost_usd;

    friend bool operator==(const BudgetConfig&, const BudgetConfig&) = default;
    /// Array form: all seven elements.
    static const qorva_json::Record<BudgetConfig>& record();
};

} // namespace qorva_config

QORVA_CONFIG_RECORD_CODEC(qorva_config::BudgetConfig);
