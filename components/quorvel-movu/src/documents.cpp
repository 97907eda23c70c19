/*
 * Exposes the generated constant tables as read-only spans; nothing is copied, and the views stay
 * valid while the program runs.
 */
#include <quorvel_movu/documents.hpp>

#include "embedded.hpp"

namespace quorvel_movu::documents {

std::span<const EmbeddedDocument> embedded_agents() { return detail::agents; }
std::span<const EmbeddedDocument> embedded_skills() { return detail::skills; }
std::span<const EmbeddedRule> embedded_rules() { return detail::rules; }

} // namespace quorvel_movu::documents
