/*
 * Owns the active surface, an optional overlay and the parked surfaces, and sends keys, pastes and
 * ticks to the right one. A surface answers a key or a tick with a SurfaceOutcome, and
 * apply_outcome is where that becomes a switch, an overlay, a command, a call to the engine or a
 * request to quit. switch_to and restore_history_entry park the surface being left and take a
 * parked one back, so its state lives on between visits. Each switch must keep app.surface and
 * app.overlay_surface in step with m_active and m_overlay. The engine is optional: without one,
 * messages are answered with a notice.
 */
#include <qorva_cli/tui/surfaces/surfaces.hpp>

#include <qorva_cli/tui/commands/run.hpp>
#include <qorva_cli/tui/keys/help_overlay.hpp>
#include <qorva_cli/tui/permission/components.hpp>
#include <qorva_cli/tui/render/agents_strip.hpp>
#include <qorva_cli/tui/surfaces/agent_transcript.hpp>
#include <qorva_cli/tui/surfaces/agents/navigator.hpp>
#include <qorva_cli/tui/surfaces/diagnostics/diagnostics.hpp>
#include <qorva_cli/tui/surfaces/frame/frame.hpp>
#include <qorva_cli/tui/surfaces/palette/palette.hpp>
#include <qorva_cli/tui/surfaces/plan/review.hpp>
#include <qorva_cli/tui/surfaces/plugins/plugins.hpp>
#include <qorva_cli/tui/surfaces/subagents/monitor.hpp>
#include <qorva_cli/tui/surfaces/onboarding/onboarding.hpp>
#include <qorva_cli/tui/surfaces/settings/settings.hpp>
#include <qorva_cli/tui/surfaces/workspace/workspace.hpp>

#include <qorva_base/log.hpp>
#include <qorva_base/saturating.hpp>
#include <qorva_base/text.hpp>
#include <qorva_term/tty/tty.hpp>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace qorva_cli::tui {

using qorva_term::Key;
using qorva_term::KeyCode;

namespace {

constexpr std::string_view kTarget = "qorva_cli::tui::surfaces";

// Forward ring: Workspace, SubAgents, Plan, Config, Plugins, Diagnostics and back to Workspace.
// Workspace has no case of its own; it takes the default, as does any surface outside the ring.
SurfaceKind tab_target(SurfaceKind k) {
    switch (k) {
        case SurfaceKind::SubAgents: return SurfaceKind::Plan;
        case SurfaceKind::Plan: return SurfaceKind::Config;
        case SurfaceKind::Config: return SurfaceKind::Plugins;
        case SurfaceKind::Plugins: return SurfaceKind::Diagnostics;
        case SurfaceKind::Diagnostics: return SurfaceKind::Workspace;
        default: return SurfaceKind::SubAgents;
    }
}

// The same ring walked backwards, so a change to one function needs the matching change in the
// other. handle_key uses BackTab on the workspace for the approval mode and does not ask this
// function there.
SurfaceKind back_tab_target(SurfaceKind k) {
    switch (k) {
        case SurfaceKind::SubAgents: return SurfaceKind::Workspace;
        case SurfaceKind::Plan: return SurfaceKind::SubAgents;
        case SurfaceKind::Config: return SurfaceKind::Plan;
        case SurfaceKind::Plugins: return SurfaceKind::Config;
        case SurfaceKind::Diagnostics: return SurfaceKind::Plugins;
        default: return SurfaceKind::Diagnostics;
    }
}

// On these surfaces the keys 1 to 6 go to the surface itself and do not jump along the ring.
// Others can still claim them case by case through captures_digits.
bool keeps_digits(SurfaceKind k) {
    return k == SurfaceKind::Onboarding || k == SurfaceKind::Workspace || k == SurfaceKind::Diagnostics ||
           k == SurfaceKind::Agents || k == SurfaceKind::Agent;
}

// Returns total and idle ticks since boot, summed from the first line of /proc/stat. If the file
// cannot be read both are 0, which read_system_snapshot takes to mean that there is no earlier
// sample.
std::pair<std::uint64_t, std::uint64_t> cpu_times() {
    std::ifstream in("/proc/stat");
    std::string cpu;
    std::uint64_t total = 0, idle = 0, v = 0;
    in >> cpu;
    for (int i = 0; i < 10 && in >> v; ++i) {
        total += v;
        // Counting from 0, fields 3 and 4 are idle and iowait; both count as time in which the
        // processor did no work.
        if (i == 3 || i == 4) idle += v;
    }
    return {total, idle};
}

} // namespace

