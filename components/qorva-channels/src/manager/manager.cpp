/*
 * Keeps a set of named messaging channels running: each started channel gets a background task
 * that polls it on a fixed interval and broadcasts what it finds, tagged with the channel name.
 * Channels are registered first and then started with start_all, which can be called again to pick
 * up new ones or retry failures. Starts, polls and sends take a per-channel mutex, so on one
 * channel they take turns.
 */
#include <qorva_base/log.hpp>
#include <qorva_channels/manager/manager.hpp>
#include <qorva_runtime/timer.hpp>

namespace qorva_channels {

// Only the sender half is kept; dropping the first receiver leaves the reader count at zero until
// someone subscribes.
ChannelManager::ChannelManager(std::chrono::nanoseconds poll_interval)
    : m_events(qorva_runtime::broadcast_channel<NamedChannelEvent>(kEventCapacity).first),
      m_poll_interval(poll_interval) {}

ChannelManager::~ChannelManager() {
    // Stop is requested on the whole set before the first wait, so the pollers wind down side by
    // side: three that need one second each take about one second, not three.
    for (auto& [name, poller] : m_pollers)
        poller.request_stop();
    for (auto& [name, poller] : m_pollers) {
        // A pass waits at most for one poll_events; a stuck channel is left behind.
        if (!poller.wait_for(std::chrono::seconds(2))) poller.detach();
    }
}

void ChannelManager::register_channel(std::unique_ptr<ChannelAdapter> channel) {
    std::string name = channel->name();
    if (auto poller = m_pollers.find(name); poller != m_pollers.end()) {
        poller->second.detach(); // stop requested; the task ends at its next wait
        m_pollers.erase(poller);
    }
    // A replaced channel lives on while its old poll loop or a running send still holds the
    // handle. The new one is not polled until start_all runs.
    m_channels.insert_or_assign(std::move(name),
                                std::make_shared<LockedChannel>(std::move(channel)));
}

std::expected<void, ChannelError>
ChannelManager::start_all(const qorva_runtime::CancelToken& cancel) {
    // One broken channel file must not silence the others: every channel gets its start, each
    // failure is logged, and the first is the result.
    std::optional<ChannelError> first_failure;
    for (const auto& [name, handle] : m_channels) {
        // An entry in m_pollers marks a channel as started, so a repeated call passes it by.
        if (m_pollers.contains(name)) continue;
        {
            std::lock_guard lock(handle->mutex);
            handle->channel->set_inbound_reader([events = m_events] { return events.receiver_count() > 0; });
            if (auto started = handle->channel->start(cancel); !started) {
                QLOG_WARN(kManagerLogTarget, "channel failed to start; the others go on",
                          {{"channel", name}, {"error", started.error().display()}});
                if (!first_failure) first_failure = std::move(started.error());
                continue;
            }
        }
        // The task gets its own name, handle and sender instead of a pointer to the manager,
        // because it may outlive both the map entries and the manager.
        m_pollers.insert_or_assign(
            name,
            BackgroundTask::spawn(
                "channel-poll", [name = name, handle = handle, events = m_events,
                                 period = m_poll_interval](const qorva_runtime::CancelToken& stop) {
                    run_poll_loop(name, handle, events, period, stop);
                }));
    }
    if (first_failure) return std::unexpected(std::move(*first_failure));
    return {};
}

std::expected<SendReceipt, ChannelError>
ChannelManager::send(std::string_view name, OutgoingMessage message,
                     const qorva_runtime::CancelToken& cancel) {
    const auto found = m_channels.find(name);
    if (found == m_channels.end())
        return std::unexpected(ChannelError::config("unknown channel: " + std::string(name)));
    const ChannelHandle handle = found->second;
    // A send waits here while a poll of the same channel runs; other channels have their own mutex
    // and are not held up.
    std::lock_guard lock(handle->mutex);
    return handle->channel->send(std::move(message), cancel);
}

qorva_runtime::BroadcastReceiver<NamedChannelEvent> ChannelManager::subscribe() const {
    return m_events.subscribe();
}

std::vector<std::pair<std::string, std::string>> ChannelManager::channel_platforms() const {
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(m_channels.size());
    for (const auto& [name, handle] : m_channels) {
        std::lock_guard lock(handle->mutex);
        out.emplace_back(name, handle->channel ? handle->channel->kind() : std::string());
    }
    return out;
}

bool ChannelManager::has_channel(std::string_view name) const {
    return m_channels.contains(name);
}
bool ChannelManager::has_poller(std::string_view name) const {
    return m_pollers.contains(name);
}

ChannelHandle ChannelManager::channel(std::string_view name) const {
    const auto found = m_channels.find(name);
    return found == m_channels.end() ? nullptr : found->second;
}

void ChannelManager::run_poll_loop(const std::string& name, const ChannelHandle& channel,
                                   qorva_runtime::BroadcastSender<NamedChannelEvent> events,
                                   std::chrono::nanoseconds period,
                                   const qorva_runtime::CancelToken& stop) {
    qorva_runtime::Interval interval(period);
    while (interval.tick(stop) == qorva_runtime::WaitStatus::Elapsed) {
        // Declared outside the locked block so the events are broadcast after the mutex is
        // released.
        std::expected<std::vector<ChannelEvent>, ChannelError> polled;
        {
            std::lock_guard lock(channel->mutex);
            polled = channel->channel->poll_events();
        }
        if (!polled) {
            // NotStarted ends the loop without a warning; other errors are logged and the poll is
            // tried again on the next tick.
            if (polled.error().kind() == ChannelError::Kind::NotStarted) return;
            QLOG_WARN(kManagerLogTarget, "poll_events errored; backing off one tick",
                      {{"channel", name}, {"error", polled.error().display()}});
            continue;
        }
        // Nobody may be listening: such events are dropped at the send.
        for (auto& event : *polled)
            (void)events.send(NamedChannelEvent(name, std::move(event)));
    }
}

} // namespace qorva_channels
