#pragma once
// What the diagnostics screen shows, gathered as plain rows: the doctor's dependency checks, the
// provider reachability probes and the integration keys for the doctor page, and the project's
// file-based memory for the memory page.
//
//     qorva_cli::tui::DiagnosticsProbes probes;          // starts the checks on a thread
//     if (auto rows = probes.take()) show(*rows);        // later, from a tick or a draw
//
// The checks run on a thread of their own, so the UI never waits for them (a hanging probe
// leaves Ctrl+C working); the screen collects their rows when they are done.

#include <qorva_cli/doctor/doctor.hpp>

#include <qorva_base/env.hpp>
#include <qorva_providers/health.hpp>

#include <array>
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qorva_cli::tui {

enum class CheckRowStatus { Ok, Warn, Fail };

struct CheckRow {
    std::string name;
    std::string detail;
    CheckRowStatus status = CheckRowStatus::Ok;
    friend bool operator==(const CheckRow&, const CheckRow&) = default;
};

struct IntegrationKeyRow {
    std::string name;
    bool set = false; ///< the value itself is never kept
    friend bool operator==(const IntegrationKeyRow&, const IntegrationKeyRow&) = default;
};

struct MemoryEntryRow {
    std::string name;
    std::filesystem::path path;
    std::string kind; ///< "user", "feedback", "project", "reference" or "unknown"
    std::string description;
    friend bool operator==(const MemoryEntryRow&, const MemoryEntryRow&) = default;
};

struct IntegrationKey {
    std::string_view name;
    std::string_view variable;
};

/// The integrations of the doctor page's tools section and the variable each needs.
inline constexpr std::array<IntegrationKey, 12> INTEGRATION_KEYS{{
    {"github", "GITHUB_TOKEN"},
    {"gitlab", "GITLAB_TOKEN"},
    {"linear", "LINEAR_API_KEY"},
    {"notion", "NOTION_TOKEN"},
    {"discord", "DISCORD_BOT_TOKEN"},
    {"spotify", "SPOTIFY_REFRESH_TOKEN"},
    {"google_meet", "GOOGLE_OAUTH_CLIENT_ID"},
    {"web_search", "BRAVE_API_KEY"},
    {"web_fetch", "QUORVEL_FETCH_ALLOWED"},
    {"transcribe_audio", "OPENAI_API_KEY"},
    {"vision_analyze", "OPENAI_API_KEY"},
    {"tts", "OPENAI_API_KEY"},
}};

/// One row per doctor check, in the doctor's order: a pass shows its detail (Ok); a missing
/// dependency "not found" or "not found — <hints>" (Fail); a warning its detail, a skip
/// "skipped (<reason>)" and a manual step its instructions (Warn).
[[nodiscard]] std::vector<CheckRow> doctor_check_rows(const std::vector<doctor::CheckResult>& results);

/// Set when the variable is present, valid UTF-8 and not empty.
[[nodiscard]] std::vector<IntegrationKeyRow> integration_key_rows(const qorva_base::Environment& env);

/// The memory files of the project at `project_root` (newest first), "(no description)" where
/// a file has none; empty when there is no memory directory or it cannot be read.
[[nodiscard]] std::vector<MemoryEntryRow>
memory_entry_rows(const std::filesystem::path& project_root,
                  const qorva_base::Environment& env = qorva_base::process_environment());

/// Deletes `path` when it is a regular file directly inside `memory_dir` (never through a
/// symbolic link, never outside it); otherwise deletes nothing and says why.
[[nodiscard]] std::expected<void, std::string> remove_memory_file(const std::filesystem::path& memory_dir,
                                                                  const std::filesystem::path& path);

struct DiagnosticsRows {
    std::vector<CheckRow> doctor;
    std::vector<qorva_providers::health::ProviderHealth> providers;
    std::vector<IntegrationKeyRow> integrations;
};

/// The doctor and provider checks running on a thread; `take` hands their rows over once.
class DiagnosticsProbes {
public:
    using Runner = std::function<DiagnosticsRows()>;
    /// Starts `runner` (by default the real checks over the process environment).
    explicit DiagnosticsProbes(Runner runner = {});
    DiagnosticsProbes(const DiagnosticsProbes&) = delete;
    DiagnosticsProbes& operator=(const DiagnosticsProbes&) = delete;
    /// Waits up to two seconds for a run still going, then lets it finish on its own.
    ~DiagnosticsProbes();
    /// Lets a run still going finish on its own at once (a restart does not wait for it).
    void abandon();

    [[nodiscard]] bool ready() const;
    /// The rows once the checks are done (then nothing again); nothing while they run. A runner
    /// that threw gives rows with the doctor section reporting the failure.
    [[nodiscard]] std::optional<DiagnosticsRows> take();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace qorva_cli::tui
