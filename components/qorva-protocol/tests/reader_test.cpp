/*
 * Feeds bytes through real pipes into the command reader and checks the three things it gives
 * back: parsed commands on a channel, report lines through a callback, and a ReaderEnd that says
 * why it stopped. ReaderRun starts the reader with spawn_command_reader and collects reports on a
 * second channel, while some tests call run_command_reader directly to control the thread or the
 * line limit. Bad or over-long lines are reported and skipped; end of input, a read error, invalid
 * UTF-8 or a vanished receiver ends the reader. Since draining waits for a channel to close, the
 * write end has to be closed or the reader has to fail first.
 */
#include <qorva_protocol/reader.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qorva_protocol {
namespace {
namespace reader_test {

using namespace command;
using qorva_runtime::CancelToken;
using qorva_runtime::RecvError;

constexpr auto patience = std::chrono::seconds(30); // only a hang runs into it

// Appended to each "Invalid command" report but not to the read errors. It starts with a space
// because it follows the message directly.
const std::string hint =
    R"( (expected JSON with a "type" field, e.g. {"type":"message","msg_id":"1","content":"hello"}))";

// Owns both descriptors of a pipe and closes them on destruction. The write end can be closed
// early, because that is how a test signals the end of input.
class Pipe {
public:
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
        m_read = fds[0];
        m_write = fds[1];
    }
    ~Pipe() {
        // Harmless after an earlier close_write, which leaves -1 behind.
        close_write();
        if (m_read >= 0) ::close(m_read);
    }
    // A copy would close the same descriptor numbers a second time, possibly after they have been
    // given to something else.
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void write(std::string_view bytes) {
        // write(2) may accept only part of the bytes, so the rest is sent again. On a full pipe
        // the call blocks until someone reads, which is why large inputs are written from a
        // separate thread.
        while (!bytes.empty()) {
            const ssize_t n = ::write(m_write, bytes.data(), bytes.size());
            ASSERT_GT(n, 0);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void close_write() {
        if (m_write >= 0) ::close(m_write);
        // Marks the descriptor as closed, so that a repeated call or the destructor does not close
        // it again.
        m_write = -1;
    }
    [[nodiscard]] int read_fd() const { return m_read; }
    [[nodiscard]] int write_fd() const { return m_write; }

private:
    int m_read = -1;
    int m_write = -1;
};

/// A reader on a pipe whose reports travel on a channel of their own.
struct ReaderRun {
    ReaderRun() {
        auto [report_tx, report_rx] = qorva_runtime::unbounded_channel<std::string>();
        reports = std::move(report_rx);
        // The callback owns the report sender. When the reader drops the callback, the report
        // channel closes, and that is what lets drain_reports finish.
        auto started = spawn_command_reader(pipe.read_fd(),
                                            [tx = std::move(report_tx)](std::string_view line) mutable {
                                                (void)tx.send(std::string(line));
                                            });
        commands = std::move(started.commands);
        ended = std::move(started.ended);
    }

    /// Every command until the channel closes.
    std::vector<ProtocolCommand> drain_commands() {
        std::vector<ProtocolCommand> out;
        for (;;) {
            auto next = commands.recv_for(patience, CancelToken::never());
            if (!next) {
                // Closed is the only accepted way out; running out of patience fails the test here
                // but still returns what has arrived, so the caller's comparison shows how far the
                // reader got.
                EXPECT_EQ(next.error().kind(), RecvError::Kind::Closed);
                return out;
            }
            out.push_back(std::move(*next));
        }
    }

    /// Every report, once the reader has ended (its report channel closes with it).
    std::vector<std::string> drain_reports() {
        std::vector<std::string> out;
        for (;;) {
            auto next = reports.recv_for(patience, CancelToken::never());
            if (!next) {
                EXPECT_EQ(next.error().kind(), RecvError::Kind::Closed);
                return out;
            }
            out.push_back(std::move(*next));
        }
    }

    // Declared first and therefore destroyed last, after both receivers are gone.
    Pipe pipe;
    // Starts on a throwaway channel; the constructor replaces it with the reader's own.
    qorva_runtime::Receiver<ProtocolCommand> commands =
        qorva_runtime::unbounded_channel<ProtocolCommand>().second;
    qorva_runtime::Receiver<std::string> reports =
        qorva_runtime::unbounded_channel<std::string>().second;
    std::shared_future<ReaderEnd> ended;
};

// After the message come an empty line and one of three spaces. Neither may cause a command or a
// report, and the end must be EndOfInput.
TEST(CommandReader, SkipsBlankLinesAndClosesAtTheEnd) {
    ReaderRun run;
    run.pipe.write("{\"type\":\"message\",\"msg_id\":\"1\",\"content\":\"hi\"}\n\n   \n");
    run.pipe.close_write();
    EXPECT_EQ(run.drain_commands(), (std::vector<ProtocolCommand>{Message{"1", "hi", {}}}));
    EXPECT_EQ(run.drain_reports(), std::vector<std::string>{});
    EXPECT_EQ(run.ended.get(), (ReaderEnd{ReaderEnd::Kind::EndOfInput, ""}));
}

TEST(CommandReader, ReportsBadLinesAndGoesOn) {
    ReaderRun run;
    // The command's object is the first level; the member adds 127 more.
    const std::string deep =
        R"({"type":"ping","x":)" + std::string(127, '[') + std::string(127, ']') + "}";
    run.pipe.write("{\"type\":\"ping\"} {\"type\":\"ping\"}\n"
                   "{\"type\":\"stop\"}\r\n"
                   "{\"type\":\"message\"}\n" +
                   deep + "\n" +
                   "not json\n"
                   " \t{\"type\":\"ping\"}  \n"
                   "[\"tool_deny\",\"c1\",\"no\"]"); // the last line has no line feed
    run.pipe.close_write();
    EXPECT_EQ(run.drain_commands(),
              (std::vector<ProtocolCommand>{Stop{}, Ping{}, ToolDeny{"c1", "no"}}));
    // Reports keep the order of the lines, and columns count from 1. The missing field has no
    // position because the text itself was valid JSON.
    EXPECT_EQ(
        run.drain_reports(),
        (std::vector<std::string>{
            "[protocol] Invalid command: trailing characters at line 1 column 17" + hint,
            "[protocol] Invalid command: missing field `msg_id`" + hint,
            "[protocol] Invalid command: recursion limit exceeded at line 1 column 146" + hint,
            "[protocol] Invalid command: expected ident at line 1 column 2" + hint,
        }));
}

// Sends one line of a little over 3 MiB, far more than a pipe holds at once, and expects it back
// whole as one command. The size is below the 16 MiB of max_command_line_bytes.
TEST(CommandReader, HasNoLineLengthCap) {
    ReaderRun run;
    const std::string content(3 * 1024 * 1024, 'x');
    // Writing blocks whenever the pipe is full, so it runs beside the draining below.
    std::thread writer([&] {
        run.pipe.write("{\"type\":\"message\",\"msg_id\":\"big\",\"content\":\"" + content +
                       "\"}\n");
        run.pipe.close_write();
    });
    auto commands = run.drain_commands();
    // Joined before the ASSERT, which returns from the test on failure; destroying a thread that
    // is still joinable would end the process.
    writer.join();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0], (ProtocolCommand{Message{"big", content, {}}}));
}

// Bad encoding is not treated like a bad line: the ping before it is delivered, but the valid stop
// after it is never read.
TEST(CommandReader, InvalidUtf8EndsTheReader) {
    ReaderRun run;
    run.pipe.write("{\"type\":\"ping\"}\n{\"type\":\"message\",\"msg_id\":\"\xff\",\"content\":"
                   "\"x\"}\n{\"type\":\"stop\"}\n");
    run.pipe.close_write();
    EXPECT_EQ(run.drain_commands(), (std::vector<ProtocolCommand>{Ping{}}));
    EXPECT_EQ(run.drain_reports(),
              std::vector<std::string>{
                  "[protocol] stdin read error: stream did not contain valid UTF-8"});
    // Not the end of input: the run must learn that the host's stream broke.
    EXPECT_EQ(run.ended.get(),
              (ReaderEnd{ReaderEnd::Kind::ReadFailed, "stdin read error: stream did not contain valid UTF-8"}));
}

// Calls the reader on the test's own thread, as the first read fails at once. The report has the
// "[protocol]" prefix, while the text in ReaderEnd does not.
TEST(CommandReader, ReadErrorEndsTheReader) {
    Pipe pipe;
    auto [tx, rx] = qorva_runtime::unbounded_channel<ProtocolCommand>();
    std::vector<std::string> reports;
    // The write end of a pipe cannot be read: read(2) fails with EBADF.
    const auto ended = run_command_reader(pipe.write_fd(), std::move(tx),
                                          [&](std::string_view line) { reports.emplace_back(line); });
    EXPECT_EQ(reports, std::vector<std::string>{
                           "[protocol] stdin read error: Bad file descriptor (os error 9)"});
    EXPECT_EQ(ended, (ReaderEnd{ReaderEnd::Kind::ReadFailed, "stdin read error: Bad file descriptor (os error 9)"}));
    // The sender was moved into the reader, so its return must leave the channel closed and empty.
    EXPECT_EQ(rx.try_recv().error().kind(), RecvError::Kind::Closed);
}

TEST(CommandReader, EndsAtTheNextCommandOnceTheLoopIsGone) {
    Pipe pipe;
    auto [tx, rx] = qorva_runtime::unbounded_channel<ProtocolCommand>();
    std::vector<std::string> reports;
    ReaderEnd ended;
    // Mutable so that the captured sender can be moved on into the reader. `ended` and `reports`
    // are written on this thread and may be read only after the join.
    std::thread reader([&, tx = std::move(tx)]() mutable {
        ended = run_command_reader(pipe.read_fd(), std::move(tx),
                                   [&](std::string_view line) { reports.emplace_back(line); });
    });
    pipe.write("{\"type\":\"ping\"}\n");
    // Waits until the first command has come through, so the receiver disappears while the reader
    // is already running.
    auto first = rx.recv_for(patience, CancelToken::never());
    ASSERT_TRUE(first.has_value());
    { auto gone = std::move(rx); } // the run loop goes away
    pipe.write(
        "{\"type\":\"stop\"}\n"); // the write end stays open: only the closed channel ends it
    reader.join();
    EXPECT_TRUE(reports.empty());
    // A vanished receiver has its own kind and causes no report: it is a normal way to stop, not
    // an input error.
    EXPECT_EQ(ended.kind, ReaderEnd::Kind::ReceiverGone);
}

} // namespace reader_test
} // namespace
} // namespace qorva_protocol

