#pragma once
// The language of a repository file, told by its name's extension.
//
//     qorva_repomap::detect_language("src/Main.TS");   // Language::Typescript
//     qorva_repomap::label(Language::Rust);             // "rust"
//
// Only the last component's extension counts (the text after its last dot); a name that begins
// with its only dot, ends with a dot or is ".." has none. The extension's ASCII letters are
// compared without case: "rs" is rust; "ts", "tsx" typescript; "js", "jsx", "mjs", "cjs"
// javascript; anything else, an extension that is not UTF-8 and no extension are other.

#include <filesystem>
#include <string_view>

namespace qorva_repomap {

enum class Language { Rust, Typescript, Javascript, Other };

/// "rust", "typescript", "javascript" or "other".
[[nodiscard]] std::string_view label(Language language);

[[nodiscard]] Language detect_language(const std::filesystem::path& path);

} // namespace qorva_repomap
