#include <cstdint>
#include <fmt/format.h>
#include <iostream>
#include <optional>
#include <qorva_base/terminal.hpp>
#include <qorva_base/utf8.hpp>
#include <stdio_ext.h>
#include <termios.h>
#include <unicode/uchar.h>
#include <unistd.h>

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

namespace {

constexpr char32_t zero_width_joiner = 0x200d;
constexpr char32_t black_flag = 0x1f3f4;
constexpr char32_t cancel_tag = 0xe007f;

bool is_default_ignorable(char32_t cp) {
    return cp == 0x061c ||
           u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0;
}

bool is_pictograph(char32_t cp) {
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_EXTENDED_PICTOGRAPHIC) != 0;
}

bool is_emoji(char32_t cp) {
    return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_EMOJI) != 0;
}

bool is_skin_tone(char32_t cp) {
    return cp >= 0x1f3fb && cp <= 0x1f3ff;
}

bool is_tag_letter(char32_t cp) {
    return cp >= 0xe0020 && cp <= 0xe007e;
}

std::size_t utf8_length(char32_t cp) {
    return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
}

/// The code point that ends just before byte `at` (none at the start or after bad bytes).
std::optional<char32_t> previous_code_point(std::string_view text, std::size_t at) {
    std::size_t start = at;
    while (start > 0 && at - start < 4) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xc0) != 0x80) break;
    }
    if (start == at) return std::nullopt;
    const DecodedChar c = decode_utf8_char(text, start);
    if (c.status != Utf8Status::Valid || start + c.length != at) return std::nullopt;
    return c.code_point;
}

std::optional<char32_t> code_point_at(std::string_view text, std::size_t at) {
    if (at >= text.size()) return std::nullopt;
    const DecodedChar c = decode_utf8_char(text, at);
    if (c.status != Utf8Status::Valid) return std::nullopt;
    return c.code_point;
}

/// Whether the tag character at `at` (the cancel tag included) belongs to a flag sequence:
/// U+1F3F4, tag letters, U+E007F, with no other character in between.
bool in_flag_sequence(std::string_view text, std::size_t at) {
    std::size_t back = at;
    bool opened = false;
    while (const auto previous = previous_code_point(text, back)) {
        if (*previous == black_flag) {
            opened = true;
            break;
        }
        if (!is_tag_letter(*previous)) break;
        back -= utf8_length(*previous);
    }
    if (!opened) return false;
    std::size_t ahead = at;
    while (const auto next = code_point_at(text, ahead)) {
        if (*next == cancel_tag) return true;
        if (!is_tag_letter(*next)) return false;
        ahead += utf8_length(*next);
    }
    return false;
}

/// Whether the invisible `cp` at `at` is part of an emoji as the text writes it.
bool joins_an_emoji(std::string_view text, std::size_t at, char32_t cp) {
    const auto previous = previous_code_point(text, at);
    if (cp == 0xfe0e || cp == 0xfe0f) return previous && is_emoji(*previous);
    if (cp == zero_width_joiner) {
        const auto next = code_point_at(text, at + utf8_length(cp));
        return previous && next && is_pictograph(*next) &&
               (is_pictograph(*previous) || is_skin_tone(*previous) || *previous == 0xfe0f);
    }
    if (is_tag_letter(cp) || cp == cancel_tag) return in_flag_sequence(text, at);
    return false;
}

} // namespace

std::size_t unseen_in_call_text(std::string_view text, std::size_t at) {
    const auto cp = code_point_at(text, at);
    // A terminal control (a bidi isolate is one) is left to the terminal rules, which escape it.
    if (!cp || is_terminal_control(*cp) || !is_default_ignorable(*cp) ||
        joins_an_emoji(text, at, *cp))
        return 0;
    return utf8_length(*cp);
}

std::string marked_call_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const DecodedChar c = decode_utf8_char(text, i);
        const std::size_t length = c.length == 0 ? 1 : c.length;
        if (c.status != Utf8Status::Valid || unseen_in_call_text(text, i) != 0) {
            out += kReplacementCharacterUtf8;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

std::string shown_call_on_terminal(std::string_view text) {
    return shown_json_on_terminal(marked_call_text(text));
}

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
