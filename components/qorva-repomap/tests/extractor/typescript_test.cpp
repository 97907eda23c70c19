/*
 * Feeds TypeScript source text to the extractor and compares the complete result, so a missing,
 * extra or misplaced symbol or import fails the test.
 */
#include <gtest/gtest.h>
#include <qorva_repomap/extractor/typescript.hpp>

namespace {

using namespace qorva_repomap;
using qorva_repomap::extractor::extract_typescript_symbols;

// Covers the forms of export, declarations without export, a commented-out class and an indent
// made of a no-break space.
TEST(TypescriptExtractor, DeclarationsLineByLine) {
    const std::string text = "import x from './y'\n"
                             "import { a, b } from \"lib/z\";\n"
                             "export default function (a, b) {\n"
                             "export default function main() {}\n"
                             "export async function* gen() {}\n"
                             "function plain() {}\n"
                             "export default async function\n"
                             "export abstract class Base {}\n"
                             "class $Local {}\n"
                             "export interface Shape {}\n"
                             "type Alias = string;\n"
                             "export const answer = 42;\n"
                             "export { a, b }\n"
                             "export {  spaced  }\n"
                             "/* export class Hidden {}\n"
                             "*/ export let shown = 1;\n"
                             "import remote from 'https://cdn.example/x.js'\n"
                             "export default functional;\n"
                             "\u00a0interface Padded {}\n";
    // A function without a name is listed as "default", also when the line ends right after the
    // keyword. An export list is one symbol holding the trimmed text between its braces. The
    // import from an https address is not among the imports, because // starts a comment even
    // inside quotes.
    const Extraction expected{
        {{"default", 3, SymbolKind::Fn},
         {"main", 4, SymbolKind::Fn},
         {"gen", 5, SymbolKind::Fn},
         {"plain", 6, SymbolKind::Fn},
         {"default", 7, SymbolKind::Fn},
         {"Base", 8, SymbolKind::Class},
         {"$Local", 9, SymbolKind::Class},
         {"Shape", 10, SymbolKind::Interface},
         {"Alias", 11, SymbolKind::Type},
         {"answer", 12, SymbolKind::Export},
         {"a, b", 13, SymbolKind::Export},
         {"spaced", 14, SymbolKind::Export},
         {"shown", 16, SymbolKind::Export},
         // The named-function pattern reads "functional" as "function" and a name.
         {"al", 18, SymbolKind::Fn},
         {"Padded", 19, SymbolKind::Interface}},
        {"./y", "lib/z"}};
    EXPECT_EQ(extract_typescript_symbols(text), expected);
}

TEST(TypescriptExtractor, TheAnonymousDefaultNeedsAWordEnd) {
    EXPECT_EQ(extract_typescript_symbols("export default function\u00e9x\n"), Extraction{});
    EXPECT_EQ(extract_typescript_symbols("export default function(\n").symbols,
              (std::vector<Symbol>{{"default", 1, SymbolKind::Fn}}));
}

} // namespace
