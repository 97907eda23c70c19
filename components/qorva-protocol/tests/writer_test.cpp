/*
 * Checks how a ProtocolWriter turns events into JSON lines, and how an FdOutput passes bytes to a
 * descriptor. Writer tests hand a shared output to the writer, send events through write_event,
 * then inspect what the output kept: MemoryOutput for plain results, ScriptedOutput where piece
 * boundaries or failures matter. The rules pinned down are one flush per completed event, no line
 * feed after a failed piece, a clear split between ordinary errors and poisoning, and whole lines
 * under concurrent callers. The descriptor tests use a real pipe and a read-only device instead.
 */
#include <qorva_protocol/writer.hpp>

#include <qorva_json/reader.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qorva_protocol {
namespace {

using namespace event;

/// Records every chunk; fails or throws on request.
class ScriptedOutput final : public WriterOutput {
public:
    enum class Fault { None, WriteError, FlushError, Throw };

    std::expected<void, IoError> write(std::string_view bytes) override {
        // Counted before the fault check, so refused and throwing calls count too, while chunks
        // holds accepted pieces only.
        ++writes;
        // Every call from that number on is hit, not just one: with 2, call 1 is stored and calls
        // 2, 3 and later fail. Under None or FlushError neither branch matches and the bytes are
        // stored.
        if (fail_write_number != 0 && writes >= fail_write_number) {
            if (fault == Fault::Throw) throw std::runtime_error("output exploded");
            if (fault == Fault::WriteError) return std::unexpected(IoError::other("disk on fire"));
        }
        chunks.emplace_back(bytes);
        return {};
    }
    std::expected<void, IoError> flush() override {
        ++flushes;
        if (fault == Fault::FlushError) return std::unexpected(IoError::other("flush refused"));
        return {};
    }

    [[nodiscard]] std::string bytes() const {
        std::string all;
        for (const auto& c : chunks)
            all += c;
        return all;
    }

