#include <qorva_cli/doctor/doctor.hpp>
#include <qorva_cli/skills_audit/skills_audit.hpp>
#include <qorva_cli/startup.hpp>
#include <qorva_agents_pack/manifests.hpp>

#include "dispatch.hpp"
#include "output.hpp"

#include <qorva_cli/crash_sentinel.hpp>
#include <qorva_cli/cron/command.hpp>
#include <qorva_cli/json_stream/run.hpp>
#include <qorva_cli/memory_commands.hpp>
#include <qorva_cli/prompt_modes.hpp>
#include <qorva_cli/providers/model_family.hpp>
#include <qorva_cli/stop_signals.hpp>
#include <qorva_replay/replay.hpp>
#include <qorva_cli/terminal_output.hpp>
#include <qorva_cli/tui/launch.hpp>

#include <qorva_agent/backends/audio_capture.hpp>
#include <qorva_agent/bootstrap/bootstrap.hpp>
#include <qorva_agent/session/store.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/thread.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_providers/request_limits.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/time.hpp>
#include <qorva_compact/compaction.hpp>
#include <qorva_config/default_template.hpp>
#include <qorva_config/legacy_yaml.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_cron/presence.hpp>
#include <qorva_cron/runner.hpp>
#include <qorva_config/private_state.hpp>
#include <qorva_cli/trust_record.hpp>
#include <qorva_config/project_trust.hpp>
#include <qorva_memory/db/vec_extension.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_egress/egress_policy.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_runtime/service.hpp>
#include <qorva_sandbox/home_view.hpp>
#include <qorva_skills/dirs/dirs.hpp>
#include <qorva_term/tty/tty.hpp>

#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace qorva_cli {

namespace {

/// The log writer's guard, owned by whoever takes it first: the end of the run, or the Ctrl-C
/// watcher that flushes it before ending the process.
std::atomic<qorva_base::LogGuard*> g_log_guard{nullptr};

void release_log_guard() { delete g_log_guard.exchange(nullptr); }

/// Keeps the log guard for the run and releases it on every way out of async_main.
struct LogGuardHolder {
    explicit LogGuardHolder(qorva_base::LogGuard guard) {
        g_log_guard.store(new qorva_base::LogGuard(std::move(guard)));
    }
    ~LogGuardHolder() { release_log_guard(); }
    LogGuardHolder(const LogGuardHolder&) = delete;
    LogGuardHolder& operator=(const LogGuardHolder&) = delete;
};

std::mutex g_interrupt_mutex;
std::function<void()> g_interrupt_hook;

/// Set by SIGTERM's and SIGHUP's handler outside the modes that stop on them themselves
/// (StopSignals) to the signal that came: the watcher then ends the run as at Ctrl-C, with that
/// signal's status.
std::atomic<int> g_term_pending{0};

extern "C" void qorva_term_to_watcher(int signal_number) {
    int none = 0;
    (void)g_term_pending.compare_exchange_strong(none, signal_number);
    // The watcher is the one thread that takes SIGINT; it looks at the flag first.
    (void)::kill(::getpid(), SIGINT);
}

void start_ctrl_c_watcher(std::filesystem::path marker) {
    // SIGTERM and SIGHUP, where no mode stops on them itself (start-up, the close of a run, the
    // commands that end by themselves), end the run as Ctrl-C does: the marker goes, the
    // terminal is given back. Their default action would leave the marker for the next run to
    // warn of.
    struct sigaction previous[2] {};
    (void)install_stop_handler(qorva_term_to_watcher, previous);
    qorva_base::start_thread_or_throw([marker = std::move(marker)] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGINT);
        for (;;) {
            int signal_number = 0;
            // When the wait cannot be set up at all, proceed exactly as on Ctrl-C.
            const bool waited = sigwait(&set, &signal_number) == 0;
            if (const int ending = g_term_pending.exchange(0); ending != 0) {
                qorva_term::restore_terminal_now();
                end_process_now(marker, 128 + ending);
            }
            std::function<void()> hook;
            {
                std::lock_guard lock(g_interrupt_mutex);
                hook = std::exchange(g_interrupt_hook, nullptr);
            }
            if (!waited || !hook) on_interrupt(marker);
            hook(); // a second Ctrl-C finds no hook and ends the process
        }
    }).detach();
}

/// The crash sentinel at start-up: warn about a marker a crashed run left behind, then arm it.
std::optional<CrashSentinel> check_and_arm_sentinel(bool interactive) {
    const auto path = crash_sentinel_path();
    // A marker whose holders all still run belongs to runs beside this one in the same home.
    if (left_by_crash(path)) {
        if (interactive) {
            QLOG_WARN(kStartupLogTarget,
                      "previous run did not shut down cleanly (crash sentinel found)",
                      {{"path", path.string()}});
        } else {
            write_err(fmt::format("quorvel-core: warning: previous run did not shut down cleanly "
                                  "(crash sentinel found at {})\n",
                                  path.string()));
        }
    }
    auto armed = CrashSentinel::arm(path);
    if (armed) return std::move(*armed);
    const std::string error = qorva_base::io_error_display(armed.error());
    if (interactive) {
        QLOG_WARN(kStartupLogTarget, "could not arm crash sentinel",
                  {{"path", path.string()}, {"error", error}});
    } else {
        write_err(fmt::format("quorvel-core: warning: could not arm crash sentinel at {}: {}\n",
                              path.string(), error));
    }
    return std::nullopt;
}

