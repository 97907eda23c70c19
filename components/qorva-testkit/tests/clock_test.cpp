/*
 * Checks that FakeClock moves only when told to: both its clocks start at fixed points, advance
 * moves them together, and set_system shifts the wall clock alone. The last test advances one
 * clock from several threads at once.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <qorva_testkit/clock.hpp>
#include <thread>
#include <vector>

namespace qorva_testkit {
namespace {

using namespace std::chrono_literals;

TEST(FakeClock, StartsAtFixedPoints) {
    FakeClock clock;
    // 2026-01-01T00:00:00Z.
    EXPECT_EQ(clock.now_system().time_since_epoch(), 1767225600s);
    EXPECT_EQ(clock.now_steady(), FakeClock::default_steady_start);
    EXPECT_EQ(clock.now_steady(), clock.now_steady());

    const qorva_base::SystemTime start{std::chrono::sys_days{std::chrono::year{2030} / 6 / 15}};
    FakeClock later(start);
    EXPECT_EQ(later.now_system(), start);
}

TEST(FakeClock, AdvanceMovesBothClocksAndSetSystemOnlyTheWallClock) {
    FakeClock clock;
    // Reading through the base interface checks what code that only knows a Clock would see.
    const qorva_base::Clock& as_clock = clock;
    auto steady0 = as_clock.now_steady();
    auto system0 = as_clock.now_system();

    clock.advance(90s);
    // The single nanosecond would vanish if either clock rounded to a coarser unit.
    clock.advance(1ns);
    EXPECT_EQ(as_clock.now_steady() - steady0, 90s + 1ns);
    EXPECT_EQ(as_clock.now_system() - system0, 90s + 1ns);

    clock.set_system(system0 - 24h);
    EXPECT_EQ(as_clock.now_system(), system0 - 24h);
    EXPECT_EQ(as_clock.now_steady() - steady0, 90s + 1ns);
}

TEST(FakeClock, RefusesToGoBack) {
    FakeClock clock;
    auto steady0 = clock.now_steady();
    // The macro catches the test failure that advance reports and requires this text in it; the
    // clock must then stand unchanged.
    EXPECT_NONFATAL_FAILURE(clock.advance(-1s), "negative step");
    EXPECT_EQ(clock.now_steady(), steady0);
}

TEST(FakeClock, AdvancesFromManyThreads) {
    FakeClock clock;
    auto steady0 = clock.now_steady();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                clock.advance(1ms);
                (void)clock.now_system();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 4 threads times 1000 steps of 1 ms; a lost update would leave the sum short.
    EXPECT_EQ(clock.now_steady() - steady0, 4000ms);
}

} // namespace
} // namespace qorva_testkit
