/*
 * Reads RON text one value at a time through a single cursor, m_pos, without first building a
 * tree. A caller runs begin_document(), then peeks at or reads scalars, or opens a container and
 * alternates next_key() or next_element() with reads of the values, and ends with finish(). Open
 * containers and option or variant wrappers sit on the m_open stack, which ties each closing
 * character to its opener and bounds nesting. A parallel path, walk(), takes one whole value by
 * recursion, either to skip it or to turn it into a JSON value. Lookahead works on offsets and
 * leaves the cursor alone, while m_error_pos remembers where the latest value began so that errors
 * can point there.
 */
#include <qorva_agent/orchestration/workflow/ron.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

namespace qorva_agent::orchestration::workflow {

using qorva_json::Kind;
using qorva_json::Number;
using qorva_json::ReadError;
using qorva_json::Result;
using qorva_json::Status;

namespace {

// These tests compare plain ASCII ranges, so no byte of a multi-byte UTF-8 character counts as
// part of an identifier, a digit or a blank.
bool is_ident_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Gives -1 for a character that is no digit in this base, which ends the digit loops: '7' in base
// 8 gives 7, '8' in base 8 gives -1, and 'F' in base 16 gives 15.
int digit_value(char c, int base) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    return v >= 0 && v < base ? v : -1;
}

} // namespace

// Strings without escapes are handed out as views into this text, so the buffer has to outlive
// those views as well as the reader.
RonSource::RonSource(std::string_view text, std::uint32_t recursion_limit)
    : m_text(text), m_limit(recursion_limit) {}

// Positions and errors -----------------------------------------------------------------------

qorva_json::Position RonSource::position_at(std::size_t offset) const {
    // Clamping lets an offset past the end stand for the end of the text.
    if (offset > m_text.size()) offset = m_text.size();
    qorva_json::Position position{1, 1};
    for (std::size_t i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(m_text[i]);
        if (c == '\n') {
            ++position.line;
            position.column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++position.column;
        }
    }
    return position;
}

ReadError RonSource::error_at(std::size_t offset, ReadError::Kind kind, std::string message) const {
    return ReadError(kind, std::move(message), position_at(offset));
}

// Reports at the cursor and lets the cursor choose the kind: at the end of the text the error is
// Eof, so callers can tell cut-off input from wrong input.
ReadError RonSource::syntax(std::string message) const {
    if (at_end()) return error_at(m_pos, ReadError::Kind::Eof, std::move(message));
    return error_at(m_pos, ReadError::Kind::Syntax, std::move(message));
}

// Uses the start of the latest value, not the cursor, because a caller that rejects a value has
// often read past it already.
ReadError RonSource::error(ReadError::Kind kind, std::string message) const {
    return error_at(m_error_pos, kind, std::move(message));
}

ReadError RonSource::peek_error(ReadError::Kind kind, std::string message) const {
    return error_at(m_error_pos, kind, std::move(message));
}

void RonSource::locate(ReadError& error) const {
    // A position set closer to the cause is kept; only an error without one gets the start of the
    // latest value.
    if (!error.position()) error.set_position(position_at(m_error_pos));
}

// Describes the value at the cursor for a type error by its first characters. Nothing is validated
// or consumed, so the text can also name a malformed literal.
std::string RonSource::describe_here() const {
    const char c = cur();
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
        std::size_t end = m_pos + 1;
        while (end < m_text.size() && (is_ident_char(m_text[end]) || m_text[end] == '.' ||
                                       ((m_text[end] == '+' || m_text[end] == '-') && (m_text[end - 1] == 'e' || m_text[end - 1] == 'E')))) {
            ++end;
        }
        const std::string_view literal = m_text.substr(m_pos, end - m_pos);
        // In a prefixed literal `e` can be a hex digit, so `0x1e` is called an integer and `1e3` a
        // floating point number.
        const bool based = literal.find("0x") != std::string_view::npos || literal.find("0o") != std::string_view::npos ||
                           literal.find("0b") != std::string_view::npos;
        const bool fractional = literal.find('.') != std::string_view::npos ||
                                (!based && literal.find_first_of("eE") != std::string_view::npos);
        return (fractional ? "floating point `" : "integer `") + std::string(literal) + "`";
    }
    // The raw string test has to come before the identifier test below, since the leading `r` is
    // also a valid identifier start.
    if (c == '"' || raw_string_at(m_pos)) return "a string";
    if (c == '[') return "sequence";
    if (c == '{') return "map";
    if (c == '\'') return "a character";
    // Only a positional list counts as a tuple; `()` and `(a: 1)` are both called a struct.
    if (c == '(') return paren_kind(m_pos) == Kind::Array ? "a tuple" : "a struct";
    if (is_ident_start(c)) {
        const auto name = ident_at(m_pos);
        if (name == "Some" || name == "None") return "an option";
        if (at(blanks_end(ident_end(m_pos))) == '(') return "struct `" + std::string(name) + "`";
        return "identifier `" + std::string(name) + "`";
    }
    return "a value";
}

// Describes what stands at the cursor but reports at m_error_pos, so callers set the two equal and
// call this before consuming anything.
ReadError RonSource::wrong_type(std::string_view expected) const {
    std::string message = "invalid type: ";
    message += describe_here();
    message += ", expected ";
    message += expected;
    return error_at(m_error_pos, ReadError::Kind::Data, std::move(message));
}

// Lexing ------------------------------------------------------------------------------------

