/*
 * Delivers cron text through the channel manager, copying the views into an owned message and
 * reducing a failure to the error's display text.
 */
#include <qorva_agent/cron/channel_sink.hpp>

namespace qorva_agent::cron {

std::expected<void, std::string> ManagerChannelSink::send(std::string_view channel_name,
                                                          std::string_view conversation_id,
                                                          std::string_view text) {
    // The send gets a token that is never cancelled, so a cron message cannot be called off here.
    auto sent = m_channels->send(channel_name,
                                 {std::string(conversation_id), std::string(text), std::nullopt},
                                 qorva_runtime::CancelToken::never());
    if (!sent) return std::unexpected(sent.error().display());
    return {};
}

} // namespace qorva_agent::cron
