#include <qorva_providers/request_limits.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>

namespace qorva_providers {

namespace {

/// A Claude model: its alias, its dated id and its output ceiling as Anthropic documents it.
struct ClaudeModel {
    std::string_view alias;
    std::string_view date;
    std::uint32_t ceiling;
};

constexpr std::array<ClaudeModel, 11> claude_models{{
    {"claude-opus-4-5", "20251101", 64000},
    {"claude-opus-4-1", "20250805", 32000},
    {"claude-opus-4-0", "20250514", 32000},
    {"claude-opus-4", "20250514", 32000},
    {"claude-sonnet-4-5", "20250929", 64000},
    {"claude-sonnet-4-0", "20250514", 64000},
    {"claude-sonnet-4", "20250514", 64000},
    {"claude-haiku-4-5", "20251001", 64000},
    {"claude-3-7-sonnet", "20250219", 64000},
    {"claude-3-5-haiku", "20241022", 8192},
    {"claude-3-haiku", "20240307", 4096},
}};

/// The dated id of a model on the Anthropic API: "claude-opus-4-1-20250805"; the "-0" of
/// "claude-opus-4-0" is not in its dated id.
std::string dated_id(const ClaudeModel& model) {
    std::string_view base = model.alias;
    if (base.ends_with("-4-0")) base.remove_suffix(2);
    return fmt::format("{}-{}", base, model.date);
}

bool names(const ClaudeModel& model, std::string_view id) {
    if (id == model.alias) return true;
    const std::string dated = dated_id(model);
    if (id == dated) return true;
    // Vertex AI: "claude-opus-4-1@20250805".
    if (id == fmt::format("{}@{}", model.alias, model.date)) return true;
    // Bedrock: "anthropic.claude-opus-4-1-20250805-v1:0", also through a region's inference
    // profile ("us.", "eu.", "apac.", "global.").
    for (std::string_view region : {"", "us.", "eu.", "apac.", "global."}) {
        if (id == fmt::format("{}anthropic.{}-v1:0", region, dated)) return true;
    }
    return false;
}

} // namespace

std::optional<std::uint32_t> claude_output_ceiling(std::string_view model) {
    for (const auto& known : claude_models) {
        if (names(known, model)) return known.ceiling;
    }
    return std::nullopt;
}

ClaudeTokenLimits fit_claude_token_limits(std::string_view model, std::uint32_t max_tokens,
                                          const std::optional<ThinkingConfig>& thinking) {
    const auto ceiling = claude_output_ceiling(model);
    ClaudeTokenLimits limits;
    limits.max_tokens = ceiling ? std::min(max_tokens, *ceiling) : max_tokens;
    if (!thinking || !thinking->is_enabled()) return limits;

    std::uint32_t budget = std::max(thinking->budget_tokens, min_thinking_budget);
    if (limits.max_tokens <= budget) {
        // The answer keeps the room it was given beside the thinking.
        const std::uint64_t wanted = std::uint64_t{budget} + std::max<std::uint32_t>(limits.max_tokens, 1);
        const std::uint64_t top = ceiling ? *ceiling : std::uint64_t{UINT32_MAX};
        limits.max_tokens = static_cast<std::uint32_t>(std::min(wanted, top));
        if (limits.max_tokens <= budget) budget = std::max(limits.max_tokens / 2, min_thinking_budget);
    }
    limits.budget_tokens = budget;
    return limits;
}

std::string max_tokens_ceiling_notice(std::string_view model, std::uint32_t max_tokens) {
    const auto ceiling = claude_output_ceiling(model);
    if (!ceiling || max_tokens <= *ceiling) return {};
    return fmt::format("max_tokens {} is above what {} can write ({}): its requests ask for {}", max_tokens, model,
                       *ceiling, *ceiling);
}

} // namespace qorva_providers
