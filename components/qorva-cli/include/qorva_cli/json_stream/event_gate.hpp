#pragma once
// A gate in front of the host's event writer for what the engine writes during a turn. When the
// host stops a turn, the run closes the gate, writes the turn's "stream_end" itself and only
// opens the gate again once the turn's task has ended, so that nothing the abandoned turn still
// reports (the rest of a streaming answer, a tool result) follows its "stream_end".
//
//     auto gate = std::make_shared<EventGate>(writer);
//     sink = std::make_shared<ProtocolOutput>(gate, options);   // the engine's side
//     gate->close();                 // waits for a write in progress, drops later ones
//     (void)writer->write_event(stream_end);                    // the run's own line
//     turn.join(); gate->open();
//
// Writes that pass hold a shared lock from the check to the end of the write, and close() takes
// it exclusively, so no write that started before close() can land after it returns.

#include <qorva_protocol/event_writer.hpp>

#include <memory>
#include <shared_mutex>

namespace qorva_cli::json_stream {

class EventGate final : public qorva_protocol::EventWriter {
public:
    explicit EventGate(std::shared_ptr<qorva_protocol::EventWriter> inner)
        : m_inner(std::move(inner)) {}

    /// Forwards to the inner writer while open; a closed gate drops the event and reports
    /// success (the engine treats the host as gone for this turn, not as failing).
    [[nodiscard]] std::expected<void, qorva_protocol::IoError>
    write_event(const qorva_protocol::ProtocolEvent& event) override;

    /// Returns once no forwarded write is in progress; later writes are dropped.
    void close();
    void open();
    [[nodiscard]] bool is_open() const;

private:
    std::shared_ptr<qorva_protocol::EventWriter> m_inner;
    mutable std::shared_mutex m_mutex;
    bool m_open = true;
};

} // namespace qorva_cli::json_stream
