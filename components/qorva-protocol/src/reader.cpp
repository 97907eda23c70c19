/*
 * Reads commands line by line from a file descriptor on a detached thread and sends the parsed
 * ones into an unbounded channel. LineReader cuts the byte stream into lines, and
 * run_command_reader checks, trims and parses each of them. A line that is too long or does not
 * parse is reported and skipped, while a read error, invalid UTF-8, the end of input or a vanished
 * receiver ends the loop. The caller gets the channel's receiver and a future that tells why
 * reading stopped.
 */
#include <qorva_protocol/reader.hpp>

#include <qorva_base/thread.hpp>
#include <qorva_base/log.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>

namespace qorva_protocol {

namespace {

constexpr std::size_t read_buffer_size = 8192;
constexpr std::string_view invalid_command_hint =
    R"( (expected JSON with a "type" field, e.g. {"type":"message","msg_id":"1","content":"hello"}))";

/// Reads lines (line feed included) through a fixed buffer; a line holds at most `max_bytes`.
class LineReader {
public:
    LineReader(int fd, std::size_t max_bytes) : m_fd(fd), m_max_bytes(max_bytes) {}

    enum class Status { Line, TooLong, End, Failed };

    /// The next line into `line`: up to and including the next line feed, or up to the end of
    /// input. End when nothing was left; Failed with `error()` set when a read failed; TooLong
    /// when the line passed `max_bytes`, its rest read and dropped (`line` is then empty).
    Status next(std::string& line) {
        line.clear();
        bool too_long = false;
        for (;;) {
            // The buffer is refilled only once it is used up, so bytes after a line feed wait here
            // for the next call.
            if (m_pos == m_len) {
                const ssize_t n = ::read(m_fd, m_buffer, sizeof m_buffer);
                if (n < 0) {
                    // A signal interrupted the read before any data came, so it is tried again.
                    if (errno == EINTR) continue;
                    m_error = std::error_code(errno, std::system_category());
                    return Status::Failed;
                }
                if (n == 0) {
                    if (too_long) return Status::TooLong;
                    // A last line without a line feed is still delivered; the call after it finds
                    // nothing and returns End.
                    return line.empty() ? Status::End : Status::Line;
                }
                m_pos = 0;
                m_len = static_cast<std::size_t>(n);
            }
            const char* start = m_buffer + m_pos;
            const auto* feed = static_cast<const char*>(std::memchr(start, '\n', m_len - m_pos));
            // Takes up to and including the line feed, or the whole rest of the buffer when the
            // line continues in the next read.
            const auto take =
                feed != nullptr ? static_cast<std::size_t>(feed - start) + 1 : m_len - m_pos;
            // The position moves before the length check, so the bytes of an overlong line are
            // consumed even though they are not stored.
            m_pos += take;
            // The line feed counts towards the limit: with a limit of 10, nine characters and a
            // line feed fit, ten and a line feed do not.
            if (!too_long && line.size() + take > m_max_bytes) {
                too_long = true;
                // Swapping with an empty string gives up the allocated memory, which clear() may
                // keep.
                std::string().swap(line);
            }
            if (!too_long) line.append(start, take);
            if (feed != nullptr) return too_long ? Status::TooLong : Status::Line;
        }
    }

    // Meaningful only after next() has returned Failed.
    [[nodiscard]] std::error_code error() const { return m_error; }

private:
    int m_fd;
    std::size_t m_max_bytes;
    char m_buffer[read_buffer_size];
    // The unread bytes are those from m_pos up to m_len; equal values mean an empty buffer.
    std::size_t m_pos = 0;
    std::size_t m_len = 0;
    std::error_code m_error;
};

} // namespace

void write_stderr_line(std::string_view line) {
    // The line and its feed are joined first, so they go out in a single call.
    std::string bytes(line);
    bytes += '\n';
    qorva_base::write_standard_error(bytes);
}

ReaderEnd run_command_reader(int fd, qorva_runtime::UnboundedSender<ProtocolCommand> commands,
                             const ReaderReport& report, std::size_t max_line_bytes) {
    LineReader reader(fd, max_line_bytes);
    std::string line;
    // Reports the error with the protocol prefix and returns it without; the report comes first
    // because the text is then moved into the result.
    const auto failed = [&report](std::string error) {
        report("[protocol] " + error);
        return ReaderEnd{ReaderEnd::Kind::ReadFailed, std::move(error)};
    };
    for (;;) {
        const auto status = reader.next(line);
        if (status == LineReader::Status::End) return {};
        if (status == LineReader::Status::TooLong) {
            std::string message = "[protocol] Invalid command: line exceeds ";
            message += std::to_string(max_line_bytes);
            message += " bytes";
            message += invalid_command_hint;
            report(message);
            continue;
        }
        if (status == LineReader::Status::Failed)
            return failed("stdin read error: " + qorva_base::io_error_display(reader.error()));
        // Unlike a bad command, invalid UTF-8 ends the reader. Overlong lines never get this far,
        // as their text has been dropped.
        if (!qorva_base::is_valid_utf8(line)) return failed("stdin read error: stream did not contain valid UTF-8");
        const std::string_view text = qorva_base::trim(line);
        // Blank lines are skipped without a report.
        if (text.empty()) continue;
        auto command = parse_protocol_command(text);
        if (!command) {
            std::string message = "[protocol] Invalid command: ";
            message += command.error().display();
            message += invalid_command_hint;
            report(message);
            continue;
        }
        if (!commands.send(std::move(*command))) return {ReaderEnd::Kind::ReceiverGone, {}}; // the loop is gone
    }
}

CommandReader spawn_command_reader(int fd, ReaderReport report) {
    auto [sender, receiver] = qorva_runtime::unbounded_channel<ProtocolCommand>();
    std::promise<ReaderEnd> ended;
    // The future must be taken before the promise moves into the thread. The thread is detached
    // and cannot be joined, so this is how its end is learned.
    std::shared_future<ReaderEnd> outcome = ended.get_future().share();
    // The lambda is mutable because it moves the sender out and sets the promise.
    qorva_base::start_thread_or_throw([fd, sender = std::move(sender), report = std::move(report), ended = std::move(ended)]() mutable {
        ended.set_value(run_command_reader(fd, std::move(sender), report));
    }).detach();
    return CommandReader{std::move(receiver), std::move(outcome)};
}

CommandReader spawn_stdin_reader() { return spawn_command_reader(STDIN_FILENO, &write_stderr_line); }

} // namespace qorva_protocol
