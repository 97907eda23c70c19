/*
 * Feeds Rust source text to the extractor and compares the complete result, symbols with their
 * lines as well as imports, so anything found in excess fails too.
 */
#include <gtest/gtest.h>
#include <qorva_repomap/extractor/rust.hpp>

namespace {

using namespace qorva_repomap;
using qorva_repomap::extractor::extract_rust_symbols;

// The text mixes declarations with near misses: code inside comments, an indent made of a wide
// Unicode space, a carriage return before the line feed, and fnord, which only begins like the
// keyword fn.
TEST(RustExtractor, DeclarationsLineByLine) {
    const std::string text = "use std::fmt;\n"
                             "pub use a::b;\n"
                             "pub(crate) struct Config {\n"
                             "enum Mode { A, B }\n"
                             "pub unsafe trait Send2 {}\n"
                             "impl<T> Display for Wrapper<T> {\n"
                             "impl Foo {\n"
                             "unsafe impl<T: Send> Sync for Holder<T, U> {}\n"
                             "    pub async fn run(&self) {}\n"
                             "pub(super) const unsafe extern \"C\" fn raw() {}\n"
                             "extern \"system\" fn sys() {}\n"
                             "mod tests;\n"
                             "\u3000fn wide_space() {}\n"
                             "let x = 1; // fn not_here()\n"
                             "/* fn hidden() {}\n"
                             "   struct Hidden; */ struct Visible;\n"
                             "use   spaced::path  ;\r\n"
                             "fnord();\n";
    const Extraction expected{{{"a::b", 2, SymbolKind::Use},
                               {"Config", 3, SymbolKind::Struct},
                               {"Mode", 4, SymbolKind::Enum},
                               {"Send2", 5, SymbolKind::Trait},
                               {"Display for Wrapper<T>", 6, SymbolKind::Impl},
                               {"Foo", 7, SymbolKind::Impl},
                               {"Sync for Holder<T, U>", 8, SymbolKind::Impl},
                               {"run", 9, SymbolKind::Fn},
                               {"raw", 10, SymbolKind::Fn},
                               {"sys", 11, SymbolKind::Fn},
                               {"tests", 12, SymbolKind::Mod},
                               {"wide_space", 13, SymbolKind::Fn},
                               {"Visible", 16, SymbolKind::Struct}},
                              {"std::fmt", "spaced::path"}};
    EXPECT_EQ(extract_rust_symbols(text), expected);
}

// Ordinary statements must give an empty result, not entries with empty names.
TEST(RustExtractor, NothingToFind) {
    EXPECT_EQ(extract_rust_symbols(""), Extraction{});
    EXPECT_EQ(extract_rust_symbols("let a = 1;\nprintln!(\"{}\", a);\n"), Extraction{});
    EXPECT_EQ(label(SymbolKind::Impl), "impl");
}

} // namespace
