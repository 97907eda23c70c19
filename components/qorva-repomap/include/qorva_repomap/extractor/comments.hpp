#pragma once
// Blanking the comments of C-family source while keeping every line where it was.
//
//     strip_comments("a // note\nb /* x\ny */ c")   // "a \nb     \n     c"
//
// "//" drops everything up to the line feed (kept); "/*" … "*/" become spaces, one per
// character, with line feeds kept. String and character literals are not recognised, so a "//"
// inside one starts a comment too: the extractors accept that for the sake of speed.

#include <string>
#include <string_view>

namespace qorva_repomap::extractor {

[[nodiscard]] std::string strip_comments(std::string_view text);
/// The same into `out` (its old content replaced), so that one buffer serves many files.
void strip_comments(std::string_view text, std::string& out);

} // namespace qorva_repomap::extractor
