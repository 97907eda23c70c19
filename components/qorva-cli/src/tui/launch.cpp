#include <qorva_cli/tui/rewind.hpp>

#include <qorva_base/thread.hpp>
#include <qorva_cli/tui/launch.hpp>

#include "output.hpp"


#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_cli/builtin_plugins.hpp>
#include <qorva_cli/stop_signals.hpp>
#include <qorva_cli/tui/event_bridge.hpp>
#include <qorva_cli/tui/event_tap.hpp>
#include <qorva_cli/tui/history.hpp>
#include <qorva_cli/tui/render/diff.hpp>
#include <qorva_cli/tui/restore.hpp>
#include <qorva_cli/tui/statusline.hpp>
#include <qorva_cli/tui/surfaces/plugins/plugins.hpp>
#include <qorva_cli/tui/surfaces/surfaces.hpp>

#include <qorva_agent/engine/session_start.hpp>
#include <qorva_agent/session/store.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_mcp/client/manager.hpp>
#include <qorva_protocol/approval.hpp>
#include <qorva_term/buffer/terminal.hpp>
#include <qorva_term/input/reader.hpp>
#include <qorva_term/tty/tty.hpp>

#include <fmt/format.h>

#include <pthread.h>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

namespace qorva_cli::tui {

namespace qp = qorva_protocol;
namespace qe = qorva_agent::engine;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLogTarget = "qorva_cli::tui";
/// How long leaving the UI waits for a cancelled turn to let go of the engine.
constexpr std::chrono::milliseconds kExitEngineWait{2000};

qorva_base::Error with_context(std::string_view context, const qorva_base::Error& cause) {
    return qorva_base::Error(fmt::format("{}: {}", context, cause.display()));
}

qp::ApprovalMode registry_mode(const qorva_config::LoadedConfig& config, bool force) {
    if (force) return qp::ApprovalMode::Force;
    switch (config.approval_mode) {
        case qorva_config::ApprovalMode::Default: return qp::ApprovalMode::Default;
        case qorva_config::ApprovalMode::AutoEdit: return qp::ApprovalMode::AutoEdit;
        case qorva_config::ApprovalMode::Force: return qp::ApprovalMode::Force;
    }
    return qp::ApprovalMode::Default;
}

/// How long the terminal may take to say where its cursor stands: longer than a slow link's
/// round trip or a busy machine's; a terminal that has not answered by then is never asked
/// again. Nothing waits for it but an Esc key pressed while the question is out.
constexpr auto kWidthAnswerWait = std::chrono::milliseconds(2000);

using InputSender = qorva_runtime::UnboundedSender<qorva_term::InputEvent>;

/// The input reader thread: batches of terminal input onto the loop's channel. The answers to
/// `question` are held until whole, however they are cut between reads.
void run_input_reader(int fd, InputSender tx, std::shared_ptr<WakeSignal> wake,
                      std::shared_ptr<qorva_term::CursorQuestion> question) {
    pthread_setname_np(pthread_self(), "qvl-input");
    qorva_term::InputReader reader(fd, true, std::move(question));
    for (;;) {
        auto batch = reader.read_batch(std::chrono::milliseconds(50), 8192);
        if (!batch || tx.is_closed()) break;
        bool sent = false;
        for (auto& event : *batch) {
            if (!tx.send(std::move(event))) return;
            sent = true;
        }
        if (sent) wake->notify();
    }
    // Dropping the sender closes the channel: the loop quits through its normal exit.
    tx = InputSender();
    wake->notify();
}

bool is_quit_key(const qorva_term::Key& key) {
    return key.code == qorva_term::KeyCode::Char && key.ch == U'c' && (key.modifiers & qorva_term::Control) != 0;
}

bool is_suspend_key(const qorva_term::Key& key) {
    return key.code == qorva_term::KeyCode::Char && key.ch == U'z' && key.modifiers == qorva_term::Control;
}

void plan_sync(App& app, Surfaces& surfaces) {
    // A pending plan holds the plan review on screen until it is approved or discarded.
    if (app.pending_plan && app.surface != SurfaceKind::Plan && surfaces.overlay() == nullptr)
        surfaces.switch_to(app, SurfaceKind::Plan);
    else if (!app.pending_plan && app.surface == SurfaceKind::Plan) surfaces.switch_to(app, SurfaceKind::Workspace);
}

/// Draws one frame; stores the frame number and applies the silence rule first.
std::expected<void, qorva_base::Error> draw_frame(qorva_term::Terminal& terminal, App& app, Surfaces& surfaces,
                                                  std::uint64_t frame_number) {
    app.frame_tick = frame_number;
    const Instant now = app.now();
    if (app.activity.kind == ActivityState::Kind::DraftingReply && now - app.last_delta_at > std::chrono::seconds(15)) {
        app.activity = ActivityState::of(ActivityState::Kind::WrappingUp);
        app.activity_since = now;
    }
    auto drawn = terminal.draw([&](qorva_term::Frame& f) { surfaces.draw(f, app); });
    if (!drawn) return std::unexpected(with_context("failed to draw frame", drawn.error()));
    return {};
}

} // namespace

