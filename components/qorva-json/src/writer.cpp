/*
 * Turns numbers, text and whole value trees into JSON text, appended to a caller's string or
 * gathered in a buffer that goes to a sink in pieces. The write and begin methods and key call
 * before_value first, which settles the comma and the indentation from two shared pieces of state:
 * a stack with one flag per open container, and a flag set between a key and its value. The caller
 * must pair begin with end and follow a key by one value. Whole trees are walked recursively
 * without that stack. compact_size mirrors the compact walk and must give the length it would
 * write.
 */
#include <qorva_json/writer.hpp>

#include "number_format.hpp"

#include <nlohmann/json.hpp>
#include <qorva_base/utf8.hpp>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qorva_json {
namespace detail {
namespace {

/// Shortest round-trip digits of a finite, non-negative-signed magnitude and the decimal
/// exponent of the first digit.
struct Digits {
    // A double needs at most 17 significant digits to round-trip, so 24 is room enough. There is
    // no terminating zero: count gives the length.
    char digits[24];
    int count = 0;
    // The power of ten of the first digit: 1234.5 is kept as digits 12345 with exponent 3.
    int exponent = 0;
    bool negative = false;
};

Digits shortest(double value) {
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    Digits d;
    const char* p = buf;
    if (*p == '-') {
        d.negative = true;
        ++p;
    }
    while (p < r.ptr && *p != 'e') {
        if (*p != '.') d.digits[d.count++] = *p;
        ++p;
    }
    ++p; // 'e'
    // to_chars writes a sign after the 'e' for positive exponents too ("1e+00"), so one character
    // is skipped here whatever the sign is.
    bool negative_exponent = *p == '-';
    ++p;
    int e = 0;
    while (p < r.ptr) e = e * 10 + (*p++ - '0');
    d.exponent = negative_exponent ? -e : e;
    return d;
}

// Places the decimal point by the exponent alone. Digits 12345 with exponent 3 give "1234.5",
// digit 5 with exponent 2 gives "500.0", and digits 125 with exponent -3 give "0.00125".
void append_plain(std::string& out, const Digits& d) {
    std::string_view digits(d.digits, static_cast<std::size_t>(d.count));
    if (d.negative) out += '-';
    if (d.exponent >= 0) {
        auto int_len = static_cast<std::size_t>(d.exponent) + 1;
        if (digits.size() <= int_len) {
            out += digits;
            out.append(int_len - digits.size(), '0');
            // The ".0" keeps a whole number recognisable as a float when it is read back. Zero
            // comes this way too, with one digit and exponent 0, as "0.0" or "-0.0".
            out += ".0";
        } else {
            out += digits.substr(0, int_len);
            out += '.';
            out += digits.substr(int_len);
        }
    } else {
        out += "0.";
        // The first digit of 0.5 has exponent -1 and needs no zero after the point; each step
        // further down adds one.
        out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
        out += digits;
    }
}

} // namespace

// Exponents from -5 to 15 are written out in full and the others in scientific form: 1e15 gives
// "1000000000000000.0", 1e16 gives "1e+16" and 1e-6 gives "1e-6". The value must be finite;
// append_double sorts out the rest beforehand.
void append_float_json(std::string& out, double value) {
    Digits d = shortest(value);
    if (d.exponent >= -5 && d.exponent <= 15) {
        append_plain(out, d);
        return;
    }
    if (d.negative) out += '-';
    out += d.digits[0];
    if (d.count > 1) {
        out += '.';
        out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    out += 'e';
    out += d.exponent < 0 ? '-' : '+';
    // The exponent of a double has at most three digits (324 for the smallest subnormal), so eight
    // bytes hold it.
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, std::abs(d.exponent));
    out.append(buf, r.ptr);
}

// Unlike append_float_json this uses no exponent, so 1e300 becomes 301 digits and ".0". The words
// for NaN and the infinities are not JSON, so this text does not belong in a document.
void append_float_plain(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
    } else if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
    } else {
        append_plain(out, shortest(value));
    }
}

} // namespace detail

