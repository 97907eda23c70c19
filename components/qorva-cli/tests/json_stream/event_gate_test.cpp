/*
 * Tests a gate placed in front of an event writer: open, it passes events on; closed, it drops
 * them. Closing also has to wait for a write already under way, so that no event comes out after
 * close has returned. HeldWriter makes that overlap repeatable by keeping a write inside until the
 * test releases it.
 */
#include <qorva_cli/json_stream/event_gate.hpp>

#include <qorva_protocol/writer.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace qorva_cli::json_stream {
namespace {

namespace qp = qorva_protocol;

/// A writer whose writes stay inside until the test lets them finish.
class HeldWriter final : public qp::EventWriter {
public:
    // Announces that a write has begun, then blocks until release. Waiting gives up the mutex,
    // which lets wait_entered and release run meanwhile; the write is counted only after it is let
    // go.
    std::expected<void, qp::IoError> write_event(const qp::ProtocolEvent&) override {
        std::unique_lock lock(m_mutex);
        m_entered = true;
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_release; });
        ++m_written;
        return {};
    }
    void wait_entered() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_entered; });
    }
    void release() {
        std::lock_guard lock(m_mutex);
        m_release = true;
        m_changed.notify_all();
    }
    int written() {
        std::lock_guard lock(m_mutex);
        return m_written;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_entered = false;
    // Never reset, so writes after the first release pass straight through.
    bool m_release = false;
    int m_written = 0;
};

TEST(EventGate, PassesEventsWhileOpenAndDropsThemWhileClosed) {
    auto memory = std::make_shared<qp::MemoryOutput>();
    EventGate gate(std::make_shared<qp::ProtocolWriter>(memory));
    EXPECT_TRUE(gate.write_event(qp::event::Pong{}).has_value());
    gate.close();
    EXPECT_FALSE(gate.is_open());
    // A dropped event still reports success, so callers do not mistake a closed gate for a failed
    // output.
    EXPECT_TRUE(gate.write_event(qp::event::StreamStart{.msg_id = "late"}).has_value());
    gate.open();
    EXPECT_TRUE(gate.write_event(qp::event::StreamStart{.msg_id = "again"}).has_value());
    // The "late" event is gone for good: reopening does not deliver what was dropped.
    EXPECT_EQ(memory->lines(), (std::vector<std::string>{R"({"type":"pong"})",
                                                         R"({"type":"stream_start","msg_id":"again"})"}));
}

TEST(EventGate, CloseWaitsForAWriteInProgress) {
    auto inner = std::make_shared<HeldWriter>();
    EventGate gate(inner);
    std::thread writer([&] { (void)gate.write_event(qp::event::Pong{}); });
    // Without this, close might run before the write had started, and there would be nothing to
    // wait for.
    inner->wait_entered();
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        gate.close();
        closed = true;
    });
    // The write that started before the close must land before close returns.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(closed.load());
    inner->release();
    closer.join();
    writer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(inner->written(), 1);
    (void)gate.write_event(qp::event::Pong{});
    // The writer no longer blocks, so a count still at 1 shows that the gate dropped the event.
    EXPECT_EQ(inner->written(), 1);
}

} // namespace
} // namespace qorva_cli::json_stream