std::string_view surface_title(SurfaceKind kind) {
    switch (kind) {
        case SurfaceKind::Onboarding: return "Onboarding";
        case SurfaceKind::Workspace: return "Workspace";
        case SurfaceKind::SubAgents: return "Sub-Agents";
        case SurfaceKind::Palette: return "Palette";
        case SurfaceKind::Plan: return "Plan";
        case SurfaceKind::Config: return "Config";
        case SurfaceKind::Plugins: return "Plugins";
        case SurfaceKind::Diagnostics: return "Diagnostics";
        case SurfaceKind::Agents: return "Agents";
        case SurfaceKind::Agent: return "Agent";
    }
    // Reached only by a value outside the enumerators, which a cast from a plain number can
    // produce.
    return "";
}

// The caller keeps previous between calls, because processor load is the change between two
// samples. The first call, with previous at zero, only stores the counters and leaves cpu_usage as
// SystemSnapshot sets it up.
SystemSnapshot read_system_snapshot(std::pair<std::uint64_t, std::uint64_t>& previous) {
    SystemSnapshot s;
    s.at = std::chrono::steady_clock::now();
    std::ifstream in("/proc/meminfo");
    std::string key;
    std::uint64_t value = 0, available = 0;
    std::string unit;
    // Each pass expects a name, a number and a unit. The loop ends at the first lines without a
    // unit, the huge page counts, and the two values wanted come before those.
    while (in >> key >> value >> unit) {
        // The file counts in units of 1024 bytes, so the product is bytes.
        if (key == "MemTotal:") s.total_memory = value * 1024;
        if (key == "MemAvailable:") available = value * 1024;
    }
    // Without a MemAvailable line available stays 0 and all memory shows as used; the saturating
    // form keeps the result from wrapping if available were the larger.
    s.used_memory = qorva_base::saturating_sub(s.total_memory, available);
    const auto now = cpu_times();
    const std::uint64_t dt = now.first - previous.first, di = now.second - previous.second;
    // Busy share of the ticks passed: from {1000, 800} to {1200, 950} dt is 200 and di 150, which
    // gives 25 percent. dt > 0 avoids dividing by zero when two reads fall in the same tick, and
    // min holds the result at 0 if di is larger than dt, as when the idle count fell and di
    // wrapped.
    if (previous.first != 0 && dt > 0) s.cpu_usage = 100.0F * static_cast<float>(dt - std::min(di, dt)) / static_cast<float>(dt);
    previous = now;
    return s;
}

void report_input_failure(App& app, std::string_view context) {
    app.push_notice(fmt::format("Something went wrong while {}; that input was ignored. The session is still running.",
                                context));
    (void)app.trim_transcript();
}

// The order matters in places: the first snapshot fills cpu_counters for the next one,
// next_system_reading is counted from that snapshot, and colour_option has to be set before
// set_theme, which builds the theme from it.
Surfaces::Surfaces(App& app, Options options) {
    m_active = make_surface(app.surface);
    if (app.overlay_surface != kNoSurface) m_overlay = make_surface(static_cast<SurfaceKind>(app.overlay_surface));
    slash_table = builtin_slash_commands();
    frecency_file = options.frecency_file;
    frecency = frecency_file.empty() ? FrecencyStore::load() : FrecencyStore::load_from(frecency_file);
    system = read_system_snapshot(cpu_counters);
    // A processor figure needs two samples some time apart. Waiting here for the second one
    // would hold back the first frame by as long: the frame takes it instead, at its first
    // draw once 200 ms have passed, over the counters read just now.
    next_system_reading = system.at + (options.sample_system ? std::chrono::milliseconds(200) : kSystemReadingInterval);
    colour_option = options.colour;
    set_theme(ThemeMode::Dark);
    // Puts the last Esc far outside the 250 ms window in handle_key, so the first Esc of a session
    // is not taken for the second of a pair.
    last_esc = app.now() - std::chrono::seconds(10);
    list_profiles = [] { return qorva_config::list_profiles(); };
}