namespace {

/// First byte at or after p that needs an escape: `"`, `\` or a control character.
inline const char* find_escape(const char* p, const char* e) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control_max = _mm_set1_epi8(0x1F);
    while (e - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // SSE2 has no unsigned "less than" for bytes. The larger of v and 0x1F equals 0x1F exactly
        // when v is at most 0x1F, which marks the control characters.
        __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, control_max), control_max);
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), control);
        // A byte with its high bit set starts or continues a non-ASCII character: checked below.
        int mask = _mm_movemask_epi8(hit) | _mm_movemask_epi8(v);
        // Bit 0 of the mask stands for the byte at p, so the count of trailing zeros is the offset
        // of the first hit: mask 0b1000 gives p + 3. The test for zero must come first, as the
        // builtin is undefined for 0.
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    // Takes the last 15 bytes or fewer, or the whole text without SSE2. Its conditions must stay
    // the same as those of the vector loop, or the result would depend on where a byte lies.
    while (p < e) {
        auto c = static_cast<unsigned char>(*p);
        // Bytes from 0x80 up need no escape, but the search stops at them too, because the caller
        // has to check them as UTF-8.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
        ++p;
    }
    return e;
}

/// The letter of the two-byte escape of `c` (`\n` for a line feed), or 0 for a character written
/// as \u00XX.
constexpr char short_escape(unsigned char c) {
    switch (c) {
    case '"': return '"';
    case '\\': return '\\';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
    }
}

/// The length of the escape put_escape writes for `c`.
constexpr std::size_t escape_size(unsigned char c) { return short_escape(c) != 0 ? 2 : 6; }

/// Writes the escape of `c` at `w`; past it.
char* put_escape(char* w, unsigned char c) {
    if (const char letter = short_escape(c); letter != 0) {
        w[0] = '\\';
        w[1] = letter;
        return w + 2;
    }
    static constexpr char hex[] = "0123456789abcdef";
    w[0] = '\\';
    w[1] = 'u';
    w[2] = '0';
    w[3] = '0';
    w[4] = hex[c >> 4];
    w[5] = hex[c & 0xF];
    return w + 6;
}

/// The escaped text without quotes. Every JSON text written is valid UTF-8, whatever the bytes
/// it was given (a file name, a path, a process's output): each ill-formed subpart becomes
/// U+FFFD, so no reader (a vendor, our own) refuses the document for one odd byte.
void append_escaped_body(std::string& out, std::string_view text) {
    // The text must not point into `out`: growing `out` may move its memory while p is still
    // reading from it.
    const char* p = text.data();
    const char* const e = p + text.size();
    // Most texts need no escape at all: copied whole.
    const char* stop = find_escape(p, e);
    out.append(p, static_cast<std::size_t>(stop - p));
    p = stop;
    // The rest (a file's lines, a command's output: an escape every few dozen bytes) is written
    // into room made for it a piece at a time, so that an escape costs no call of its own.
    // A byte read becomes at most six written (\u00XX); a character that starts in a piece may
    // end up to three bytes past it.
    constexpr std::size_t kPiece = 4096;
    // Ill-formed input stays within this bound as well: a single bad byte becomes the three bytes
    // of U+FFFD.
    constexpr std::size_t kMostPerByte = 6;
    while (p < e) {
        const char* const piece_end = static_cast<std::size_t>(e - p) > kPiece ? p + kPiece : e;
        const std::size_t old = out.size();
        // The 3 covers a four-byte character that starts on the last byte of the piece. A full
        // piece thus asks for (4096 + 3) * 6 = 24594 bytes, of which the unused part is given back
        // below.
        const std::size_t room = (static_cast<std::size_t>(piece_end - p) + 3) * kMostPerByte;
        // The first `old` bytes are kept, and the size returned by the lambda becomes the size of
        // the string. p is captured by reference, so the outer loop goes on where the lambda
        // stopped.
        out.resize_and_overwrite(old + room, [&](char* buffer, std::size_t) {
            char* w = buffer + old;
            while (p < piece_end) {
                const char* run_end = find_escape(p, piece_end);
                std::memcpy(w, p, static_cast<std::size_t>(run_end - p));
                w += run_end - p;
                p = run_end;
                if (p == piece_end) break;
                const auto c = static_cast<unsigned char>(*p);
                if (c < 0x80) {
                    w = put_escape(w, c);
                    ++p;
                    continue;
                }
                // Decoding looks at the whole text and not just at the piece, so a character
                // across the piece's end is still judged complete. p may then pass piece_end, and
                // the next piece starts from there.
                const auto decoded =
                    qorva_base::decode_utf8_char(text, static_cast<std::size_t>(p - text.data()));
                // A length of 0 is taken as 1, since p has to move on or the loop would not end.
                const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
                const std::string_view written = decoded.status == qorva_base::Utf8Status::Valid
                                                     ? std::string_view(p, length)
                                                     : qorva_base::kReplacementCharacterUtf8;
                std::memcpy(w, written.data(), written.size());
                w += written.size();
                p += length;
            }
            return static_cast<std::size_t>(w - buffer);
        });
    }
}