    // WriteError and Throw act only together with a nonzero fail_write_number; FlushError needs no
    // number and refuses each flush.
    Fault fault = Fault::None;
    std::size_t fail_write_number = 0; // 1-based write call that fails; 0: none
    std::size_t writes = 0;
    std::size_t flushes = 0;
    std::vector<std::string> chunks;
};

TEST(ProtocolWriter, WritesOneFlushedLinePerEvent) {
    auto output = std::make_shared<MemoryOutput>();
    ProtocolWriter writer(output);
    ASSERT_TRUE(writer.write_event(Pong{}).has_value());
    EXPECT_EQ(output->contents(), "{\"type\":\"pong\"}\n");
    EXPECT_EQ(output->flush_count(), 1u);

    // The text holds a real line feed, while the raw string below expects backslash and n:
    // escaping keeps one event on one line.
    ASSERT_TRUE(writer.write_event(TextDelta{"a\nb", "m"}).has_value());
    EXPECT_EQ(output->lines(),
              (std::vector<std::string>{R"({"type":"pong"})",
                                        R"({"type":"text_delta","text":"a\nb","msg_id":"m"})"}));
    EXPECT_EQ(output->flush_count(), 2u);
}

TEST(ProtocolWriter, LongEventReachesTheOutputInPiecesAsOneLine) {
    auto output = std::make_shared<ScriptedOutput>();
    ProtocolWriter writer(output);
    const std::string text(50'000, 'x');
    ASSERT_TRUE(writer.write_event(TextDelta{text, "m"}).has_value());
    EXPECT_EQ(output->bytes(),
              R"({"type":"text_delta","text":")" + text + R"(","msg_id":"m"})" + "\n");
    // The full line is 50,045 bytes (29 before the text, 50,000 of text, 15 after it and the line
    // feed), so at least six pieces are required, yet one flush.
    EXPECT_GT(output->chunks.size(), 5u);
    for (const auto& chunk : output->chunks)
        EXPECT_LE(chunk.size(), ProtocolWriter::buffer_size + 256);
    EXPECT_EQ(output->flushes, 1u);
}

TEST(ProtocolWriter, FailureWhileSerialisingWritesNoLineFeed) {
    auto output = std::make_shared<ScriptedOutput>();
    output->fault = ScriptedOutput::Fault::WriteError;
    output->fail_write_number = 2; // the first piece goes out, the second fails
    ProtocolWriter writer(output);
    // The text must be long enough to need a second write; a short event would go out in one call
    // and never reach the fault.
    auto done = writer.write_event(TextDelta{std::string(30'000, 'y'), "m"});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind(), IoError::Kind::Other);
    // An error met while serialising gains a prefix but keeps its kind. The test below expects the
    // same error without the prefix when the last write fails.
    EXPECT_EQ(done.error().display(), "failed to serialize protocol event: disk on fire");
    EXPECT_EQ(output->chunks.size(), 1u);
    EXPECT_EQ(output->bytes().find('\n'), std::string::npos);
    EXPECT_EQ(output->flushes, 0u);
    EXPECT_FALSE(writer.is_poisoned());
}

TEST(ProtocolWriter, FailureOfTheLastWriteOrTheFlushIsReturnedUnchanged) {
    {
        auto output = std::make_shared<ScriptedOutput>();
        output->fault = ScriptedOutput::Fault::WriteError;
        output->fail_write_number = 1;
        ProtocolWriter writer(output);
        // A pong line is 16 bytes with its line feed and fits one write, so failing call 1 hits
        // the last write rather than a serialising one.
        auto done = writer.write_event(Pong{});
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), IoError::other("disk on fire"));
        EXPECT_EQ(output->flushes, 0u);
    }
    {
        auto output = std::make_shared<ScriptedOutput>();
        output->fault = ScriptedOutput::Fault::FlushError;
        ProtocolWriter writer(output);
        auto done = writer.write_event(Pong{});
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), IoError::other("flush refused"));
        // The line had already reached the output when the flush failed, so the caller sees an
        // error for an event that is present; sending it again yields a second copy.
        EXPECT_EQ(output->bytes(), "{\"type\":\"pong\"}\n");
        // An ordinary failure does not poison: the next call writes again.
        output->fault = ScriptedOutput::Fault::None;
        EXPECT_TRUE(writer.write_event(Pong{}).has_value());
        EXPECT_EQ(output->bytes(), "{\"type\":\"pong\"}\n{\"type\":\"pong\"}\n");
    }
}

TEST(ProtocolWriter, ThrowingOutputPoisonsTheWriterForGood) {
    auto output = std::make_shared<ScriptedOutput>();
    output->fault = ScriptedOutput::Fault::Throw;
    output->fail_write_number = 2;
    ProtocolWriter writer(output);
    auto first = writer.write_event(TextDelta{std::string(20'000, 'z'), "m"});
    ASSERT_FALSE(first.has_value());
    // The exception does not escape write_event: its text comes back as an error, and the writer
    // is poisoned.
    EXPECT_EQ(first.error().display(), "protocol writer failed: output exploded");
    EXPECT_TRUE(writer.is_poisoned());
    const std::size_t writes_after_failure = output->writes;
    const std::size_t chunks_after_failure = output->chunks.size();

    // The output would accept writes again from here, so the errors below can come only from the
    // writer's own state. The unchanged counters confirm that it no longer calls the output.
    output->fault = ScriptedOutput::Fault::None;
    for (int i = 0; i < 3; ++i) {
        auto later = writer.write_event(Pong{});
        ASSERT_FALSE(later.has_value());
        EXPECT_EQ(later.error(), IoError::other("protocol writer lock poisoned"));
    }
    EXPECT_EQ(output->writes, writes_after_failure);
    EXPECT_EQ(output->chunks.size(), chunks_after_failure);
}

TEST(ProtocolWriter, ConcurrentWritersProduceWholeLines) {
    auto output = std::make_shared<MemoryOutput>();
    ProtocolWriter writer(output);
    constexpr int per_thread = 200;
    // Longer than the buffer, so that every event is handed out in several pieces.
    const std::string a(9000, 'a');
    const std::string b(9000, 'b');
    // An ASSERT inside the lambda leaves only that thread's loop, not the test; the line count
    // checked after the joins would then fall short of 400.
    std::thread first([&] {
        for (int i = 0; i < per_thread; ++i)
            ASSERT_TRUE(writer.write_event(TextDelta{a, "A"}).has_value());
    });
    std::thread second([&] {
        for (int i = 0; i < per_thread; ++i)
            ASSERT_TRUE(writer.write_event(TextDelta{b, "B"}).has_value());
    });
    first.join();
    second.join();

    const std::string line_a = R"({"type":"text_delta","text":")" + a + R"(","msg_id":"A"})";
    const std::string line_b = R"({"type":"text_delta","text":")" + b + R"(","msg_id":"B"})";
    int count_a = 0;
    int count_b = 0;
    const auto lines = output->lines();
    ASSERT_EQ(lines.size(), 2u * per_thread);
    // The order of the two kinds is left open. Pieces of two events interleaving would produce a
    // line equal to neither expected text.
    for (const auto& line : lines) {
        if (line == line_a) {
            ++count_a;
        } else if (line == line_b) {
            ++count_b;
        } else {
            FAIL() << "mixed line of " << line.size() << " bytes";
        }
    }
    EXPECT_EQ(count_a, per_thread);
    EXPECT_EQ(count_b, per_thread);
    EXPECT_EQ(output->contents().back(), '\n');
}

TEST(FdOutput, WritesEveryByteToTheDescriptor) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ProtocolWriter writer(std::make_shared<FdOutput>(fds[1]));
    // Written before anyone reads, which works because the 47 bytes fit in the pipe's buffer; a
    // much larger event would block here.
    ASSERT_TRUE(writer.write_event(Info{"m", "hello"}).has_value());
    ::close(fds[1]);
    std::string got;
    char buffer[256];
    // Ends at read's 0, which arrives only once the write end is closed; with it still open, the
    // loop would wait forever after the last byte.
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        got.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    EXPECT_EQ(got, "{\"type\":\"info\",\"msg_id\":\"m\",\"message\":\"hello\"}\n");
}

TEST(FdOutput, ReportsTheOperatingSystemError) {
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    FdOutput output(fd); // open for reading only: write(2) fails with EBADF
    // Calls the output directly, so the error text carries no prefix from a writer. The result is
    // held before the descriptor is closed, and closing ahead of the assertions avoids a leak when
    // one fails.
    auto done = output.write("x");
    ::close(fd);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().kind(), IoError::Kind::Os);
    EXPECT_EQ(done.error().display(), "Bad file descriptor (os error 9)");
}

} // namespace
} // namespace qorva_protocol
