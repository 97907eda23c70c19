/*
 * Classifies a path by its file name alone, without opening the file, and gives each language a
 * fixed lower-case name.
 */
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_repomap/language.hpp>

namespace qorva_repomap {

std::string_view label(Language language) {
    switch (language) {
    case Language::Rust:
        return "rust";
    case Language::Typescript:
        return "typescript";
    case Language::Javascript:
        return "javascript";
    case Language::Other:
        return "other";
    }
    // Reached only by a value that matches no case above, such as one cast from an integer.
    return "other";
}

Language detect_language(const std::filesystem::path& path) {
    const auto filename = path.filename();
    const auto& name = filename.native();
    if (name == "..") return Language::Other;
    const auto dot = name.rfind('.');
    // The last dot decides: `a.d.ts` gives `ts`. A name without a dot, a dot file such as `.rs`
    // and a name ending in a dot count as having no extension.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return Language::Other;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (!qorva_base::is_valid_utf8(extension)) return Language::Other;
    // Folding case lets `MAIN.RS` match `rs`.
    const auto lower = qorva_base::to_ascii_lowercase(extension);
    if (lower == "rs") return Language::Rust;
    if (lower == "ts" || lower == "tsx") return Language::Typescript;
    if (lower == "js" || lower == "jsx" || lower == "mjs" || lower == "cjs")
        return Language::Javascript;
    return Language::Other;
}

} // namespace qorva_repomap
