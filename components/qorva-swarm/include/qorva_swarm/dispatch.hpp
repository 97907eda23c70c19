#pragma once
// The swarm's dispatch: the same worker command run several times at once, each run in its own
// git worktree on its own branch, with its output captured and a time limit.
//
//     auto swarm = qorva_swarm::Swarm::create(repo_root);           // makes .swarm-worktrees
//     auto results = swarm->dispatch(brief, 3);                     // refused on a dirty checkout
//     for (const auto& r : *results) print(r.worker_id, status_text(r.status));
//     (void)swarm->cleanup();                                       // worktrees go, branches stay
//
// A worker's id is a fresh UUID (32 hexadecimal digits), "-" and its index; its branch is the
// brief's prefix, "/" and the id; its worktree `.swarm-worktrees/<id>`. A worker past its limit
// is killed with its whole process group. Each captured stream keeps at most
// `max_captured_bytes`, cut at a character boundary and marked.

#include <qorva_swarm/dispatch_error.hpp>
#include <qorva_swarm/duration.hpp>
#include <qorva_swarm/worktree.hpp>

#include <qorva_runtime/cancel.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qorva_swarm {

/// The job: where workers start, how their branches are named, what they run.
struct SwarmBrief {
    std::string task;
    std::string base_branch;
    std::string worker_branch_prefix;
    std::vector<std::string> worker_command; ///< program, then its arguments; no shell
    Duration timeout;
    std::vector<std::pair<std::string, std::string>> env; ///< applied in order
    friend bool operator==(const SwarmBrief&, const SwarmBrief&) = default;
};

struct Succeeded {
    friend bool operator==(const Succeeded&, const Succeeded&) = default;
};
struct Failed {
    std::string text;
    friend bool operator==(const Failed&, const Failed&) = default;
};
struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
};
struct Cancelled {
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
using WorkerStatus = std::variant<Succeeded, Failed, TimedOut, Cancelled>;

struct WorkerResult {
    std::string worker_id;
    std::string branch;
    std::string stdout_text; ///< lossy UTF-8; empty when the command did not complete
    std::string stderr_text;
    WorkerStatus status;
    std::chrono::nanoseconds duration{0};
    friend bool operator==(const WorkerResult&, const WorkerResult&) = default;
};

/// The most of each captured stream a worker result holds, and the marker that ends a cut one.
inline constexpr std::size_t max_captured_bytes = 8 * 1024 * 1024;
inline constexpr std::string_view truncated_marker = "…[output truncated]";

/// `bytes` made valid UTF-8, cut back to a character boundary within `max_captured_bytes` and
/// marked when `truncated` (or when it is longer).
[[nodiscard]] std::string captured_text(std::string_view bytes, bool truncated);

class Swarm {
public:
    /// Computes `.swarm-worktrees` under `repo_root` and creates it with its parents; Io when
    /// that fails.
    [[nodiscard]] static std::expected<Swarm, SwarmError> create(const std::filesystem::path& repo_root);

    [[nodiscard]] const WorktreeManager& manager() const { return m_manager; }

    /// The worktrees earlier runs left removed (cleanup), the clean-checkout check, then
    /// `workers` workers at once; results in worker order. Every per-worker failure is in that
    /// worker's status. Cancelling `cancel` kills every worker's process group; those workers
    /// end Cancelled, and the ones not started yet are not started.
    [[nodiscard]] std::expected<std::vector<WorkerResult>, SwarmError>
    dispatch(const SwarmBrief& brief, std::uint64_t workers,
             const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never()) const;

    /// Removes every directory under `.swarm-worktrees` through git, one at a time, except the
    /// worktrees of another swarm that is still running; logs "worktree cleanup failed;
    /// continuing" for one git cannot be run for, and has git forget worktrees whose
    /// directory is gone. Branches stay. Nothing to do when the directory is absent; Io when it
    /// cannot be listed.
    [[nodiscard]] std::expected<void, SwarmError> cleanup() const;

private:
    explicit Swarm(WorktreeManager manager) : m_manager(std::move(manager)) {}
    WorktreeManager m_manager;
};

/// One worker (worktree, command, limit); never an error. Cancelled when `cancel` is.
[[nodiscard]] WorkerResult run_worker(const std::string& worker_id, const WorktreeManager& manager,
                                      const SwarmBrief& brief,
                                      const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

} // namespace qorva_swarm
