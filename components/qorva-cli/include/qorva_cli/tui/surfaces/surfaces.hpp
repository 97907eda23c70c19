#pragma once
// The surface dispatcher: one active surface, at most one overlay above it, and the surfaces
// the user left parked with their state (one per kind). Keys, pastes and ticks are routed here;
// the keys that work everywhere (Esc and the double Esc, F4, Tab and Shift+Tab, the digits,
// "?") are handled here, the rest go to the overlay or the active surface, whose outcome is
// applied in one place.
//
//     qorva_cli::tui::Surfaces surfaces(app);                 // surfaces of the app's kinds
//     surfaces.add_dynamic_commands(bridge);                  // skills become commands
//     surfaces.handle_key(key, app);                          // every key but Ctrl+C
//     bool quit = surfaces.on_tick(app);
//     terminal.draw([&](auto& f) { surfaces.draw(f, app); });
//
// A panic (an exception) in a surface's key or paste handler drops that input and adds one
// notice; the session goes on with the same surfaces.

#include <qorva_cli/tui/app.hpp>
#include <qorva_cli/tui/commands/frecency.hpp>
#include <qorva_cli/tui/commands/panels.hpp>
#include <qorva_cli/tui/commands/table.hpp>
#include <qorva_cli/tui/engine_bridge.hpp>
#include <qorva_cli/tui/render/theme.hpp>
#include <qorva_cli/tui/surfaces/surface.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_cli::tui {

/// The system load the frame shows: used and total memory, the processors' usage.
struct SystemSnapshot {
    Instant at{};
    std::uint64_t used_memory = 0;
    std::uint64_t total_memory = 0;
    float cpu_usage = 0;
};
/// How often the frame takes a new system reading.
inline constexpr std::chrono::seconds kSystemReadingInterval{1};
/// A reading now; `previous_cpu` carries the processor counters between readings.
[[nodiscard]] SystemSnapshot read_system_snapshot(std::pair<std::uint64_t, std::uint64_t>& previous_cpu);

/// A fresh surface of `kind` in its starting state.
[[nodiscard]] std::unique_ptr<Surface> make_surface(SurfaceKind kind);

struct ParkedSurface {
    SurfaceKind kind;
    std::unique_ptr<Surface> surface;
};

class Surfaces {
public:
    struct Options {
        /// Complete the first system reading with a second sample 200 ms after creation (taken
        /// by the first frame drawn from then on, so that creating never waits for it);
        /// otherwise the next reading is a whole interval away.
        bool sample_system = false;
        /// Where frecency.json lives; empty: the data home.
        std::filesystem::path frecency_file;
        /// `--no-color`: every theme this UI builds is the colourless one.
        ColourOption colour = ColourOption::FromEnvironment;
    };

    explicit Surfaces(App& app) : Surfaces(app, Options{}) {}
    Surfaces(App& app, Options options);

    void handle_key(const qorva_term::Key& key, App& app);
    void handle_paste(std::string text, App& app);
    /// Housekeeping, the pending rebind and the active surface's tick; true when the UI ends.
    bool on_tick(App& app);
    /// Draws the whole frame: header, the active surface and the overlay in the body, status row.
    void draw(qorva_term::Frame& frame, App& app);
    void switch_to(App& app, SurfaceKind kind);
    /// Applies an outcome; true when the UI is to end.
    bool apply_outcome(SurfaceOutcome outcome, App& app);
    /// Runs a slash-command line; true when it ends the UI.
    bool run_command(App& app, std::string_view line);
    void open_key_help();
    void open_plugins(App& app);
    /// Puts a surface among the parked ones, dropping a parked one of the same kind.
    void park(std::unique_ptr<Surface> surface);
    /// Attaches the engine and adds its runnable skills as commands.
    Surfaces& add_dynamic_commands(std::shared_ptr<EngineBridge> bridge);

    [[nodiscard]] Surface& active() { return *m_active; }
    [[nodiscard]] Surface* overlay() { return m_overlay.get(); }
    [[nodiscard]] const std::vector<ParkedSurface>& parked() const { return m_parked; }
    [[nodiscard]] EngineBridge* engine() const { return m_engine.get(); }
    [[nodiscard]] const std::shared_ptr<EngineBridge>& engine_handle() const { return m_engine; }
    /// Whether the engine runs a turn now.
    [[nodiscard]] bool turn_in_progress(const App& app) const;

    std::vector<SlashCommand> slash_table;
    FrecencyStore frecency;
    std::filesystem::path frecency_file;
    SystemSnapshot system;
    /// When the frame takes the next reading (a whole interval after the last one).
    Instant next_system_reading{};
    std::pair<std::uint64_t, std::uint64_t> cpu_counters{0, 0};
    std::optional<std::string> model_override;
    Instant last_esc;
    /// Chooses `mode` and builds its theme, with the start's colour option (the one road for
    /// the start's theme and every `/theme`).
    void set_theme(ThemeMode mode);
    Theme theme;
    ThemeMode theme_mode = ThemeMode::Dark;
    ColourOption colour_option = ColourOption::FromEnvironment;
    std::uint64_t message_counter = 0;
    /// Writes terminal mode bytes (mouse reporting on and off); unset in tests.
    std::function<void(std::string_view)> write_terminal;
    /// Runs "/plugins install|remove <name>" and returns the message to show.
    std::function<std::string(std::string_view line)> plugins_command;
    /// The profiles of the user configuration (a test replaces it).
    std::function<std::vector<qorva_config::ProfileSummary>()> list_profiles;
    /// The rewind store's directory (a test replaces it); empty: the app's checkpoint root.
    std::function<std::filesystem::path(App&)> checkpoint_root;

private:
    void dispatch_key(const qorva_term::Key& key, App& app, bool to_overlay);
    void restore_history_entry(App& app);
    void save_frecency() const;

    std::unique_ptr<Surface> m_active;
    std::unique_ptr<Surface> m_overlay;
    std::vector<ParkedSurface> m_parked;
    std::shared_ptr<EngineBridge> m_engine;

    friend void submit_input(Surfaces&, App&, std::string);
};

/// Records and shows the text as the user's message and sends it as turn "tui-<n>" (or says
/// that no engine is attached).
void submit_input(Surfaces& surfaces, App& app, std::string text);
/// "Something went wrong while <context>; that input was ignored. The session is still running."
void report_input_failure(App& app, std::string_view context);

} // namespace qorva_cli::tui
