// Starting a thread as a value: a failure is an error with the shortage named, and the
// exceptions a failed start is met as elsewhere are told from every other.

#include <qorva_base/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace {

TEST(StartThread, RunsTheBody) {
    std::atomic<int> ran{0};
    auto started = qorva_base::start_thread([&] { ran = 7; });
    ASSERT_TRUE(started.has_value());
    started->join();
    EXPECT_EQ(ran.load(), 7);
}

TEST(StartThread, AFailureNamesTheShortageInOneLine) {
    struct Case {
        int code;
        std::string text;
    };
    const std::vector<Case> cases{
        {EAGAIN,
         "could not start a thread: Resource temporarily unavailable; the process limit (ulimit -u) may be too low"},
        {ENOMEM, "could not start a thread: Cannot allocate memory"},
    };
    for (const auto& c : cases) {
        const qorva_base::ThreadStartError error(std::error_code(c.code, std::system_category()));
        EXPECT_EQ(error.display(), c.text);
        EXPECT_EQ(qorva_base::ThreadStartFailure(error).what(), c.text);
    }
}

TEST(ThreadStartFailure, IsToldFromOtherExceptions) {
    const qorva_base::ThreadStartError shortage(std::error_code(EAGAIN, std::system_category()));
    const auto display = [](const std::exception& e) {
        const auto found = qorva_base::thread_start_failure(e);
        return found ? found->display() : std::string("none");
    };
    EXPECT_EQ(display(qorva_base::ThreadStartFailure(shortage)), shortage.display());
    // What std::thread's constructor throws when the system refuses a thread.
    EXPECT_EQ(display(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again))),
              shortage.display());
    EXPECT_EQ(display(std::system_error(std::make_error_code(std::errc::permission_denied))), "none");
    EXPECT_EQ(display(std::runtime_error("boom")), "none");
}

} // namespace