std::expected<void, qorva_base::Error> start_tui(TuiStartArgs args) {
    // The terminal: raw mode, the UI's screen modes, and the hook that restores both on a panic.
    if (auto raw = qorva_term::enable_raw_mode(args.input_fd); !raw)
        return std::unexpected(with_context("failed to enable terminal raw mode", raw.error()));
    qorva_term::set_restore_output(args.output_fd);
    if (auto modes = qorva_term::write_all(args.output_fd, qorva_term::ui_modes_on(/*mouse=*/true)); !modes) {
        restore_terminal();
        return std::unexpected(with_context("failed to enter alternate screen", modes.error()));
    }
    install_panic_hook();
    // The drawing surface, at the terminal's size.
    qorva_term::FdBackend backend(args.output_fd);
    auto size = backend.size();
    if (!size) {
        restore_terminal();
        return std::unexpected(with_context("failed to initialize terminal", size.error()));
    }
    qorva_term::Terminal terminal(backend, *size);
    // The composer's cursor and the text after a joined emoji or a zero-width character stand
    // where this terminal draws them, whatever its width table: it is asked, once per cluster.
    terminal.measure_widths(kWidthAnswerWait);

    // The app, the surfaces that draw and dispatch it, and the task that feeds it protocol events.
    auto shared = std::make_shared<SharedApp>(args.first_run || args.config_missing ? SurfaceKind::Onboarding
                                                                                    : SurfaceKind::Workspace);
    auto wake = std::make_shared<WakeSignal>();
    // SIGTERM and SIGHUP leave as the user leaves: the turn stops and keeps what it answered,
    // the terminal is restored, and the run ends with the signal's status.
    const StopSignals term(
        [shared, wake] {
            {
                std::lock_guard lock(shared->mutex);
                shared->app.should_quit = true;
            }
            wake->notify();
        },
        StopOn::TermOnly);
    std::optional<Surfaces> created;
    {
        std::lock_guard lock(shared->mutex);
        created.emplace(shared->app,
                        Surfaces::Options{.sample_system = true,
                                          .frecency_file = {},
                                          .colour = args.no_color ? ColourOption::Off : ColourOption::FromEnvironment});
    }
    Surfaces& surfaces = *created;
    surfaces.add_dynamic_commands(args.bridge);
    surfaces.write_terminal = [fd = args.output_fd](std::string_view bytes) { (void)qorva_term::write_all(fd, bytes); };
    surfaces.plugins_command = [](std::string_view line) { return plugins_command_line(line); };
    {
        std::lock_guard lock(shared->mutex);
        App& app = shared->app;
        app.status = args.status;
        if (args.bridge) app.turn_start_copies = args.bridge->turn_start_copies;
        app.base_url_override = args.base_url;
        app.context_tokens = args.context_used;
        app.context_window = args.context_window;
        if (!args.transcript.empty()) {
            app.transcript = std::move(args.transcript);
            app.tool_cards = std::move(args.cards);
        }
        for (auto& notice : args.notices) app.push_notice(std::move(notice));
    }
    auto bridge_task = spawn_protocol_bridge(*args.runtime, std::move(args.events), shared, wake);

    // The status line runs no command of its own yet.
    start_statusline(*args.runtime, std::nullopt);
    // The input reader, on a thread of its own.
    auto [input_tx, input_rx] = qorva_runtime::unbounded_channel<qorva_term::InputEvent>();
    qorva_base::start_thread_or_throw([fd = args.input_fd, tx = std::move(input_tx), wake,
                                       question = terminal.cursor_question()]() mutable {
        run_input_reader(fd, std::move(tx), wake, std::move(question));
    }).detach();

    // A frame that cannot be written to a terminal that went away (a closed window, a killed
    // pane) is no failure of the UI: it leaves as the user leaves, and the session keeps what
    // the turn answered.
    auto unless_gone = [fd = args.output_fd](qorva_base::Error error) -> std::optional<qorva_base::Error> {
        if (qorva_term::terminal_hung_up(fd)) return std::nullopt;
        return error;
    };
    // The loop: input, events and redraws until the app quits.
    bool dirty = true;
    std::uint64_t last_generation = std::numeric_limits<std::uint64_t>::max();
    auto last_draw_at = Clock::now();
    std::optional<qorva_base::Error> failure;
    for (;;) {
        bool animating = false;
        {
            std::lock_guard lock(shared->mutex);
            App& app = shared->app;
            if (app.should_quit) break;
            plan_sync(app, surfaces);
            if (app.queued_message && !app.streaming && !(args.bridge && args.bridge->turn_in_progress())) {
                std::string text = std::move(*app.queued_message);
                app.queued_message.reset();
                submit_input(surfaces, app, std::move(text));
            }
            if (surfaces.on_tick(app)) app.should_quit = true;
            (void)app.publish_snapshot(std::chrono::seconds(2));
            const std::uint64_t generation = shared->redraw_generation;
            animating = app.animating();
            if (Clock::now() - last_draw_at >= std::chrono::seconds(1) || dirty || generation != last_generation ||
                animating) {
                if (auto drawn = draw_frame(terminal, app, surfaces, ++app.frame_count); !drawn) {
                    failure = unless_gone(drawn.error());
                    break;
                }
                last_generation = generation;
                last_draw_at = Clock::now();
                dirty = false;
            }
            // The first diff drawn looked for the highlighter; a module it passed over is told once.
            for (auto& line : take_highlighter_notices()) {
                app.push_notice(std::move(line));
                dirty = true;
            }
        }
        (void)wake->wait_for(animating ? std::chrono::milliseconds(33) : std::chrono::milliseconds(1000));
        if (qorva_term::take_resumed()) {
            // Back from a suspend, which gave the terminal back: take it again and draw it all.
            std::lock_guard lock(shared->mutex);
            (void)qorva_term::enable_raw_mode(args.input_fd);
            (void)qorva_term::write_all(args.output_fd, qorva_term::ui_modes_on(shared->app.mouse_capture));
            if (auto now = backend.size()) terminal.resize(*now);
            dirty = true;
        }

        std::vector<qorva_term::InputEvent> batch;
        bool closed = false;
        for (;;) {
            auto got = input_rx.try_recv();
            if (got) {
                batch.push_back(std::move(*got));
                continue;
            }
            closed = got.error().kind() == qorva_runtime::RecvError::Kind::Closed;
            break;
        }
        if (batch.empty()) {
            if (closed) {
                std::lock_guard lock(shared->mutex);
                shared->app.should_quit = true;
            }
            continue;
        }
        dirty = true;
        std::lock_guard lock(shared->mutex);
        App& app = shared->app;
        std::optional<qorva_term::Resize> resize;
        for (auto& event : batch) {
            if (auto* key = std::get_if<qorva_term::Key>(&event)) {
                if (is_quit_key(*key)) {
                    if (app.quit_armed) {
                        app.should_quit = true;
                        break;
                    }
                    app.quit_armed = true;
                    if (app.should_quit) break;
                    continue;
                }
                app.quit_armed = false;
                if (is_suspend_key(*key)) {
                    // Raw mode takes Ctrl-Z as a key: it suspends as on a shell's line. The stop's
                    // handler gives the terminal back first; a run without job control (the
                    // stop ignored) stays.
                    (void)::raise(SIGTSTP);
                    continue;
                }
                surfaces.handle_key(*key, app);
            } else if (auto* paste = std::get_if<qorva_term::Paste>(&event)) {
                surfaces.handle_paste(std::move(paste->text), app);
            } else if (auto* r = std::get_if<qorva_term::Resize>(&event)) {
                if (r->columns == 0 || r->rows == 0) {
                    app.terminal_unfocused = true;
                } else {
                    app.terminal_unfocused = false;
                    resize = *r;
                }
            } else if (auto* mouse = std::get_if<qorva_term::Mouse>(&event)) {
                Surface& target = surfaces.overlay() != nullptr ? *surfaces.overlay() : surfaces.active();
                if (surfaces.apply_outcome(target.handle_mouse(*mouse, app), app)) app.should_quit = true;
            } else if (std::holds_alternative<qorva_term::FocusGained>(event)) {
                app.terminal_unfocused = false;
            } else if (std::holds_alternative<qorva_term::FocusLost>(event)) {
                app.terminal_unfocused = true;
            } else if (auto* report = std::get_if<qorva_term::CursorReport>(&event)) {
                (void)terminal.take_cursor_report(*report); // the frame after this batch uses it
            }
        }
        if (resize && !app.should_quit) {
            terminal.resize(qorva_term::TermSize{resize->columns, resize->rows});
            plan_sync(app, surfaces);
            if (auto drawn = draw_frame(terminal, app, surfaces, ++app.frame_count); !drawn) {
                failure = unless_gone(drawn.error());
                break;
            }
        }
    }

    if (!failure && args.bridge) {
        // A turn still running would hold the engine until its stream ends: stop it first, and
        // let its end (its save, its stop hooks) finish. A tool that does not stop at once (a
        // long command, a slow server) must not keep the user in a screen that no longer
        // answers: after a short wait the UI leaves without it; what the session saved so far
        // stays saved.
        args.bridge->cancel_turn();
        if (!args.bridge->engine()->lock_for(kExitEngineWait))
            QLOG_WARN(kLogTarget, "leaving with the engine still busy; the turn's end is not waited for");
    }
    restore_terminal();
    bridge_task.request_abort();
    {
        // The copies of the files the turns touched go with the UI, however it ends.
        std::lock_guard lock(shared->mutex);
        if (shared->app.turn_start_copies) shared->app.turn_start_copies->close_turn();
        remove_checkpoint_folder(shared->app);
    }
    if (failure) return std::unexpected(*failure);
    return {};
}

