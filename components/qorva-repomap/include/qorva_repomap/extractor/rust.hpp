#pragma once
// Declarations of a Rust file, read line by line with fixed patterns after the comments are
// blanked.
//
//     extract_rust_symbols("pub struct Config;\nimpl<T> Display for Wrapper<T> {\nuse a::b;\n");
//     // symbols {Config@1 struct, "Display for Wrapper<T>"@2 impl}, imports {"a::b"}
//
// One declaration per line at most, recognised only at the line's start (after white space):
// impl … for …, fn (with pub/async/const/unsafe/extern qualifiers), struct, enum, trait, impl,
// mod, `pub use` (a use symbol) and `use` (an import). Not a parser: a declaration split across
// lines is not seen. The patterns are compiled once per process and shared by all threads.

#include <qorva_repomap/symbol.hpp>
#include <string>
#include <string_view>

namespace qorva_repomap::extractor {

[[nodiscard]] Extraction extract_rust_symbols(std::string_view text);
/// The same with `scratch` as the working buffer, kept by the caller for its next file.
[[nodiscard]] Extraction extract_rust_symbols(std::string_view text, std::string& scratch);

} // namespace qorva_repomap::extractor
