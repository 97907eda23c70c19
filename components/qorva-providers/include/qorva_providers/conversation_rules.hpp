#pragma once
// A stored conversation written for the vendor and model a request goes to. A session may go
// on with another vendor or model (`--continue` with another provider, a model switch, a
// fallback of the chain in the middle of a tool loop), and each vendor refuses what another
// left behind: ids of another form, reasoning it did not produce. The body builders pass the
// conversation's ids and reasoning through these functions, the one place that holds each
// family's rules; the stored session is never changed.
//
//     std::string id = tool_id_for(ToolIdRule::Mistral, "toolu_01A09q90qw90lq917835lq9");  // "Xk29aPq0B"
//     bool mine = reasoning_belongs_to(block, request.model);
//
// An id is mapped by a pure function of itself: the same id gives the same result in every
// request of every session, so each call still pairs with its result.

#include <qorva_types/message.hpp>

#include <string>
#include <string_view>

namespace qorva_providers {

/// The form of a tool call id a vendor takes.
enum class ToolIdRule {
    Anthropic, ///< letters, digits, "_" and "-" (at most 64)
    OpenAI,    ///< at most 40 characters
    Mistral,   ///< exactly 9 letters or digits
};

/// Whether `id` has the form `rule` asks for.
[[nodiscard]] bool meets_tool_id_rule(ToolIdRule rule, std::string_view id);

/// `id` unchanged when it meets `rule` or is empty (it names no call); otherwise an id of that
/// form made from it (what can be kept of it and a hash of the whole), the same for the same
/// `id`.
[[nodiscard]] std::string tool_id_for(ToolIdRule rule, std::string_view id);

/// Whether a stored thinking block may go back to `model`: only to the model that produced it
/// (a block without a producer was stored before producers were kept, and counts as the
/// session's own model, so it goes back as it always did).
[[nodiscard]] bool reasoning_belongs_to(const qorva_types::ThinkingBlock& block, std::string_view model);

} // namespace qorva_providers
