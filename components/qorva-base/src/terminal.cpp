#include <qorva_base/terminal.hpp>

#include <qorva_base/utf8.hpp>

#include <fmt/format.h>

#include <cstdint>

#include <stdio_ext.h>
#include <termios.h>
#include <unistd.h>

#include <iostream>

namespace qorva_base {

namespace {

enum class ControlForm { Mark, JsonEscape };

std::string shown(std::string_view text, ControlForm form) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const DecodedChar c = decode_utf8_char(text, i);
        const std::size_t length = c.length == 0 ? 1 : c.length;
        if (c.status != Utf8Status::Valid) {
            out += kReplacementCharacterUtf8;
        } else if (!is_terminal_control(c.code_point)) {
            out.append(text.substr(i, length));
        } else if (c.code_point == U'\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // The line ends here; the line feed that follows is written on its own.
        } else if (form == ControlForm::JsonEscape) {
            out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(c.code_point));
        } else {
            out += kReplacementCharacterUtf8;
        }
        i += length;
    }
    return out;
}

/// The descriptor of one of the four standard iostreams, else -1.
int standard_descriptor(const std::ios& stream) {
    if (&stream == &std::cin) return STDIN_FILENO;
    if (&stream == &std::cout) return STDOUT_FILENO;
    if (&stream == &std::cerr || &stream == &std::clog) return STDERR_FILENO;
    return -1;
}

} // namespace

std::string shown_on_terminal(std::string_view text) { return shown(text, ControlForm::Mark); }

std::string shown_json_on_terminal(std::string_view json) {
    return shown(json, ControlForm::JsonEscape);
}

bool is_terminal(std::FILE* stream) {
    return stream != nullptr && ::isatty(::fileno(stream)) == 1;
}

bool is_terminal(const std::ios& stream) {
    const int fd = standard_descriptor(stream);
    return fd >= 0 && ::isatty(fd) == 1;
}

std::string shown_on(std::FILE* stream, std::string_view text) {
    return is_terminal(stream) ? shown_on_terminal(text) : std::string(text);
}

bool discard_typed_ahead(std::FILE* in) {
    if (!is_terminal(in)) return false;
    ::__fpurge(in);
    (void)::tcflush(::fileno(in), TCIFLUSH);
    return true;
}

bool discard_typed_ahead(const std::istream& in) {
    // std::cin is synchronised with stdio: what it has not handed out yet is in stdin's buffer.
    if (standard_descriptor(in) != STDIN_FILENO) return false;
    return discard_typed_ahead(stdin);
}

} // namespace qorva_base