std::size_t RonSource::blanks_end(std::size_t pos) const {
    for (;;) {
        while (pos < m_text.size() && is_blank(m_text[pos])) ++pos;
        if (at(pos) == '/' && at(pos + 1) == '/') {
            while (pos < m_text.size() && m_text[pos] != '\n') ++pos;
            continue;
        }
        if (at(pos) == '/' && at(pos + 1) == '*') {
            std::size_t depth = 1;
            pos += 2;
            while (pos < m_text.size() && depth > 0) {
                if (m_text[pos] == '/' && at(pos + 1) == '*') {
                    ++depth;
                    pos += 2;
                } else if (m_text[pos] == '*' && at(pos + 1) == '/') {
                    --depth;
                    pos += 2;
                } else {
                    ++pos;
                }
            }
            continue;
        }
        return pos;
    }
}

// Moves the cursor to the next significant character. It loops because blanks and comments may
// alternate, and it fails only on a block comment that never closes.
Status RonSource::skip_blanks_checked() {
    for (;;) {
        while (!at_end() && is_blank(m_text[m_pos])) ++m_pos;
        if (cur() == '/' && at(m_pos + 1) == '/') {
            while (!at_end() && m_text[m_pos] != '\n') ++m_pos;
            continue;
        }
        if (cur() == '/' && at(m_pos + 1) == '*') {
            const std::size_t start = m_pos;
            std::size_t depth = 1;
            m_pos += 2;
            while (!at_end() && depth > 0) {
                if (m_text[m_pos] == '/' && at(m_pos + 1) == '*') {
                    ++depth;
                    m_pos += 2;
                } else if (m_text[m_pos] == '*' && at(m_pos + 1) == '/') {
                    --depth;
                    m_pos += 2;
                } else {
                    ++m_pos;
                }
            }
            if (depth > 0) return std::unexpected(error_at(start, ReadError::Kind::Eof, "unclosed block comment"));
            continue;
        }
        return {};
    }
}

// Drops the error: after an unclosed comment the cursor is just left at the end of the text.
void RonSource::skip_blanks() { (void)skip_blanks_checked(); }

// Returns `pos` itself when no identifier starts there, which is how ident_at() comes to yield an
// empty name.
std::size_t RonSource::ident_end(std::size_t pos) const {
    // `r#name` is a raw identifier, and its prefix is stepped over only if an identifier start
    // follows. For `r#"text"#` the test fails, and the result is the end of the lone `r`.
    if (at(pos) == 'r' && at(pos + 1) == '#' && is_ident_start(at(pos + 2))) pos += 2;
    if (!is_ident_start(at(pos))) return pos;
    while (pos < m_text.size() && is_ident_char(m_text[pos])) ++pos;
    return pos;
}

// The name comes without its `r#` prefix, so it can be shorter than the span it covers. Move the
// cursor with ident_end(), not by the length of this name.
std::string_view RonSource::ident_at(std::size_t pos) const {
    const std::size_t end = ident_end(pos);
    std::string_view name = m_text.substr(pos, end - pos);
    if (name.starts_with("r#")) name.remove_prefix(2);
    return name;
}

// Recognises `r"` and `r#"` with any number of hashes. Callers need it beside is_ident_start(),
// because the `r` alone would pass for an identifier.
bool RonSource::raw_string_at(std::size_t pos) const {
    if (at(pos) != 'r') return false;
    ++pos;
    while (at(pos) == '#') ++pos;
    return at(pos) == '"';
}

// Classifies a parenthesis by its first item alone: `()` is Null, `(x: 1)` is Object, and `(1, 2)`
// or `(x, y)` is Array. `pos` must be the offset of the `(`.
Kind RonSource::paren_kind(std::size_t pos) const {
    const std::size_t inner = blanks_end(pos + 1);
    if (at(inner) == ')') return Kind::Null;
    if (is_ident_start(at(inner)) && !raw_string_at(inner)) {
        const std::size_t after = blanks_end(ident_end(inner));
        // A double colon does not mark a field name, so only a single `:` makes this a struct.
        if (at(after) == ':' && at(after + 1) != ':') return Kind::Object;
    }
    return Kind::Array;
}

// Decides the kind from the text at `pos` without moving the cursor. `some_depth` counts the
// `Some(` wrappers already looked through, which are not on m_open.
Result<Kind> RonSource::kind_at(std::size_t pos, int some_depth) {
    if (pos >= m_text.size()) return std::unexpected(error_at(pos, ReadError::Kind::Eof, "unexpected end of input, expected a value"));
    const char c = m_text[pos];
    // Raw strings are matched here, before the identifier branch can take their `r` for a name.
    if (c == '"' || c == '\'' || raw_string_at(pos)) return Kind::String;
    if (is_digit(c) || c == '+' || c == '-' || c == '.') return Kind::Number;
    if (c == '[') return Kind::Array;
    if (c == '{') return Kind::Object;
    if (c == '(') {
        // After expect_struct() the caller has settled that this is a struct, so `()` and `(1)`
        // are reported as Object without a look at the contents.
        if (m_struct_expected) return Kind::Object;
        const Kind kind = paren_kind(pos);
        return kind;
    }
    if (is_ident_start(c)) {
        const auto name = ident_at(pos);
        if (name == "true" || name == "false") return Kind::Bool;
        if (name == "None") return Kind::Null;
        if (name == "inf" || name == "NaN") return Kind::Number;
        const std::size_t after = blanks_end(ident_end(pos));
        // A bare name such as `Idle` is reported as a string; begin_variant() is the method that
        // reads it.
        if (at(after) != '(') return Kind::String;
        if (name == "Some") {
            // Each `Some(` costs one level of recursion here, so wrappers seen so far and open
            // frames together are held to the limit. A long chain of them then ends in an error
            // and not in a stack overflow.
            if (static_cast<std::uint32_t>(some_depth) + m_open.size() >= m_limit) {
                return std::unexpected(error_at(pos, ReadError::Kind::Syntax, "exceeded recursion limit"));
            }
            // `Some(x)` has the kind of x, so `Some(Some(3))` is reported as Number.
            return kind_at(blanks_end(after + 1), some_depth + 1);
        }
        if (m_struct_expected) return Kind::Object;
        const Kind kind = paren_kind(after);
        // `Name()` is a struct without fields and not a unit value, so Null becomes Object here.
        return kind == Kind::Null ? Kind::Object : kind;
    }
    return std::unexpected(error_at(pos, ReadError::Kind::Syntax, "expected a value"));
}

