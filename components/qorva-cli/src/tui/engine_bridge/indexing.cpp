/*
 * Scans a project directory with qorva_repomap and turns the resulting index, or the scan's error,
 * into plain text to show. run_repomap_index builds the index in the calling thread and hands it
 * to repomap_report, which only reads the index it is given.
 */
#include <qorva_cli/tui/engine_bridge/indexing.hpp>

#include <qorva_repomap/build.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace qorva_cli::tui {

namespace qr = qorva_repomap;

std::string repomap_report(const qr::RepoIndex& index) {
    if (index.files.empty()) return "Indexed the project but found no source files to map.";
    std::uint64_t symbols = 0, rust = 0, ts = 0, js = 0, other = 0;
    // Holds pointers into index.files, which stays unchanged here, so the sort below moves
    // pointers and not whole file records.
    std::vector<const qr::RepoFile*> dense;
    for (const auto& file : index.files) {
        symbols += file.symbols.size();
        switch (file.language) {
            case qr::Language::Rust: ++rust; break;
            case qr::Language::Typescript: ++ts; break;
            case qr::Language::Javascript: ++js; break;
            case qr::Language::Other: ++other; break;
        }
        if (!file.symbols.empty()) dense.push_back(&file);
    }
    std::string out = fmt::format("Indexed {} files \u2014 {} symbols.\nLanguages: {} Rust \u00b7 {} TS \u00b7 {} JS "
                                  "\u00b7 {} other\n",
                                  index.files.size(), symbols, rust, ts, js, other);
    // A stable sort keeps files with equal counts in index order: counts 4, 9, 4 come out as 9,
    // the first 4, the second 4.
    std::stable_sort(dense.begin(), dense.end(),
                     [](const qr::RepoFile* a, const qr::RepoFile* b) { return a->symbols.size() > b->symbols.size(); });
    if (!dense.empty()) {
        const std::size_t n = std::min<std::size_t>(dense.size(), 5);
        out += fmt::format("Densest files (top {}):\n", n);
        for (std::size_t i = 0; i < n; ++i)
            out += fmt::format("  \u00b7 {}  ({} symbols)\n", dense[i]->path.generic_string(), dense[i]->symbols.size());
    }
    out += "\nFresh scan \u2014 the agent indexes the same map on demand.";
    return out;
}

std::string run_repomap_index(std::string_view project_dir) {
    const qr::RepoMapOptions options{.max_file_bytes = 5242880, .max_file_lines = 50000, .respect_ignore_files = true};
    // The token never fires, so this call returns only when the scan has finished or failed.
    auto index = qr::build_repo_map(std::filesystem::path(std::string(project_dir)), options,
                                    qorva_runtime::CancelToken::never());
    if (!index) return "Couldn't index the project: " + index.error().display();
    return repomap_report(*index);
}

} // namespace qorva_cli::tui