std::vector<HookListEntry> hook_listing(const qorva_config::HooksConfig& hooks) {
    std::vector<HookListEntry> out;
    for (const auto& hook : hooks.pre_tool_use) out.push_back({hook.name, "pre-tool-use"});
    for (const auto& hook : hooks.post_tool_use) out.push_back({hook.name, "post-tool-use"});
    for (const auto& hook : hooks.stop) out.push_back({hook.name, "stop"});
    return out;
}

std::vector<SkillCommandEntry> skill_command_listing(const std::vector<qe::SkillEntry>& catalog) {
    std::vector<SkillCommandEntry> out;
    for (const auto& skill : catalog)
        if (!skill.hidden_from_model) out.push_back({skill.name, skill.description, skill.user_invocable});
    return out;
}

std::vector<McpServerStatus> mcp_server_listing(const std::vector<std::shared_ptr<qorva_mcp::McpManager>>& managers) {
    std::vector<McpServerStatus> out;
    for (const auto& manager : managers) {
        if (!manager) continue;
        for (auto& name : manager->server_names()) {
            const bool alive = manager->find(name) != nullptr && manager->is_server_alive(name);
            out.push_back({std::move(name), alive});
        }
    }
    return out;
}

std::expected<void, qorva_base::Error> run_interactive(InteractiveInputs inputs) {
    if (inputs.runtime == nullptr) return std::unexpected(qorva_base::Error("no runtime to run on"));
    // The terminal is the UI's: a save's wait for the session index lock is told to the log.
    qorva_agent::session::set_index_lock_wait_notice(
        [](std::string_view line) { QLOG_WARN(kLogTarget, std::string(line)); });
    struct NoticeBack {
        ~NoticeBack() { qorva_agent::session::set_index_lock_wait_notice(nullptr); }
    } notice_back;
    const auto& config = inputs.config;
    // What the UI shows before the engine exists: the status, the hooks, the session store, and
    // whether a configuration file exists.
    const StatusSnapshot status = build_status_snapshot(config);
    auto hooks = hook_listing(config.hooks);
    const SessionStoreHandle store{config.session.directory, true, config.session.max_sessions};
    struct stat st{};
    const bool config_missing =
        ::stat(qorva_config::user_config_path().c_str(), &st) != 0 && !inputs.configured_on_command_line;
    // The UI channel and its sink; the approvals.
    auto [tx, rx] = qorva_runtime::unbounded_channel<qp::ProtocolEvent>();
    auto muted = std::make_shared<MutedTurns>();
    auto sink = std::make_shared<ChannelSink>(tx, muted);
    auto approvals = std::make_shared<qp::ApprovalRegistry>(std::chrono::seconds(300));
    approvals->set_mode(registry_mode(config, inputs.force));
    // The engine, with the resumed session when there is one.
    auto builder = qorva_agent::bootstrap::agent_builder(config, inputs.working_dir.string(), sink);
    builder.plugin_runtimes = program_plugin_runtimes();
    if (inputs.resumed) {
        builder = std::move(builder).with_session(std::move(inputs.resumed->session),
                                                  std::move(inputs.resumed->read));
        inputs.resumed.reset();
    } else if (inputs.resume_id) {
        qorva_agent::session::SessionStore sessions(config.session.directory, config.session.max_sessions);
        qorva_agent::session::SessionOnDisk read;
        auto loaded = sessions.load_session(*inputs.resume_id, read);
        if (!loaded) return std::unexpected(qorva_base::Error(loaded.error().display()));
        builder = std::move(builder).with_session(std::move(*loaded), std::move(read));
    }
    // Starting the configured MCP servers waits for each to answer, seconds for a slow one, while
    // the screen would sit unchanged: say what is awaited.
    if (!config.mcp.servers.empty() && ::isatty(STDERR_FILENO) == 1) {
        std::string names;
        for (const auto& [name, server] : config.mcp.servers) names += (names.empty() ? "" : ", ") + name;
        write_err(fmt::format("Waiting for MCP servers to start: {} \u2026\n", names));
    }
    auto boot = qorva_agent::bootstrap::bootstrap_engine(std::move(builder), config, *inputs.runtime);
    if (!boot) return std::unexpected(boot.error());
    auto owner = std::make_shared<qorva_agent::bootstrap::BootstrapResult>(std::move(*boot));
    qe::Engine& engine = owner->engine;
    // The user's name, ahead of the system prompt.
    if (auto name = qorva_config::configured_user_name()) {
        const std::string head = fmt::format("You are talking to {}.", *name);
        if (!qorva_base::trim(head).empty()) engine.prepend_system_prompt(head + "\n\n");
    }
    // The session record, memory and the start hooks.
    if (auto started = engine.start_session(inputs.working_dir.string(), config.provider_name, inputs.session_id);
        !started)
        return std::unexpected(qorva_base::Error(started.error().display()));
    // A resumed conversation as the transcript.
    Transcript transcript;
    if (inputs.resume_id) transcript = transcript_from_history(engine.conversation());
    // Approvals wait on the registry; the tool events go through the tap.
    engine.set_approval_registry(approvals, inputs.runtime);
    engine.set_protocol_writer(std::make_shared<EventTap>(tx, muted));
    // Each file as it was before a turn first changes it, for /rewind.
    auto turn_start_copies = std::make_shared<TurnStartCopies>();
    engine.set_before_write_hook(turn_start_copies);
    // What the UI lists beside the conversation.
    auto skills = engine.skill_catalog() ? skill_command_listing(*engine.skill_catalog()) : std::vector<SkillCommandEntry>{};
    auto mcp = mcp_server_listing(owner->mcp_managers);
    // The bridge between the UI and the engine.
    auto locked = std::make_shared<LockedEngine>();
    locked->engine = &engine;
    locked->owner = owner;
    locked->party = qorva_providers::error_party(config);
    auto bridge = std::make_shared<EngineBridge>(locked, approvals, tx, *inputs.runtime, muted);
    bridge->project_root = inputs.working_dir.string();
    bridge->turn_start_copies = turn_start_copies;
    bridge->sessions_dir = store;
    bridge->skill_commands = std::move(skills);
    bridge->mcp_servers = std::move(mcp);
    bridge->hooks = std::move(hooks);
    // Rebinds resolve with what the start was given on its command line and in its environment
    // (the wizard's saved configuration runs where the command line pointed it).
    const bool wizard = inputs.first_run || config_missing;
    bridge->start_overrides = inputs.overrides;
    if (inputs.base_url && !bridge->start_overrides.base_url) bridge->start_overrides.base_url = inputs.base_url;
    // The launch keeps no sender of its own: the channel closes when the engine side is gone.
    tx = EventSender();
    sink.reset();
    // The UI, with what it shows at its start; its servers close when it ends.
    TuiStartArgs args{status,
                      bridge,
                      std::move(transcript.entries),
                      std::move(transcript.cards),
                      std::move(rx),
                      0,
                      config.compact.context_window,
                      config_missing,
                      inputs.first_run,
                      inputs.runtime,
                      0,
                      1,
                      wizard ? inputs.base_url : std::nullopt,
                      std::move(inputs.notices),
                      inputs.no_color};
    const auto managers = owner->mcp_managers;
    auto ran = start_tui(std::move(args));
    // A failed UI only drops its servers; a finished one closes them, printing its own failures.
    if (!ran) return ran;
    for (const auto& manager : managers)
        if (manager) manager->shutdown();
    return {};
}

} // namespace qorva_cli::tui
