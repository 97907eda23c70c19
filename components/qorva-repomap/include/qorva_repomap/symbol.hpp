#pragma once
// The records an extractor produces for one file: its symbols and its imports.
//
//     qorva_repomap::Extraction e = qorva_repomap::extractor::extract_rust_symbols(text);
//     e.symbols[0];   // {"main", 3, SymbolKind::Fn}
//     label(e.symbols[0].kind);   // "fn"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_repomap {

/// The rust extractor yields the first seven kinds, the TypeScript/JavaScript one fn, class,
/// interface, type and export.
enum class SymbolKind : std::uint8_t {
    Fn,
    Struct,
    Enum,
    Trait,
    Impl,
    Mod,
    Use,
    Class,
    Interface,
    Type,
    Export
};

/// "fn", "struct", "enum", "trait", "impl", "mod", "use", "class", "interface", "type", "export".
[[nodiscard]] std::string_view label(SymbolKind kind);

struct Symbol {
    std::string name;
    std::uint64_t line = 0; ///< 1-based
    SymbolKind kind = SymbolKind::Fn;

    friend bool operator==(const Symbol&, const Symbol&) = default;
};

/// One extractor run: symbols and imports, each in line order.
struct Extraction {
    std::vector<Symbol> symbols;
    std::vector<std::string> imports;

    friend bool operator==(const Extraction&, const Extraction&) = default;
};

} // namespace qorva_repomap
