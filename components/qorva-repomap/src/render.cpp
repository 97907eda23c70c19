#include <algorithm>
#include <fmt/format.h>
#include <qorva_base/utf8.hpp>
#include <qorva_repomap/render.hpp>

namespace qorva_repomap {

namespace {

std::string path_text(const std::filesystem::path& path) {
    return qorva_base::to_utf8_lossy(path.native());
}

} // namespace

std::string render_repo_map(const RepoIndex& index) {
    std::string out = fmt::format("repo: {}\nindexed_at: {}\nfiles: {}\n\n", path_text(index.root),
                                  index.indexed_at, index.files.size());
    for (const auto& file : index.files) {
        out += fmt::format("{}  [lang={}  lines={}  size={}]\n", path_text(file.path),
                           label(file.language), file.lines, file.size);
        for (const auto& symbol : file.symbols)
            out += fmt::format("  {}: {}@{}\n", label(symbol.kind), symbol.name, symbol.line);
        if (!file.imports.empty()) {
            auto imports = file.imports;
            std::stable_sort(imports.begin(), imports.end());
            out += fmt::format("  imports: {}\n", fmt::join(imports, ", "));
        }
        if (file.first) out += fmt::format("  first: {}\n", *file.first);
        out += '\n';
    }
    return out;
}

} // namespace qorva_repomap
