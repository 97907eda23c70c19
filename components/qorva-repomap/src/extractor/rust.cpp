/*
 * Lists the declarations and imports of Rust source by handing a fixed pattern table to the shared
 * line walk. The table is built on the first call and reused by later ones. Both entry points give
 * the same result; they differ in who owns the buffer for the stripped text.
 */
#include "line_patterns.hpp"

#include <qorva_repomap/extractor/rust.hpp>

namespace qorva_repomap::extractor {

namespace {

using detail::Adds;
using detail::Naming;

// For `impl<T> Display for Foo {` the captures are `Display` and `Foo` with a trailing blank,
// which trimming and joining turn into `Display for Foo`. `pub use a::b;` adds a symbol, while
// plain `use a::b;` adds an import; both need the semicolon on the same line. Initialising a
// function-local static is thread-safe, so concurrent first calls compile the table once.
const std::vector<detail::LinePattern>& rust_patterns() {
    // The impl with "for" comes first of all, the plain impl after the trait pattern.
    static const auto patterns = detail::compile({
        {R"(^\s*(?:unsafe\s+)?impl(?:\s*<[^>]*>)?\s+([A-Za-z_][A-Za-z0-9_:<>, ]*?)\s+for\s+([A-Za-z_][A-Za-z0-9_:<>, ]*))",
         "unsafe impl", Adds::Symbol, SymbolKind::Impl, Naming::ImplFor},
        {R"(^\s*(?:pub(?:\([^)]*\))?\s+)?(?:async\s+|const\s+|unsafe\s+|extern\s+(?:"[^"]*"\s+)?)*fn\s+([A-Za-z_][A-Za-z0-9_]*))",
         "pub async const unsafe extern fn", Adds::Symbol, SymbolKind::Fn, Naming::Group},
        {R"(^\s*(?:pub(?:\([^)]*\))?\s+)?struct\s+([A-Za-z_][A-Za-z0-9_]*))", "pub struct",
         Adds::Symbol, SymbolKind::Struct, Naming::Group},
        {R"(^\s*(?:pub(?:\([^)]*\))?\s+)?enum\s+([A-Za-z_][A-Za-z0-9_]*))", "pub enum",
         Adds::Symbol, SymbolKind::Enum, Naming::Group},
        {R"(^\s*(?:pub(?:\([^)]*\))?\s+)?(?:unsafe\s+)?trait\s+([A-Za-z_][A-Za-z0-9_]*))",
         "pub unsafe trait", Adds::Symbol, SymbolKind::Trait, Naming::Group},
        {R"(^\s*(?:unsafe\s+)?impl(?:\s*<[^>]*>)?\s+([A-Za-z_][A-Za-z0-9_:<>, ]*))", "unsafe impl",
         Adds::Symbol, SymbolKind::Impl, Naming::Trimmed},
        {R"(^\s*(?:pub(?:\([^)]*\))?\s+)?mod\s+([A-Za-z_][A-Za-z0-9_]*))", "pub mod", Adds::Symbol,
         SymbolKind::Mod, Naming::Group},
        {R"(^\s*pub(?:\([^)]*\))?\s+use\s+(.+?);)", "pub", Adds::Symbol, SymbolKind::Use,
         Naming::Trimmed},
        {R"(^\s*use\s+(.+?);)", "use", Adds::Import, SymbolKind::Use, Naming::Trimmed},
    });
    return patterns;
}

} // namespace

Extraction extract_rust_symbols(std::string_view text) {
    std::string scratch;
    return extract_rust_symbols(text, scratch);
}

Extraction extract_rust_symbols(std::string_view text, std::string& scratch) {
    return detail::extract(text, rust_patterns(), scratch);
}

} // namespace qorva_repomap::extractor
