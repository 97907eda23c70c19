#pragma once
// The token limits of a Claude request as the vendor takes them. Anthropic (and Claude on
// Bedrock and Vertex AI) refuses a request whose `max_tokens` is not above the thinking budget,
// a budget below 1024, and a `max_tokens` above the model's output ceiling; each family's body
// builder passes its limits through `fit_claude_token_limits`, the one place that holds these
// rules, so that no road sends what the vendor refuses.
//
//     auto limits = fit_claude_token_limits("claude-opus-4-1", 8192, ThinkingConfig::enabled(10000));
//     // limits.max_tokens 18192, limits.budget_tokens 10000: room for the thinking and the answer
//
// The output ceiling is known only for models named by their exact id (the API's id or alias,
// Bedrock's and Vertex AI's forms of it); any other id is sent with the limits it was given.

#include <qorva_providers/provider.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_providers {

/// The least thinking budget Anthropic takes.
inline constexpr std::uint32_t min_thinking_budget = 1024;

/// The most output tokens `model` may be asked for, when the model is known by its exact id
/// ("claude-opus-4-1", "claude-opus-4-1-20250805", "anthropic.claude-opus-4-1-20250805-v1:0"
/// with or without a region's "us." prefix, "claude-opus-4-1@20250805"); nothing otherwise.
[[nodiscard]] std::optional<std::uint32_t> claude_output_ceiling(std::string_view model);

/// What a Claude request carries.
struct ClaudeTokenLimits {
    std::uint32_t max_tokens = 0;
    /// The thinking budget of a request with thinking on; nothing without.
    std::optional<std::uint32_t> budget_tokens;
    friend bool operator==(const ClaudeTokenLimits&, const ClaudeTokenLimits&) = default;
};

/// The limits for `model` from the request's: `max_tokens` lowered to the model's ceiling;
/// with thinking on, a budget raised to `min_thinking_budget`, and `max_tokens` raised by the
/// budget when it is not above it (the answer keeps the room it was given), within the
/// ceiling, the budget lowered to half of it when it still would not fit.
[[nodiscard]] ClaudeTokenLimits fit_claude_token_limits(std::string_view model, std::uint32_t max_tokens,
                                                        const std::optional<ThinkingConfig>& thinking);

/// The one-line notice of a `max_tokens` above `model`'s ceiling ("" when it is within it or
/// the model is not known), for the places that tell the user about the configuration.
[[nodiscard]] std::string max_tokens_ceiling_notice(std::string_view model, std::uint32_t max_tokens);

} // namespace qorva_providers