// All openers go through here, including option and variant wrappers, which therefore count
// towards the limit too. Callers push before they move past the opening character, so a refusal is
// reported at the construct itself.
Status RonSource::push(Frame frame) {
    if (m_open.size() >= m_limit) return std::unexpected(syntax("exceeded recursion limit"));
    // The `true` says that no item has been read yet; separator() uses it to ask for no comma
    // before the first item.
    m_open.push_back(Open{frame, true});
    return {};
}

// `what` is the text shown in the message. The cursor passes the character only on success, though
// blanks before it are skipped either way.
Status RonSource::expect_char(char c, std::string_view what) {
    if (auto s = skip_blanks_checked(); !s) return s;
    if (cur() != c) {
        std::string message = "expected ";
        message += what;
        return std::unexpected(syntax(std::move(message)));
    }
    ++m_pos;
    return {};
}

// Returns a view of the content without its quotes. It points into the source text when there was
// nothing to decode and into m_scratch otherwise, where the next string with escapes overwrites
// it. Callers that keep the text must copy it.
Result<std::string_view> RonSource::lex_string() {
    if (cur() == 'r') {
        std::size_t pos = m_pos + 1;
        std::size_t hashes = 0;
        while (at(pos) == '#') {
            ++hashes;
            ++pos;
        }
        const std::size_t body = pos + 1;
        for (std::size_t i = body; i < m_text.size(); ++i) {
            if (m_text[i] != '"') continue;
            // The closing quote must be followed by as many hashes as the opener had. In
            // `r#"a"b"#` the quote after `a` has none and stays content, so the result is `a"b`.
            std::size_t h = 0;
            while (h < hashes && at(i + 1 + h) == '#') ++h;
            if (h == hashes) {
                m_pos = i + 1 + hashes;
                return m_text.substr(body, i - body);
            }
        }
        return std::unexpected(error_at(m_pos, ReadError::Kind::Eof, "unterminated raw string"));
    }
    // The opening character is also the closing one, so the same code reads `"text"` and a
    // character in single quotes.
    const char quote = cur();
    const std::size_t start = m_pos;
    std::size_t pos = m_pos + 1;
    const std::size_t body = pos;
    bool escaped = false;
    // Jump from quote to backslash: long prompts are most of a document. The next quote is
    // looked for again only once an escape has passed it.
    std::size_t close = std::string_view::npos;
    for (;;) {
        // An escaped quote makes the found one stale. In `"a\"b"` the first search stops at offset
        // 3, the escape at offset 2 moves pos to 4, and the next search finds the real end at
        // offset 5.
        if (close == std::string_view::npos || close < pos) {
            close = m_text.find(quote, pos);
            // With no quote left, the search for backslashes runs to the end of the text, and the
            // unterminated case is reported after the loop.
            if (close == std::string_view::npos) close = m_text.size();
        }
        const auto* slash = static_cast<const char*>(std::memchr(m_text.data() + pos, '\\', close - pos));
        if (slash == nullptr) {
            pos = close;
            break;
        }
        escaped = true;
        // Steps over the backslash and the character after it, so an escaped quote or backslash is
        // not examined again.
        pos = static_cast<std::size_t>(slash - m_text.data()) + 2;
        if (pos >= m_text.size()) {
            pos = m_text.size();
            break;
        }
    }
    if (pos >= m_text.size()) return std::unexpected(error_at(start, ReadError::Kind::Eof, "unterminated string"));
    // Without escapes no copy is needed and the view goes straight into the source.
    if (!escaped) {
        m_pos = pos + 1;
        return m_text.substr(body, pos - body);
    }
    // The second pass decodes into the shared buffer. The end is already known, so this loop only
    // has to check and translate the escapes.
    m_scratch.clear();
    for (std::size_t i = body; i < pos; ++i) {
        const char c = m_text[i];
        if (c != '\\') {
            m_scratch += c;
            continue;
        }
        // Keeps the offset of the backslash, because errors below point there while `i` moves on
        // through the escape.
        const std::size_t escape = i;
        const char e = at(++i);
        switch (e) {
        case '"': case '\\': case '/': case '\'': m_scratch += e; break;
        case 'b': m_scratch += '\b'; break;
        case 'f': m_scratch += '\f'; break;
        case 'n': m_scratch += '\n'; break;
        case 'r': m_scratch += '\r'; break;
        case 't': m_scratch += '\t'; break;
        case '0': m_scratch += '\0'; break;
        case 'x': {
            const int hi = digit_value(at(i + 1), 16);
            const int lo = digit_value(at(i + 2), 16);
            // The first digit may be at most 7, which limits `\x` to ASCII and one output byte:
            // `\x41` gives 4 * 16 + 1 = 65, the letter A.
            if (hi < 0 || lo < 0 || hi > 7) {
                return std::unexpected(error_at(escape, ReadError::Kind::Syntax, "invalid escape sequence"));
            }
            m_scratch += static_cast<char>(hi * 16 + lo);
            i += 2;
            break;
        }
        case 'u': {
            std::uint32_t cp = 0;
            std::size_t digits = 0;
            if (at(i + 1) == '{') {
                std::size_t j = i + 2;
                // At most six hex digits are taken, so cp cannot overflow. A seventh digit is then
                // found where the `}` should be and is rejected.
                while (digit_value(at(j), 16) >= 0 && digits < 6) {
                    cp = cp * 16 + static_cast<std::uint32_t>(digit_value(at(j), 16));
                    ++j;
                    ++digits;
                }
                if (digits == 0 || at(j) != '}') {
                    return std::unexpected(error_at(escape, ReadError::Kind::Syntax, "invalid unicode escape"));
                }
                // Leaves `i` on the last character of the escape, since the loop's own increment
                // moves past it.
                i = j;
            } else {
                for (std::size_t j = 1; j <= 4; ++j) {
                    const int v = digit_value(at(i + j), 16);
                    if (v < 0) return std::unexpected(error_at(escape, ReadError::Kind::Syntax, "invalid unicode escape"));
                    cp = cp * 16 + static_cast<std::uint32_t>(v);
                }
                i += 4;
            }
            // Surrogates are refused one by one, so a character beyond U+FFFF has to be written in
            // braces and not as a pair of four-digit escapes.
            if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                return std::unexpected(error_at(escape, ReadError::Kind::Syntax, "invalid unicode escape"));
            }
            qorva_base::append_utf8(m_scratch, static_cast<char32_t>(cp));
            break;
        }
        default:
            return std::unexpected(error_at(escape, ReadError::Kind::Syntax, "invalid escape sequence"));
        }
    }
    m_pos = pos + 1;
    return std::string_view(m_scratch);
}