template <class I>
void append_integer(std::string& out, I value) {
    // The longest results, -9223372036854775808 and 18446744073709551615, have 20 characters each.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

} // namespace

void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    append_escaped_body(out, text);
    out += '"';
}

void append_double(std::string& out, double value) {
    // JSON has no notation for NaN or the infinities, so they become null and read back as null,
    // not as numbers.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    detail::append_float_json(out, value);
}

std::string format_double(double value) {
    std::string out;
    append_double(out, value);
    return out;
}

// The writer keeps a pointer to the string, which must outlive it.
Writer::Writer(std::string& out, Style style) : m_out(&out), m_style(style) {}

// m_out points at the writer's own buffer, so the other methods append the same way with or
// without a sink. The sink is held by pointer and must outlive the writer, whose destructor still
// writes to it. A buffer size of 0 is raised to 1.
Writer::Writer(Sink& sink, Style style, std::size_t buffer_size)
    : m_out(&m_buffer), m_sink(&sink), m_limit(buffer_size == 0 ? 1 : buffer_size), m_style(style) {
    m_buffer.reserve(m_limit + 64);
}

// The result of this last flush is dropped. A caller who needs to know whether all output arrived
// calls flush() before the writer goes away.
Writer::~Writer() {
    if (m_sink != nullptr) flush();
}

// Needs a sink. The first failed write sets m_failed for good: later output is dropped unsent, yet
// the buffer is still cleared, so it does not keep growing after a failure.
void Writer::drain() {
    if (!m_failed && !m_buffer.empty() && !m_sink->write(m_buffer)) m_failed = true;
    m_buffer.clear();
}

bool Writer::flush() {
    if (m_sink != nullptr) drain();
    return !m_failed;
}

void Writer::newline_indent(std::size_t depth) {
    *m_out += '\n';
    m_out->append(depth * 2, ' ');
}

// Separates a value from what precedes it. A key passes through here as well and gets the comma,
// while the value after it finds m_after_key set and adds nothing. For {"a":1,"b":2} the flag is 0
// at "a", so no comma, and 1 at "b", so a comma.
void Writer::before_value() {
    if (m_after_key) {
        m_after_key = false;
        return;
    }
    // At the top level nothing is put between values, so two written in a row stand directly side
    // by side.
    if (m_has_items.empty()) return;
    auto& has = m_has_items.back();
    if (has != 0) *m_out += ',';
    has = 1;
    if (m_style == Style::Pretty) newline_indent(m_has_items.size());
}

void Writer::write_null() {
    before_value();
    m_out->append("null", 4);
    after_token();
}

void Writer::write_bool(bool value) {
    before_value();
    if (value) {
        m_out->append("true", 4);
    } else {
        m_out->append("false", 5);
    }
    after_token();
}

void Writer::write_int(std::int64_t value) {
    before_value();
    append_integer(*m_out, value);
    after_token();
}

void Writer::write_uint(std::uint64_t value) {
    before_value();
    append_integer(*m_out, value);
    after_token();
}

// A non-finite value is written as null and still takes its place, so the items after it in an
// array keep their index.
void Writer::write_double(double value) {
    before_value();
    append_double(*m_out, value);
    after_token();
}

// Writes the quotes and the escaped text but no separator, because the tree walks place their own
// commas and key has already called before_value.
void Writer::string_body(std::string_view text) {
    if (m_sink == nullptr) {
        append_quoted(*m_out, text);
        return;
    }
    // Streaming: a long text goes out in pieces, so the buffer stays near its size.
    *m_out += '"';
    while (!text.empty()) {
        std::size_t room = m_limit > m_out->size() ? m_limit - m_out->size() : 0;
        // Takes at least 256 bytes even if the buffer is full, so the loop gets on with any limit:
        // with 900 of 1000 bytes used, 256 are taken, not 100. The step back below needs at most 3
        // bytes, as a UTF-8 character has at most three continuation bytes, and it leaves at least
        // one byte to write.
        std::size_t take = std::min(text.size(), std::max<std::size_t>(room, 256));
        // A piece ends between characters, so that a character is judged whole.
        for (std::size_t back = 0; back < 3 && take < text.size() && take > 1 &&
                                   (static_cast<unsigned char>(text[take]) & 0xC0) == 0x80;
             ++back)
            --take;
        append_escaped_body(*m_out, text.substr(0, take));
        text.remove_prefix(take);
        after_token();
    }
    *m_out += '"';
}