/// What a print-and-exit option does in place of a run.
using PrintAndExit = std::function<RunResult()>;

/// The first of the print-and-exit options given, in their order, not yet run; nothing when none
/// of them is given. Picked before it runs, so that a start knows early whether it goes on to an
/// engine.
std::optional<PrintAndExit> print_and_exit_option(const Cli& cli) {
    if (cli.doctor) {
        return []() -> RunResult {
            const auto rows = doctor::run_doctor_checks(doctor::system_probes());
            write_out(doctor::render_doctor_report(rows));
            return static_cast<unsigned>(doctor::doctor_exit_status(rows));
        };
    }
    if (cli.config_path) {
        return []() -> RunResult {
            write_out(qorva_config::user_config_path().string() + "\n");
            return 0u;
        };
    }
    if (cli.skills_path) {
        return []() -> RunResult {
            std::error_code ec;
            const auto cwd = std::filesystem::current_path(ec);
            write_out(qorva_skills::skills_path_listing(
                ec ? std::nullopt : std::optional<std::filesystem::path>(cwd)));
            return 0u;
        };
    }
    if (cli.skills_audit) {
        return [&cli]() -> RunResult {
            std::error_code ec;
            const auto cwd = std::filesystem::current_path(ec);
            if (ec) return std::unexpected(qorva_base::Error("read the working directory", qorva_base::Error(ec.message())));
            auto done = skills_audit::run_skills_audit(cwd, cli.skills_audit_stale_days,
                                                       [](std::string_view text) { write_out(text); });
            if (!done) return std::unexpected(done.error());
            return 0u;
        };
    }
    if (cli.skills_promote) {
        return [&cli] {
            return change_procedure_status(*cli.skills_promote, qorva_memory::ProcedureStatus::Active,
                                           write_out);
        };
    }
    if (cli.skills_archive) {
        return [&cli] {
            return change_procedure_status(*cli.skills_archive,
                                           qorva_memory::ProcedureStatus::Archived, write_out);
        };
    }
    if (cli.memory_show) return [&cli] { return show_memory(*cli.memory_show, write_out); };
    if (cli.replay) {
        return [&cli]() -> RunResult {
            std::string out;
            auto done = qorva_replay::replay_trace(*cli.replay, cli.replay_diff,
                                                   cli.replay_force_version_skew, out);
            write_out(out);
            if (!done) return std::unexpected(done.error());
            return 0u;
        };
    }
    if (cli.list_agents) {
        return []() -> RunResult {
            write_out(qorva_agents_pack::list_agents_text());
            return 0u;
        };
    }
    if (cli.init_config) {
        return []() -> RunResult {
            auto done = qorva_config::init_config_file(
                qorva_base::process_environment(),
                [](std::string_view line) { write_err(std::string(line) + "\n"); });
            if (!done)
                return std::unexpected(qorva_base::Error(qorva_base::io_error_display(done.error())));
            return 0u;
        };
    }
    return std::nullopt;
}

qorva_base::Error load_error(const qorva_config::LoadError& error) {
    return qorva_base::Error(error.display());
}

/// A session index that cannot be read would keep every saved session from the list and from
/// `--continue` for good, although their files are all there: the first run that finds it sets
/// it aside and rebuilds it from those files, and says so once.
void mend_session_index(const qorva_config::LoadedConfig& config, bool interactive) {
    const qorva_agent::session::SessionStore store(config.session.directory, config.session.max_sessions);
    auto mended = store.mend_index();
    if (!mended) {
        // The run goes on and meets the index's own error where it reads it.
        QLOG_WARN(kStartupLogTarget, "could not rebuild the session index",
                  {{"error", mended.error().display()}});
        return;
    }
    if (!*mended) return;
    const auto& mend = **mended;
    std::string line = fmt::format(
        "quorvel-core: warning: {}; it was set aside as {} and the index was rebuilt from {} "
        "session files",
        mend.cause, mend.set_aside.string(), mend.sessions);
    if (!mend.unreadable.empty())
        line += fmt::format(" ({} more could not be read and are not listed, first {})",
                            mend.unreadable.size(), mend.unreadable.front().string());
    if (interactive)
        QLOG_WARN(kStartupLogTarget, "rebuilt the session index",
                  {{"cause", mend.cause}, {"set_aside", mend.set_aside.string()}});
    write_err(line + "\n");
}

