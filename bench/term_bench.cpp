// The terminal layer's draw and flush of a 200x60 frame beside ncurses updating the same screen
// on a pseudo-terminal in the same run: a full change, one changed cell and an idle frame, with
// the bytes each writes per frame (counter "bytes").

#include <qorva_term/buffer/terminal.hpp>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ncurses.h>
#include <pty.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::uint16_t kCols = 200;
constexpr std::uint16_t kRows = 60;

/// A pseudo-terminal whose master side is drained (and counted) by a thread.
struct Pty {
    int master = -1;
    int slave = -1;
    // Atomic because the drain thread adds to it while the benchmark thread reads it.
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<bool> stop{false};
    std::thread drain;
    Pty() {
        // The fields run rows first, then columns; the two zeros are the pixel sizes.
        struct winsize ws{kRows, kCols, 0, 0};
        if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) std::abort();
        // Raw mode turns off output processing, so a newline is not expanded and the count matches
        // what was written.
        struct termios t{};
        ::tcgetattr(slave, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(slave, TCSANOW, &t);
        // Without a reader the kernel's small terminal buffer would fill and block the writer in
        // the middle of a frame.
        drain = std::thread([this] {
            char buf[65536];
            for (;;) {
                const ssize_t n = ::read(master, buf, sizeof buf);
                // On Linux the read fails once the last slave descriptor is closed, and that is
                // how the thread ends.
                if (n <= 0) return;
                bytes += static_cast<std::uint64_t>(n);
            }
        });
    }
    ~Pty() {
        ::close(slave);
        ::close(master);
        // The thread uses this object's members, so it must finish before they are destroyed.
        drain.join();
    }
};

// Each frame moves every cell one letter on: column 3, row 2 is f in frame 0 and g in frame 1. Two
// frames in a row therefore differ everywhere.
char letter(std::uint64_t frame, int x, int y) { return static_cast<char>('a' + (frame + x + y) % 26); }

// Mode 0 changes every cell, mode 1 only one, and mode 2 none. The paint fills the whole buffer in
// each mode, so the modes differ in what there is to send.
void qorva_frame(benchmark::State& state, int mode) {
    Pty pty;
    qorva_term::FdBackend backend(pty.slave);
    qorva_term::Terminal term(backend, {kCols, kRows});
    std::uint64_t frame = 0;
    auto paint = [&](qorva_term::Frame& f) {
        for (std::uint16_t y = 0; y < kRows; ++y) {
            std::string row(kCols, ' ');
            for (int x = 0; x < kCols; ++x) row[x] = letter(mode == 0 ? frame : 0, x, y);
            f.buffer.set_string(0, y, row, qorva_term::Style{}.fg(qorva_term::Color::indexed(static_cast<std::uint8_t>(y % 8))));
        }
        // Frame parity alternates the cell at column 5, row 5 between X and Y, so each frame
        // differs from the last in that cell.
        if (mode == 1) f.buffer.set_string(5, 5, frame % 2 == 0 ? "X" : "Y", {});
    };
    (void)term.draw(paint);
    const std::uint64_t before = pty.bytes.load();
    std::uint64_t written = 0;
    for (auto _ : state) {
        ++frame;
        auto n = term.draw(paint);
        // A failed draw adds nothing to the total.
        written += n ? *n : 0;
    }
    (void)before;
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(written), benchmark::Counter::kAvgIterations);
}

void curses_frame(benchmark::State& state, int mode) {
    Pty pty;
    ::setenv("TERM", "xterm-256color", 1);
    // Each stream gets its own duplicate, so fclose below leaves pty.slave open for the Pty
    // destructor to close.
    FILE* out = ::fdopen(::dup(pty.slave), "w");
    FILE* in = ::fdopen(::dup(pty.slave), "r");
    SCREEN* screen = newterm(nullptr, out, in);
    set_term(screen);
    start_color();
    for (short i = 1; i < 8; ++i) init_pair(i, i, -1);
    resizeterm(kRows, kCols);
    std::uint64_t frame = 0;
    auto paint = [&] {
        for (int y = 0; y < kRows; ++y) {
            attron(COLOR_PAIR(y % 8));
            std::string row(kCols, ' ');
            for (int x = 0; x < kCols; ++x) row[x] = letter(mode == 0 ? frame : 0, x, y);
            // The last row stops at 199 characters, since after the bottom right cell curses has
            // nowhere to move the cursor.
            mvaddnstr(y, 0, row.c_str(), kCols - (y == kRows - 1 ? 1 : 0));
            attroff(COLOR_PAIR(y % 8));
        }
        if (mode == 1) mvaddch(5, 5, frame % 2 == 0 ? 'X' : 'Y');
        // Curses compares its window with what it last sent and writes the difference; the flush
        // then empties the stream, so a frame's output isn't left for the next.
        refresh();
        std::fflush(out);
    };
    // The first paint fills the empty screen. It is sent and given time to drain before the
    // starting count is read, which keeps it out of the average.
    paint();
    ::usleep(20000);
    const std::uint64_t before = pty.bytes.load();
    for (auto _ : state) {
        ++frame;
        // An idle frame skips the repaint and only asks curses to look for changes.
        if (mode == 2) {
            refresh();
            std::fflush(out);
        } else {
            paint();
        }
    }
    ::usleep(50000); // let the drain catch up before reading the count
    // The bytes are counted at the master side, as refresh does not return how many it wrote.
    state.counters["bytes"] = benchmark::Counter(static_cast<double>(pty.bytes.load() - before),
                                                 benchmark::Counter::kAvgIterations);
    endwin();
    delscreen(screen);
    // Both duplicates must be closed before pty is destroyed, or the drain thread would keep
    // waiting on an open slave.
    std::fclose(out);
    std::fclose(in);
}

void BM_QorvaFullChange(benchmark::State& s) { qorva_frame(s, 0); }
void BM_QorvaOneCell(benchmark::State& s) { qorva_frame(s, 1); }
void BM_QorvaIdle(benchmark::State& s) { qorva_frame(s, 2); }
void BM_CursesFullChange(benchmark::State& s) { curses_frame(s, 0); }
void BM_CursesOneCell(benchmark::State& s) { curses_frame(s, 1); }
void BM_CursesIdle(benchmark::State& s) { curses_frame(s, 2); }

// Registered in pairs, so the two sides of each case stand next to each other in the report.
BENCHMARK(BM_QorvaFullChange);
BENCHMARK(BM_CursesFullChange);
BENCHMARK(BM_QorvaOneCell);
BENCHMARK(BM_CursesOneCell);
BENCHMARK(BM_QorvaIdle);
BENCHMARK(BM_CursesIdle);

} // namespace
