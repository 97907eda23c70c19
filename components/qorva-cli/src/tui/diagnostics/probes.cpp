/*
 * Turns diagnostic checks, integration keys and memory files into rows for display, and runs the
 * checks on a background thread. DiagnosticsProbes starts its worker on construction; the worker
 * stores the rows under a mutex and then raises a flag, which the owner polls before collecting
 * the rows once. Object and worker share the state, so a worker that hangs can outlive the object.
 * Listing and deleting memory files happens on the caller's thread, apart from that worker.
 */
#include <qorva_cli/tui/diagnostics/probes.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_memory/index/index.hpp>
#include <qorva_memory/paths/paths.hpp>

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <sys/stat.h>

namespace qorva_cli::tui {

namespace {

// Empty hints leave no stray separator: "a", "", "b" gives "a; b". A list of only empty hints
// gives an empty string, which doctor_check_rows treats as having no hint.
std::string joined(const std::vector<std::string>& hints) {
    std::string out;
    for (const auto& hint : hints) {
        if (hint.empty()) continue;
        if (!out.empty()) out += "; ";
        out += hint;
    }
    return out;
}

DiagnosticsRows real_checks() {
    DiagnosticsRows rows;
    rows.doctor = doctor_check_rows(doctor::run_doctor_checks(doctor::system_probes()));
    rows.providers = qorva_providers::health::provider_health_probe();
    rows.integrations = integration_key_rows(qorva_base::process_environment());
    return rows;
}

} // namespace

std::vector<CheckRow> doctor_check_rows(const std::vector<doctor::CheckResult>& results) {
    std::vector<CheckRow> out;
    for (const auto& result : results) {
        // Warn is the starting status, and the Warn, Skip and Manual cases below rely on it by
        // setting only the detail.
        CheckRow row{result.name, {}, CheckRowStatus::Warn};
        switch (result.status) {
            case doctor::CheckStatus::Pass:
                row.detail = result.detail;
                row.status = CheckRowStatus::Ok;
                break;
            case doctor::CheckStatus::Fail: {
                const std::string hint = joined(result.hints);
                row.detail = hint.empty() ? std::string("not found") : fmt::format("not found \u2014 {}", hint);
                row.status = CheckRowStatus::Fail;
                break;
            }
            case doctor::CheckStatus::Warn: row.detail = result.detail; break;
            case doctor::CheckStatus::Skip: row.detail = fmt::format("skipped ({})", result.detail); break;
            case doctor::CheckStatus::Manual: row.detail = result.detail; break;
        }
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<IntegrationKeyRow> integration_key_rows(const qorva_base::Environment& env) {
    std::vector<IntegrationKeyRow> out;
    for (const auto& key : INTEGRATION_KEYS) {
        const auto value = env.get(key.variable);
        // The row records only whether a usable value is set, never the value itself. An empty or
        // non-UTF-8 value counts as not set.
        out.push_back({std::string(key.name), value && !value->empty() && qorva_base::is_valid_utf8(*value)});
    }
    return out;
}

std::vector<MemoryEntryRow> memory_entry_rows(const std::filesystem::path& project_root,
                                              const qorva_base::Environment& env) {
    const auto dir = qorva_memory::project_auto_memory_dir(project_root, env);
    if (!dir) return {};
    auto files = qorva_memory::scan_memory_files(*dir);
    // A failed scan gives the same empty list as a directory without memory files; the result does
    // not tell them apart.
    if (!files) return {};
    std::vector<MemoryEntryRow> out;
    for (const auto& file : *files) {
        out.push_back({file.file_name, file.path,
                       file.memory_type ? std::string(qorva_memory::memory_type_name(*file.memory_type))
                                        : std::string("unknown"),
                       file.description.value_or("(no description)")});
    }
    return out;
}

// Deletes only a regular file that sits directly in `memory_dir`. The checks run before the
// removal, and a failed one returns its reason with nothing deleted.
std::expected<void, std::string> remove_memory_file(const std::filesystem::path& memory_dir,
                                                    const std::filesystem::path& path) {
    std::error_code ec;
    // Both directories are made canonical, so a path through a link or ".." still compares equal
    // when it leads to the same place. A directory that does not exist fails here.
    const auto dir = std::filesystem::canonical(memory_dir, ec);
    if (ec) return std::unexpected(fmt::format("memory directory {} cannot be read: {}", memory_dir.string(), ec.message()));
    // The file's own directory, resolved; the file itself is looked at without following it.
    const auto parent = std::filesystem::canonical(path.parent_path().empty() ? "." : path.parent_path(), ec);
    // The parent of "dir/.." is "dir", so the names "." and ".." would pass the directory
    // comparison and need their own test.
    if (ec || parent != dir || path.filename().empty() || path.filename() == "." || path.filename() == "..")
        return std::unexpected(fmt::format("{} is not a file of the memory directory", path.string()));
    struct stat st{};
    // The regular-file test also turns down directories, which the remove below would delete if
    // they were empty.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::unexpected(fmt::format("{} is not a regular file", path.string()));
    // remove() returns false without an error when the file vanished after the check above, hence
    // the second wording.
    if (!std::filesystem::remove(path, ec) || ec)
        return std::unexpected(fmt::format("couldn't delete {}: {}", path.string(), ec ? ec.message() : "it is gone"));
    return {};
}

// `mutex` guards `rows`; `done` is atomic so that it can be polled without the lock.
struct DiagnosticsProbes::State {
    std::mutex mutex;
    std::optional<DiagnosticsRows> rows;
    std::atomic<bool> done{false};
    std::jthread worker;
};

DiagnosticsProbes::DiagnosticsProbes(Runner runner) : m_state(std::make_shared<State>()) {
    // An empty runner selects the real checks.
    if (!runner) runner = real_checks;
    m_state->worker = qorva_base::start_jthread_or_throw([state = m_state, runner = std::move(runner)] {
        DiagnosticsRows rows;
        // A failure becomes a single failed row, so the worker still stores rows and raises
        // `done`, and the screen has something to show.
        try {
            rows = runner();
        } catch (const std::exception& e) {
            rows.doctor = {CheckRow{"diagnostics", fmt::format("the checks stopped: {}", e.what()), CheckRowStatus::Fail}};
        }
        {
            std::lock_guard lock(state->mutex);
            state->rows = std::move(rows);
        }
        // Raised only after the rows are stored, so whoever sees it set finds them in place.
        state->done = true;
    });
}

DiagnosticsProbes::~DiagnosticsProbes() {
    if (!m_state || !m_state->worker.joinable()) return;
    // The checks are local and usually end in moments: wait for them a little, since a thread
    // still running when the program exits would meet the process's globals being destroyed.
    // A probe that hangs must not hold the screen that leaves: after the wait the thread
    // finishes on its own, and the state it writes lives as long as it does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!m_state->done && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    abandon();
}

// The worker must be joined or detached before the state goes. The worker's function holds a
// reference to the state that owns its thread; were that the last one, an attached jthread would
// be destroyed on its own thread and try to join itself.
void DiagnosticsProbes::abandon() {
    if (!m_state || !m_state->worker.joinable()) return;
    if (m_state->done) m_state->worker.join();
    else m_state->worker.detach();
}

bool DiagnosticsProbes::ready() const { return m_state->done; }

// Never waits for the checks. Nullopt means either not finished or already taken; ready() tells
// which.
std::optional<DiagnosticsRows> DiagnosticsProbes::take() {
    if (!m_state->done) return std::nullopt;
    std::lock_guard lock(m_state->mutex);
    auto rows = std::move(m_state->rows);
    // Moving from an optional leaves it engaged, so without the reset a second call would return
    // emptied rows instead of nullopt.
    m_state->rows.reset();
    return rows;
}

} // namespace qorva_cli::tui
