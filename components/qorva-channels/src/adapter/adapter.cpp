#include <qorva_channels/adapter/adapter.hpp>

namespace qorva_channels {

std::string ChannelError::display() const {
    switch (m_kind) {
    case Kind::NotStarted:
        return "channel not started";
    case Kind::AuthFailed:
        return "auth failed: " + m_text;
    case Kind::Transport:
        return "transport: " + m_text;
    case Kind::Config:
        return "config: " + m_text;
    case Kind::Rejected:
        return "rejected by platform: " + m_text;
    case Kind::Other:
        return "channel error: " + m_text;
    }
    return m_text;
}

std::string_view status_name(ChannelStatus status) {
    switch (status) {
    case ChannelStatus::Stopped:
        return "stopped";
    case ChannelStatus::Starting:
        return "starting";
    case ChannelStatus::Started:
        return "started";
    case ChannelStatus::Connected:
        return "connected";
    case ChannelStatus::Reconnecting:
        return "reconnecting";
    }
    return "unknown";
}

} // namespace qorva_channels
