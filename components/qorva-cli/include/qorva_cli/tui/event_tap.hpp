#pragma once
// The protocol event tap: the engine's protocol-writer slot in the terminal UI. The node executor
// writes the tool events of every call it runs (tool_request, approval_required, tool_running,
// tool_result, tool_cancelled) to it; the tap puts a copy of each on the UI event channel.
//
//     engine.set_protocol_writer(std::make_shared<qorva_cli::tui::EventTap>(tx, muted));
//
// An approval_required whose call id is in the suppression set is held back; in the terminal UI
// the set stays empty, so every event goes through.

#include <qorva_cli/tui/channel_sink.hpp>

#include <qorva_protocol/event_writer.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace qorva_cli::tui {

class EventTap final : public qorva_protocol::EventWriter {
public:
    explicit EventTap(EventSender sender, std::shared_ptr<const MutedTurns> muted = nullptr)
        : m_sender(std::move(sender)), m_muted(std::move(muted)) {}

    /// Forwards a copy of `event`; never fails.
    void forward(const qorva_protocol::ProtocolEvent& event);
    [[nodiscard]] std::expected<void, qorva_protocol::IoError>
    write_event(const qorva_protocol::ProtocolEvent& event) override {
        forward(event);
        return {};
    }
    /// Holds back later approval_required events of `call_id`.
    void suppress(std::string call_id);

private:
    std::mutex m_mutex;
    EventSender m_sender;
    std::set<std::string, std::less<>> m_suppressed;
    std::shared_ptr<const MutedTurns> m_muted;
};

} // namespace qorva_cli::tui
