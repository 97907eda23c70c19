#pragma once
// The diagnostics surface: three pages behind one tab row. "/doctor" shows the system checks,
// provider reachability, integration keys, the session's recent errors and the token budget;
// "/cost" the session's spend per turn; "/memory" the project's long-term memory entries, each
// of which can be deleted (a first "d" asks, a second deletes).
//
//     DiagnosticsSurface diagnostics;      // the real checks, the working directory's memory
//     diagnostics.on_enter(app);           // starts the checks, reads the memory list
//     diagnostics.on_tick(app);            // takes the check rows once they are done
//
// The checks run on a thread of their own and the page says they are running until their rows
// arrive, so a check that hangs never holds the UI: keys, Esc and Ctrl+C keep working, and "r"
// starts a fresh run, leaving the stuck one behind.

#include <qorva_cli/tui/diagnostics/probes.hpp>
#include <qorva_cli/tui/surfaces/surface.hpp>

#include <qorva_base/env.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qorva_cli::tui {

enum class DiagnosticsPage : std::uint8_t { Doctor = 0, Cost = 1, Memory = 2 };

/// Where the surface takes its rows from; the defaults are the real checks, the process
/// environment and the working directory.
struct DiagnosticsSources {
    DiagnosticsProbes::Runner runner;
    std::function<std::optional<std::filesystem::path>()> project_root;
    const qorva_base::Environment* env = nullptr;
};

/// One provider probe as a check row: reachable Ok, no key Warn, a failure Fail.
[[nodiscard]] CheckRow provider_check_row(const qorva_providers::health::ProviderHealth& health);

/// The session's error notices, newest first, at most ten, one per transcript entry.
[[nodiscard]] std::vector<std::string> recent_error_texts(const std::vector<TranscriptEntry>& transcript);

class DiagnosticsSurface final : public Surface {
public:
    explicit DiagnosticsSurface(DiagnosticsSources sources = {});

    [[nodiscard]] SurfaceKind kind() const override { return SurfaceKind::Diagnostics; }
    void draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) override;
    [[nodiscard]] SurfaceOutcome handle_key(const qorva_term::Key& key, App& app) override;
    void on_enter(App& app) override;
    [[nodiscard]] SurfaceOutcome on_tick(App& app) override;

    /// Starts a fresh run of the checks (a run still going is left to finish on its own).
    void spawn_diagnostics_probes();
    /// Takes the rows of the finished run; true when it took some.
    bool collect_probe_rows();
    /// Whether a run of the checks is going.
    [[nodiscard]] bool probes_running() const { return m_probes != nullptr; }
    /// Re-reads the memory list, clamps the selection and disarms a delete.
    void load_memory_entries();

    DiagnosticsPage page = DiagnosticsPage::Doctor;
    std::vector<CheckRow> doctor_rows;
    std::vector<CheckRow> provider_rows;
    std::vector<IntegrationKeyRow> integration_rows;
    bool loaded = false;
    std::vector<MemoryEntryRow> memory_entries;
    std::size_t selected = 0;
    std::optional<std::size_t> confirm_delete;

private:
    void delete_selected(App& app);
    [[nodiscard]] std::optional<std::filesystem::path> project_root() const;
    [[nodiscard]] std::optional<std::filesystem::path> memory_dir() const;
    [[nodiscard]] const qorva_base::Environment& env() const;

    DiagnosticsSources m_sources;
    std::unique_ptr<DiagnosticsProbes> m_probes;
};

} // namespace qorva_cli::tui
