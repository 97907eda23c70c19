/*
 * Tests the outermost layer of the program: turning an error with its causes into printed text,
 * turning a run result into an exit status, and running the program's body on a thread of its own.
 * run_on_entry_thread takes a callable that returns a RunResult and hands back that result, or an
 * error built from whatever the callable threw. The thread tests read locals that the body wrote
 * by reference, which relies on the body being finished once the call returns.
 */
#include <qorva_cli/entry.hpp>

#include <qorva_base/thread.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include <pthread.h>

#include <cstdio>
#include <stdexcept>

namespace qorva_cli {
namespace {

// The layout depends on the number of causes: a single one is indented without a number, while two
// or more are numbered from 0, outermost first, so "middle" is 0 and "root" is 1.
TEST(Entry, RunErrorReports) {
    struct Case {
        qorva_base::Error error;
        std::string text;
    };
    const std::vector<Case> cases = {
        {qorva_base::Error("boom"), "Error: boom\n"},
        {qorva_base::Error("outer", qorva_base::Error("inner")),
         "Error: outer\n\nCaused by:\n    inner\n"},
        {qorva_base::Error("outer", qorva_base::Error("middle", qorva_base::Error("root"))),
         "Error: outer\n\nCaused by:\n    0: middle\n    1: root\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_run_error(c.error), c.text);
}

TEST(Entry, ReportReturnsTheChosenStatusOrOne) {
    // A real file stands in for standard error, so that its position tells how many bytes were
    // printed so far.
    std::FILE* err = std::tmpfile();
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(report_run_result(RunResult(0u), err), 0);
    EXPECT_EQ(report_run_result(RunResult(1u), err), 1);
    EXPECT_EQ(std::ftell(err), 0); // a chosen status prints nothing
    EXPECT_EQ(report_run_result(std::unexpected(qorva_base::Error("x")), err), 1);
    // The position moves from 0 to 9, the length of "Error: x" and its newline, so the error is
    // printed exactly once.
    EXPECT_EQ(std::ftell(err), static_cast<long>(std::string("Error: x\n").size()));
    std::fclose(err);
}

TEST(Entry, TheEntryThreadHasItsNameAndBigStack) {
    std::size_t stack = 0;
    std::string name;
    auto result = run_on_entry_thread([&]() -> RunResult {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        char buffer[32] = {};
        pthread_getname_np(pthread_self(), buffer, sizeof buffer);
        name = buffer;
        return 7u;
    });
    EXPECT_EQ(result, RunResult(7u));
    // Only a lower bound, which leaves the system free to round the size up.
    EXPECT_GE(stack, kEntryStackBytes);
    EXPECT_EQ(name, "qorva-main");
}

TEST(Entry, WhatTheBodyCapturedIsGoneWhenItsResultArrives) {
    // The caller does not wait for the entry thread's end, only for its result: the body and
    // what it holds are released before, whichever way the body ended.
    for (const bool throws : {false, true}) {
        // The closure's copy raises the count to 2; it is back at 1 only when every copy of the
        // body is destroyed.
        auto held = std::make_shared<int>(1);
        auto result = run_on_entry_thread([held, throws]() -> RunResult {
            if (throws) throw std::runtime_error("secret");
            return static_cast<std::uint32_t>(*held + 2);
        });
        EXPECT_EQ(held.use_count(), 1) << throws;
        EXPECT_EQ(result.has_value(), !throws);
        if (!throws) {
            EXPECT_EQ(result, RunResult(3u));
        }
    }
}

TEST(Entry, AFaultOnTheEntryThreadBecomesTheRunErrorWithWhatWasCaught) {
    // Two different exceptions lead to this one text, and neither gets the "panicked" prefix that
    // other faults receive.
    const std::string shortage =
        "could not start a thread: Resource temporarily unavailable; the process limit (ulimit -u) may be too low";
    struct Case {
        std::string name;
        std::function<void()> fault;
        std::string error;
    };
    const std::vector<Case> cases{
        {"an exception", [] { throw std::runtime_error("boom"); }, "qorva-cli entry thread panicked: boom"},
        {"no exception", [] { throw 42; }, "qorva-cli entry thread panicked"},
        {"a thread that could not start",
         [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }, shortage},
        {"the helper's failure",
         [] {
             throw qorva_base::ThreadStartFailure(
                 qorva_base::ThreadStartError(std::make_error_code(std::errc::resource_unavailable_try_again)));
         },
         shortage},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fault throws before the return is reached, so a value here would mean that the
        // exception was lost.
        auto result = run_on_entry_thread([&]() -> RunResult {
            c.fault();
            return 0u;
        });
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display_chain(), c.error);
    }
}

} // namespace
} // namespace qorva_cli