/// Entries that a run killed, or kept from the index lock, between its session file and its
/// entry left missing or stale are entered again before the index is read for the user; an
/// entry whose session has neither its file nor its log any more goes, with one warning each.
void reenter_sessions(const qorva_agent::session::SessionStore& store) {
    if (auto reentered = store.reenter_sessions(); !reentered)
        QLOG_WARN(kStartupLogTarget, "could not enter missed sessions into the session index",
                  {{"error", reentered.error().display()}});
    auto dropped = store.drop_entries_without_files();
    if (!dropped) {
        QLOG_WARN(kStartupLogTarget, "could not drop index entries whose sessions are gone",
                  {{"error", dropped.error().display()}});
        return;
    }
    for (const auto& id : *dropped) {
        write_err(fmt::format("quorvel-core: warning: session '{}' was in the index but neither its '.json' "
                              "nor its '.wal' exists in {}; its entry was dropped\n",
                              id, store.directory().string()));
    }
}

/// `load_session`, and when the session's file was gone and it was rebuilt from its log alone,
/// one line that says so and names the set-aside file that holds its earlier turns, if any.
qorva_agent::session::SessionResult<qorva_agent::session::Session>
load_telling_rebuild(const qorva_agent::session::SessionStore& store, std::string_view reference,
                     qorva_agent::session::SessionOnDisk& read) {
    std::string id(reference);
    if (reference == "latest") {
        auto index = store.load_index();
        if (index && !index->empty()) id = index->back().id;
    }
    const bool had_file = store.session_files().contains(id);
    auto loaded = store.load_session(reference, read);
    if (!loaded || had_file || !store.session_files().contains(loaded->id) ||
        !loaded->extra_fields.contains(std::string(qorva_agent::session::kRecoveredFromWal)))
        return loaded;
    std::string line = fmt::format("quorvel-core: warning: session '{}' had no session file and was rebuilt "
                                   "from its log alone",
                                   loaded->id);
    const auto aside = store.set_aside_files(loaded->id);
    if (!aside.empty()) line += fmt::format("; its earlier turns are in {}", aside.back().string());
    write_err(line + "\n");
    return loaded;
}

/// Whether a load failed on the content of the session file itself (torn, or no session).
bool unreadable_session_file(const qorva_agent::session::SessionError& error) {
    return error.kind() == qorva_agent::session::SessionError::Kind::Json &&
           error.display().starts_with("session file ");
}

/// Sets aside the session `id` whose file a load could not read (`error`), and says so once;
/// false when it could not be moved.
bool set_aside_unreadable(const qorva_agent::session::SessionStore& store, std::string_view id,
                          const qorva_agent::session::SessionError& error) {
    auto aside = store.set_aside_session(id);
    if (!aside) {
        QLOG_WARN(kStartupLogTarget, "could not set aside an unreadable session file",
                  {{"id", std::string(id)}, {"error", aside.error().display()}});
        return false;
    }
    std::string line = fmt::format("quorvel-core: warning: {}; the session file {} was set aside as {}",
                                   error.display(), aside->file.string(), aside->aside.string());
    if (aside->wal_aside) line += fmt::format(", its log as {}", aside->wal_aside->string());
    write_err(line + "\n");
    return true;
}

/// `--list-sessions`: the index of the configured session directory as a table.
RunResult list_sessions(const Cli& cli, bool interactive) {
    // A listing talks to no provider: no key is looked up, and neither it nor a model is needed.
    qorva_config::ConfigOverrides overrides;
    overrides.project_dir = cli.project_dir;
    overrides.api_key = std::string();
    qorva_config::LoadContext context;
    context.model_need = qorva_config::ModelNeed::NotNeeded;
    context.requests = qorva_config::Requests::None;
    auto loaded = qorva_config::load_config(overrides, context);
    if (!loaded) return std::unexpected(load_error(loaded.error()));
    mend_session_index(*loaded, interactive);
    qorva_agent::session::SessionStore store(loaded->session.directory, loaded->session.max_sessions);
    reenter_sessions(store);
    auto index = store.load_index();
    if (!index) return std::unexpected(qorva_base::Error(index.error().display()));
    if (index->empty()) {
        write_out("No saved sessions.\n");
        return 0u;
    }
    std::string out =
        fmt::format("{:<8} {:<12} {:<30} {:>5}  Summary\n", "ID", "Date", "Model", "Msgs");
    for (const auto& meta : *index) {
        out += fmt::format("{:<8} {:<12} {:<30} {:>5}  {}\n", meta.id,
                           qorva_base::format_utc_date(meta.created_at), meta.model,
                           meta.message_count, meta.summary);
    }
    write_out(out);
    return 0u;
}

/// The session a run resumes: its id, and the session as the choice read it, which the run goes
/// on from (a large session is read once). No session read: the run's own load reports why.
struct ResumeChoice {
    std::optional<std::string> id;
    std::optional<qorva_agent::session::LoadedSession> loaded;
};

