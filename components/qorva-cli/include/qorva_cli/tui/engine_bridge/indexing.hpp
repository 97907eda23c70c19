#pragma once
// The `/repomap` job: builds the project's repository map afresh and writes a short report of
// it (file and symbol counts, files per language, the densest files). The map is not kept.
//
//     std::string report = qorva_cli::tui::run_repomap_index("/src/app");   // blocks
//
// It never fails: a map that cannot be built becomes "Couldn't index the project: <why>".

#include <qorva_repomap/repo_index.hpp>

#include <string>
#include <string_view>

namespace qorva_cli::tui {

/// Builds the map of `project_dir` (5 MiB per file, symbols up to 50000 lines, ignore files
/// honoured) and returns its report. Blocking: run it on the blocking pool.
[[nodiscard]] std::string run_repomap_index(std::string_view project_dir);

/// The report of a built map: "Indexed the project but found no source files to map." when it
/// holds no file; otherwise the header, the languages line, up to five densest files (most
/// symbols first, map order among equals) and the closing line.
[[nodiscard]] std::string repomap_report(const qorva_repomap::RepoIndex& index);

} // namespace qorva_cli::tui