void Surfaces::set_theme(ThemeMode mode) {
    theme_mode = mode;
    theme = build_theme(mode, qorva_base::process_environment(), colour_option);
}

// Either side is enough: app.streaming is the interface's own flag, and the engine is asked as
// well so that a turn known only to it still counts.
bool Surfaces::turn_in_progress(const App& app) const {
    return app.streaming || (m_engine && m_engine->turn_in_progress());
}

// Writes back to the place the constructor loaded from. The result is dropped, so a failed save
// does not disturb the session.
void Surfaces::save_frecency() const {
    if (frecency_file.empty()) (void)frecency.save();
    else (void)frecency.save_to(frecency_file);
}

// Takes ownership and keeps at most one surface of each kind: an older parked one of the same kind
// is destroyed first. A null pointer is ignored.
void Surfaces::park(std::unique_ptr<Surface> surface) {
    if (!surface) return;
    const SurfaceKind kind = surface->kind();
    std::erase_if(m_parked, [&](const ParkedSurface& p) { return p.kind == kind; });
    m_parked.push_back(ParkedSurface{kind, std::move(surface)});
}

// Makes kind the active surface and closes any overlay. A parked surface of that kind is preferred
// over a new one, so its state survives the round trip.
void Surfaces::switch_to(App& app, SurfaceKind kind) {
    const SurfaceKind current = m_active->kind();
    app.surface = kind;
    app.overlay_surface = kNoSurface;
    m_overlay.reset();
    // Asking for the surface already shown closes the overlay and nothing more: it is not parked,
    // rebuilt or entered again.
    if (kind == current) return;
    // Built before the exchange so that m_active is never null, even if construction throws. It is
    // thrown away again when a parked surface of this kind is found below.
    std::unique_ptr<Surface> fresh = make_surface(kind);
    park(std::exchange(m_active, std::move(fresh)));
    for (std::size_t i = 0; i < m_parked.size(); ++i)
        if (m_parked[i].kind == kind) {
            m_active = std::move(m_parked[i].surface);
            // The order of m_parked carries no meaning, so the last element fills the gap and
            // nothing needs shifting.
            m_parked[i] = std::move(m_parked.back());
            m_parked.pop_back();
            break;
        }
    m_active->on_enter(app);
}

// Goes back one step to the surface and offset on top of the back stack. The stack must not be
// empty; both callers check that first.
void Surfaces::restore_history_entry(App& app) {
    // Copied out, not referenced, because the pop on the next line destroys the entry.
    const auto [offset, kind] = app.surface_back_stack.back();
    app.surface_back_stack.pop_back();
    app.surface = kind;
    app.overlay_surface = kNoSurface;
    m_overlay.reset();
    // Unlike switch_to there is no early return for the same kind. The surface just parked is then
    // found by the loop and put back, so it still gets its offset restored.
    park(std::exchange(m_active, make_surface(kind)));
    for (std::size_t i = 0; i < m_parked.size(); ++i)
        if (m_parked[i].kind == kind) {
            m_active = std::move(m_parked[i].surface);
            m_parked[i] = std::move(m_parked.back());
            m_parked.pop_back();
            break;
        }
    // The offset is set before on_enter, so the surface already has its old position when it is
    // entered.
    m_active->restore_offset(offset);
    m_active->on_enter(app);
}

// Gives the key to the overlay or the active surface and applies the answer. An exception from the
// surface's handler costs only that keypress: it becomes a notice and the session goes on.
// apply_outcome runs outside the try, so what it throws is not caught here.
void Surfaces::dispatch_key(const Key& key, App& app, bool to_overlay) {
    SurfaceOutcome result = outcome::None{};
    try {
        Surface& target = to_overlay && m_overlay ? *m_overlay : *m_active;
        result = target.handle_key(key, app);
    } catch (const std::exception& e) {
        QLOG_WARN(kTarget, "a key handler failed", {{"error", std::string(e.what())}});
        report_input_failure(app, "handling a keypress");
        return;
    } catch (...) {
        report_input_failure(app, "handling a keypress");
        return;
    }
    if (apply_outcome(std::move(result), app)) app.should_quit = true;
}

