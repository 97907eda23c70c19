#pragma once
// The user-context block of the system prompt: what the user model knows about the user,
// rendered once per engine from the brief and the preferences of the user "default".
//
//     auto block = qorva_agent::user_model::render_user_context_block(brief, prefs);
//     if (block) prompt += *block;       // begins with its own blank lines
//
// Nothing in the records is escaped. A default brief with empty preferences gives no block.

#include <qorva_user_model/backend.hpp>

#include <optional>
#include <string>

namespace qorva_agent::user_model {

[[nodiscard]] std::optional<std::string> render_user_context_block(const qorva_user_model::UserBrief& brief,
                                                                   const qorva_user_model::Preferences& preferences);

/// Reads the brief and the preferences of `user_id` from `backend` (a failure of either gives
/// the default record, silently) and renders the block.
[[nodiscard]] std::optional<std::string> user_context_block_of(const qorva_user_model::UserModelBackend& backend,
                                                               std::string_view user_id = "default");

} // namespace qorva_agent::user_model
