#include <qorva_config/project_state.hpp>

#include <qorva_base/fs.hpp>

namespace qorva_config {

namespace {

/// Makes `dir` (its parent exists) with its `.gitignore` when it is missing.
std::expected<void, std::error_code> make_ignored_dir(const std::filesystem::path& dir) {
    std::error_code error;
    if (std::filesystem::exists(dir, error)) return {};
    if (auto made = qorva_base::ensure_dir(dir, qorva_base::kPrivateDirMode); !made) return made;
    return qorva_base::write_file_atomic(dir / ".gitignore", "*\n");
}

} // namespace

std::filesystem::path project_state_dir(const std::filesystem::path& project_root) {
    return project_root / ".quorvel-core";
}

std::expected<void, std::error_code> ensure_project_state_dir(const std::filesystem::path& project_root,
                                                              std::string_view sub) {
    const auto dir = project_state_dir(project_root);
    if (auto made = make_ignored_dir(dir); !made) return made;
    if (sub.empty()) return {};
    return make_ignored_dir(dir / sub);
}

} // namespace qorva_config