// Keys are tried from the most general meaning to the most local: Esc and F4 first, then the
// overlay, then Tab, digits and the help key, and last the active surface. Moving a test changes
// who sees the key.
void Surfaces::handle_key(const Key& key, App& app) {
    const Instant now = app.now();
    const bool plain_esc = key.code == KeyCode::Esc && key.modifiers == 0;
    if (plain_esc) {
        if (m_overlay) {
            // An Esc meant for the overlay must not count as the first of a double press. Dated
            // 500 ms back it falls outside the 250 ms window; the key itself goes on to the
            // overlay below.
            last_esc = now - std::chrono::milliseconds(500);
        } else {
            const bool awaiting = std::any_of(app.tool_cards.begin(), app.tool_cards.end(), [](const ToolCard& c) {
                return c.status == ToolCardStatus::AwaitingApproval;
            });
            // While a reply streams, Esc cancels the turn. When a tool card awaits approval it is
            // passed on instead, so it can reach the surface.
            if (app.streaming && !awaiting) {
                if (apply_outcome(outcome::RunCommand{"/cancel"}, app)) app.should_quit = true;
                return;
            }
            if (m_active->kind() == SurfaceKind::Agent) {
                last_esc = now;
                if (apply_outcome(outcome::Back{}, app)) app.should_quit = true;
                return;
            }
            // A clock that did not move forward counts as no time passed, not as a negative span.
            const auto since = now > last_esc ? now - last_esc : Instant::duration(0);
            // Two Esc presses within 250 ms unwind the whole back stack, not just one step: at 100
            // and 300 ms the gap is 200 and it unwinds, at 100 and 400 ms it does not. The first
            // press has already had its normal effect by then.
            if (!app.surface_back_stack.empty() && since < std::chrono::milliseconds(250)) {
                while (!app.surface_back_stack.empty()) restore_history_entry(app);
                app.pending_plan.reset();
                last_esc = now;
                return;
            }
            last_esc = now;
        }
    } else if (key.code == KeyCode::F && key.function == 4) {
        app.mouse_capture = !app.mouse_capture;
        // Tested before the overlay gets its keys, so F4 works with an overlay open too. The flag
        // changes even when no terminal writer is set.
        if (write_terminal) write_terminal(app.mouse_capture ? qorva_term::mouse_on() : qorva_term::mouse_off());
        return;
    }
    if (m_overlay) {
        dispatch_key(key, app, true);
        return;
    }
    const SurfaceKind k = m_active->kind();
    if (key.code == KeyCode::Tab) {
        // The agents surface, and any that claims Tab at the moment, handles the key itself;
        // elsewhere Tab moves along the ring. The result can be dropped because SwitchTo never
        // asks to quit.
        if (k == SurfaceKind::Agents || m_active->captures_tab(app)) dispatch_key(key, app, false);
        else (void)apply_outcome(outcome::SwitchTo{tab_target(k)}, app);
        return;
    }
    if (key.code == KeyCode::BackTab) {
        if (k == SurfaceKind::Workspace) (void)apply_outcome(outcome::SetMode{next_approval_mode(app.approval_mode)}, app);
        else (void)apply_outcome(outcome::SwitchTo{back_tab_target(k)}, app);
        return;
    }
    if (key.code == KeyCode::Char && key.ch >= U'1' && key.ch <= U'6') {
        if (keeps_digits(k) || m_active->captures_digits(app)) {
            dispatch_key(key, app, false);
        } else {
            // Must follow the same order as tab_target. The range test above keeps the index
            // within 0 to 5: key 1 opens Workspace and key 3 opens Plan.
            static constexpr SurfaceKind kRing[] = {SurfaceKind::Workspace, SurfaceKind::SubAgents, SurfaceKind::Plan,
                                                    SurfaceKind::Config,    SurfaceKind::Plugins,   SurfaceKind::Diagnostics};
            (void)apply_outcome(outcome::SwitchTo{kRing[key.ch - U'1']}, app);
        }
        return;
    }
    if (key.code == KeyCode::Char && key.ch == U'?' && key.modifiers == 0) {
        if (!m_active->captures_help_key(app)) open_key_help();
        else dispatch_key(key, app, false);
        return;
    }
    if (key.code == KeyCode::Esc) {
        if (k == SurfaceKind::Workspace) {
            dispatch_key(key, app, false);
        } else if (k == SurfaceKind::Diagnostics) {
            (void)apply_outcome(outcome::SwitchTo{SurfaceKind::Workspace}, app);
        } else {
            SurfaceOutcome result = outcome::None{};
            try {
                result = m_active->handle_key(key, app);
            } catch (...) {
                report_input_failure(app, "handling a keypress");
                return;
            }
            // No overlay is open at this point, so a surface that asks to be closed is left for
            // the workspace. This is why Esc here is not sent through dispatch_key, which would
            // apply CloseOverlay as it stands.
            if (std::holds_alternative<outcome::CloseOverlay>(result)) result = outcome::SwitchTo{SurfaceKind::Workspace};
            if (apply_outcome(std::move(result), app)) app.should_quit = true;
        }
        return;
    }
    dispatch_key(key, app, false);
}

