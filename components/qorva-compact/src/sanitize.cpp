#include <qorva_compact/sanitize.hpp>

#include <cstddef>

#include <qorva_base/text.hpp>

namespace qorva_compact {
namespace {

constexpr char escape = '\x1b';

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_parameter_byte(char c) {
    return (c >= '0' && c <= '9') || c == ';';
}

// Calls `emit(line, ended_by_lf)` for every line of `text`: split at LF, a CR directly before
// the LF taken as part of the line ending, no extra line after a final LF.
template <typename Emit>
void for_each_line(std::string_view text, Emit emit) {
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        if (lf == std::string_view::npos) {
            emit(text.substr(start), false);
            return;
        }
        std::string_view line = text.substr(start, lf - start);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        emit(line, true);
        start = lf + 1;
    }
}

bool ends_with_lf(std::string_view text) {
    return !text.empty() && text.back() == '\n';
}

} // namespace

std::string sanitize_output(std::string_view text) {
    return collapse_blank_lines(
        trim_line_ends(resolve_carriage_returns(strip_ansi_sequences(text))));
}

std::string strip_ansi_sequences(std::string_view text) {
    // A scanner rather than a regular expression: at each ESC it tries the one shape
    // ESC "[" [0-9;]* [a-zA-Z]; when that fails the ESC is kept and the search goes on after
    // it, which finds the same matches as the expression would, left to right.
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t esc = text.find(escape, pos);
        if (esc == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, esc - pos));
        std::size_t cursor = esc + 1;
        if (cursor < text.size() && text[cursor] == '[') {
            ++cursor;
            while (cursor < text.size() && is_parameter_byte(text[cursor])) {
                ++cursor;
            }
            if (cursor < text.size() && is_ascii_letter(text[cursor])) {
                pos = cursor + 1;
                continue;
            }
        }
        out.push_back(escape);
        pos = esc + 1;
    }
    return out;
}

std::string resolve_carriage_returns(std::string_view text) {
    // A CR with nothing after it on its line overwrites nothing, so a run of CRs at the end of
    // a piece is the line ending (CR LF text, or a progress line whose last update ended with a
    // CR) and the text before it is what the terminal shows. Taking "the text after the last
    // CR" literally would keep nothing of such a line, and a CR LF text would lose every line.
    // The run is set aside, the rest resolved, and one CR put back: the line ending stays as
    // the later steps expect it, since they split at CR LF as well as LF (and trim a CR at the
    // very end of the text as whitespace).
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    while (true) {
        const std::size_t lf = text.find('\n', start);
        std::string_view piece = text.substr(start, lf == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : lf - start);
        bool cr_ending = false;
        while (!piece.empty() && piece.back() == '\r') {
            piece.remove_suffix(1);
            cr_ending = true;
        }
        if (const std::size_t last_cr = piece.rfind('\r'); last_cr != std::string_view::npos) {
            piece.remove_prefix(last_cr + 1);
        }
        out.append(piece);
        if (cr_ending) {
            out.push_back('\r');
        }
        if (lf == std::string_view::npos) {
            break;
        }
        out.push_back('\n');
        start = lf + 1;
    }
    return out;
}

std::string trim_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_line(text, [&](std::string_view line, bool ended_by_lf) {
        out.append(qorva_base::trim_end(line));
        if (ended_by_lf) {
            out.push_back('\n');
        }
    });
    return out;
}

std::string collapse_blank_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool previous_blank = false;
    for_each_line(text, [&](std::string_view line, bool /*ended_by_lf*/) {
        const std::string_view trimmed = qorva_base::trim_end(line);
        if (trimmed.empty()) {
            if (!previous_blank) {
                // An empty line: the LF ending the previous line and the LF of this one, or a
                // single LF at the very start.
                out.append(out.empty() ? "\n" : "\n\n");
            }
            previous_blank = true;
            return;
        }
        if (!out.empty() && out.back() != '\n') {
            out.push_back('\n');
        }
        out.append(trimmed);
        previous_blank = false;
    });
    if (ends_with_lf(text)) {
        out.push_back('\n');
    }
    return out;
}

} // namespace qorva_compact
