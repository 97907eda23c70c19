#include <qorva_swarm/worktree.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_runtime/process.hpp>

namespace qorva_swarm {
namespace {

/// git in the repository, stdin inherited, output captured.
qorva_runtime::ProcessBuilder git(const std::filesystem::path& repo_root, std::vector<std::string> args) {
    qorva_runtime::ProcessBuilder builder("git");
    builder.args(std::move(args)).cwd(repo_root).stdin_inherit().stdout_capture().stderr_capture();
    return builder;
}

} // namespace

WorktreeManager::WorktreeManager(std::filesystem::path repo_root)
    : m_repo_root(std::move(repo_root)), m_root(m_repo_root / ".swarm-worktrees") {}

std::expected<void, SwarmError> WorktreeManager::ensure_clean() const {
    auto output = qorva_runtime::run(git(m_repo_root, {"status", "--porcelain"}),
                                     qorva_runtime::CancelToken::never());
    if (!output) return std::unexpected(SwarmError::worktree_io("git status: " + output.error().display()));
    if (!output->status.success())
        return std::unexpected(
            SwarmError::worktree_io("git status failed: " + qorva_base::to_utf8_lossy(output->err.bytes)));
    const std::string listing = qorva_base::to_utf8_lossy(output->out.bytes);
    const std::string_view trimmed = qorva_base::trim(listing);
    if (!trimmed.empty()) return std::unexpected(SwarmError::dirty_checkout(std::string(trimmed)));
    return {};
}

std::expected<std::filesystem::path, SwarmError>
WorktreeManager::create_worktree(std::string_view branch, const std::filesystem::path& path,
                                 std::string_view base_branch) const {
    const std::lock_guard lock(*m_worktree_lock);
    auto output = qorva_runtime::run(
        git(m_repo_root, {"worktree", "add", "-b", std::string(branch), path.string(), std::string(base_branch)}),
        qorva_runtime::CancelToken::never());
    if (!output) return std::unexpected(SwarmError::worktree_io("worktree add: " + output.error().display()));
    if (!output->status.success())
        return std::unexpected(SwarmError::worktree_io("git worktree add failed: " +
                                                       qorva_base::to_utf8_lossy(output->err.bytes)));
    return path;
}

std::expected<void, std::string> WorktreeManager::remove_worktree(const std::filesystem::path& path) const {
    const std::lock_guard lock(*m_worktree_lock);
    qorva_runtime::ProcessBuilder builder("git");
    builder.args({"worktree", "remove", "--force", path.string()})
        .cwd(m_repo_root)
        .stdin_inherit()
        .stdout_inherit()
        .stderr_inherit();
    auto output = qorva_runtime::run(builder, qorva_runtime::CancelToken::never());
    if (!output) return std::unexpected(output.error().display());
    return {};
}

} // namespace qorva_swarm
