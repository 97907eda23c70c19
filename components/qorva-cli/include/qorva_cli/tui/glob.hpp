#pragma once
// Shell-style path patterns for the file-reference guard: "?" one character other than "/",
// "*" any run without "/", "**" any run with "/" (a "/" right after it may match nothing), every
// other character itself; no escapes, no classes, case matters.
//
//     qorva_cli::tui::glob_match(U"src/**/mod.rs", U"src/mod.rs") == true

#include <string_view>

namespace qorva_cli::tui {

/// Whether the whole path matches the whole pattern.
[[nodiscard]] bool glob_match(std::u32string_view pattern, std::u32string_view path);

} // namespace qorva_cli::tui