// Parses a number at the cursor and keeps three cases apart: unsigned, negative integer and float.
// The errors raised through `bad` point at the start of the literal, sign included.
Result<Number> RonSource::lex_number() {
    const std::size_t start = m_pos;
    std::size_t pos = m_pos;
    bool negative = false;
    if (at(pos) == '+' || at(pos) == '-') {
        negative = at(pos) == '-';
        ++pos;
    }
    auto bad = [&](std::string message) {
        return std::unexpected(error_at(start, ReadError::Kind::Syntax, std::move(message)));
    };
    // Covers `inf` and `NaN` with or without a sign; any other word after a sign is an error.
    if (is_ident_start(at(pos))) {
        const auto name = ident_at(pos);
        if (name != "inf" && name != "NaN") return bad("expected a number");
        m_pos = ident_end(pos);
        const double v = name == "inf" ? std::numeric_limits<double>::infinity()
                                       : std::numeric_limits<double>::quiet_NaN();
        return Number::from_float(negative ? -v : v);
    }
    int base = 10;
    if (at(pos) == '0' && (at(pos + 1) == 'x' || at(pos + 1) == 'o' || at(pos + 1) == 'b')) {
        base = at(pos + 1) == 'x' ? 16 : at(pos + 1) == 'o' ? 8 : 2;
        pos += 2;
    }
    if (at(pos) == '_') return bad("a number may not begin with `_`");
    std::string digits;
    // Underscores are separators and are dropped, so `1_000` collects the digits 1000.
    while (pos < m_text.size() && (digit_value(m_text[pos], base) >= 0 || m_text[pos] == '_')) {
        if (m_text[pos] != '_') digits += m_text[pos];
        ++pos;
    }
    bool is_float = false;
    std::string fraction;
    // The point belongs to the number only when a digit follows it, and only in base 10.
    if (base == 10 && at(pos) == '.' && is_digit(at(pos + 1))) {
        is_float = true;
        ++pos;
        while (pos < m_text.size() && (is_digit(m_text[pos]) || m_text[pos] == '_')) {
            if (m_text[pos] != '_') fraction += m_text[pos];
            ++pos;
        }
    }
    std::string exponent;
    // The base check matters little to hex digits, which have been collected already, but it keeps
    // a prefixed number from ever taking an exponent.
    if (base == 10 && (at(pos) == 'e' || at(pos) == 'E')) {
        std::size_t e = pos + 1;
        if (at(e) == '+' || at(e) == '-') exponent += at(e++);
        if (!is_digit(at(e))) return bad("invalid number");
        while (e < m_text.size() && (is_digit(m_text[e]) || m_text[e] == '_')) {
            if (m_text[e] != '_') exponent += m_text[e];
            ++e;
        }
        is_float = true;
        pos = e;
    }
    // Either side of the point may supply the digits: `.5` is accepted, while a lone sign or a
    // bare `0x` is not.
    if (digits.empty() && fraction.empty()) return bad("expected a number");
    // A letter or digit directly after the number makes it invalid, so `12ab` and `0b12` fail here
    // and are not split into two tokens.
    if (is_ident_char(at(pos))) return bad("invalid number");
    m_pos = pos;
    if (is_float || (base == 10 && digits.empty())) {
        // The literal is rebuilt because std::from_chars accepts neither a leading plus sign nor
        // underscores: `+1_0.5e3` becomes `10.5e3`.
        std::string text = negative ? "-" : "";
        text += digits.empty() ? "0" : digits;
        if (!fraction.empty()) text += "." + fraction;
        if (!exponent.empty()) text += "e" + exponent;
        double value = 0.0;
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (ec == std::errc::result_out_of_range) {
            value = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        } else if (ec != std::errc()) {
            return bad("invalid number");
        }
        return Number::from_float(value);
    }
    std::uint64_t magnitude = 0;
    bool overflow = false;
    for (const char c : digits) {
        const auto d = static_cast<std::uint64_t>(digit_value(c, base));
        // Tests before multiplying, so the accumulator cannot wrap. At 1844674407370955161 in base
        // 10 a further 5 still fits and gives the largest 64-bit value, but a further 6 is
        // refused.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / static_cast<std::uint64_t>(base)) {
            overflow = true;
            break;
        }
        magnitude = magnitude * static_cast<std::uint64_t>(base) + d;
    }
    if (overflow) return bad("integer out of range");
    if (!negative) return Number::from_unsigned(magnitude);
    // An integer has no negative zero, so `-0` becomes a float to keep its sign.
    if (magnitude == 0) return Number::from_float(-0.0);
    // The negative range reaches one further than the positive one: -9223372036854775808 is
    // accepted and -9223372036854775809 is not.
    if (magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
        return bad("integer out of range");
    }
    // The smallest value is returned as a constant, because its magnitude does not fit in a signed
    // 64-bit integer and could not be negated after the cast.
    return Number::from_signed(magnitude == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                                   ? std::numeric_limits<std::int64_t>::min()
                                   : -static_cast<std::int64_t>(magnitude));
}

