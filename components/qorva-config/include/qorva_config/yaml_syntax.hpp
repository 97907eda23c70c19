#pragma once
// The check every YAML text passes before yaml-cpp builds nodes from it.
//
// yaml-cpp 0.7 loops without end, taking memory all the while, on some malformed streams (one
// that begins with ","), on some well-formed ones (anchors, explicit tags; a plain scalar with a
// line that begins with ","), and its parser recurses once per level of nesting. The readers of
// YAML files therefore run the text through libyaml's event parser first, which is linear and
// keeps its own stack, and refuse what it refuses and those forms:
//
//     if (auto error = qorva_config::yaml_syntax_error(text, 128)) return fail(*error);
//     auto root = YAML::Load(text);

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_config {

/// nullopt when `text` is a well-formed YAML stream without anchors, aliases, explicit tags or
/// plain scalars with a line that begins with ",", whose collections nest at most `max_depth`
/// levels; otherwise the error: libyaml's problem with its position ("did not find expected node
/// content at line 1 column 1"), "YAML anchors and aliases are not supported at line L column C",
/// "YAML tags are not supported at line L column C", "a line of a plain scalar begins with ','
/// at line L column C", or "recursion limit exceeded".
[[nodiscard]] std::optional<std::string> yaml_syntax_error(std::string_view text,
                                                           std::size_t max_depth);

} // namespace qorva_config
