#pragma once
// The host protocol reader: a thread that reads command lines from standard input, parses each
// into a ProtocolCommand and sends it on an unbounded channel to the run loop.
//
//     auto reader = qorva_protocol::spawn_stdin_reader();
//     while (auto command = reader.commands.recv(cancel)) handle(*command);
//     // Closed: every command was received; reader.ended.get() says whether the input ended
//     // or could not be read (ReaderEnd::Kind::ReadFailed).
//
// A line may hold at most `max_command_line_bytes` (16 MiB, line feed included): a longer one is
// skipped unread past the limit and reported as an invalid command ("line exceeds 16777216
// bytes"), so that one endless line cannot exhaust memory. The channel has no bound. Blank
// lines are skipped silently. A line that is not a valid command is reported
// ("[protocol] Invalid command: <error> (expected JSON with a "type" field, e.g.
// {"type":"message","msg_id":"1","content":"hello"})") and skipped; a read error or bytes that
// are not UTF-8 are reported ("[protocol] stdin read error: <error>") and end the reader. The
// reader also ends, dropping the command it holds, once the receiving end is gone. Reports are
// single lines without their line feed; the stdin reader writes them, each with a line feed, to
// standard error.

#include <qorva_protocol/commands.hpp>

#include <qorva_runtime/channel.hpp>

#include <cstddef>
#include <functional>
#include <future>
#include <string>
#include <string_view>

namespace qorva_protocol {

/// The longest command line the reader takes, line feed included.
inline constexpr std::size_t max_command_line_bytes = std::size_t{16} << 20;

/// Takes one diagnostic line (without its line feed).
using ReaderReport = std::function<void(std::string_view line)>;

/// Writes `line` and a line feed to standard error in one write; a failure is ignored.
void write_stderr_line(std::string_view line);

/// How the reader ended. A host whose stream could not be read did not finish cleanly, so a
/// read failure is its own outcome, never taken for the end of input.
struct ReaderEnd {
    enum class Kind {
        /// The input ended (every line was read).
        EndOfInput,
        /// A read failed or the bytes were not UTF-8; `error` says which.
        ReadFailed,
        /// The receiving end was gone.
        ReceiverGone,
    };
    Kind kind = Kind::EndOfInput;
    /// For ReadFailed: "stdin read error: <error>", the report's text without its prefix.
    std::string error;

    friend bool operator==(const ReaderEnd&, const ReaderEnd&) = default;
};

/// The reader's loop, run on the calling thread: reads `fd` (which it does not close) through
/// an 8192-byte buffer until the end of input, a read error, or a closed receiving end, and
/// returns then how it ended, dropping `commands`.
ReaderEnd run_command_reader(int fd, qorva_runtime::UnboundedSender<ProtocolCommand> commands,
                             const ReaderReport& report,
                             std::size_t max_line_bytes = max_command_line_bytes);

/// A running reader: its commands, and how it ended, ready once `commands` reports closed
/// (`ended.get()` waits at most for the thread to return from its loop).
struct CommandReader {
    qorva_runtime::Receiver<ProtocolCommand> commands;
    std::shared_future<ReaderEnd> ended;
};

/// Starts a detached thread that runs run_command_reader on `fd` and returns at once. The
/// thread ends with the input or at the first command after the receiver is gone.
[[nodiscard]] CommandReader spawn_command_reader(int fd, ReaderReport report);

/// spawn_command_reader on standard input, reporting to standard error.
[[nodiscard]] CommandReader spawn_stdin_reader();

} // namespace qorva_protocol