// Document ----------------------------------------------------------------------------------

Status RonSource::begin_document() {
    for (;;) {
        if (auto s = skip_blanks_checked(); !s) return s;
        if (cur() != '#') return {};
        ++m_pos;
        if (cur() != '!') return std::unexpected(syntax("expected `!` of an inner attribute"));
        ++m_pos;
        if (auto s = expect_char('[', "`[`"); !s) return s;
        if (auto s = skip_blanks_checked(); !s) return s;
        const auto attribute = ident_at(m_pos);
        if (attribute != "enable") {
            return std::unexpected(syntax("unknown attribute `" + std::string(attribute) + "`"));
        }
        m_pos = ident_end(m_pos);
        if (auto s = expect_char('(', "`(`"); !s) return s;
        bool first = true;
        for (;;) {
            if (auto s = skip_blanks_checked(); !s) return s;
            if (cur() == ')') {
                ++m_pos;
                break;
            }
            if (!first) {
                if (cur() != ',') return std::unexpected(syntax("expected `,` or `)`"));
                ++m_pos;
                // A comma may be followed directly by the closing parenthesis, so a trailing comma
                // is allowed; a list holding only a comma is not.
                if (auto s = skip_blanks_checked(); !s) return s;
                if (cur() == ')') {
                    ++m_pos;
                    break;
                }
            }
            first = false;
            const std::size_t at_name = m_pos;
            const auto name = ident_at(m_pos);
            if (name.empty()) return std::unexpected(syntax("expected an extension name"));
            m_pos = ident_end(m_pos);
            // An extension with any other name is an error rather than being ignored, as the rest
            // of the document may be written in its syntax.
            if (name == "implicit_some") m_extensions.implicit_some = true;
            else if (name == "unwrap_newtypes") m_extensions.unwrap_newtypes = true;
            else if (name == "unwrap_variant_newtypes") m_extensions.unwrap_variant_newtypes = true;
            else return std::unexpected(error_at(at_name, ReadError::Kind::Syntax, "unknown extension `" + std::string(name) + "`"));
        }
        if (auto s = expect_char(']', "`]`"); !s) return s;
    }
}

// Call this after the top-level value: only blanks and comments may remain.
Status RonSource::finish() {
    if (auto s = skip_blanks_checked(); !s) return s;
    if (!at_end()) return std::unexpected(error_at(m_pos, ReadError::Kind::Syntax, "trailing characters"));
    return {};
}

// Scalars -----------------------------------------------------------------------------------

Result<Kind> RonSource::peek() {
    if (auto s = skip_blanks_checked(); !s) return std::unexpected(std::move(s.error()));
    m_error_pos = m_pos;
    return kind_at(m_pos, 0);
}

Status RonSource::read_null() {
    if (auto s = skip_blanks_checked(); !s) return s;
    m_error_pos = m_pos;
    // `None` followed by a parenthesis is not the empty value, so it falls through to the type
    // error.
    if (ident_at(m_pos) == "None" && at(blanks_end(ident_end(m_pos))) != '(') {
        m_pos = ident_end(m_pos);
        return {};
    }
    // Blanks and comments may stand between the two parentheses, which is why both the test and
    // the jump go through blanks_end().
    if (cur() == '(' && at(blanks_end(m_pos + 1)) == ')') {
        m_pos = blanks_end(m_pos + 1) + 1;
        return {};
    }
    return std::unexpected(wrong_type("unit"));
}

Result<bool> RonSource::read_bool() {
    if (auto s = skip_blanks_checked(); !s) return std::unexpected(std::move(s.error()));
    m_error_pos = m_pos;
    const auto name = ident_at(m_pos);
    if (name == "true" || name == "false") {
        m_pos = ident_end(m_pos);
        return name == "true";
    }
    return std::unexpected(wrong_type("a boolean"));
}

Result<Number> RonSource::read_number() {
    if (auto s = skip_blanks_checked(); !s) return std::unexpected(std::move(s.error()));
    m_error_pos = m_pos;
    const char c = cur();
    // The two names need their own test because they begin with a letter; their signed forms are
    // caught by the sign.
    if (is_digit(c) || c == '+' || c == '-' || c == '.' || ident_at(m_pos) == "inf" || ident_at(m_pos) == "NaN") {
        return lex_number();
    }
    return std::unexpected(wrong_type("a number"));
}

// Accepts only quoted and raw strings. Bare names go through begin_variant(), even though peek()
// reports them as strings. Copy the view before the next read, as it may lie in the shared buffer.
Result<std::string_view> RonSource::read_string() {
    if (auto s = skip_blanks_checked(); !s) return std::unexpected(std::move(s.error()));
    m_error_pos = m_pos;
    if (cur() == '"' || raw_string_at(m_pos)) return lex_string();
    return std::unexpected(wrong_type("a string"));
}

// Containers --------------------------------------------------------------------------------

std::optional<Status> RonSource::open_named(Frame frame) {
    if (!is_ident_start(cur())) return std::nullopt;
    const auto name = ident_at(m_pos);
    const std::size_t after = blanks_end(ident_end(m_pos));
    if (name == "Some" || name == "None" || at(after) != '(') return std::nullopt;
    if (auto s = push(frame); !s) return s;
    m_pos = after + 1;
    return Status{};
}

