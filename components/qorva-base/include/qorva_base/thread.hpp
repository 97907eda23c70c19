#pragma once
// Starting a thread as a value that can fail: a process short of threads (its `ulimit -u`
// reached, or memory for a stack) gets an error it can report, where std::thread's constructor
// would throw, and end the program when nobody catches it.
//
//     auto started = qorva_base::start_thread([this] { run(); });
//     if (!started) return std::unexpected(started.error().display());  // "could not start a thread: …"
//     m_thread = std::move(*started);
//
// Every thread of the program starts here (a source scan keeps it so).

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace qorva_base {

/// Why a thread did not start: the system's error.
class ThreadStartError {
public:
    explicit ThreadStartError(std::error_code code) : m_code(code) {}
    [[nodiscard]] std::error_code code() const { return m_code; }
    /// "could not start a thread: Resource temporarily unavailable; the process limit (ulimit
    /// -u) may be too low", the hint only for a shortage of processes (EAGAIN).
    [[nodiscard]] std::string display() const;

private:
    std::error_code m_code;
};

/// What a failure to start a thread, met where no error value could carry it, is thrown as: the
/// program's entry turns it into the one line of `ThreadStartError::display` and a failure
/// status, as any other error exit.
/// It is a std::system_error, as std::thread's own failure is, so that a caller that caught
/// that catches it still.
class ThreadStartFailure : public std::system_error {
public:
    explicit ThreadStartFailure(ThreadStartError error)
        : std::system_error(error.code()), m_error(std::move(error)), m_text(m_error.display()) {}
    [[nodiscard]] const ThreadStartError& error() const { return m_error; }
    /// The error's display text alone.
    [[nodiscard]] const char* what() const noexcept override { return m_text.c_str(); }

private:
    ThreadStartError m_error;
    std::string m_text;
};

/// The thread running `body`, or why it could not start.
template <class Body>
[[nodiscard]] std::expected<std::thread, ThreadStartError> start_thread(Body&& body) {
    try {
        return std::thread(std::forward<Body>(body));
    } catch (const std::system_error& error) {
        return std::unexpected(ThreadStartError(error.code()));
    }
}

/// `start_thread` for a caller with no error to give back: a failure is thrown as
/// ThreadStartFailure.
template <class Body>
[[nodiscard]] std::thread start_thread_or_throw(Body&& body) {
    auto started = start_thread(std::forward<Body>(body));
    if (!started) throw ThreadStartFailure(std::move(started.error()));
    return std::move(*started);
}

/// The same for a std::jthread, whose body may take its stop token.
template <class Body>
[[nodiscard]] std::jthread start_jthread_or_throw(Body&& body) {
    try {
        return std::jthread(std::forward<Body>(body));
    } catch (const std::system_error& error) {
        throw ThreadStartFailure(ThreadStartError(error.code()));
    }
}

/// The failure to start a thread that `error` is (a ThreadStartFailure, or the std::system_error
/// a thread's constructor throws for a shortage); nothing for any other exception.
[[nodiscard]] std::optional<ThreadStartError> thread_start_failure(const std::exception& error);

} // namespace qorva_base