void Surfaces::handle_paste(std::string text, App& app) {
    try {
        (m_overlay ? *m_overlay : *m_active).handle_paste(std::move(text), app);
    } catch (...) {
        report_input_failure(app, "handling a paste");
    }
}

// Returns true when the application should quit. Only the active surface is ticked, not the
// overlay.
bool Surfaces::on_tick(App& app) {
    const Instant now = app.now();
    if (expire_recent_activity(app.subagents_finished, now)) app.pulses.erase(5);
    if (app.rebind_requested) {
        // Cleared before the attempt, so a failed rebind is reported once and not retried on every
        // tick.
        app.rebind_requested = false;
        // The start's endpoint, model and limits stay; what the save wrote, and a model picked
        // in the session, win over them.
        const RebindChange change{.max_turns = std::exchange(app.rebind_saved_turn_limit, false),
                                  .picked_model = model_override};
        if (m_engine) {
            if (auto result = m_engine->rebind_from_config(app.status.mode_pinned, change)) {
                // The new status replaces the old one whole, so the pinned flag is carried across
                // by hand. A pinned mode also keeps app.approval_mode from being overwritten by
                // the configured one.
                const bool pinned = app.status.mode_pinned;
                app.status = result->status;
                app.status.mode_pinned = pinned;
                if (!pinned) app.approval_mode = result->approval_mode;
                app.rebind_failed = false;
            } else {
                app.rebind_failed = true;
                app.push_notice("The saved settings are not live: " + result.error());
            }
        }
    }
    SurfaceOutcome result = outcome::None{};
    try {
        result = m_active->on_tick(app);
    } catch (...) {
        // A failing tick is treated as having nothing to do. No notice is pushed, since ticks
        // repeat and would fill the transcript.
        result = outcome::None{};
    }
    return apply_outcome(std::move(result), app);
}

void Surfaces::draw(qorva_term::Frame& frame, App& app) { draw_app(*this, frame, frame.area(), app, theme); }

// Sets m_overlay alone and leaves app.overlay_surface as it is; handle_key looks only at m_overlay
// to decide where keys go.
void Surfaces::open_key_help() { m_overlay = std::make_unique<KeyHelpOverlay>(m_active->kind()); }

// Opens the plugins surface in a new state each time, where switch_to would bring back the parked
// one. The parked copy is dropped, and an active one is destroyed instead of being parked.
void Surfaces::open_plugins(App& app) {
    std::erase_if(m_parked, [](const ParkedSurface& p) { return p.kind == SurfaceKind::Plugins; });
    std::unique_ptr<Surface> previous = std::exchange(m_active, make_surface(SurfaceKind::Plugins));
    if (previous->kind() != SurfaceKind::Plugins) park(std::move(previous));
    app.surface = SurfaceKind::Plugins;
    app.overlay_surface = kNoSurface;
    m_overlay.reset();
    m_active->on_enter(app);
}

Surfaces& Surfaces::add_dynamic_commands(std::shared_ptr<EngineBridge> bridge) {
    // The skills have to be read before the next line moves bridge away. A null bridge adds no
    // commands and leaves the session without an engine.
    if (bridge) add_skill_commands(slash_table, bridge->panel_lists().skills);
    m_engine = std::move(bridge);
    return *this;
}

