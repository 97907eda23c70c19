#pragma once
// Session start: the steps that prepare an engine before its first turn, in the order every
// front end performs them (through `Engine::init_session`, `Engine::rebind_session_memory`,
// `Engine::fire_session_start` or `Engine::start_session`, which call these).
//
//     auto boot = bootstrap_engine(...);                  // calls start_file_watcher(state, cwd)
//     if (auto made = init_session(state, cwd, provider_name, requested_id); !made)   // unless resumed
//         return std::unexpected(made.error());
//     rebind_session_memory(state.session, state.memory.get());
//     fire_session_start(state.hooks.get());
//
// Only the creation of the session record can fail; every other step does nothing when its
// part is missing (no session store, no current session, no hooks) and logs its own failures.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <qorva_agent/engine/state.hpp>
#include <qorva_agent/watch/file_watcher.hpp>
#include <qorva_agent/session/session.hpp>
#include <qorva_tools/framework/context.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_runtime {
class Runtime;
}

namespace qorva_agent::engine {

/// The two set-once slots that the watcher start thread fills.
struct ExternalEditTracking {
    std::shared_ptr<WatcherSlot> watcher;
    std::shared_ptr<NotifierSlot> notifier;
};

/// What the engine reads external edits through: empty until the watcher slot is filled, then
/// the notice about what the watcher queued since the last drain. As the tools' before-write hook
/// it records the agent's own writes so that they are not reported back.
class WatcherEditSource final : public ExternalEditSource, public qorva_tools::BeforeWriteHook {
public:
    explicit WatcherEditSource(ExternalEditTracking tracking) : m_tracking(std::move(tracking)) {}

    [[nodiscard]] std::optional<std::string> drain_notice() override;
    void before_write(const std::filesystem::path& path) const override;

private:
    ExternalEditTracking m_tracking;
};

/// Creates the two slots and installs a `WatcherEditSource` over them as the engine's edit
/// source in `file_watcher` (made when it is null); starts nothing.
ExternalEditTracking attach_external_edit_tracking(std::shared_ptr<ExternalEditSlot>& file_watcher);

/// The program's own folders, which the external-edit watcher neither watches nor reports: the
/// data home, the memory base, the log folder, the per-user `.quorvel` folder and
/// `sessions_dir` (the session store's folder, which the configuration may put elsewhere). The
/// project's `.quorvel-core/` is left out by name wherever it lies.
[[nodiscard]] std::vector<std::filesystem::path>
own_state_folders(const qorva_base::Environment& env,
                  const std::optional<std::filesystem::path>& sessions_dir);

/// Attaches the slots and starts the detached thread "qorva-filewatcher-init" that starts the
/// watcher on `directory` (leaving out `own_folders`) and fills them; never waits for it and
/// never fails. Files written from this call on count as changed. With `runtime`, a job of its
/// blocking pool makes the thread: a thread made while the program loads a library waits for
/// the whole load, and the caller goes on meanwhile (a runtime that stops before the job runs
/// leaves the slots empty). When the thread cannot be created: the warning "could not spawn
/// FileWatcher init thread; continuing without external-edit tracking" (target
/// qorva_agent::engine, field error) and the slots stay empty.
ExternalEditTracking start_file_watcher(std::shared_ptr<ExternalEditSlot>& file_watcher,
                                        std::string directory,
                                        std::vector<std::filesystem::path> own_folders = {},
                                        qorva_runtime::Runtime* runtime = nullptr);

/// Creates the session record (with the context's model) through the session store (nothing
/// without a store) and makes it the records' session; announces a plan saved earlier under the new
/// id with "Previous plan available for session {id} (saved {age}s ago). Reference it in your first
/// message to resume." (plan files that cannot be read or parsed are passed over silently). Errors:
/// the store's, unchanged; the engine then keeps no new session.
[[nodiscard]] session::SessionResult<void> init_session(const SessionStartContext& context,
                                                        std::string_view working_dir,
                                                        std::string_view provider_name,
                                                        std::optional<std::string> requested_id);

/// Binds the memory's session tier to the current session (nothing without one). A failure is
/// the warning "session memory rebind failed; session-tier writes stay on the boot DB" (target
/// qorva_agent::memory, field error); the start goes on.
void rebind_session_memory(const std::optional<session::Session>& session,
                           const qorva_memory::Memory* memory);

/// Fires the plugin hooks of "session_start" with an empty payload (nothing without a hook set)
/// and logs each line they return at debug level (target qorva_agent::hooks).
void fire_session_start(HookSet* hooks);

/// The whole start after the bootstrap: removes abandoned temporary files of the store,
/// `init_session` unless the records already hold a (resumed) session, then
/// `rebind_session_memory` with `memory` and `fire_session_start` with `hooks`. Errors: those of
/// `init_session`, which stop the start before the other two steps.
[[nodiscard]] session::SessionResult<void>
start_session(const SessionStartContext& context, const qorva_memory::Memory* memory,
              HookSet* hooks, std::string_view working_dir, std::string_view provider_name,
              std::optional<std::string> requested_id);

} // namespace qorva_agent::engine
