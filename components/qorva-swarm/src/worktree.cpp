/*
 * Runs git on the host to give each swarm worker its own worktree and branch, and to take the
 * worktrees away again. ensure_clean refuses a checkout with changes outside the swarm's own
 * directory. create_worktree first writes an owner file with this process's id next to the
 * worktree, which held_by_other_run reads later to see whether another live process has it.
 * Creating, removing and pruning take one shared lock, because git commands that change worktree
 * records in the same repository can trip over each other.
 */
#include <qorva_swarm/worktree.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/pid.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_runtime/git_settings.hpp>
#include <qorva_runtime/process.hpp>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace qorva_swarm {
namespace {

/// git in the repository with the programs its configuration names kept off, stdin inherited,
/// output captured; or why git is not run there.
std::expected<qorva_runtime::ProcessBuilder, std::string> git(const std::filesystem::path& repo_root,
                                                              std::vector<std::string> args) {
    auto builder = qorva_runtime::host_git(repo_root, std::move(args));
    if (builder) builder->stdin_inherit().stdout_capture().stderr_capture();
    return builder;
}

constexpr std::string_view kOwnDirectory = ".swarm-worktrees";

/// Whether a `git status` path is the swarm's own directory (or something in it).
bool names_own_directory(std::string_view path) {
    // Equality is tested first, so a path that only starts with the name is longer and the index
    // is in range. The slash check keeps ".swarm-worktrees-old/x" from counting as the swarm's
    // own.
    return path == kOwnDirectory || (path.starts_with(kOwnDirectory) && path[kOwnDirectory.size()] == '/');
}

// The file sits beside the worktree, "w-0.owner" next to "w-0", so the checkout itself does not
// contain it.
std::filesystem::path owner_file(const std::filesystem::path& worktree) {
    auto name = worktree;
    name += ".owner";
    return name;
}

} // namespace

// Members are initialised in the order of their declaration, so m_repo_root must stay declared
// before m_root, which is built from it.
WorktreeManager::WorktreeManager(std::filesystem::path repo_root)
    : m_repo_root(std::move(repo_root)), m_root(m_repo_root / ".swarm-worktrees") {}

std::expected<void, SwarmError> WorktreeManager::ensure_clean() const {
    // With -z git ends entries with a NUL and leaves paths unquoted, so names with spaces or
    // newlines survive the parsing.
    auto status = git(m_repo_root, {"status", "--porcelain=v1", "-z"});
    if (!status) return std::unexpected(SwarmError::worktree_io(status.error()));
    auto output = qorva_runtime::run(*status, qorva_runtime::CancelToken::never());
    if (!output) return std::unexpected(SwarmError::worktree_io("git status: " + output.error().display()));
    if (!output->status.success())
        return std::unexpected(
            SwarmError::worktree_io("git status failed: " + qorva_base::to_utf8_lossy(output->err.bytes)));
    std::string listing;
    for (const auto& entry : qorva_runtime::git_status_entries(output->out.bytes)) {
        // Worktrees of earlier or running swarms must not make the checkout count as dirty, even
        // where no ignore rule covers them.
        if (names_own_directory(entry.path)) continue;
        listing += qorva_runtime::git_status_line(entry);
        listing.push_back('\n');
    }
    const std::string_view trimmed = qorva_base::trim(listing);
    if (!trimmed.empty()) return std::unexpected(SwarmError::dirty_checkout(std::string(trimmed)));
    return {};
}

std::expected<std::filesystem::path, SwarmError>
WorktreeManager::create_worktree(std::string_view branch, const std::filesystem::path& path,
                                 std::string_view base_branch) const {
    const std::lock_guard lock(*m_worktree_lock);
    {
        // Written before git starts, so a worktree does not exist without a named owner. The inner
        // scope closes the file before the add runs.
        std::ofstream owner(owner_file(path), std::ios::trunc);
        owner << ::getpid() << '\n';
        if (!owner) return std::unexpected(SwarmError::worktree_io("worktree owner file: " + owner_file(path).string()));
    }
    // -b makes a new branch starting at base_branch; git fails if that branch already exists.
    auto add = git(m_repo_root, {"worktree", "add", "-b", std::string(branch), path.string(), std::string(base_branch)});
    if (!add) {
        std::error_code error;
        std::filesystem::remove(owner_file(path), error);
        return std::unexpected(SwarmError::worktree_io(add.error()));
    }
    auto output = qorva_runtime::run(*add, qorva_runtime::CancelToken::never());
    if (!output || !output->status.success()) {
        // The error_code form does not throw, so a failed removal cannot hide git's own error,
        // returned below.
        std::error_code error;
        std::filesystem::remove(owner_file(path), error); // no worktree for it to own
    }
    if (!output) return std::unexpected(SwarmError::worktree_io("worktree add: " + output.error().display()));
    if (!output->status.success())
        return std::unexpected(SwarmError::worktree_io("git worktree add failed: " +
                                                       qorva_base::to_utf8_lossy(output->err.bytes)));
    return path;
}

// Removes the worktree even when it holds changes, then its owner file; the branch is left alone.
// Only a git that could not be run is an error here: its exit status is not looked at, so the
// directory is deleted either way.
std::expected<void, std::string> WorktreeManager::remove_worktree(const std::filesystem::path& path) const {
    const std::lock_guard lock(*m_worktree_lock);
    auto builder = qorva_runtime::host_git(m_repo_root, {"worktree", "remove", "--force", path.string()});
    if (!builder) return std::unexpected(builder.error());
    builder->stdin_inherit().stdout_inherit().stderr_inherit();
    auto output = qorva_runtime::run(*builder, qorva_runtime::CancelToken::never());
    if (!output) return std::unexpected(output.error().display());
    // A directory git does not know as a worktree (a run killed while adding it) goes as well.
    std::error_code error;
    std::filesystem::remove_all(path, error);
    std::filesystem::remove(owner_file(path), error);
    return {};
}

// A missing or unreadable owner file, a number that is not positive, and this process's own id all
// mean the worktree is not held by another run.
bool WorktreeManager::held_by_other_run(const std::filesystem::path& path) const {
    std::ifstream in(owner_file(path));
    long long pid = 0;
    if (!(in >> pid) || pid <= 0 || pid == ::getpid()) return false;
    return qorva_base::process_exists(static_cast<pid_t>(pid));
}

void WorktreeManager::prune_worktrees() const {
    const std::lock_guard lock(*m_worktree_lock);
    // Pruning is best effort: neither a refused git nor a failed run is reported.
    if (auto prune = git(m_repo_root, {"worktree", "prune"}))
        (void)qorva_runtime::run(*prune, qorva_runtime::CancelToken::never());
}

} // namespace qorva_swarm
