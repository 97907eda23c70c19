#include <qorva_term/input/decoder.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace qorva_term {
namespace {

std::vector<InputEvent> decode(std::string_view bytes) {
    InputDecoder d;
    std::vector<InputEvent> out;
    d.feed(bytes, out);
    d.timeout(out);
    return out;
}

Key ch(char32_t c, std::uint8_t mods = 0) { return Key{KeyCode::Char, c, 0, mods}; }
Key k(KeyCode code, std::uint8_t mods = 0) { return Key{code, 0, 0, mods}; }
Key f(int n, std::uint8_t mods = 0) { return Key{KeyCode::F, 0, static_cast<std::uint8_t>(n), mods}; }

struct Case {
    std::string bytes;
    std::vector<InputEvent> events;
};

std::vector<Case> cases() {
    return {
        {"a", {ch('a')}},
        {"é漢", {ch(U'é'), ch(U'漢')}},
        {"\r", {k(KeyCode::Enter)}},
        {"\t", {k(KeyCode::Tab)}},
        {"\x7f", {k(KeyCode::Backspace)}},
        {"\x03", {ch('c', Control)}},
        {"\x1b[A\x1b[B\x1b[C\x1b[D", {k(KeyCode::Up), k(KeyCode::Down), k(KeyCode::Right), k(KeyCode::Left)}},
        {"\x1b[1;5A", {k(KeyCode::Up, Control)}},
        {"\x1b[1;2D", {k(KeyCode::Left, Shift)}},
        {"\x1b[1;3C", {k(KeyCode::Right, Alt)}},
        {"\x1b[1;8H", {k(KeyCode::Home, Shift | Alt | Control)}},
        {"\x1bOA", {k(KeyCode::Up)}},
        {"\x1bOP\x1bOS", {f(1), f(4)}},
        {"\x1b[15~\x1b[24~", {f(5), f(12)}},
        {"\x1b[1;5P", {f(1, Control)}},
        {"\x1b[3~\x1b[5~\x1b[6~\x1b[2~", {k(KeyCode::Delete), k(KeyCode::PageUp), k(KeyCode::PageDown), k(KeyCode::Insert)}},
        {"\x1b[3;5~", {k(KeyCode::Delete, Control)}},
        {"\x1b[Z", {k(KeyCode::BackTab, Shift)}},
        {"\x1b[<0;10;5M", {Mouse{MouseKind::Down, MouseButton::Left, 9, 4, 0}}},
        {"\x1b[<0;10;5m", {Mouse{MouseKind::Up, MouseButton::Left, 9, 4, 0}}},
        {"\x1b[<2;1;1M", {Mouse{MouseKind::Down, MouseButton::Right, 0, 0, 0}}},
        {"\x1b[<64;3;4M\x1b[<65;3;4M", {Mouse{MouseKind::ScrollUp, MouseButton::None, 2, 3, 0},
                                         Mouse{MouseKind::ScrollDown, MouseButton::None, 2, 3, 0}}},
        {"\x1b[<32;7;8M", {Mouse{MouseKind::Drag, MouseButton::Left, 6, 7, 0}}},
        {"\x1b[<20;1;1M", {Mouse{MouseKind::Down, MouseButton::Left, 0, 0, Shift | Control}}},
        {"\x1b[200~hi\x1b[Athere\r\n\x1b[201~", {Paste{"hi\x1b[Athere\r\n"}}},
        {"\x1b[200~\x1b[201~", {Paste{""}}},
        {"\x1b[I\x1b[O", {FocusGained{}, FocusLost{}}},
        {"\x1b", {k(KeyCode::Esc)}},
        {"\x1b\x1b", {k(KeyCode::Esc), k(KeyCode::Esc)}},
        {"\x1bx", {ch('x', Alt)}},
        {"\x1b\x03", {ch('c', Control | Alt)}},
        // Cursor position reports between keys; on the first row the same bytes are F3 keys.
        {"a\x1b[24;7Rb", {ch('a'), CursorReport{6, 23}, ch('b')}},
        {"\x1b[2;81R", {CursorReport{80, 1}}},
        {"\x1b[1;2R\x1b[1;5R", {f(3, Shift), f(3, Control)}},
        {"\x1b[24R", {f(3)}},
        // A report put between the bytes of a character typed a byte at a time; a character
        // cut short by a key is a bad character, and the key stays a key.
        {"\xF0\x9F\x1b[24;4R\x91\xA7", {CursorReport{3, 23}, ch(U'\U0001F467')}},
        {"\xF0\x9F\x1b[A", {ch(U'\uFFFD'), k(KeyCode::Up)}},
        {"\xC3(", {ch(U'\uFFFD'), ch('(')}},
        {"\x1b[99X" "a", {ch('a')}},   // unknown sequence dropped whole
        {"\xff" "b", {ch('b')}},        // a stray byte is dropped
    };
}

TEST(Decoder, TableWhole) {
    for (const auto& c : cases()) {
        const auto got = decode(c.bytes);
        ASSERT_EQ(got.size(), c.events.size()) << testing::PrintToString(c.bytes);
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], c.events[i]) << testing::PrintToString(c.bytes) << " #" << i << ": "
                                           << describe(got[i]);
    }
}