/// The session to resume: `--resume`, else with `--continue` the latest by update time (the
/// later entry of the index on a tie) whose file can be read, else none. A session file that
/// cannot be read is set aside on the way (set_aside_unreadable): `--resume` then fails with
/// what was wrong with it, `--continue` takes the next one.
std::expected<ResumeChoice, qorva_base::Error> resolve_continue_session(const Cli& cli,
                                                                       const qorva_config::LoadedConfig& config) {
    if (!cli.resume && !cli.continue_latest) return ResumeChoice{};
    qorva_agent::session::SessionStore store(config.session.directory, config.session.max_sessions);
    reenter_sessions(store);
    auto latest_id = [&]() -> std::expected<std::optional<std::string>, qorva_base::Error> {
        auto index = store.load_index();
        if (!index) return std::unexpected(qorva_base::Error(index.error().display()));
        const qorva_agent::session::SessionMeta* latest = nullptr;
        for (const auto& meta : *index)
            if (latest == nullptr || meta.updated_at >= latest->updated_at) latest = &meta;
        if (latest == nullptr) return std::optional<std::string>();
        return std::optional<std::string>(latest->id);
    };
    if (cli.resume) {
        qorva_agent::session::SessionOnDisk read;
        auto loaded = load_telling_rebuild(store, *cli.resume, read);
        if (loaded) {
            // "latest" or an id: the run resumes the session read here, by its own id.
            std::string id = loaded->id;
            return ResumeChoice{std::move(id), qorva_agent::session::LoadedSession{std::move(*loaded), std::move(read)}};
        }
        // A file the index does not list is one that could not be entered: it cannot be read.
        if (loaded.error().kind() == qorva_agent::session::SessionError::Kind::NotFound) {
            const auto files = store.session_files();
            const auto file = files.find(*cli.resume);
            if (file == files.end()) return ResumeChoice{cli.resume, std::nullopt};
            auto why = qorva_agent::session::SessionStore::unreadable_file(file->second);
            if (!why || !unreadable_session_file(*why)) return ResumeChoice{cli.resume, std::nullopt};
            (void)set_aside_unreadable(store, *cli.resume, *why);
            return std::unexpected(qorva_base::Error(why->display()));
        }
        // Any other failure is the run's own load's to report.
        if (!unreadable_session_file(loaded.error())) return ResumeChoice{cli.resume, std::nullopt};
        std::optional<std::string> id = cli.resume;
        if (*cli.resume == "latest") {
            auto index = store.load_index();
            id = index && !index->empty() ? std::optional<std::string>(index->back().id) : std::nullopt;
        }
        if (id) (void)set_aside_unreadable(store, *id, loaded.error());
        return std::unexpected(qorva_base::Error(loaded.error().display()));
    }
    // A set-aside that a killed run left half done (its entry gone, its file still there)
    // is finished here, with its warning: that file is no one's to continue.
    if (auto index = store.load_index()) {
        const auto listed = qorva_agent::session::positions_by_id(*index);
        for (const auto& [id, path] : store.session_files()) {
            if (listed.contains(id)) continue;
            auto why = qorva_agent::session::SessionStore::unreadable_file(path);
            if (why && unreadable_session_file(*why)) (void)set_aside_unreadable(store, id, *why);
        }
    }
    // Each round sets one session aside or ends: the index is finite.
    for (;;) {
        auto latest = latest_id();
        if (!latest) return std::unexpected(latest.error());
        if (!*latest) {
            return std::unexpected(qorva_base::Error(
                "--continue: no saved sessions to resume. Start a session first, or run "
                "`quorvel-core --list-sessions`."));
        }
        qorva_agent::session::SessionOnDisk read;
        auto loaded = load_telling_rebuild(store, **latest, read);
        if (loaded)
            return ResumeChoice{std::move(*latest),
                                qorva_agent::session::LoadedSession{std::move(*loaded), std::move(read)}};
        if (!unreadable_session_file(loaded.error())) return ResumeChoice{std::move(*latest), std::nullopt};
        if (!set_aside_unreadable(store, **latest, loaded.error()))
            return std::unexpected(qorva_base::Error(loaded.error().display()));
    }
}

qorva_config::ConfigOverrides overrides_of(const Cli& cli,
                                          const std::optional<qorva_agents_pack::FoundAgent>& persona) {
    qorva_config::ConfigOverrides overrides;
    overrides.max_turns = cli.max_turns;
    overrides.model = cli.model;
    overrides.provider = cli.provider;
    overrides.api_key = cli.api_key;
    overrides.api_key_origin = cli.api_key_origin;
    overrides.base_url = cli.base_url;
    overrides.base_url_origin = cli.base_url_origin;
    overrides.system_prompt = cli.system_prompt;
    overrides.profile = cli.profile;
    overrides.project_dir = cli.project_dir;
    overrides.max_tokens = cli.max_tokens;
    overrides.auto_approve = cli.auto_approve;
    // A persona (`--agent`) brings its prompt and turn limit unless the command line gives them.
    if (persona) {
        const auto& definition = persona->definition;
        if (!overrides.system_prompt) overrides.system_prompt = definition.system_prompt;
        if (!overrides.max_turns && definition.max_turns) overrides.max_turns = *definition.max_turns;
    }
    return overrides;
}

/// A provider and its key given on the command line (not blank).
bool configured_on_command_line(const Cli& cli) {
    const auto given = [](const std::optional<std::string>& v) { return v && !qorva_base::trim(*v).empty(); };
    return given(cli.provider) && given(cli.api_key);
}

constexpr std::string_view kHeadlessRefusal =
    "quorvel-core: stdin is not a terminal and no prompt was given.\n"
    "Use --no-tui to read messages from the pipe, --json-stream for a host program, or pass the "
    "prompt as arguments.\n";

