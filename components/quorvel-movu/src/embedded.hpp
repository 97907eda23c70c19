#pragma once
// The document tables, defined in the source that the build generates from assets/.

#include <quorvel_movu/documents.hpp>

#include <array>

namespace quorvel_movu::documents::detail {

extern const std::array<EmbeddedDocument, 3> agents;
extern const std::array<EmbeddedDocument, 22> skills;
extern const std::array<EmbeddedRule, 2> rules;

} // namespace quorvel_movu::documents::detail