void Writer::write_string(std::string_view text) {
    before_value();
    string_body(text);
    after_token();
}

void Writer::begin_object() {
    before_value();
    *m_out += '{';
    // Pushed after before_value, so that the comma before the brace is decided by the enclosing
    // container's flag and not by the new one.
    m_has_items.push_back(0);
}

void Writer::key(std::string_view name) {
    before_value();
    string_body(name);
    if (m_style == Style::Pretty) {
        m_out->append(": ", 2);
    } else {
        *m_out += ':';
    }
    // Tells before_value to leave out comma and indentation for the value that comes next.
    m_after_key = true;
}

// The flag is read before the pop. After it the stack size is the depth of the enclosing level,
// which lines the brace up with the line that opened it. An object without members stays on one
// line as {}.
void Writer::end_object() {
    bool had_items = !m_has_items.empty() && m_has_items.back() != 0;
    if (!m_has_items.empty()) m_has_items.pop_back();
    if (m_style == Style::Pretty && had_items) newline_indent(m_has_items.size());
    *m_out += '}';
    after_token();
}

void Writer::begin_array() {
    before_value();
    *m_out += '[';
    m_has_items.push_back(0);
}

void Writer::end_array() {
    bool had_items = !m_has_items.empty() && m_has_items.back() != 0;
    if (!m_has_items.empty()) m_has_items.pop_back();
    if (m_style == Style::Pretty && had_items) newline_indent(m_has_items.size());
    *m_out += ']';
    after_token();
}

// The bytes go out as given, with no comma, indentation or escaping, and neither flag changes. The
// caller therefore has to supply the separators around them as well.
void Writer::raw(std::string_view bytes) {
    m_out->append(bytes);
    after_token();
}

// The number of open containers is handed on as the starting depth, so a tree written inside
// begin_array lines up with its surroundings.
void Writer::write_value(const Value& value) {
    before_value();
    if (m_style == Style::Pretty) {
        value_pretty(value, m_has_items.size());
    } else {
        value_compact(value);
    }
    after_token();
}

// Recurses once per nesting level of the value and tracks commas in a local flag, leaving
// m_has_items alone. What each case writes must match what compact_size counts.
void Writer::value_compact(const Value& value) {
    std::string& out = *m_out;
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: out.append("null", 4); return;
    case Value::value_t::boolean:
        if (value.get<bool>()) {
            out.append("true", 4);
        } else {
            out.append("false", 5);
        }
        return;
    case Value::value_t::number_integer: append_integer(out, value.get<std::int64_t>()); return;
    case Value::value_t::number_unsigned: append_integer(out, value.get<std::uint64_t>()); return;
    case Value::value_t::number_float: append_double(out, value.get<double>()); return;
    case Value::value_t::string: string_body(value.get_ref<const std::string&>()); return;
    case Value::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto& item : value.get_ref<const Value::array_t&>()) {
            if (!first) *m_out += ',';
            first = false;
            value_compact(item);
            after_token();
        }
        *m_out += ']';
        return;
    }
    case Value::value_t::object: {
        out += '{';
        bool first = true;
        for (const auto& [name, item] : value.get_ref<const Value::object_t&>()) {
            if (!first) *m_out += ',';
            first = false;
            string_body(name);
            *m_out += ':';
            value_compact(item);
            after_token();
        }
        *m_out += '}';
        return;
    }
    // Bytes become an array of numbers, such as [1,255]; a binary subtype is not written.
    case Value::value_t::binary: {
        out += '[';
        bool first = true;
        for (auto byte : value.get_binary()) {
            if (!first) out += ',';
            first = false;
            append_integer(out, static_cast<unsigned>(byte));
        }
        out += ']';
        return;
    }
    }
}

// depth is the level of the line holding the opening bracket: items go to depth + 1 and the
// closing bracket back to depth. Empty containers stay on one line, as with end_array and
// end_object.
void Writer::value_pretty(const Value& value, std::size_t depth) {
    switch (value.type()) {
    case Value::value_t::array: {
        const auto& items = value.get_ref<const Value::array_t&>();
        if (items.empty()) {
            m_out->append("[]", 2);
            return;
        }
        *m_out += '[';
        bool first = true;
        for (const auto& item : items) {
            if (!first) *m_out += ',';
            first = false;
            newline_indent(depth + 1);
            value_pretty(item, depth + 1);
            after_token();
        }
        newline_indent(depth);
        *m_out += ']';
        return;
    }
    case Value::value_t::object: {
        const auto& members = value.get_ref<const Value::object_t&>();
        if (members.empty()) {
            m_out->append("{}", 2);
            return;
        }
        *m_out += '{';
        bool first = true;
        for (const auto& [name, item] : members) {
            if (!first) *m_out += ',';
            first = false;
            newline_indent(depth + 1);
            string_body(name);
            m_out->append(": ", 2);
            value_pretty(item, depth + 1);
            after_token();
        }
        newline_indent(depth);
        *m_out += '}';
        return;
    }
    // Numbers, strings and the other scalars look the same in both styles. Binary data comes here
    // too and stays on one line.
    default: value_compact(value); return;
    }
}