/// Loads the native libraries a run opens on a worker, in the order its start needs them: the
/// sound library (the built-in tools look for a microphone), the vector extension (the memory
/// step opens its databases) and libcurl (the first request). The dynamic loader admits one load
/// at a time, so a library loaded out of turn would make the step that needs an earlier one wait
/// for it; libcurl, with the libraries it brings, is the largest (about 10 ms), and the first
/// request waits for it: the loads begin before the configuration is read. The vector extension
/// is loaded whether or not the configuration turns memory off (half a millisecond on a worker):
/// waiting for the configuration to decide would hold libcurl back behind it.
constexpr std::size_t kStartBlockingThreads = 6;

void start_loading_native_libraries(qorva_runtime::Runtime& runtime) {
    // The threads the start's first tasks take (this loader, the sound probe, the memory store's
    // opening, the first request and the save beside it) and the service jobs' thread (the
    // approval sweeper, memory's decay) are made before the loads begin instead of inside them.
    runtime.start_blocking_threads(kStartBlockingThreads);
    qorva_runtime::start_service_thread();
    // The first answer's streams: the provider's and the one observing it.
    qorva_providers::EventStream::start_threads(2);
    (void)runtime.spawn_blocking([] {
        qorva_agent::backends::load_sound_library();
        (void)qorva_memory::db::ensure_sqlite_vec();
        qorva_egress::load_http_library();
    });
}

/// A workspace that holds the home says so once: the home's dot entries stay read-only to the
/// commands run in it.
void note_home_workspace(const std::filesystem::path& cwd) {
    const auto home = qorva_sandbox::sandbox_user_home();
    std::error_code ec;
    const auto workspace = std::filesystem::canonical(cwd, ec);
    if (!home || ec || !qorva_sandbox::writable_bind_holds_home(*home, {workspace})) return;
    write_err("Note: this workspace holds your home folder; its dot entries (~/.*) are read-only to the "
              "commands run here.\n");
}

/// The question the full-screen UI asks before it starts when the project would be trusted but
/// its configuration is new or changed since the user accepted it: the review, then "Trust it?
/// [y/N] " on the terminal. True when the user answered yes and the acceptance is recorded.
bool ask_to_trust_project(const std::filesystem::path& project_root) {
    auto review = review_trust(project_root);
    if (!review) {
        write_err(fmt::format("quorvel-core trust: {}\n", review.error()));
        return false;
    }
    write_err(qorva_config::render_project_trust_review(*review));
    write_err("Trust it? [y/N] ");
    std::string answer;
    if (!std::getline(std::cin, answer)) return false;
    answer = qorva_base::to_ascii_lowercase(std::string(qorva_base::trim(answer)));
    if (answer != "y" && answer != "yes") return false;
    if (auto recorded = qorva_config::record_project_trust(review->folder, trust_record_lock()); !recorded) {
        write_err(fmt::format("quorvel-core trust: {}\n", recorded.error()));
        return false;
    }
    return true;
}