Status RonSource::begin_object() {
    if (auto s = skip_blanks_checked(); !s) return s;
    m_error_pos = m_pos;
    // The expectation holds for one object only. It is cleared before anything is opened, so that
    // nested values are again judged by their own text.
    const bool struct_expected = std::exchange(m_struct_expected, false);
    // With a struct expected, `{` is refused and ends in the type error below.
    if (cur() == '{' && !struct_expected) {
        if (auto s = push(Frame::Map); !s) return s;
        ++m_pos;
        return {};
    }
    if (cur() == '(') {
        if (auto s = push(Frame::Struct); !s) return s;
        ++m_pos;
        return {};
    }
    if (auto opened = open_named(Frame::Struct)) return *opened;
    return std::unexpected(wrong_type(struct_expected ? "a struct" : "a struct or map"));
}

// `[1, 2]`, `(1, 2)` and `Name(1, 2)` are all sequences; the frame records whether `]` or `)` will
// close them.
Status RonSource::begin_array() {
    if (auto s = skip_blanks_checked(); !s) return s;
    m_error_pos = m_pos;
    if (cur() == '[') {
        if (auto s = push(Frame::List); !s) return s;
        ++m_pos;
        return {};
    }
    if (cur() == '(') {
        if (auto s = push(Frame::Tuple); !s) return s;
        ++m_pos;
        return {};
    }
    if (auto opened = open_named(Frame::Tuple)) return *opened;
    return std::unexpected(wrong_type("a sequence"));
}

// Stands between items and answers whether another one follows. On false the closing character has
// been consumed and the frame popped, so sequences and objects need no separate end call.
Result<bool> RonSource::separator(char close) {
    if (auto s = skip_blanks_checked(); !s) return std::unexpected(std::move(s.error()));
    m_error_pos = m_pos;
    // This reference dies with pop_back(), so each branch that pops the frame returns at once.
    auto& top = m_open.back();
    const std::string expected = std::string("expected `,` or `") + close + "`";
    if (top.first) {
        if (cur() == close) {
            ++m_pos;
            m_open.pop_back();
            return false;
        }
        if (at_end()) return std::unexpected(syntax("unexpected end of input, " + expected));
        top.first = false;
        return true;
    }
    if (cur() == close) {
        ++m_pos;
        m_open.pop_back();
        return false;
    }
    if (cur() != ',') {
        return std::unexpected(syntax(at_end() ? "unexpected end of input, " + expected : expected));
    }
    ++m_pos;
    if (auto s = skip_blanks_checked(); !s) return std::unexpected(std::move(s.error()));
    m_error_pos = m_pos;
    // A closing character after the comma ends the container, so `[1, 2,]` has two items.
    if (cur() == close) {
        ++m_pos;
        m_open.pop_back();
        return false;
    }
    if (at_end()) return std::unexpected(syntax("unexpected end of input, " + expected));
    return true;
}

// Returns the next key with its colon consumed, leaving the cursor before the value, or an empty
// optional once the object has closed. The caller must read or skip that value before asking for
// the next key.
Result<std::optional<std::string_view>> RonSource::next_key() {
    if (m_open.empty() || (m_open.back().frame != Frame::Struct && m_open.back().frame != Frame::Map)) {
        return std::unexpected(syntax("expected a struct or map"));
    }
    const bool is_struct = m_open.back().frame == Frame::Struct;
    auto more = separator(is_struct ? ')' : '}');
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return std::optional<std::string_view>{};
    // This stays at the key after the colon is consumed, so error() called before the value is
    // read points at the field name.
    m_error_pos = m_pos;
    if (is_struct) {
        // Field names are bare identifiers, raw ones like `r#type` included, whereas a raw string
        // in this place is rejected.
        if (!is_ident_start(cur()) || raw_string_at(m_pos)) {
            return std::unexpected(syntax("expected a field name"));
        }
        m_key.assign(ident_at(m_pos));
        m_pos = ident_end(m_pos);
    } else {
        if (cur() != '"' && !raw_string_at(m_pos)) return std::unexpected(syntax("expected a string as map key"));
        auto key = lex_string();
        if (!key) return std::unexpected(std::move(key.error()));
        // The key is copied because its view may lie in m_scratch, which the value's own string
        // could overwrite. m_key is shared by all levels, so a key read inside a nested object
        // replaces the outer one.
        m_key.assign(*key);
    }
    if (auto s = expect_char(':', "`:`"); !s) return std::unexpected(std::move(s.error()));
    return std::optional<std::string_view>(m_key);
}

// The caller has to consume one value after each true result, since the next call expects a comma
// or the closing character.
Result<bool> RonSource::next_element() {
    if (m_open.empty() || (m_open.back().frame != Frame::List && m_open.back().frame != Frame::Tuple)) {
        return std::unexpected(syntax("expected a sequence"));
    }
    return separator(m_open.back().frame == Frame::List ? ']' : ')');
}

// Whole values ------------------------------------------------------------------------------

