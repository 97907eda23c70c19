/*
 * Writes text to a console's output stream and reads one line from its input stream, giving
 * failures back as ConsoleError values. Reading a line first sends the prompt through the same
 * write-and-flush path, so a prompt that can't be shown stops the read. Failed writes to the
 * process's stdout are also noted for the whole run.
 */
#include <qorva_agent/slash/console.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <qorva_base/stdio.hpp>
#include <qorva_base/utf8.hpp>

#include <unistd.h>

namespace qorva_agent::slash {
namespace {

// Must be called straight after the failing call, since it reads errno first, before another call
// can change it. The given text is used only when errno is 0.
ConsoleError os_failure(const Console& console, std::string_view what) {
    const int error = errno;
    // A reader that went away ends the output of the whole run, not only this command's.
    if (console.out == stdout) qorva_base::note_write_error(STDOUT_FILENO, error);
    return ConsoleError{error != 0 ? std::string(std::strerror(error)) : std::string(what)};
}

} // namespace

std::expected<void, ConsoleError> write_console_text(const Console& console, std::string_view text) {
    // Cleared so that an error left by an earlier call is not reported as this one's.
    errno = 0;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), console.out) != text.size()) {
        return std::unexpected(os_failure(console, "failed to write to standard output"));
    }
    // Flushing makes a prompt without a newline appear before the read begins.
    if (std::fflush(console.out) != 0) {
        return std::unexpected(os_failure(console, "failed to flush standard output"));
    }
    return {};
}

std::expected<void, ConsoleError> write_console_line(const Console& console, std::string_view text) {
    return write_console_text(console, fmt::format("{}\n", text));
}

std::expected<std::string, ConsoleError> read_stdin_line(const Console& console,
                                                         std::string_view prompt) {
    if (auto shown = write_console_text(console, prompt); !shown) {
        return std::unexpected(shown.error());
    }
    char* buffer = nullptr;
    std::size_t capacity = 0;
    errno = 0;
    const ssize_t length = getline(&buffer, &capacity, console.in);
    // Saved before the string assignment and free, which may change errno.
    const int error = errno;
    std::string line;
    if (length > 0) line.assign(buffer, static_cast<std::size_t>(length));
    std::free(buffer);
    const bool failed = length < 0 && std::ferror(console.in) != 0;
    // Clears the end-of-file and error marks so a later call can try again. Plain end of input
    // gives an empty line, the same as a blank one.
    if (length < 0) std::clearerr(console.in);
    if (!qorva_base::is_valid_utf8(line)) {
        if (failed && error != 0) return std::unexpected(ConsoleError{std::strerror(error)});
        return std::unexpected(ConsoleError{"stream did not contain valid UTF-8"});
    }
    if (failed) {
        return std::unexpected(ConsoleError{error != 0 ? std::string(std::strerror(error))
                                                       : std::string("failed to read standard input")});
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

} // namespace qorva_agent::slash
