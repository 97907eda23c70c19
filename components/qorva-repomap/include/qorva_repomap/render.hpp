#pragma once
// The text form of a repository map, as the `RepoMap` tool shows it.
//
//     repo: /src/app
//     indexed_at: 1700000000
//     files: 1
//
//     lib.rs  [lang=rust  lines=12  size=340]
//       fn: main@3
//       imports: std::fmt, std::io
//
// Every line ends with a line feed; every file ends with an empty line. Imports are shown sorted
// by bytes (duplicates kept); "first:" appears only for files that have a first line. Paths use
// the platform's separators, with U+FFFD for bytes that are not UTF-8. The renderer writes every
// file and symbol it is given: trimming to a budget is the caller's.

#include <qorva_repomap/repo_index.hpp>
#include <string>

namespace qorva_repomap {

[[nodiscard]] std::string render_repo_map(const RepoIndex& index);

} // namespace qorva_repomap
