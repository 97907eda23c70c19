#include <qorva_config/project_state.hpp>

#include <qorva_base/fs.hpp>

namespace qorva_config {

namespace {

/// Makes `dir` (its parent exists) with its `.gitignore` when it is missing; whether this call
/// made it. `flush` is how far the `.gitignore` reaches the disk before this returns.
std::expected<bool, std::error_code> make_ignored_dir(const std::filesystem::path& dir, qorva_base::Flush flush) {
    std::error_code error;
    if (std::filesystem::exists(dir, error)) return false;
    if (auto made = qorva_base::ensure_dir(dir, qorva_base::kPrivateDirMode); !made)
        return std::unexpected(made.error());
    if (auto written = qorva_base::write_file_atomic(dir / ".gitignore", "*\n", {.mode = std::nullopt, .flush = flush}); !written)
        return std::unexpected(written.error());
    return true;
}

} // namespace

std::filesystem::path project_state_dir(const std::filesystem::path& project_root) {
    return project_root / ".quorvel-core";
}

std::expected<void, std::error_code> ensure_project_state_dir(const std::filesystem::path& project_root,
                                                              std::string_view sub) {
    const auto dir = project_state_dir(project_root);
    const auto made = make_ignored_dir(dir, qorva_base::Flush::Durable);
    if (!made) return std::unexpected(made.error());
    if (sub.empty()) return {};
    // Below a state folder this call made, whose own durable `.gitignore` keeps everything out
    // of git already, the inner one waits for no flush of the disk (two on a new project's
    // first start); below the user's own folder it is the one that counts, and is made durable.
    const auto flush = *made ? qorva_base::Flush::None : qorva_base::Flush::Durable;
    if (auto inner = make_ignored_dir(dir / sub, flush); !inner) return std::unexpected(inner.error());
    return {};
}

} // namespace qorva_config