Status RonSource::walk(qorva_json::Value* out, std::uint32_t depth) {
    if (auto s = skip_blanks_checked(); !s) return s;
    m_error_pos = m_pos;
    auto enter = [&]() -> Status {
        // walk() pushes no frames, so its own depth is added to the frames already open. Both
        // together stay within the limit that push() enforces.
        if (m_open.size() + depth >= m_limit) return std::unexpected(syntax("exceeded recursion limit"));
        return {};
    };
    // Items up to `close` (the opener already consumed), each read by `item`.
    auto items = [&](char close, auto&& item) -> Status {
        bool first = true;
        for (;;) {
            if (auto s = skip_blanks_checked(); !s) return s;
            if (cur() == close) {
                ++m_pos;
                return {};
            }
            if (!first) {
                if (cur() != ',') return std::unexpected(syntax(std::string("expected `,` or `") + close + "`"));
                ++m_pos;
                if (auto s = skip_blanks_checked(); !s) return s;
                if (cur() == close) {
                    ++m_pos;
                    return {};
                }
            }
            if (at_end()) return std::unexpected(syntax(std::string("unexpected end of input, expected `") + close + "`"));
            first = false;
            if (auto s = item(); !s) return s;
        }
    };
    auto parens = [&]() -> Status { // m_pos at '('
        if (auto s = enter(); !s) return s;
        const Kind kind = paren_kind(m_pos);
        ++m_pos;
        // Both `()` and `Name()` end here and are stored as null.
        if (kind == Kind::Null) {
            if (out) *out = nullptr;
            return expect_char(')', "`)`");
        }
        if (kind == Kind::Object) {
            if (out) *out = qorva_json::Value::object();
            return items(')', [&]() -> Status {
                std::string key(ident_at(m_pos));
                if (key.empty()) return std::unexpected(syntax("expected a field name"));
                m_pos = ident_end(m_pos);
                if (auto s = expect_char(':', "`:`"); !s) return s;
                qorva_json::Value value;
                if (auto s = walk(out ? &value : nullptr, depth + 1); !s) return s;
                // A repeated field name replaces the earlier value.
                if (out) (*out)[key] = std::move(value);
                return {};
            });
        }
        if (out) *out = qorva_json::Value::array();
        return items(')', [&]() -> Status {
            qorva_json::Value value;
            if (auto s = walk(out ? &value : nullptr, depth + 1); !s) return s;
            if (out) out->push_back(std::move(value));
            return {};
        });
    };

    const char c = cur();
    if (at_end()) return std::unexpected(syntax("unexpected end of input, expected a value"));
    if (c == '"' || raw_string_at(m_pos)) {
        auto text = lex_string();
        if (!text) return std::unexpected(std::move(text.error()));
        // Copied, because the view may point into the shared decoding buffer.
        if (out) *out = std::string(*text);
        return {};
    }
    if (c == '\'') {
        auto text = lex_string();
        if (!text) return std::unexpected(std::move(text.error()));
        if (out) *out = std::string(*text);
        return {};
    }
    if (is_digit(c) || c == '+' || c == '-' || c == '.') {
        auto number = lex_number();
        if (!number) return std::unexpected(std::move(number.error()));
        if (out) {
            switch (number->type) {
            case Number::Type::Unsigned: *out = number->u; break;
            case Number::Type::Signed: *out = number->i; break;
            case Number::Type::Float: *out = number->f; break;
            }
        }
        return {};
    }
    if (c == '[') {
        if (auto s = enter(); !s) return s;
        ++m_pos;
        if (out) *out = qorva_json::Value::array();
        return items(']', [&]() -> Status {
            qorva_json::Value value;
            if (auto s = walk(out ? &value : nullptr, depth + 1); !s) return s;
            if (out) out->push_back(std::move(value));
            return {};
        });
    }
    if (c == '{') {
        if (auto s = enter(); !s) return s;
        ++m_pos;
        if (out) *out = qorva_json::Value::object();
        return items('}', [&]() -> Status {
            qorva_json::Value key;
            // The key is built even when skipping. Any kind of value is allowed here, unlike in
            // next_key(), which insists on strings.
            if (auto s = walk(&key, depth + 1); !s) return s;
            if (auto s = expect_char(':', "`:`"); !s) return s;
            qorva_json::Value value;
            if (auto s = walk(out ? &value : nullptr, depth + 1); !s) return s;
            // JSON keys must be strings, so another key is stored as its JSON text: `{1: "a"}`
            // gets the key "1", the same one that a quoted "1" would give.
            if (out) (*out)[key.is_string() ? key.get<std::string>() : key.dump()] = std::move(value);
            return {};
        });
    }
    if (c == '(') return parens();
    if (is_ident_start(c)) {
        const auto name = ident_at(m_pos);
        const std::size_t after = blanks_end(ident_end(m_pos));
        if (name == "true" || name == "false") {
            m_pos = ident_end(m_pos);
            if (out) *out = name == "true";
            return {};
        }
        if (name == "None" && at(after) != '(') {
            m_pos = ident_end(m_pos);
            if (out) *out = nullptr;
            return {};
        }
        // Has to precede the bare-name case below, which would store these as strings.
        if (name == "inf" || name == "NaN") {
            auto number = lex_number();
            if (!number) return std::unexpected(std::move(number.error()));
            if (out) *out = number->f;
            return {};
        }
        if (at(after) != '(') {
            if (out) *out = std::string(name);
            m_pos = ident_end(m_pos);
            return {};
        }
        // Drops the type name and continues at the parenthesis, where parens() expects the cursor
        // to be.
        m_pos = after;
        if (name == "Some") {
            if (auto s = enter(); !s) return s;
            ++m_pos;
            // The wrapper leaves no trace in the result: `Some(5)` is stored as 5, and
            // `Some(None)` gives null just like `None`.
            if (auto s = walk(out, depth + 1); !s) return s;
            if (auto s = skip_blanks_checked(); !s) return s;
            if (cur() == ',') ++m_pos;
            return expect_char(')', "`)`");
        }
        return parens();
    }
    return std::unexpected(syntax("expected a value"));
}

// Depth starts at 0 here and in capture(), since walk() adds the open frames itself.
Status RonSource::skip() { return walk(nullptr, 0); }

Status RonSource::capture(qorva_json::Value& out) { return walk(&out, 0); }

// Structs, options, variants ----------------------------------------------------------------

