/*
 * Writes text to a standard stream, flushes it at once and remembers when the reader of standard
 * output has gone. After an EPIPE there, a process-wide flag makes later writes to stdout return
 * false immediately. EPIPE is reported only while SIGPIPE does not end the process, so the signal
 * has to be ignored before the first write.
 */
#include <qorva_base/stdio.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <stdio_ext.h>

#include <unistd.h>

namespace qorva_base {

namespace {

std::atomic<bool> g_output_closed{false};

} // namespace

void ignore_broken_pipe_signal() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    (void)::sigaction(SIGPIPE, &action, nullptr);
}

bool write_standard_stream(std::FILE* stream, std::string_view text) {
    const bool is_output = stream == stdout;
    if (is_output && g_output_closed.load(std::memory_order_relaxed)) return false;
    errno = 0;
    // Empty text still flushes what the stream holds, and a failure there counts.
    bool ok = text.empty() || std::fwrite(text.data(), 1, text.size(), stream) == text.size();
    if (std::fflush(stream) != 0) ok = false;
    if (ok) return true;
    // Saved before later calls can overwrite errno.
    const int error = errno;
    if (is_output) {
        note_write_error(STDOUT_FILENO, error);
        // What the stream still buffers would only fail again at the next flush, and at exit.
        if (g_output_closed.load(std::memory_order_relaxed)) ::__fpurge(stream);
    }
    std::clearerr(stream);
    return false;
}

void note_write_error(int fd, int error) {
    if (fd == STDOUT_FILENO && error == EPIPE) g_output_closed.store(true, std::memory_order_relaxed);
}

bool standard_output_closed() { return g_output_closed.load(std::memory_order_relaxed); }

} // namespace qorva_base
