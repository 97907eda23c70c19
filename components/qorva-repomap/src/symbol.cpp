/*
 * Turns a symbol kind into its fixed lower-case word, a view of a string literal that stays valid
 * for the whole run.
 */
#include <qorva_repomap/symbol.hpp>

namespace qorva_repomap {

std::string_view label(SymbolKind kind) {
    switch (kind) {
    case SymbolKind::Fn:
        return "fn";
    case SymbolKind::Struct:
        return "struct";
    case SymbolKind::Enum:
        return "enum";
    case SymbolKind::Trait:
        return "trait";
    case SymbolKind::Impl:
        return "impl";
    case SymbolKind::Mod:
        return "mod";
    case SymbolKind::Use:
        return "use";
    case SymbolKind::Class:
        return "class";
    case SymbolKind::Interface:
        return "interface";
    case SymbolKind::Type:
        return "type";
    case SymbolKind::Export:
        return "export";
    }
    // Reached only by a value that matches no case, so that the function still returns something.
    return "fn";
}

} // namespace qorva_repomap