/// The rest of the start: the configuration, the session options, then the chosen run mode.
RunResult configure_and_run(const Cli& cli, bool interactive, qorva_runtime::Runtime& runtime,
                            const std::optional<qorva_agents_pack::FoundAgent>& persona) {
    qorva_config::migrate_legacy_yaml();
    const qorva_config::ConfigOverrides overrides = overrides_of(cli, persona);
    // The full-screen UI sends nothing until a model is set (its `/model` sets one live); every
    // other mode would send the blank, which a provider without a default refuses.
    qorva_config::LoadContext context;
    context.model_need = interactive ? qorva_config::ModelNeed::NotNeeded : qorva_config::ModelNeed::Required;
    auto loaded = qorva_config::load_config(overrides, context);
    if (!loaded) {
        const auto& error = loaded.error();
        // A file that does not parse, or a setting given in a form that cannot be used, is
        // the user's to mend: no wizard stands in for it.
        if (error.kind() == qorva_config::LoadError::Kind::ParseFailed ||
            error.kind() == qorva_config::LoadError::Kind::Setting)
            return std::unexpected(load_error(error));
        std::error_code ec;
        const auto cwd = std::filesystem::current_path(ec);
        const bool first_run =
            !sentinel_present(qorva_config::user_config_path()) && !project_config_present(cwd);
        if (interactive &&
            (error.kind() == qorva_config::LoadError::Kind::MissingApiKey || first_run)) {
            // Nothing to run with yet: the wizard starts on the built-in defaults.
            if (ec) return std::unexpected(qorva_base::Error(qorva_base::io_error_display(ec)));
            qorva_config::LoadedConfig defaults;
            // The endpoint the user named is where the wizard checks keys and where the saved
            // configuration's run goes.
            if (cli.base_url) defaults.base_url = *cli.base_url;
            qorva_egress::install_egress_guard(qorva_egress::EgressGuardSettings{
                defaults.security.enabled, defaults.security.egress_allow, defaults.base_url});
            auto ran = tui::run_interactive(tui::InteractiveInputs{.config = std::move(defaults),
                                                                   .working_dir = cwd,
                                                                   .resume_id = std::nullopt,
                                                                   .session_id = cli.session_id,
                                                                   .first_run = true,
                                                                   .force = cli.force,
                                                                   .runtime = &runtime,
                                                                   .base_url = cli.base_url,
                                                                   .overrides = overrides,
                                                                   .no_color = cli.no_color});
            if (!ran) return std::unexpected(ran.error());
            return terminated_by_signal() ? static_cast<unsigned>(terminated_status()) : 0u;
        }
        return std::unexpected(load_error(error));
    }
    // A limit above what the model can write is lowered in each request; the user is told once.
    if (const std::string notice = qorva_providers::max_tokens_ceiling_notice(loaded->model, loaded->max_tokens);
        !notice.empty())
        write_err("quorvel-core: warning: " + notice + "\n");
    if (interactive && !cli.json_stream && prompt_text(cli).empty() && loaded->project_awaits_acceptance) {
        // Each folder whose settings or skills would be dropped, nearest first.
        bool accepted = false;
        for (const auto& folder : loaded->projects_awaiting) accepted = ask_to_trust_project(folder) || accepted;
        if (accepted) {
            loaded = qorva_config::load_config(overrides_of(cli, persona), context);
            if (!loaded) return std::unexpected(load_error(loaded.error()));
        }
    }
    // A trusted project whose files were hashed again under new stamps keeps those stamps, so
    // that the next start reads none of them. A failure only costs the next start that reading.
    if (loaded->project_folders) {
        if (auto kept = qorva_config::keep_project_stamps(*loaded->project_folders, trust_record_lock()); !kept)
            QLOG_DEBUG(kStartupLogTarget, "could not keep the stamps of a trusted project",
                       {{"error", kept.error()}});
    }
    qorva_config::LoadedConfig config = std::move(*loaded);
    // A provider named by the command line or the environment is not sent another provider's
    // model from the files: said once, on the screen the run uses.
    const std::optional<std::string> model_note = providers::settle_foreign_model(config, overrides);
    // A user agent made with `agent create` also brings the tools it may use (an empty list
    // names none, and leaves every tool); a built-in persona brings its prompt and turn limit.
    if (persona && persona->origin == qorva_agents_pack::AgentOrigin::User &&
        !persona->definition.allowed_tools.empty()) {
        config.agent_tools = persona->definition.allowed_tools;
    }
    if (cli.compaction) {
        auto mode = qorva_compact::parse_compaction_mode(*cli.compaction);
        if (!mode) {
            return std::unexpected(qorva_base::Error(
                fmt::format("Invalid --compaction value: {}", mode.error().display())));
        }
        config.compact.compaction = *mode;
    }
    if (cli.toon) config.compact.toon = true;
    if (cli.online_evolution) config.observability.online_evolution = true;
    // The run bootstraps an engine from here on (unless the session to resume or the terminal
    // check stops it first): a first start's `ffmpeg -version`, a tenth of a second, runs beside
    // the rest of the start.
    qorva_agent::bootstrap::ask_ffmpeg_ahead(runtime);
    // Before any provider or tool can reach the network.
    qorva_egress::install_egress_guard(qorva_egress::EgressGuardSettings{
        config.security.enabled, config.security.egress_allow, config.base_url});

    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(qorva_base::Error(qorva_base::io_error_display(ec)));
    // A run that keeps no sessions and resumes none leaves the store as it found it.
    if (config.session.enabled || cli.resume || cli.continue_latest)
        mend_session_index(config, interactive);
    auto resume = resolve_continue_session(cli, config);
    if (!resume) return std::unexpected(resume.error());

    if (cli.json_stream) {
        if (model_note) write_err(*model_note + "\n");
        note_home_workspace(cwd);
        auto done = json_stream::run_json_stream(json_stream::JsonStreamInputs{
            .config = std::move(config),
            .working_dir = cwd,
            .resume = std::move(resume->id),
            .session_id = cli.session_id,
            .force = cli.force,
            .runtime = &runtime,
            .mcp = nullptr,
            .input_fd = STDIN_FILENO,
            .output = nullptr,
            .resumed = std::move(resume->loaded)});
        if (!done) return std::unexpected(done.error());
        return *done == json_stream::JsonStreamEnd::InputFailed ? 1u : 0u;
    }
    std::string prompt = prompt_text(cli);
    if (prompt.empty()) {
        if (interactive) {
            note_home_workspace(cwd);
            auto ran = tui::run_interactive(tui::InteractiveInputs{.config = std::move(config),
                                                                   .working_dir = cwd,
                                                                   .resume_id = std::move(resume->id),
                                                                   .session_id = cli.session_id,
                                                                   .first_run = false,
                                                                   .force = cli.force,
                                                                   .runtime = &runtime,
                                                                   .configured_on_command_line =
                                                                       configured_on_command_line(cli),
                                                                   .base_url = cli.base_url,
                                                                   .overrides = overrides,
                                                                   .notices = model_note
                                                                                  ? std::vector<std::string>{*model_note}
                                                                                  : std::vector<std::string>{},
                                                                   .no_color = cli.no_color,
                                                                   .resumed = std::move(resume->loaded)});
            if (!ran) return std::unexpected(ran.error());
            return terminated_by_signal() ? static_cast<unsigned>(terminated_status()) : 0u;
        }
        if (!cli.no_tui && isatty(STDIN_FILENO) != 1) {
            write_err(kHeadlessRefusal);
            return 1u;
        }
    }
    if (cli.force) {
        // The line prompt and the one-shot prompt have no mode switch of their own: `--force`
        // lets every call run without a question, as its help promises.
        config.tools.auto_approve = true;
        config.approval_mode = qorva_config::ApprovalMode::Force;
    }
    if (model_note) write_err(*model_note + "\n");
    note_home_workspace(cwd);
    PromptModeInputs inputs{std::move(config),
                            cwd,
                            std::move(resume->id),
                            cli.session_id,
                            std::make_shared<TerminalOutput>(colour_enabled(cli.no_color), &runtime,
                                                             TerminalStreams{.dumb_terminal = dumb_terminal()}),
                            std::move(prompt),
                            &runtime,
                            cli.model.has_value(),
                            std::move(resume->loaded)};
    return run_prompt_mode(std::move(inputs), stdin);
}

