#pragma once
// Declarations of a TypeScript or JavaScript file, read line by line with fixed patterns after
// the comments are blanked.
//
//     extract_typescript_symbols("export default function (a) {}\nimport x from './y'\n");
//     // symbols {"default"@1 fn}, imports {"./y"}
//
// Recognised at a line's start: functions (an anonymous default export is named "default"),
// classes, interfaces, type aliases, exported variables, `export { … }` lists (one symbol named
// by the whole list) and `import … from '…'` (an import). The patterns are compiled once per
// process and shared by all threads.

#include <qorva_repomap/symbol.hpp>
#include <string>
#include <string_view>

namespace qorva_repomap::extractor {

[[nodiscard]] Extraction extract_typescript_symbols(std::string_view text);
/// The same with `scratch` as the working buffer, kept by the caller for its next file.
[[nodiscard]] Extraction extract_typescript_symbols(std::string_view text, std::string& scratch);

} // namespace qorva_repomap::extractor