void append_compact(std::string& out, const Value& value) {
    Writer w(out, Style::Compact);
    w.write_value(value);
}

void append_pretty(std::string& out, const Value& value) {
    Writer w(out, Style::Pretty);
    w.write_value(value);
}

std::string to_compact(const Value& value) {
    std::string out;
    append_compact(out, value);
    return out;
}

std::string to_pretty(const Value& value) {
    std::string out;
    append_pretty(out, value);
    return out;
}

namespace {

/// The length of `text` quoted and escaped as append_quoted writes it, for valid UTF-8 (whose
/// bytes are written as they are, but for the escapes); nothing for text that needs mending.
std::optional<std::size_t> quoted_size(std::string_view text) {
    // Starts with both quotes and one byte per character, then adds what each escape costs beyond
    // the byte it replaces: a"b has 2 + 3 + 1 = 6.
    std::size_t size = 2 + text.size();
    bool ascii = true;
    const char* p = text.data();
    const char* const e = p + text.size();
    while (p < e) {
        p = find_escape(p, e);
        if (p == e) break;
        const auto byte = static_cast<unsigned char>(*p++);
        if (byte >= 0x80)
            ascii = false; // written as it is, once the text is known to be valid
        else
            size += escape_size(byte) - 1;
    }
    // Plain ASCII is valid UTF-8 by itself, so the second pass over the text is spent only on text
    // with higher bytes.
    if (!ascii && !qorva_base::is_valid_utf8(text)) return std::nullopt;
    return size;
}

template <class I>
std::size_t integer_size(I value) {
    char buf[24];
    return static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf);
}

} // namespace

// Adds up the length of to_compact(value) without building the text where the parts allow it.
std::size_t compact_size(const Value& value) {
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded: return 4;
    case Value::value_t::boolean: return value.get<bool>() ? 4 : 5;
    case Value::value_t::number_integer: return integer_size(value.get<std::int64_t>());
    case Value::value_t::number_unsigned: return integer_size(value.get<std::uint64_t>());
    case Value::value_t::string:
        if (auto size = quoted_size(value.get_ref<const std::string&>())) return *size;
        break;
    case Value::value_t::array: {
        const auto& items = value.get_ref<const Value::array_t&>();
        // Two brackets and a comma between items: [1,20,3] has 2 + 2 for the frame and 1 + 2 + 1
        // for the numbers, 8 in all.
        std::size_t size = 2 + (items.empty() ? 0 : items.size() - 1);
        for (const auto& item : items) size += compact_size(item);
        return size;
    }
    case Value::value_t::object: {
        const auto& members = value.get_ref<const Value::object_t&>();
        std::size_t size = 2 + (members.empty() ? 0 : members.size() - 1);
        for (const auto& [name, item] : members) {
            const auto key = quoted_size(name);
            // One key that needs mending drops the sum so far and measures the whole object by
            // writing it.
            if (!key) return to_compact(value).size();
            // The 1 is the colon: {"a":1} has 2 + 3 + 1 + 1 = 7.
            size += *key + 1 + compact_size(item);
        }
        return size;
    }
    case Value::value_t::number_float:
    case Value::value_t::binary: break;
    }
    // Floats, bytes and text that is mended: as written.
    return to_compact(value).size();
}

// Looks at keys as well as string values and stops at the first bad one. Numbers, booleans, null
// and binary data hold no text and count as valid.
bool all_text_valid_utf8(const Value& value) {
    switch (value.type()) {
    case Value::value_t::string:
        return qorva_base::is_valid_utf8(value.get_ref<const std::string&>());
    case Value::value_t::array:
        for (const auto& item : value)
            if (!all_text_valid_utf8(item)) return false;
        return true;
    case Value::value_t::object:
        for (const auto& [key, item] : value.items())
            if (!qorva_base::is_valid_utf8(key) || !all_text_valid_utf8(item)) return false;
        return true;
    default:
        return true;
    }
}

} // namespace qorva_json