TEST(Decoder, SequencesSplitAtEveryByte) {
    for (const auto& c : cases()) {
        if (c.bytes == "\x1b" || c.bytes == "\x1b\x1b" || c.bytes.starts_with("\x1bx") ||
            c.bytes.starts_with("\x1b\x03"))
            continue; // a lone ESC is a key only after the wait, checked below
        InputDecoder d;
        std::vector<InputEvent> got;
        for (char b : c.bytes) d.feed(std::string_view(&b, 1), got);
        d.timeout(got);
        EXPECT_EQ(got, c.events) << testing::PrintToString(c.bytes);
    }
}

TEST(Decoder, LoneEscWaitsForTheTimeout) {
    InputDecoder d;
    std::vector<InputEvent> got;
    d.feed("\x1b", got);
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(d.waiting_on_escape());
    d.feed("[A", got); // the rest came in time: an arrow, not Esc
    EXPECT_EQ(got, (std::vector<InputEvent>{k(KeyCode::Up)}));
    got.clear();
    d.feed("\x1b", got);
    d.timeout(got);
    EXPECT_EQ(got, (std::vector<InputEvent>{k(KeyCode::Esc)}));
}

// A terminal's answer to a cursor position request cut anywhere between reads, each read
// followed by the reader's wait running out, with keys typed before and after it: while the
// answer is awaited no byte of it acts as a key, and every key stays the key it was.
TEST(Decoder, AnAwaitedReportCutAnywhereAcrossReadsIsOneReport) {
    struct Stream {
        std::string bytes;
        std::vector<InputEvent> events;
    };
    const Stream streams[] = {
        {"\x1b[24;4R", {CursorReport{3, 23}}},
        {"ab\x1b[24;4Rcd", {ch('a'), ch('b'), CursorReport{3, 23}, ch('c'), ch('d')}},
        {"\xc3\xa9\x1b[A\x1b[2;81R\x1b[B4;",
         {ch(U'\u00e9'), k(KeyCode::Up), CursorReport{80, 1}, k(KeyCode::Down), ch('4'), ch(';')}},
        // An Esc typed just before the answer is still Esc, only later.
        {"\x1b\x1b[12;19Rx", {k(KeyCode::Esc), CursorReport{18, 11}, ch('x')}},
        {"\x1b[13;2R\r", {CursorReport{1, 12}, k(KeyCode::Enter)}},
        {"a\xF0\x9F\x91\x1b[24;4R\xA7" "b",
         {ch('a'), CursorReport{3, 23}, ch(U'\U0001F467'), ch('b')}},
    };
    for (const auto& s : streams) {
        // Cut once at every offset.
        for (std::size_t cut = 0; cut <= s.bytes.size(); ++cut) {
            InputDecoder d;
            std::vector<InputEvent> got;
            d.feed(std::string_view(s.bytes).substr(0, cut), got);
            d.timeout(got, /*report_awaited=*/true);
            d.feed(std::string_view(s.bytes).substr(cut), got);
            d.timeout(got, true);
            d.timeout(got); // the question is over: nothing was left held
            EXPECT_EQ(got, s.events) << testing::PrintToString(s.bytes) << " cut at " << cut;
        }
        // One byte a read, the wait running out after each.
        InputDecoder d;
        std::vector<InputEvent> got;
        for (const char b : s.bytes) {
            d.feed(std::string_view(&b, 1), got);
            d.timeout(got, true);
        }
        d.timeout(got);
        EXPECT_EQ(got, s.events) << testing::PrintToString(s.bytes) << " a byte a read";
    }
}