namespace qorva_protocol {
namespace {
namespace reader_test {

// The line feed counts towards the limit: the padded ping is 15 + 16 + 1 = 32 bytes and passes,
// and one more space makes 33 and is refused. Every refused line gives one report, however long it
// is, and a command after it is still delivered.
TEST(CommandReader, ALineOverTheLimitIsRefusedUnreadAndReadingGoesOn) {
    struct Case {
        std::string name;
        std::string input;
        std::vector<ProtocolCommand> commands;
        std::vector<std::string> reports;
    };
    const std::string refused = "[protocol] Invalid command: line exceeds 32 bytes" + hint;
    const std::string ping = "{\"type\":\"ping\"}\n"; // 16 bytes
    const std::string padded = "{\"type\":\"ping\"}" + std::string(16, ' ') + "\n"; // 32
    const Case cases[] = {
        {"exactly at the limit", padded, {command::Ping{}}, {}},
        {"one byte over", std::string(1, ' ') + padded + ping, {command::Ping{}}, {refused}},
        // Far longer than the reader's buffer: the rest is skipped, not held.
        {"an endless line, then a command", std::string(100000, 'x') + "\n" + ping,
         {command::Ping{}}, {refused}},
        {"an over-long last line without a line feed", ping + std::string(40, 'x'),
         {command::Ping{}}, {refused}},
    };
    for (const auto& c : cases) {
        Pipe pipe;
        auto [tx, rx] = qorva_runtime::unbounded_channel<ProtocolCommand>();
        std::vector<std::string> reports;
        // The reader runs on the test's thread, so the input must come from another one: 100,000
        // bytes can exceed what a pipe holds, and writing them first could block forever.
        std::thread writer([&] {
            pipe.write(c.input);
            pipe.close_write();
        });
        // The last argument lowers the line limit to 32 bytes, which keeps the inputs small.
        run_command_reader(pipe.read_fd(), std::move(tx),
                           [&](std::string_view line) { reports.emplace_back(line); }, 32);
        writer.join();
        // The reader has returned, so every command is already queued and try_recv need not wait;
        // the loop stops at its first error.
        std::vector<ProtocolCommand> commands;
        while (auto command = rx.try_recv()) commands.push_back(std::move(*command));
        EXPECT_EQ(commands, c.commands) << c.name;
        EXPECT_EQ(reports, c.reports) << c.name;
    }
    // Pins the constant to 16 MiB, since the cases above use a limit of their own and would not
    // notice a change.
    EXPECT_EQ(max_command_line_bytes, std::size_t{16} * 1024 * 1024);
}

} // namespace reader_test
} // namespace
} // namespace qorva_protocol
