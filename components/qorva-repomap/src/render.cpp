#include <algorithm>
#include <charconv>
#include <qorva_base/utf8.hpp>
#include <qorva_repomap/render.hpp>

namespace qorva_repomap {

namespace {

/// Appends by hand: a map of a large tree is megabytes of short lines, and formatting each one
/// costs several times the appends.
class Out {
public:
    Out& operator<<(std::string_view text) {
        m_text.append(text);
        return *this;
    }
    Out& operator<<(char c) {
        m_text.push_back(c);
        return *this;
    }
    Out& operator<<(std::uint64_t number) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
        m_text.append(digits, end);
        return *this;
    }
    Out& path(const std::filesystem::path& path) {
        const auto& native = path.native();
        if (qorva_base::is_valid_utf8(native)) return *this << std::string_view(native);
        return *this << std::string_view(qorva_base::to_utf8_lossy(native));
    }
    std::string take() { return std::move(m_text); }

private:
    std::string m_text;
};

} // namespace

std::string render_repo_map(const RepoIndex& index) {
    Out out;
    out << "repo: ";
    out.path(index.root) << "\nindexed_at: " << index.indexed_at
                         << "\nfiles: " << static_cast<std::uint64_t>(index.files.size()) << "\n\n";
    std::vector<std::string> imports;
    for (const auto& file : index.files) {
        out.path(file.path) << "  [lang=" << label(file.language) << "  lines=" << file.lines
                            << "  size=" << file.size << "]\n";
        for (const auto& symbol : file.symbols)
            out << "  " << label(symbol.kind) << ": " << std::string_view(symbol.name) << '@'
                << symbol.line << '\n';
        if (!file.imports.empty()) {
            imports = file.imports;
            std::stable_sort(imports.begin(), imports.end());
            out << "  imports: ";
            for (std::size_t i = 0; i < imports.size(); ++i) {
                if (i > 0) out << ", ";
                out << std::string_view(imports[i]);
            }
            out << '\n';
        }
        if (file.first) out << "  first: " << std::string_view(*file.first) << '\n';
        out << '\n';
    }
    return out.take();
}

} // namespace qorva_repomap