// Held for an answer that never came: once nothing is awaited, the held bytes are settled as
// without a question (a lone ESC is Esc, an unfinished sequence is dropped) and keys after are
// keys; bytes that cannot begin a report are never held.
TEST(Decoder, BytesHeldForAnAnswerThatNeverCameAreSettledOnceItIsNoLongerAwaited) {
    struct Held {
        std::string bytes;
        bool held; ///< held while the answer is awaited
        std::vector<InputEvent> settled;
    };
    const Held cases[] = {
        {"\x1b", true, {k(KeyCode::Esc)}},
        {"\x1b[", true, {ch('[', Alt)}},
        {"\x1b[24;", true, {}},
        {"\x1b[24;4", true, {}},
        {"\x1bO", false, {ch('O', Alt)}},
        {"\x1b[1;2;", false, {}},
        {"\x1b[?", false, {}},
    };
    for (const auto& c : cases) {
        InputDecoder d;
        std::vector<InputEvent> got;
        d.feed(c.bytes, got);
        d.timeout(got, /*report_awaited=*/true);
        EXPECT_EQ(d.waiting_on_escape(), c.held) << testing::PrintToString(c.bytes);
        if (c.held) {
            EXPECT_TRUE(got.empty()) << testing::PrintToString(c.bytes);
        }
        d.timeout(got);
        d.feed("q", got);
        auto want = c.settled;
        want.push_back(ch('q'));
        EXPECT_EQ(got, want) << testing::PrintToString(c.bytes);
    }
}

TEST(Decoder, PasteSplitInsideItsEndMarkerWaitsForTheRest) {
    InputDecoder d;
    std::vector<InputEvent> got;
    d.feed("\x1b[200~abc\x1b[20", got);
    EXPECT_FALSE(d.waiting_on_escape()); // inside a paste the timeout changes nothing
    d.timeout(got);
    EXPECT_TRUE(got.empty());
    d.feed("1~x", got);
    d.timeout(got); // the burst is over
    EXPECT_EQ(got, (std::vector<InputEvent>{Paste{"abc"}, ch('x')}));
}

TEST(Decoder, AnEndMarkerInsidePastedTextDoesNotEndThePaste) {
    struct Burst {
        std::vector<std::string> reads; ///< one input burst, as reads returned it
        std::vector<InputEvent> events;
    };
    const std::vector<Burst> bursts = {
        // The pasted text held the end marker: what followed it is text, not keys.
        {{"\x1b[200~A\x1b[201~\rrm -rf ~\r\x1b[201~"}, {Paste{"A\x1b[201~\rrm -rf ~\r"}}},
        {{"\x1b[200~A\x1b[201~\rrm", " -rf ~\r", "\x1b[20", "1~"}, {Paste{"A\x1b[201~\rrm -rf ~\r"}}},
        {{"\x1b[200~A\x1b[201~B\x1b[201~C\x1b[201~"}, {Paste{"A\x1b[201~B\x1b[201~C"}}},
        // Two pastes in one burst stay two; keys after the last end are keys.
        {{"\x1b[200~A\x1b[201~\x1b[200~B\x1b[201~x"}, {Paste{"A"}, Paste{"B"}, ch('x')}},
        {{"\x1b[200~A\x1b[201~", "\r"}, {Paste{"A"}, k(KeyCode::Enter)}},
    };
    for (const auto& burst : bursts) {
        InputDecoder d;
        std::vector<InputEvent> got;
        for (const auto& read : burst.reads) {
            d.feed(read, got);
            EXPECT_TRUE(d.waiting_on_escape()) << testing::PrintToString(read);
        }
        EXPECT_TRUE(std::none_of(got.begin(), got.end(), [](const InputEvent& e) {
            return std::holds_alternative<Key>(e);
        })) << "no key acts before the burst is over";
        d.timeout(got);
        EXPECT_EQ(got, burst.events) << testing::PrintToString(burst.reads);
        EXPECT_FALSE(d.waiting_on_escape());
    }
}

} // namespace
} // namespace qorva_term