bool Surfaces::run_command(App& app, std::string_view line) { return run_slash_command(*this, app, line); }

// Carries out what a surface asked for and returns true only when the application should quit,
// which only Quit and RunCommand can bring about.
bool Surfaces::apply_outcome(SurfaceOutcome result, App& app) {
    return std::visit(
        [&](auto&& o) -> bool {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, outcome::None>) {
                return false;
            } else if constexpr (std::is_same_v<T, outcome::SwitchTo>) {
                const SurfaceKind before = m_active->kind();
                // What the wizard wrote (provider, model, key) wins over the start's; the endpoint
                // the start named is where its key was checked, and stays.
                const auto* wizard = dynamic_cast<const OnboardingSurface*>(m_active.get());
                const bool wrote = wizard != nullptr && wizard->save_result && !wizard->save_result->failed;
                RebindChange change;
                change.provider = change.model = change.api_key = wrote;
                switch_to(app, o.kind);
                // The engine is rebound only on the way from onboarding to the workspace; any
                // other switch leaves it and the status alone.
                if (o.kind == SurfaceKind::Workspace && before == SurfaceKind::Onboarding && m_engine) {
                    const bool pinned = app.status.mode_pinned;
                    if (auto r = m_engine->rebind_from_config(pinned, change)) {
                        app.status = r->status;
                        if (!pinned) app.approval_mode = r->approval_mode;
                    } else {
                        // The engine could not take the saved choice (a provider this build
                        // cannot start, one without a model, or nothing saved at all): the user
                        // is told why and what to do, and the header still tells what is
                        // configured now, not what the first run started with.
                        if (wrote) app.push_notice("The saved choice is not live: " + r.error());
                        if (auto saved = m_engine->saved_status(change)) {
                            app.status = std::move(*saved);
                        } else {
                            app.status.provider.clear();
                            app.status.model.clear();
                        }
                    }
                    app.status.mode_pinned = pinned;
                }
                return false;
            } else if constexpr (std::is_same_v<T, outcome::OpenOverlay>) {
                app.overlay_surface = static_cast<std::uint8_t>(o.kind);
                // The palette ranks with this dispatcher's own store of command uses.
                auto fresh = o.kind == SurfaceKind::Palette
                                 ? std::make_unique<PaletteSurface>(builtin_slash_commands(), frecency, frecency_file)
                                 : make_surface(o.kind);
                // Entered before it replaces the old overlay, so if on_enter throws, m_overlay
                // still holds the previous one.
                fresh->on_enter(app);
                m_overlay = std::move(fresh);
                return false;
            } else if constexpr (std::is_same_v<T, outcome::CloseOverlay>) {
                app.overlay_surface = kNoSurface;
                m_overlay.reset();
                return false;
            } else if constexpr (std::is_same_v<T, outcome::PasteToActive>) {
                app.overlay_surface = kNoSurface;
                m_overlay.reset();
                // Goes to m_active directly and not through Surfaces::handle_paste, so the text
                // lands in the surface below the overlay that was just closed.
                m_active->handle_paste(std::move(o.text), app);
                return false;
            } else if constexpr (std::is_same_v<T, outcome::Submit>) {
                submit_input(*this, app, std::move(o.text));
                return false;
            } else if constexpr (std::is_same_v<T, outcome::Queue>) {
                // There is a single slot: a second message replaces the first, and a blank one is
                // ignored and leaves the queued message in place.
                if (qorva_base::trim(o.text).empty()) return false;
                const bool replacing = app.queued_message.has_value();
                app.queued_message = std::move(o.text);
                app.push_notice(replacing ? "Replaced the queued message — it will be sent when this turn ends."
                                          : "Message queued — it will be sent when this turn ends.");
                return false;
            } else if constexpr (std::is_same_v<T, outcome::RunCommand>) {
                app.overlay_surface = kNoSurface;
                // The overlay is closed before the command runs, so one that the command itself
                // opens stays open.
                m_overlay.reset();
                return run_command(app, o.line);
            } else if constexpr (std::is_same_v<T, outcome::Approve>) {
                if (m_engine) m_engine->approve(o.call_id, o.answer, o.scope);
                // The card is resolved with or without an engine, so it does not stay open waiting
                // for an answer.
                resolve_tool_card(app, o.call_id, true);
                return false;
            } else if constexpr (std::is_same_v<T, outcome::Decline>) {
                if (m_engine) m_engine->deny_approval(o.call_id, o.reason);
                resolve_tool_card(app, o.call_id, false);
                return false;
            } else if constexpr (std::is_same_v<T, outcome::SetMode>) {
                if (m_engine) m_engine->approvals()->set_mode(qorva_protocol::approval_mode_of(o.mode));
                app.approval_mode = o.mode;
                return false;
            } else if constexpr (std::is_same_v<T, outcome::Quit>) {
                app.should_quit = true;
                return true;
            } else {
                static_assert(std::is_same_v<T, outcome::Back>);
                if (app.surface_back_stack.empty()) return false;
                // Has to come first, because restore_history_entry overwrites app.surface. Leaving
                // an agent's transcript also ends the focus on that agent.
                if (app.surface == SurfaceKind::Agent) app.focused_agent.reset();
                restore_history_entry(app);
                last_esc = app.now();
                return false;
            }
        },
        std::move(result));
}

