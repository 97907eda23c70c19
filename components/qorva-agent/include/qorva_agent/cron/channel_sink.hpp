#pragma once
// The cron handler's channel sink over the engine's shared channel manager: a channel job's
// message goes to the channel named by the job, under the manager's lock.
//
//     auto sink = std::make_shared<qorva_agent::cron::ManagerChannelSink>(shared_manager);
//     auto handler = std::make_shared<EngineCronHandler>(nullptr, skills, sink);

#include <memory>
#include <qorva_agent/cron/handler.hpp>
#include <qorva_channels/manager/manager.hpp>

namespace qorva_agent::cron {

class ManagerChannelSink final : public CronChannelSink {
public:
    explicit ManagerChannelSink(std::shared_ptr<qorva_channels::SharedChannelManager> channels)
        : m_channels(std::move(channels)) {}

    /// The channel error's display text on failure ("config: unknown channel: ops", …).
    [[nodiscard]] std::expected<void, std::string> send(std::string_view channel_name,
                                                        std::string_view conversation_id,
                                                        std::string_view text) override;

private:
    std::shared_ptr<qorva_channels::SharedChannelManager> m_channels;
};

} // namespace qorva_agent::cron
