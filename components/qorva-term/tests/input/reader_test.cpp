// The reader over a pipe that a thread writes to the way a slow or choppy line delivers keys:
// a key's bytes spaced apart. What counts is which events come out, never when.

#include <qorva_term/input/reader.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qorva_term {
namespace reader_test {

Key key(KeyCode code, std::uint8_t mods = 0) { return Key{code, 0, 0, mods}; }
Key chr(char32_t c, std::uint8_t mods = 0) { return Key{KeyCode::Char, c, 0, mods}; }

/// A pipe whose read end an InputReader reads; the writer thread sends `pieces` with `gap`
/// between them.
struct SpacedInput {
    int fds[2] = {-1, -1};
    std::atomic<bool> written{false};
    std::thread writer;
    SpacedInput(std::vector<std::string> pieces, std::chrono::milliseconds gap) {
        EXPECT_EQ(::pipe(fds), 0);
        writer = std::thread([this, pieces = std::move(pieces), gap] {
            for (std::size_t i = 0; i < pieces.size(); ++i) {
                if (i > 0) std::this_thread::sleep_for(gap);
                (void)!::write(fds[1], pieces[i].data(), pieces[i].size());
            }
            written.store(true);
        });
    }
    ~SpacedInput() {
        if (writer.joinable()) writer.join();
        ::close(fds[0]);
        ::close(fds[1]);
    }
    /// Every event read until everything written was read: the first batch that comes back
    /// empty after the last write (a held ESC is settled inside a batch).
    std::vector<InputEvent> read_all(std::shared_ptr<CursorQuestion> question = nullptr) {
        InputReader reader(fds[0], /*watch_resize=*/false, std::move(question));
        std::vector<InputEvent> events;
        for (;;) {
            const bool all_written = written.load();
            auto batch = reader.read_batch(std::chrono::milliseconds(50), 8192);
            if (!batch) return events;
            if (batch->empty() && all_written) return events;
            events.insert(events.end(), batch->begin(), batch->end());
        }
    }
};

TEST(Reader, AKeyWhoseBytesComeSpacedApartIsReadWhole) {
    struct Case {
        std::vector<std::string> pieces;
        std::vector<InputEvent> want;
    };
    const Case cases[] = {
        {{"\x1b", "[", "5", "~"}, {key(KeyCode::PageUp)}},
        {{"\x1b", "[", "1", ";", "5", "D"}, {key(KeyCode::Left, Control)}},
        {{"x", "\x1b", "[", "B", "y"}, {chr('x'), key(KeyCode::Down), chr('y')}},
        // A whole sequence of no known key is dropped, whatever its spacing.
        {{"\x1b", "[", "9", "9", "X", "a"}, {chr('a')}},
    };
    for (const auto gap : {std::chrono::milliseconds(33), std::chrono::milliseconds(80)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << gap.count() << " ms apart, " << c.pieces.size() << " pieces");
            SpacedInput input(c.pieces, gap);
            EXPECT_EQ(input.read_all(), c.want);
        }
    }
}

TEST(Reader, ALoneEscIsEscOnceNothingFollows) {
    SpacedInput input({"\x1b"}, std::chrono::milliseconds(0));
    EXPECT_EQ(input.read_all(), (std::vector<InputEvent>{key(KeyCode::Esc)}));
}

TEST(Reader, AnUnfinishedSequenceIsDroppedOnceItsWaitIsOver) {
    // The rest of the sequence never comes; what is typed long after is a key of its own.
    SpacedInput input({"\x1b[1;", "q"}, std::chrono::milliseconds(1500));
    EXPECT_EQ(input.read_all(), (std::vector<InputEvent>{chr('q')}));
}

/// A question's clock that a test moves.
struct QuestionClock {
    std::atomic<CursorQuestion::Clock::rep> ticks{0};
    std::function<CursorQuestion::Clock::time_point()> now() {
        return [this] {
            return CursorQuestion::Clock::time_point(CursorQuestion::Clock::duration(ticks.load()));
        };
    }
    void pass(std::chrono::milliseconds time) {
        ticks += std::chrono::duration_cast<CursorQuestion::Clock::duration>(time).count();
    }
};

// The terminal's answer to a question out comes cut in pieces far apart, between typed keys:
// it is read as one report, none of its bytes as a key, and the question counts as answered
// in time however long the rest of the program then takes.
TEST(Reader, AnAnswerCutIntoPiecesFarApartIsOneReport) {
    const std::vector<std::vector<std::string>> cuts = {
        {"a", "\x1b", "[24;4R", "b"},
        {"a\x1b[2", "4;4", "Rb"},
        {"a\x1b[24;", "4R", "b"},
    };
    for (const auto& pieces : cuts) {
        SCOPED_TRACE(::testing::PrintToString(pieces));
        QuestionClock clock;
        auto question = std::make_shared<CursorQuestion>(clock.now());
        question->ask(std::chrono::milliseconds(1000));
        // Far longer apart than the wait for a key's bytes.
        SpacedInput input(pieces, std::chrono::milliseconds(400));
        EXPECT_EQ(input.read_all(question),
                  (std::vector<InputEvent>{chr('a'), CursorReport{3, 23}, chr('b')}));
        clock.pass(std::chrono::milliseconds(5000));
        EXPECT_FALSE(question->give_up()); // it was answered
        EXPECT_TRUE(question->answer());
    }
}

// A terminal that never answers: a lone ESC typed while the question is out waits for it, and
// is the Esc key once the question's time ran out.
TEST(Reader, AnEscHeldForAnAnswerIsEscOnceTheQuestionRanOut) {
    QuestionClock clock;
    auto question = std::make_shared<CursorQuestion>(clock.now());
    question->ask(std::chrono::milliseconds(1000));
    SpacedInput input({"\x1b"}, std::chrono::milliseconds(0));
    InputReader reader(input.fds[0], /*watch_resize=*/false, question);
    for (int i = 0; i < 100 && !input.written.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int i = 0; i < 3; ++i) { // each batch's wait runs out at least once
        auto batch = reader.read_batch(std::chrono::milliseconds(50), 8192);
        ASSERT_TRUE(batch);
        EXPECT_TRUE(batch->empty()) << describe(batch->front());
    }
    clock.pass(std::chrono::milliseconds(1000));
    std::vector<InputEvent> events;
    for (int i = 0; i < 20 && events.empty(); ++i) {
        auto batch = reader.read_batch(std::chrono::milliseconds(50), 8192);
        ASSERT_TRUE(batch);
        events = *batch;
    }
    EXPECT_EQ(events, (std::vector<InputEvent>{key(KeyCode::Esc)}));
    EXPECT_TRUE(question->give_up());
}

} // namespace reader_test
} // namespace qorva_term