// The trimmed text is used for the blank check and the input history; the transcript and the
// engine get the text as it was typed.
void submit_input(Surfaces& s, App& app, std::string text) {
    const std::string trimmed(qorva_base::trim(text));
    if (trimmed.empty()) return;
    // Repeating the last message adds no second entry, though an equal one further back does. The
    // history keeps the newest 50.
    if (app.input_history.empty() || app.input_history.back() != trimmed) {
        app.input_history.push_back(trimmed);
        while (app.input_history.size() > 50) app.input_history.pop_front();
    }
    app.history_position.reset();
    bool recorded = false;
    for (auto word : qorva_base::split_whitespace(text)) {
        // Words such as @src/a.cpp are recorded without the sign, as src/a.cpp; a lone @ is
        // skipped. The words are read from text, so this loop has to finish before text is moved
        // to the engine.
        if (word.size() < 2 || word.front() != '@') continue;
        while (!word.empty() && word.front() == '@') word.remove_prefix(1);
        s.frecency.record(word);
        recorded = true;
    }
    if (recorded) s.save_frecency();
    app.transcript.push_back(TranscriptEntry{TranscriptRole::User, {TextBlock{text}}});
    (void)app.trim_transcript();
    if (s.m_engine) {
        // Raised before use, so each turn gets its own id: a counter at 4 sends "tui-5".
        ++s.message_counter;
        s.m_engine->submit_turn(std::move(text), fmt::format("tui-{}", s.message_counter));
    } else {
        app.push_notice("(no engine attached — message not sent)");
    }
}

} // namespace qorva_cli::tui

namespace qorva_cli::tui {

// Returns a new surface that has not been entered; calling on_enter is left to the caller. The
// palette made here does not share the dispatcher's record of command uses, so apply_outcome
// builds that one itself.
std::unique_ptr<Surface> make_surface(SurfaceKind kind) {
    switch (kind) {
        case SurfaceKind::Workspace: return std::make_unique<WorkspaceSurface>();
        case SurfaceKind::Agent: return std::make_unique<AgentTranscriptSurface>();
        case SurfaceKind::Agents: return std::make_unique<AgentNavigator>();
        case SurfaceKind::SubAgents: return std::make_unique<SubAgentMonitor>();
        case SurfaceKind::Plan: return std::make_unique<PlanReview>();
        case SurfaceKind::Plugins: return std::make_unique<PluginsSurface>();
        case SurfaceKind::Diagnostics: return std::make_unique<DiagnosticsSurface>();
        case SurfaceKind::Palette: return std::make_unique<PaletteSurface>();
        case SurfaceKind::Onboarding:
            return std::make_unique<OnboardingSurface>(scan_provider_keys(qorva_base::process_environment()));
        case SurfaceKind::Config: return std::make_unique<ConfigSurface>();
        // Keeps the result non-null for a number that matches no known kind, as can come from the
        // cast of app.overlay_surface.
        default: return std::make_unique<PlaceholderSurface>(kind);
    }
}

} // namespace qorva_cli::tui
