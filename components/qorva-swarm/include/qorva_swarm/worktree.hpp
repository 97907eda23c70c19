#pragma once
// The swarm's git worktrees: `.swarm-worktrees` under the repository root, the dirty-checkout
// check, and creating and removing one worktree per worker. Git is the program "git" on the
// search path, run with the repository root as its working directory, in its own process group.
//
//     qorva_swarm::WorktreeManager manager(repo_root);
//     if (auto clean = manager.ensure_clean(); !clean) return clean.error();  // DirtyCheckout
//     auto path = manager.create_worktree("swarm/cli/<id>", manager.root() / "<id>", "main");

#include <qorva_swarm/dispatch_error.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

namespace qorva_swarm {

class WorktreeManager {
public:
    explicit WorktreeManager(std::filesystem::path repo_root);

    [[nodiscard]] const std::filesystem::path& repo_root() const { return m_repo_root; }
    /// `repo_root` / ".swarm-worktrees".
    [[nodiscard]] const std::filesystem::path& root() const { return m_root; }

    /// `git status --porcelain`: nothing on a clean checkout (untracked files count as dirty,
    /// the swarm's own `.swarm-worktrees/` does not); DirtyCheckout with the trimmed listing, or
    /// WorktreeIo when git cannot run or fails.
    [[nodiscard]] std::expected<void, SwarmError> ensure_clean() const;
    /// `git worktree add -b <branch> <path> <base_branch>`; the path, or WorktreeIo. The
    /// worktree's owner file (`<path>.owner`, this process's id) is written first. Calls on
    /// one manager (and its copies) run one at a time: a `git worktree add` reads the other
    /// worktrees' records, and fails ("failed to read .git/worktrees/<id>/commondir") when it
    /// meets one that a concurrent add has created but not yet written.
    [[nodiscard]] std::expected<std::filesystem::path, SwarmError>
    create_worktree(std::string_view branch, const std::filesystem::path& path,
                    std::string_view base_branch) const;
    /// `git worktree remove --force <path>` with git's own output on this program's; only a
    /// failure to run git is an error (its exit code is not looked at). Serialised as
    /// `create_worktree` is.
    [[nodiscard]] std::expected<void, std::string> remove_worktree(const std::filesystem::path& path) const;
    /// The worktree at `path` belongs to a swarm in another process that is still running (its
    /// owner file names a live process other than this one).
    [[nodiscard]] bool held_by_other_run(const std::filesystem::path& path) const;
    /// `git worktree prune`: git forgets worktrees whose directory is gone. Its failures change
    /// nothing.
    void prune_worktrees() const;

private:
    std::filesystem::path m_repo_root;
    std::filesystem::path m_root;
    /// Held around every git command that changes the repository's worktree records.
    std::shared_ptr<std::mutex> m_worktree_lock = std::make_shared<std::mutex>();
};

} // namespace qorva_swarm
