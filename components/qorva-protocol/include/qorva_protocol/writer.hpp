#pragma once
// The one writer of host protocol events: a lock around an 8192-byte buffered writer.
//
//     auto writer = std::make_shared<qorva_protocol::ProtocolWriter>();   // standard output
//     auto done = writer->write_event(qorva_protocol::event::Pong{});     // {"type":"pong"}\n
//     if (!done) std::cerr << done.error().display() << '\n';
//
//     // Tests capture the bytes:
//     auto memory = std::make_shared<qorva_protocol::MemoryOutput>();
//     qorva_protocol::ProtocolWriter captured(memory);
//
// Every event is serialised straight into the buffer (an event longer than the buffer reaches the
// output in pieces while the lock is held), followed by one line feed, and flushed at once. The
// lock is held from serialisation through the flush, so lines never interleave; their order is
// the order in which callers took the lock.
//
// Poisoning: when an exception leaves the output while the lock is held (a failing output
// implementation), that call fails and the writer is poisoned for good: every later call fails
// with "protocol writer lock poisoned" and writes nothing.

#include <qorva_protocol/event_writer.hpp>
#include <qorva_protocol/events.hpp>
#include <qorva_protocol/io_error.hpp>

#include <qorva_runtime/poison.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_protocol {

/// Where the writer's bytes go. Called only under the writer's lock, one call at a time.
class WriterOutput {
public:
    virtual ~WriterOutput() = default;
    /// Takes all of `bytes`.
    [[nodiscard]] virtual std::expected<void, IoError> write(std::string_view bytes) = 0;
    /// Pushes what the output itself holds on to its destination.
    [[nodiscard]] virtual std::expected<void, IoError> flush() = 0;
};

/// A file descriptor (standard output by default), written with write(2) until every byte is
/// taken; EINTR is retried. It holds no buffer of its own, so flush() has nothing to do. The
/// descriptor is not closed.
class FdOutput final : public WriterOutput {
public:
    explicit FdOutput(int fd = 1) : m_fd(fd) {}
    [[nodiscard]] std::expected<void, IoError> write(std::string_view bytes) override;
    [[nodiscard]] std::expected<void, IoError> flush() override { return {}; }

private:
    int m_fd;
};

/// Keeps every byte in memory; for tests and benchmarks. The accessors may be called from any
/// thread.
class MemoryOutput final : public WriterOutput {
public:
    [[nodiscard]] std::expected<void, IoError> write(std::string_view bytes) override;
    [[nodiscard]] std::expected<void, IoError> flush() override;

    /// Everything written so far.
    [[nodiscard]] std::string contents() const;
    /// The contents split after each line feed (line feeds removed); a last piece without one is
    /// kept.
    [[nodiscard]] std::vector<std::string> lines() const;
    /// How many times flush() was called.
    [[nodiscard]] std::size_t flush_count() const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::string m_bytes;
    std::size_t m_flushes = 0;
};

class ProtocolWriter final : public EventWriter {
public:
    /// The buffer between serialisation and the output.
    static constexpr std::size_t buffer_size = 8192;

    /// Writes to standard output.
    ProtocolWriter();
    /// Writes to `output`.
    explicit ProtocolWriter(std::shared_ptr<WriterOutput> output);
    ProtocolWriter(const ProtocolWriter&) = delete;
    ProtocolWriter& operator=(const ProtocolWriter&) = delete;

    /// Writes `event` as one line and flushes it. Fails with:
    ///   - "protocol writer lock poisoned" (Other) after an earlier call failed with an exception
    ///     inside the lock; nothing is written;
    ///   - "failed to serialize protocol event: <cause>" (Other) when the output failed while the
    ///     buffer was emptied during serialisation; no line feed is written;
    ///   - the output's own error, unchanged, when writing the last bytes or flushing failed;
    ///   - "protocol writer failed: <what>" (Other) for the call in which the output threw.
    /// Never retries. Callable from any thread.
    [[nodiscard]] std::expected<void, IoError> write_event(const ProtocolEvent& event) override;

    /// True once poisoned.
    [[nodiscard]] bool is_poisoned() const { return m_output.is_poisoned(); }

private:
    qorva_runtime::PoisonableMutex<std::shared_ptr<WriterOutput>> m_output;
};

} // namespace qorva_protocol