Status RonSource::expect_struct(std::string_view name) {
    if (auto s = skip_blanks_checked(); !s) return s;
    m_error_pos = m_pos;
    std::size_t pos = m_pos;
    if (is_ident_start(cur()) && !raw_string_at(m_pos)) {
        const auto found = ident_at(m_pos);
        if (name.empty() || found != name) {
            std::string message = name.empty() ? "expected `(`" : "expected struct `" + std::string(name) + "`";
            message += ", found `" + std::string(found) + "`";
            return std::unexpected(error_at(m_pos, ReadError::Kind::Data, std::move(message)));
        }
        pos = blanks_end(ident_end(m_pos));
    }
    if (at(pos) != '(') {
        std::string message = "expected opening `(`";
        if (!name.empty()) message += " of struct `" + std::string(name) + "`";
        return std::unexpected(error_at(pos, pos >= m_text.size() ? ReadError::Kind::Eof : ReadError::Kind::Syntax,
                                        std::move(message)));
    }
    // Makes peek() report an object whatever the parentheses hold, and makes begin_object() refuse
    // a map.
    m_struct_expected = true;
    return {};
}

// Returns false for `None`, which is then fully consumed. On true the cursor stands before the
// inner value, and the caller must read it and then call end_option().
Result<bool> RonSource::begin_option() {
    if (auto s = skip_blanks_checked(); !s) return std::unexpected(std::move(s.error()));
    m_error_pos = m_pos;
    const auto name = is_ident_start(cur()) ? ident_at(m_pos) : std::string_view{};
    const std::size_t after = blanks_end(ident_end(m_pos));
    if (name == "None" && at(after) != '(') {
        m_pos = ident_end(m_pos);
        return false;
    }
    if (name == "Some" && at(after) == '(') {
        if (auto s = push(Frame::Wrapper); !s) return std::unexpected(std::move(s.error()));
        m_pos = after + 1;
        return true;
    }
    if (m_extensions.implicit_some) {
        // With implicit_some a plain `5` counts as `Some(5)`. Nothing is consumed, but a frame is
        // pushed so that end_option() knows there is no parenthesis to close.
        if (auto s = push(Frame::Implicit); !s) return std::unexpected(std::move(s.error()));
        return true;
    }
    std::string found;
    if (cur() == '"' || raw_string_at(m_pos)) {
        // The literal is really read here so that the message can show its value, and a malformed
        // one is reported as its own error instead. The cursor has moved by then, which is why the
        // final error uses m_error_pos.
        auto text = lex_string();
        if (!text) return std::unexpected(std::move(text.error()));
        found = qorva_json::describe_string(*text);
    } else if (is_digit(cur()) || cur() == '-' || cur() == '+') {
        auto number = lex_number();
        if (!number) return std::unexpected(std::move(number.error()));
        found = qorva_json::describe_number(*number);
    } else {
        found = describe_here();
    }
    return std::unexpected(error_at(m_error_pos, ReadError::Kind::Data,
                                    "invalid type: " + found + ", expected an option"));
}

Status RonSource::end_option() {
    if (m_open.empty()) return std::unexpected(syntax("expected `)`"));
    const Frame frame = m_open.back().frame;
    // An implicit option had no opening parenthesis, so popping the frame is all there is to do.
    if (frame == Frame::Implicit) {
        m_open.pop_back();
        return {};
    }
    if (frame != Frame::Wrapper) return std::unexpected(syntax("expected `)`"));
    if (auto s = skip_blanks_checked(); !s) return s;
    // One trailing comma is allowed, as in `Some(5,)`.
    if (cur() == ',') ++m_pos;
    if (auto s = expect_char(')', "`)` closing `Some(`"); !s) return s;
    m_open.pop_back();
    return {};
}

// Consumes only the variant's name and pushes nothing. The caller picks the next step from the
// variant's shape: end_unit_variant(), begin_newtype(), or begin_object() or begin_array(), which
// take the parenthesis that follows. The name is a view into the source text, so later reads do
// not overwrite it.
Result<std::string_view> RonSource::begin_variant() {
    if (auto s = skip_blanks_checked(); !s) return std::unexpected(std::move(s.error()));
    m_error_pos = m_pos;
    if (!is_ident_start(cur()) || raw_string_at(m_pos)) {
        if (at_end()) return std::unexpected(syntax("unexpected end of input, expected an enum variant"));
        return std::unexpected(wrong_type("an enum variant"));
    }
    const auto name = ident_at(m_pos);
    m_pos = ident_end(m_pos);
    return name;
}

// Consumes nothing but blanks; it makes sure that a variant without data carries no parentheses,
// so even `Idle()` is refused.
Status RonSource::end_unit_variant() {
    if (auto s = skip_blanks_checked(); !s) return s;
    if (cur() == '(') return std::unexpected(syntax("unexpected `(` after a unit variant"));
    return {};
}

// Opens the parenthesis around a variant's single value. It shares the Wrapper frame with `Some(`,
// and end_newtype() has to close it after the value is read.
Status RonSource::begin_newtype() {
    if (auto s = skip_blanks_checked(); !s) return s;
    if (cur() != '(') return std::unexpected(syntax("expected opening `(` of the variant's value"));
    if (auto s = push(Frame::Wrapper); !s) return s;
    ++m_pos;
    return {};
}

Status RonSource::end_newtype() {
    if (m_open.empty() || m_open.back().frame != Frame::Wrapper) return std::unexpected(syntax("expected `)`"));
    if (auto s = skip_blanks_checked(); !s) return s;
    if (cur() == ',') ++m_pos;
    if (auto s = expect_char(')', "`)` closing the variant's value"); !s) return s;
    // The frame goes only once the parenthesis has been found, so after a failure the stack still
    // shows the wrapper as open.
    m_open.pop_back();
    return {};
}

} // namespace qorva_agent::orchestration::workflow
