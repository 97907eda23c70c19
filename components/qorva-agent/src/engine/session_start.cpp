#include <fmt/format.h>
#include <qorva_agent/engine/hooks.hpp>
#include <qorva_agent/engine/plans.hpp>
#include <qorva_agent/engine/session_start.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/log_dir.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_memory/paths/paths.hpp>
#include <qorva_runtime/pool.hpp>

namespace qorva_agent::engine {

namespace {

constexpr std::string_view engine_target = "qorva_agent::engine";
constexpr std::string_view memory_target = "qorva_agent::memory";

/// The notice about a plan saved earlier under the new session's id; nothing when there is no
/// plan or its file cannot be read: the recall is a courtesy and never stands in the way.
void announce_previous_plan(const SessionStartContext& context, const std::string& session_id) {
    auto loaded = load_persisted_plan(session_id, std::nullopt, context.env);
    if (!loaded || !*loaded) return;
    context.sink.emit(qorva_protocol::event::Info{
        .message = fmt::format(
            "Previous plan available for session {} (saved {}s ago). Reference it in your first "
            "message to resume.",
            session_id, plan_age_seconds(**loaded, context.clock))});
}

} // namespace

std::optional<std::string> WatcherEditSource::drain_notice() {
    auto watcher = m_tracking.watcher ? m_tracking.watcher->get() : nullptr;
    if (!watcher) return std::nullopt;
    const auto changes = watcher->drain_changes();
    return detect_external_edits(changes);
}

void WatcherEditSource::before_write(const std::filesystem::path& path) const {
    if (auto notifier = m_tracking.notifier ? m_tracking.notifier->get() : nullptr)
        notifier->note_change(path);
}

ExternalEditTracking
attach_external_edit_tracking(std::shared_ptr<ExternalEditSlot>& file_watcher) {
    ExternalEditTracking tracking{std::make_shared<WatcherSlot>(),
                                  std::make_shared<NotifierSlot>()};
    if (!file_watcher) file_watcher = std::make_shared<ExternalEditSlot>();
    (void)file_watcher->offer(std::make_shared<WatcherEditSource>(tracking));
    return tracking;
}

std::vector<std::filesystem::path>
own_state_folders(const qorva_base::Environment& env,
                  const std::optional<std::filesystem::path>& sessions_dir) {
    std::vector<std::filesystem::path> folders{qorva_config::config_home_dir(env)};
    if (auto memory = qorva_memory::memory_base_dir(env)) folders.push_back(*memory);
    if (auto logs = qorva_base::log_dir(env)) folders.push_back(*logs);
    if (auto home = qorva_config::user_home_dir(env)) folders.push_back(*home / ".quorvel");
    if (sessions_dir) folders.push_back(*sessions_dir);
    return folders;
}

ExternalEditTracking start_file_watcher(std::shared_ptr<ExternalEditSlot>& file_watcher,
                                        std::string directory,
                                        std::vector<std::filesystem::path> own_folders,
                                        qorva_runtime::Runtime* runtime) {
    ExternalEditTracking tracking = attach_external_edit_tracking(file_watcher);
    auto spawn = [directory = std::move(directory), tracking, own_folders = std::move(own_folders),
                  since = file_watch_start_time()]() mutable {
        auto thread = spawn_file_watcher_init(std::move(directory), tracking.watcher,
                                              tracking.notifier, std::move(own_folders), since);
        if (!thread) {
            QLOG_WARN(engine_target,
                      "could not spawn FileWatcher init thread; continuing without external-edit "
                      "tracking",
                      {{"error", thread.error()}});
            return;
        }
        thread->detach();
    };
    if (runtime != nullptr)
        (void)runtime->spawn_blocking(std::move(spawn));
    else
        spawn();
    return tracking;
}

session::SessionResult<void> init_session(const SessionStartContext& context,
                                          std::string_view working_dir,
                                          std::string_view provider_name,
                                          std::optional<std::string> requested_id) {
    auto& records = context.records;
    if (!records.session_store) return {};
    auto created =
        records.session_store->create_session(std::string(provider_name), context.model,
                                              std::string(working_dir), std::move(requested_id));
    if (!created) return std::unexpected(std::move(created.error()));
    announce_previous_plan(context, created->id);
    created->user_context = records.user_context;
    records.session = std::move(*created);
    // One writer per session: the claim is held while this engine has the session open.
    if (auto held = records.hold_session(); !held) {
        records.session.reset();
        return held;
    }
    return {};
}

void rebind_session_memory(const std::optional<session::Session>& session,
                           const qorva_memory::Memory* memory) {
    if (!session || !memory) return;
    if (auto bound = memory->rebind_session(session->id); !bound) {
        QLOG_WARN(memory_target,
                  "session memory rebind failed; session-tier writes stay on the boot DB",
                  {{"error", bound.error().display()}});
    }
}

void fire_session_start(HookSet* hooks) {
    if (!hooks) return;
    // The dispatch logs each notice itself; nothing else is done with them at session start.
    (void)fire_plugin_hooks(*hooks, HookEvent::SessionStart, "");
}

session::SessionResult<void> start_session(const SessionStartContext& context,
                                           const qorva_memory::Memory* memory, HookSet* hooks,
                                           std::string_view working_dir,
                                           std::string_view provider_name,
                                           std::optional<std::string> requested_id) {
    auto& records = context.records;
    // A run killed while saving left its temporary file; it is gone for good.
    if (records.session_store) records.session_store->remove_abandoned_temp_files();
    if (!records.session) {
        if (auto created =
                init_session(context, working_dir, provider_name, std::move(requested_id));
            !created)
            return created;
    } else if (auto held = records.hold_session(); !held) {
        // A resumed session that another live process writes: opening it would lose turns.
        return held;
    }
    rebind_session_memory(records.session, memory);
    fire_session_start(hooks);
    return {};
}

} // namespace qorva_agent::engine
