/*
 * Lists functions, types, exports and imports of TypeScript source through the shared line walk,
 * using one pattern table compiled on first use and then kept. The overload with a caller-owned
 * buffer does the work; the other supplies a local buffer for a single call.
 */
#include "line_patterns.hpp"

#include <qorva_repomap/extractor/typescript.hpp>

namespace qorva_repomap::extractor {

namespace {

using detail::Adds;
using detail::Naming;

// RE2's `\b` is ASCII only; the one boundary these patterns need follows "function", so it is
// written as the end of the line or a character that is not a Unicode word character.
#define QORVA_AFTER_WORD R"((?:$|[^\pL\pM\p{Nd}\p{Nl}\p{Pc}\x{200C}\x{200D}]))"

// Order matters for functions: `export default function load()` matches the first pattern as
// `load`, while `export default function () {` has no name to capture, falls to the second and is
// recorded as `default`. `export { a, b };` becomes one symbol named `a, b`, not two. An import is
// named by its module text, so `import { x } from './y'` adds `./y`.
const std::vector<detail::LinePattern>& typescript_patterns() {
    static const auto patterns = detail::compile({
        {R"(^\s*(?:export\s+(?:default\s+)?)?(?:async\s+)?function\s*\*?\s*([A-Za-z_$][A-Za-z0-9_$]*))",
         "export async function", Adds::Symbol, SymbolKind::Fn, Naming::Group},
        {R"(^\s*export\s+default\s+(?:async\s+)?function)" QORVA_AFTER_WORD, "export", Adds::Symbol,
         SymbolKind::Fn, Naming::Fixed, "default"},
        {R"(^\s*(?:export\s+(?:default\s+)?)?(?:abstract\s+)?class\s+([A-Za-z_$][A-Za-z0-9_$]*))",
         "export abstract class", Adds::Symbol, SymbolKind::Class, Naming::Group},
        {R"(^\s*(?:export\s+)?interface\s+([A-Za-z_$][A-Za-z0-9_$]*))", "export interface",
         Adds::Symbol, SymbolKind::Interface, Naming::Group},
        {R"(^\s*(?:export\s+)?type\s+([A-Za-z_$][A-Za-z0-9_$]*))", "export type", Adds::Symbol,
         SymbolKind::Type, Naming::Group},
        {R"(^\s*export\s+(?:const|let|var)\s+([A-Za-z_$][A-Za-z0-9_$]*))", "export", Adds::Symbol,
         SymbolKind::Export, Naming::Group},
        {R"(^\s*export\s*\{([^}]+)\})", "export", Adds::Symbol, SymbolKind::Export,
         Naming::Trimmed},
        {R"(^\s*import\s+.*?from\s+['"]([^'"]+)['"])", "import", Adds::Import, SymbolKind::Export,
         Naming::Group},
    });
    return patterns;
}

#undef QORVA_AFTER_WORD

} // namespace

Extraction extract_typescript_symbols(std::string_view text) {
    std::string scratch;
    return extract_typescript_symbols(text, scratch);
}

// Passing the same `scratch` to successive calls lets its capacity be reused; its previous content
// is discarded.
Extraction extract_typescript_symbols(std::string_view text, std::string& scratch) {
    return detail::extract(text, typescript_patterns(), scratch);
}

} // namespace qorva_repomap::extractor
