/*
 * Runs one command in many git worktrees at once and collects what each run printed. A dispatch
 * first removes leftover worktrees, then refuses a dirty checkout, then starts one thread per
 * worker and waits for them all. Each thread makes its own worktree and branch, runs the command
 * there and fills its own slot in the result list. Trouble in a single worker becomes that
 * worker's status, so the dispatch returns an error only for the steps before the threads start.
 * Worktrees stay on disk after a run until a cleanup takes them away.
 */
#include <qorva_swarm/dispatch.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_base/ids.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_runtime/process.hpp>

#include <fmt/format.h>

#include <cstring>
#include <system_error>
#include <thread>

namespace qorva_swarm {
namespace {

constexpr std::string_view log_target = "qorva_swarm::worktree";

/// A limit that a process timeout can carry; nothing for one too large to add to now.
std::optional<std::chrono::milliseconds> process_limit(const Duration& timeout) {
    constexpr std::uint64_t far_future_secs = 100ULL * 365 * 86'400;
    if (timeout.seconds > far_future_secs) return std::nullopt;
    const auto nanos = timeout.to_nanoseconds();
    // Rounding up keeps a tiny limit from becoming zero: 1ns gives 1ms. The check above leaves at
    // most 100 years, about 3.2e18 ns, which fits a signed 64-bit count.
    return std::chrono::ceil<std::chrono::milliseconds>(nanos);
}

/// The operating-system text of a start failure, in the form "… (os error N)" when it has one.
std::string os_text(const qorva_runtime::ProcessError& error) {
    if (error.os_error() == 0) return error.display();
    return fmt::format("{} (os error {})", std::generic_category().message(error.os_error()), error.os_error());
}

} // namespace

// The size is tested after the conversion, because replacing invalid bytes can make the text
// longer than the captured bytes.
std::string captured_text(std::string_view bytes, bool truncated) {
    std::string text = qorva_base::to_utf8_lossy(bytes);
    if (!truncated && text.size() <= max_captured_bytes) return text;
    text.resize(qorva_base::truncate_to_bytes(text, max_captured_bytes).size());
    // The marker comes on top of the limit, so a cut text can be longer than max_captured_bytes.
    text += truncated_marker;
    return text;
}

// Reports each outcome it handles through the returned status. The duration runs from entry, so it
// includes the time spent creating the worktree and waiting for the manager's lock.
WorkerResult run_worker(const std::string& worker_id, const WorktreeManager& manager,
                        const SwarmBrief& brief, const qorva_runtime::CancelToken& cancel) {
    const auto start = std::chrono::steady_clock::now();
    WorkerResult result;
    result.worker_id = worker_id;
    result.branch = brief.worker_branch_prefix + "/" + worker_id;
    auto finish = [&](WorkerStatus status) {
        result.status = std::move(status);
        result.duration = std::max(std::chrono::nanoseconds(0), std::chrono::steady_clock::now() - start);
        return result;
    };

    const std::filesystem::path path = manager.root() / worker_id;
    if (cancel.is_cancelled()) return finish(Cancelled{});
    auto created = manager.create_worktree(result.branch, path, brief.base_branch);
    if (!created) return finish(Failed{"worktree create: " + created.error().display()});
    // This has to come before front() and begin() + 1 below, which need at least one element.
    if (brief.worker_command.empty()) return finish(Failed{"empty worker_command"});

    qorva_runtime::ProcessBuilder builder(brief.worker_command.front());
    builder.args({brief.worker_command.begin() + 1, brief.worker_command.end()})
        .cwd(path)
        .stdin_inherit()
        .stdout_capture(max_captured_bytes)
        .stderr_capture(max_captured_bytes);
    for (const auto& [name, value] : brief.env) builder.env(name, value);
    // With no limit to carry, the builder gets no timeout.
    if (auto limit = process_limit(brief.timeout)) builder.timeout(*limit);

    // Asked again because creating the worktree can take a while when other workers are queued for
    // the same lock.
    if (cancel.is_cancelled()) return finish(Cancelled{});
    // A cancellation kills the worker's whole process group, as its time limit does.
    auto output = qorva_runtime::run(builder, cancel);
    if (!output) return finish(Failed{"spawn: " + os_text(output.error())});
    // A run that timed out or was cancelled returns before its output is copied, so both texts
    // stay empty. A failing exit code, by contrast, keeps them.
    if (output->timed_out()) return finish(TimedOut{});
    if (output->cancelled()) return finish(Cancelled{});
    result.stdout_text = captured_text(output->out.bytes, output->out.truncated);
    result.stderr_text = captured_text(output->err.bytes, output->err.truncated);
    if (output->status.success()) return finish(Succeeded{});
    const auto code = output->status.code();
    return finish(Failed{code ? fmt::format("exit Some({})", *code) : std::string("exit None")});
}

// An existing directory is no error, so this can be called again on the same repository.
std::expected<Swarm, SwarmError> Swarm::create(const std::filesystem::path& repo_root) {
    WorktreeManager manager(repo_root);
    std::error_code error;
    std::filesystem::create_directories(manager.root(), error);
    if (error) return std::unexpected(SwarmError::io(error.message()));
    return Swarm(std::move(manager));
}

// Results come back in worker order, whatever order the workers finish in. Zero workers still
// cleans up and checks the checkout, then returns an empty list.
std::expected<std::vector<WorkerResult>, SwarmError>
Swarm::dispatch(const SwarmBrief& brief, std::uint64_t workers,
                const qorva_runtime::CancelToken& cancel) const {
    // What earlier runs left (an interrupted or killed swarm) goes first: it is not the user's
    // work, and a later swarm must not be refused for it.
    if (auto cleaned = cleanup(); !cleaned) return std::unexpected(std::move(cleaned.error()));
    if (auto clean = m_manager.ensure_clean(); !clean) return std::unexpected(std::move(clean.error()));
    // Sized before any thread starts: each thread writes only its own element, and the vector must
    // not reallocate meanwhile.
    std::vector<WorkerResult> results(workers);
    {
        // The inner scope joins the threads at its end, so the results are complete before they
        // are returned and the captured references stay valid while threads run.
        std::vector<std::jthread> running;
        running.reserve(workers);
        for (std::uint64_t i = 0; i < workers; ++i) {
            running.push_back(qorva_base::start_jthread_or_throw([this, &brief, &results, &cancel, i] {
                const std::string id = qorva_base::Uuid::new_v4().to_simple_string() + "-" + std::to_string(i);
                results[i] = run_worker(id, m_manager, brief, cancel);
            }));
        }
    }
    return results;
}

// Removes worktrees that no other running process holds. A removal that fails is logged and
// skipped; only a root that cannot be opened for listing is an error.
std::expected<void, SwarmError> Swarm::cleanup() const {
    std::error_code error;
    (void)std::filesystem::status(m_manager.root(), error);
    if (error) return {};
    std::filesystem::directory_iterator entries(m_manager.root(), error);
    if (error) return std::unexpected(SwarmError::io(error.message()));
    // Paths are gathered first so that the directory doesn't change while it is being listed. The
    // owner files beside the worktrees are not directories and are passed over.
    std::vector<std::filesystem::path> directories;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        std::error_code kind_error;
        if (std::filesystem::is_directory(it->path(), kind_error) && !kind_error &&
            !m_manager.held_by_other_run(it->path()))
            directories.push_back(it->path());
    }
    for (const auto& path : directories) {
        if (auto removed = m_manager.remove_worktree(path); !removed) {
            QLOG_WARN(log_target, "worktree cleanup failed; continuing",
                      {{"path", path.string()}, {"error", removed.error()}});
        }
    }
    if (!directories.empty()) m_manager.prune_worktrees();
    return {};
}

} // namespace qorva_swarm
