#pragma once
// The channel manager: owns every registered chat channel, polls each started channel's inbound
// events every 250 ms on a task of its own and broadcasts them, and sends outgoing messages to
// a channel chosen by name.
//
//     qorva_channels::ChannelManager manager;
//     manager.register_channel(std::move(discord));     // replaces a channel of that name
//     if (auto started = manager.start_all(cancel); !started) warn(started.error().display());
//     auto events = manager.subscribe();                  // (name, ChannelEvent) pairs
//     auto receipt = manager.send("discord", {.conversation_id = "123", .text = "hi"}, cancel);
//
// Each channel sits behind its own lock (a `ChannelHandle`); its polling task and `send` take
// it, so a send and a polling pass on one channel never overlap. Users that share a manager
// take the manager's lock first (`SharedChannelManager`), then the channel's. Log target
// "qorva_channels::manager".

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <utility>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/adapter/task.hpp>
#include <qorva_runtime/channel.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_channels {

inline constexpr std::string_view kManagerLogTarget = "qorva_channels::manager";
inline constexpr std::chrono::milliseconds kPollInterval{250};
inline constexpr std::size_t kEventCapacity = 256;

/// One registered channel behind its own lock.
struct LockedChannel {
    explicit LockedChannel(std::unique_ptr<ChannelAdapter> adapter) : channel(std::move(adapter)) {}
    std::mutex mutex;
    std::unique_ptr<ChannelAdapter> channel;
};
using ChannelHandle = std::shared_ptr<LockedChannel>;

/// What the broadcast carries: the channel's name and its event.
using NamedChannelEvent = std::pair<std::string, ChannelEvent>;

class ChannelManager {
public:
    explicit ChannelManager(std::chrono::nanoseconds poll_interval = kPollInterval);
    /// Stops the polling tasks (the channels themselves are not stopped).
    ~ChannelManager();
    ChannelManager(const ChannelManager&) = delete;
    ChannelManager& operator=(const ChannelManager&) = delete;

    /// Stores the channel under its `name`, replacing (not stopping) a channel of that name and
    /// aborting that name's polling task.
    void register_channel(std::unique_ptr<ChannelAdapter> channel);

    /// Starts every channel without a polling task (telling it first whether the broadcast has
    /// a reader, `ChannelAdapter::set_inbound_reader`) and spawns one for each that started. A
    /// failing start is logged ("channel failed to start; the others go on", fields `channel`,
    /// `error`) and the walk goes on; the result is the first failure, and a failed channel is
    /// tried again by the next call.
    [[nodiscard]] std::expected<void, ChannelError>
    start_all(const qorva_runtime::CancelToken& cancel);

    /// Sends through the channel registered as `name`: its result unchanged, or Config
    /// "unknown channel: <name>".
    [[nodiscard]] std::expected<SendReceipt, ChannelError>
    send(std::string_view name, OutgoingMessage message, const qorva_runtime::CancelToken& cancel);

    /// A new receiver of the broadcast (256 entries; a receiver that falls behind is told how
    /// many it missed).
    [[nodiscard]] qorva_runtime::BroadcastReceiver<NamedChannelEvent> subscribe() const;

    [[nodiscard]] std::size_t channel_count() const { return m_channels.size(); }
    /// The names of the registered channels, in name order.
    [[nodiscard]] std::vector<std::string> channel_names() const {
        std::vector<std::string> names;
        names.reserve(m_channels.size());
        for (const auto& entry : m_channels) names.push_back(entry.first);
        return names;
    }
    /// Each registered channel's name and platform word (`ChannelAdapter::kind`), in name order.
    [[nodiscard]] std::vector<std::pair<std::string, std::string>> channel_platforms() const;
    [[nodiscard]] bool has_channel(std::string_view name) const;
    /// True when `name` has a polling task (running or ended).
    [[nodiscard]] bool has_poller(std::string_view name) const;
    /// The channel's handle, for tests and tools that look at one channel.
    [[nodiscard]] ChannelHandle channel(std::string_view name) const;

    /// The body of one polling task: polls at once, then every `period`, until `stop` is
    /// cancelled or the channel answers NotStarted.
    static void run_poll_loop(const std::string& name, const ChannelHandle& channel,
                              qorva_runtime::BroadcastSender<NamedChannelEvent> events,
                              std::chrono::nanoseconds period,
                              const qorva_runtime::CancelToken& stop);

private:
    std::map<std::string, ChannelHandle, std::less<>> m_channels;
    std::map<std::string, BackgroundTask, std::less<>> m_pollers;
    qorva_runtime::BroadcastSender<NamedChannelEvent> m_events;
    std::chrono::nanoseconds m_poll_interval;
};

/// The manager shared by the send-message transport and the cron handler, behind its lock.
struct SharedChannelManager {
    explicit SharedChannelManager(std::unique_ptr<ChannelManager> owned)
        : manager(std::move(owned)) {}
    std::mutex mutex;
    std::unique_ptr<ChannelManager> manager;

    /// Locks the manager for the whole send, then sends.
    [[nodiscard]] std::expected<SendReceipt, ChannelError>
    send(std::string_view name, OutgoingMessage message, const qorva_runtime::CancelToken& cancel) {
        std::lock_guard lock(mutex);
        return manager->send(name, std::move(message), cancel);
    }
};

} // namespace qorva_channels
