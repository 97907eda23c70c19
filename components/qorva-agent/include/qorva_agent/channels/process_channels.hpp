#pragma once
// The chat channels of the process: the first bootstrap creates the channel manager, registers
// the channel files of ~/.quorvel/channels and starts every channel; a later bootstrap in the
// same process (a session of the agent-protocol server) shares that manager and registers or
// starts nothing again, so one bot has one gateway session and one account one signal-cli.
//
//     auto channels = qorva_agent::channels::process_chat_channels(credentials);
//     // channels.manager: the shared manager; channels.registered: how many it holds
//
// Log lines (target "qorva_agent::bootstrap"): "F-014: channels auto-registered from
// ~/.quorvel/channels" (count) or "F-014: channel auto-register failed; continuing with empty
// ChannelManager" (error), then "F-014: channel_manager.start_all() complete — inbound polling
// active" or "F-014: channel_manager.start_all() failed; inbound polling may be partial" (error).

#include <cstddef>
#include <memory>
#include <qorva_base/env.hpp>
#include <qorva_channels/manager/manager.hpp>
#include <qorva_config/credentials/store.hpp>

namespace qorva_agent::channels {

struct ProcessChannels {
    std::shared_ptr<qorva_channels::SharedChannelManager> manager;
    std::size_t registered = 0;
    /// False when an earlier bootstrap's manager was shared.
    bool created = false;
};

/// The process's channel manager, made now or shared. Without a credentials store nothing is
/// registered (the store's own warning said so) and the empty manager is still started.
[[nodiscard]] ProcessChannels
process_chat_channels(const std::shared_ptr<const qorva_config::CredentialsStore>& credentials,
                      const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_agent::channels
