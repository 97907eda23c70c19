/*
 * Hands out a running chat channel manager that callers in the process share. A mutex-guarded weak
 * pointer remembers the current one: while some caller still holds it, later calls get the same
 * manager, and once the last holder lets go the next call builds, registers and starts a fresh
 * one. Failures to register or start are logged, and the manager is returned regardless.
 */
#include <mutex>
#include <qorva_agent/channels/process_channels.hpp>
#include <qorva_base/log.hpp>
#include <qorva_channels_registry/registry.hpp>

namespace qorva_agent::channels {

namespace {
constexpr std::string_view kLogTarget = "qorva_agent::bootstrap";
} // namespace

ProcessChannels
process_chat_channels(const std::shared_ptr<const qorva_config::CredentialsStore>& credentials,
                      const qorva_base::Environment& env) {
    static std::mutex mutex;
    static std::weak_ptr<qorva_channels::SharedChannelManager> current;
    std::lock_guard lock(mutex);
    // On reuse, credentials and env are ignored, and the false in the result tells the caller that
    // this call started nothing.
    if (auto shared = current.lock()) {
        std::lock_guard manager_lock(shared->mutex);
        return {shared, shared->manager->channel_count(), false};
    }
    auto manager = std::make_unique<qorva_channels::ChannelManager>();
    if (credentials) {
        auto count = qorva_channels_registry::auto_register_default(*manager, credentials, env);
        if (count) {
            QLOG_INFO(kLogTarget, "F-014: channels auto-registered from ~/.quorvel/channels",
                      {{"count", *count}});
        } else {
            QLOG_WARN(kLogTarget,
                      "F-014: channel auto-register failed; continuing with empty ChannelManager",
                      {{"error", count.error().display()}});
        }
    }
    if (auto started = manager->start_all(qorva_runtime::CancelToken::never()); started) {
        QLOG_INFO(kLogTarget,
                  "F-014: channel_manager.start_all() complete — inbound polling active");
    } else {
        QLOG_WARN(kLogTarget,
                  "F-014: channel_manager.start_all() failed; inbound polling may be partial",
                  {{"error", started.error().display()}});
    }
    // Read before the move below leaves manager empty.
    const std::size_t registered = manager->channel_count();
    auto shared = std::make_shared<qorva_channels::SharedChannelManager>(std::move(manager));
    current = shared;
    return {shared, registered, true};
}

} // namespace qorva_agent::channels