/// The Ctrl-C watcher and the library loads of a run that goes on to an engine. The watcher is a
/// thread, and a thread made while a library loads waits for the load: it starts first. Before
/// the crash marker is armed an interrupt takes nothing from it, since only this process's own
/// line is ever removed.
void start_engine_run(qorva_runtime::Runtime& runtime) {
    start_ctrl_c_watcher(crash_sentinel_path());
    start_loading_native_libraries(runtime);
}

/// Whether the run writes the user's state: a prompt or a session (`to_engine`), a server, the
/// scheduler, a swarm, the setup wizard. The others (`models list`, `--doctor`, the listings)
/// only read it.
bool writes_state(const Cli& cli, bool to_engine) {
    if (to_engine) return true;
    if (!cli.command) return false;
    return std::holds_alternative<McpServeArgs>(*cli.command) || std::holds_alternative<AcpArgs>(*cli.command) ||
           std::holds_alternative<CronCommand>(*cli.command) || std::holds_alternative<SwarmArgs>(*cli.command) ||
           std::holds_alternative<SetupCommand>(*cli.command);
}

/// `started_early`: the logs go to standard error already, and the engine run has started
/// (`start_engine_run`), since the arguments were plainly a one-shot (such a run goes to an
/// engine).
RunResult run_armed(const Cli& cli, bool interactive, qorva_runtime::Runtime& runtime, bool to_engine,
                    const std::optional<PrintAndExit>& print_and_exit);

RunResult run_after_parse(const Cli& cli, qorva_runtime::Runtime& runtime, bool started_early) {
    const bool interactive = tui_eligible(cli, isatty(STDOUT_FILENO) == 1);
    // `mcp-serve` speaks its protocol on the standard streams: its logs go to the log file.
    const bool log_to_file =
        interactive || (cli.command && std::holds_alternative<McpServeArgs>(*cli.command));
    std::optional<LogGuardHolder> log;
    if (!started_early) log.emplace(qorva_base::init_logging(qorva_base::log_setup_for(log_to_file)));
    // The egress guard builds its allowlists at its first use: a run that ends before its first
    // request still builds and logs them, before the log closes.
    struct SettleEgressGuard {
        ~SettleEgressGuard() { qorva_egress::settle_egress_guard(); }
    } settle_egress_guard;
    // The cron daemon runs for days beside other runs: it keeps no crash marker (its pid file
    // tells whether it runs) and takes SIGINT and SIGTERM itself to stop cleanly.
    if (cli.command && is_cron_daemon_child(*cli.command)) return dispatch_subcommand(*cli.command, runtime);
    const auto print_and_exit = print_and_exit_option(cli);
    const bool conflicting_sessions = cli.resume && cli.session_id;
    // A run that goes on to its configuration and an engine starts loading its libraries now,
    // ahead of the crash marker's reads and writes: the first request waits for the loads, not
    // for the marker.
    const bool to_engine =
        !cli.command && !conflicting_sessions && !print_and_exit && !cli.list_sessions;
    if (to_engine && !started_early) start_engine_run(runtime);
    // A run that writes the user's state finds out now, before any request, that it cannot.
    if (writes_state(cli, to_engine)) {
        if (auto safe = qorva_config::check_private_state(qorva_base::process_environment(), qorva_config::StateUse::Write);
            !safe)
            return std::unexpected(qorva_base::Error(safe.error()));
    }
    std::optional<CrashSentinel> sentinel = check_and_arm_sentinel(interactive);
    try {
        return run_armed(cli, interactive, runtime, to_engine, print_and_exit);
    } catch (const std::exception& error) {
        // A run short of threads ends as any run that failed, its crash marker removed on the
        // way out; a real fault leaves it for the next start to warn about.
        const auto shortage = qorva_base::thread_start_failure(error);
        if (!shortage) throw;
        return std::unexpected(qorva_base::Error(shortage->display()));
    }
}

