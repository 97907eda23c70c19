/*
 * Writes protocol events as compact JSON lines to a file descriptor or to memory. ProtocolWriter
 * holds one lock from the first chunk to the flush, so events from several threads do not mix. The
 * JSON writer hands its chunks to OutputChunks, which passes them to the output and remembers the
 * first failure for the error message. MemoryOutput gathers the bytes and counts flushes under its
 * own mutex.
 */
#include <qorva_protocol/writer.hpp>

#include <qorva_base/stdio.hpp>
#include <qorva_json/record.hpp>
#include <qorva_json/writer.hpp>

#include <cerrno>
#include <exception>
#include <system_error>
#include <unistd.h>

namespace qorva_protocol {

namespace {

/// Hands the JSON writer's chunks to the output and keeps the first error. While an exception
/// is unwinding (the output threw), it refuses every further chunk, so that the JSON writer's
/// closing flush neither writes a piece of the broken event nor throws a second time.
class OutputChunks final : public qorva_json::Sink {
public:
    explicit OutputChunks(WriterOutput& output)
        : m_output(output), m_exceptions(std::uncaught_exceptions()) {}

    bool write(std::string_view chunk) override {
        // After a failure nothing more is sent, so no later chunk can follow a gap in the output.
        if (m_error || std::uncaught_exceptions() > m_exceptions) return false;
        auto written = m_output.write(chunk);
        if (!written) {
            m_error = std::move(written.error());
            return false;
        }
        return true;
    }

    [[nodiscard]] const std::optional<IoError>& error() const { return m_error; }

private:
    // Not owned: the output must outlive this object, which lives for one write_event call.
    WriterOutput& m_output;
    int m_exceptions;
    std::optional<IoError> m_error;
};

IoError unknown_output_error() {
    return IoError::other("output failed");
}

} // namespace

std::expected<void, IoError> FdOutput::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(m_fd, bytes.data(), bytes.size());
        if (n < 0) {
            // errno is saved at once, since the calls below may change it.
            const int error = errno;
            if (error == EINTR) continue;
            // A host that closed its end leaves the run to finish and fail at its end.
            qorva_base::note_write_error(m_fd, error);
            return std::unexpected(IoError::os(std::error_code(error, std::system_category())));
        }
        // A write may take only part of the bytes: if 60 of 100 are written, the loop goes on with
        // the remaining 40.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, IoError> MemoryOutput::write(std::string_view bytes) {
    std::lock_guard lock(m_mutex);
    m_bytes.append(bytes);
    return {};
}

std::expected<void, IoError> MemoryOutput::flush() {
    std::lock_guard lock(m_mutex);
    ++m_flushes;
    return {};
}

std::string MemoryOutput::contents() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

std::vector<std::string> MemoryOutput::lines() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < m_bytes.size()) {
        const std::size_t end = m_bytes.find('\n', start);
        if (end == std::string::npos) {
            // A last piece without a line feed counts as a line: "a\nb" gives "a" and "b". A
            // closing line feed adds no empty line, so "a\n" gives just "a".
            out.push_back(m_bytes.substr(start));
            break;
        }
        out.push_back(m_bytes.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

std::size_t MemoryOutput::flush_count() const {
    std::lock_guard lock(m_mutex);
    return m_flushes;
}

void MemoryOutput::clear() {
    std::lock_guard lock(m_mutex);
    m_bytes.clear();
    m_flushes = 0;
}

ProtocolWriter::ProtocolWriter() : ProtocolWriter(std::make_shared<FdOutput>(STDOUT_FILENO)) {}

ProtocolWriter::ProtocolWriter(std::shared_ptr<WriterOutput> output)
    : m_output(std::move(output)) {}

std::expected<void, IoError> ProtocolWriter::write_event(const ProtocolEvent& event) {
    // The lock is taken inside the try block so that an exception unwinds through the guard before
    // it is caught here.
    try {
        auto guard = m_output.lock();
        // Once the lock is poisoned, later events end here with an error and write nothing.
        if (!guard) return std::unexpected(IoError::other("protocol writer lock poisoned"));
        WriterOutput& output = ***guard;

        // The order of declaration matters: the JSON writer is destroyed first and may still flush
        // into chunks, and the guard goes last, so that flush happens under the lock.
        OutputChunks chunks(output);
        qorva_json::Writer json(chunks, qorva_json::Style::Compact, buffer_size);
        qorva_json::emit(json, event);
        if (!json.ok()) {
            // The writer can fail without the output having reported an error; a general message
            // stands in then.
            const IoError cause = chunks.error().value_or(unknown_output_error());
            return std::unexpected(
                IoError::other("failed to serialize protocol event: " + cause.display()));
        }
        // The line feed goes through the same JSON writer, so it stays behind any event text still
        // in the buffer.
        json.raw("\n");
        // Empties the JSON writer's buffer into the output; only then is the output itself
        // flushed.
        if (!json.flush()) return std::unexpected(chunks.error().value_or(unknown_output_error()));
        return output.flush();
    } catch (const std::exception& e) {
        // The guard was destroyed while the exception unwound, which poisoned the lock.
        return std::unexpected(IoError::other(std::string("protocol writer failed: ") + e.what()));
    } catch (...) {
        return std::unexpected(IoError::other("protocol writer failed: unknown exception"));
    }
}

} // namespace qorva_protocol