/// The rest of `run_after_parse`, once the crash marker is armed.
RunResult run_armed(const Cli& cli, bool interactive, qorva_runtime::Runtime& runtime, bool to_engine,
                    const std::optional<PrintAndExit>& print_and_exit) {
    if (!to_engine) start_ctrl_c_watcher(crash_sentinel_path());

    if (cli.command) return dispatch_subcommand(*cli.command, runtime, cli.no_color, cli.auto_approve);
    if (cli.resume && cli.session_id)
        return std::unexpected(qorva_base::Error("Cannot use --resume and --session-id together"));
    if (print_and_exit) return (*print_and_exit)();

    // Built-ins first, then the user's agent files (`agent create`); an agent directory that
    // cannot be resolved leaves the built-ins.
    auto user_dir = qorva_agents_pack::user_agents_dir();
    auto persona = qorva_agents_pack::resolve_agent_option(
        cli.agent, user_dir ? std::optional<std::filesystem::path>(*user_dir) : std::nullopt);
    if (!persona) return std::unexpected(qorva_base::Error(persona.error()));
    if (cli.list_sessions) return list_sessions(cli, interactive);
    return configure_and_run(cli, interactive, runtime, *persona);
}

} // namespace

bool tui_eligible(const Cli& cli, bool stdout_is_terminal, const qorva_base::Environment& env) {
    if (!prompt_text(cli).empty() || !stdout_is_terminal || cli.no_tui || cli.json_stream)
        return false;
    return !dumb_terminal(env);
}

bool project_config_present(const std::filesystem::path& cwd) {
    std::error_code ec;
    auto present = [&](const std::filesystem::path& p) {
        return std::filesystem::symlink_status(p, ec).type() !=
               std::filesystem::file_type::not_found;
    };
    return present(cwd / ".quorvel-core.toml") || present(cwd / ".quorvel-core" / "config.toml");
}

void set_interrupt_hook(std::function<void()> hook) {
    std::lock_guard lock(g_interrupt_mutex);
    g_interrupt_hook = std::move(hook);
}

void on_interrupt(const std::filesystem::path& marker) {
    // The full-screen UI may hold the terminal: give it back before the status line goes out.
    qorva_term::restore_terminal_now();
    end_process_now(marker, kInterruptedStatus);
}

namespace {

/// A scheduled job this process is sending is let finish and recorded, so that the next start
/// does not send it again; past the bound, or at a further Ctrl-C (a SIGTERM outside a mode's own
/// stop reaches the watcher as one), its record says the outcome is unknown.
void settle_scheduled_fires() {
    if (qorva_cron::fires_in_flight() == 0) return;
    qorva_base::write_standard_error(
        "quorvel-core: waiting for a scheduled job being sent to finish (Ctrl-C again to stop at once)\n");
    const auto deadline = std::chrono::steady_clock::now() + qorva_cron::kFireSettleBound;
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    const timespec no_wait{0, 0};
    while (!qorva_cron::wait_for_fires_in_flight(std::chrono::milliseconds(100))) {
        if (::sigtimedwait(&interrupt, nullptr, &no_wait) == SIGINT || std::chrono::steady_clock::now() >= deadline) {
            qorva_cron::record_fires_in_flight_as_unknown();
            return;
        }
    }
}

} // namespace

void end_process_now(const std::filesystem::path& marker, int status) {
    // A file a tool is writing in place holds its old content or its new one only once the
    // write is done: it is let finish (bounded, should the disk hang).
    (void)qorva_base::wait_for_file_writes(std::chrono::seconds(30));
    settle_scheduled_fires();
    // What a clean end leaves of this process: nothing. The scheduler's announcement goes with
    // the crash marker; their owners' destructors do not run past here.
    qorva_cron::withdraw_agent_announcements();
    release_crash_sentinel(marker);
    release_log_guard();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

RunResult async_main(std::span<const std::string> args, qorva_runtime::Runtime& runtime) {
    // Nothing is read from the user's folders (the log among them) before they are known to be
    // the user's own: a configuration another user may change would hand him the run's keys.
    if (auto safe = qorva_config::check_private_state(); !safe)
        return std::unexpected(qorva_base::Error(safe.error()));
    // Arguments that are plainly a one-shot need no parsing to tell where the run goes: its logs
    // go to standard error (no full-screen UI takes the terminal) and its libraries start loading
    // before the command line is parsed, since the first request waits for them.
    std::optional<LogGuardHolder> early_log;
    const bool started_early = plainly_one_shot(args);
    if (started_early) {
        early_log.emplace(qorva_base::init_logging(qorva_base::log_setup_for(false)));
        start_engine_run(runtime);
    }
    auto cli = parse_cli(args);
    if (!cli) {
        if (cli.error().stream == CliExit::Stream::Out)
            write_out(cli.error().text);
        else
            write_err(cli.error().text);
        return static_cast<std::uint32_t>(cli.error().code);
    }
    // The record is large; it lives on the heap for the rest of the run.
    auto owned = std::make_unique<Cli>(std::move(*cli));
    return run_after_parse(*owned, runtime, started_early);
}

} // namespace qorva_cli
