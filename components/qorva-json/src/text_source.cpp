// The strict JSON text reader: token-level calls for the record framework and a direct parser
// into Values, both on the same scanning routines.

#include <qorva_json/source.hpp>

#include <qorva_base/text.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qorva_json {
namespace detail {

namespace {
constexpr const char* eof_value = "EOF while parsing a value";
constexpr const char* eof_list = "EOF while parsing a list";
constexpr const char* eof_object = "EOF while parsing an object";
constexpr const char* eof_string = "EOF while parsing a string";

// These four bytes are the whole of JSON whitespace. Form feed, vertical tab and non-breaking
// space are refused between tokens, and no locale can change the answer.
inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

/// First byte at or after p that ends a plain run inside a string: `"`, `\`, a control
/// character or a non-ASCII byte.
inline const char* find_special(const char* p, const char* e) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i limit = _mm_set1_epi8(0x20);
    // A 16-byte load is made only while 16 bytes remain, so it never reads past e. The loop below
    // handles the shorter tail.
    while (e - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed compare: bytes >= 0x80 are negative, so they count as "below 0x20" too.
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                   _mm_cmplt_epi8(v, limit));
        int mask = _mm_movemask_epi8(hit);
        // Bit k of the mask stands for byte k, so the lowest set bit is the first hit: mask 0b1000
        // gives p + 3. The test for zero must come first, because __builtin_ctz is undefined for
        // 0.
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    // Without SSE2 this loop does the whole scan. The comparison is unsigned here, so non-ASCII
    // bytes need their own test instead of falling under "below 0x20".
    while (p < e) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
        ++p;
    }
    return e;
}

/// Length of the UTF-8 sequence at p (2 to 4), 0 when it is invalid, -1 when the text ends
/// inside it.
inline int utf8_sequence(const char* p, const char* e) {
    // The caller must ensure p < e, since the lead byte is read unchecked. lo and hi hold the
    // range allowed for the next continuation byte.
    auto c = static_cast<unsigned char>(*p);
    int n = 0;
    unsigned lo = 0x80;
    unsigned hi = 0xBF;
    // Bytes 0x80 to 0xBF cannot start a sequence, and 0xC0 and 0xC1 could only start overlong
    // forms of ASCII. ASCII itself would also give 0, so scan_run filters it out before calling.
    if (c < 0xC2) {
        return 0;
    } else if (c < 0xE0) {
        n = 2;
    } else if (c < 0xF0) {
        n = 3;
        // After 0xE0, a second byte below 0xA0 would spell a code point under 0x800, which has a
        // shorter form.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F; // no UTF-16 surrogates
    } else if (c < 0xF5) {
        n = 4;
        // After 0xF0, a second byte below 0x90 would be overlong; after 0xF4, one above 0x8F would
        // go past U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (int k = 1; k < n; ++k) {
        // The end is tested byte by byte, so -1 means that every byte present was acceptable. A
        // wrong byte before the end still gives 0.
        if (p + k >= e) return -1;
        auto b = static_cast<unsigned char>(p[k]);
        if (b < lo || b > hi) return 0;
        // Only the second byte has a narrowed range; the later ones take the full 0x80 to 0xBF.
        lo = 0x80;
        hi = 0xBF;
    }
    return n;
}

// Encodes one code point in the shortest form. U+20AC takes the third branch: 0x20AC >> 12 is 2,
// giving E2, the middle six bits are 2, giving 82, and the low six are 0x2C, giving AC. Surrogates
// are not checked here, so the caller must have rejected or combined them.
inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}
} // namespace

// The grammar itself, as static functions that keep no state of their own: progress lives in the
// source's m_cur, m_depth, m_first and m_scratch. The string, number and literal routines run on a
// local pointer and store it in m_cur once the token is accepted by the grammar. skip_value and
// parse_into share the same routines, so both accept exactly the same texts.
struct TextScanner {
    using K = ReadError::Kind;

    // where is an exclusive end, usually one past the offending byte. Line and column are worked
    // out by rescanning the text from its start, so successful reads pay nothing for positions.
    static ReadError at(const TextSource& s, const char* where, K kind, const char* message) {
        return ReadError(kind, message, s.position_at(static_cast<std::size_t>(where - s.m_begin)));
    }
    /// An error about the character in view: it counts as consumed.
    static ReadError at_peek(const TextSource& s, K kind, const char* message) {
        // At the end of the text there is no character to count, so the position stays at the end.
        return at(s, s.m_cur < s.m_end ? s.m_cur + 1 : s.m_end, kind, message);
    }
    static std::unexpected<ReadError> fail(const TextSource& s, const char* where, K kind,
                                           const char* message) {
        return std::unexpected(at(s, where, kind, message));
    }
    static std::unexpected<ReadError> fail_peek(const TextSource& s, K kind, const char* message) {
        return std::unexpected(at_peek(s, kind, message));
    }

    static void skip_ws(TextSource& s) {
        // The cursor may end up at m_end, so callers must compare the two before they read *m_cur.
        const char* p = s.m_cur;
        const char* e = s.m_end;
        while (p < e && is_ws(*p)) ++p;
        s.m_cur = p;
    }

    // Strings -----------------------------------------------------------------------------------

    /// Runs of plain text and valid UTF-8 from p up to the next `"`, `\` or control character.
    /// Returns that byte's address, or nullptr after storing the error in `error`.
    static const char* scan_run(const TextSource& s, const char* p, std::optional<ReadError>& error) {
        const char* e = s.m_end;
        for (;;) {
            p = find_special(p, e);
            // A string has to be closed by a quote, so reaching the end of the text here is always
            // an error, even after a run of valid characters.
            if (p == e) {
                error = at(s, e, K::Eof, eof_string);
                return nullptr;
            }
            auto c = static_cast<unsigned char>(*p);
            // An ASCII stop is a quote, a backslash or a control character. Which of them is
            // acceptable is for scan_string to decide.
            if (c < 0x80) return p;
            int n = utf8_sequence(p, e);
            if (n <= 0) {
                // A sequence cut off by the end of the text is reported as Eof, so it can be told
                // from malformed bytes, which are reported just after the lead byte.
                error = n < 0 ? at(s, e, K::Eof, eof_string)
                              : at(s, p + 1, K::Syntax, "invalid unicode code point");
                return nullptr;
            }
            p += n;
        }
    }

    /// The string starting at m_cur (which is `"`); the view points into the text or, when the
    /// string had escapes, into m_scratch.
    static Result<std::string_view> scan_string(TextSource& s) {
        const char* start = s.m_cur + 1;
        std::optional<ReadError> error;
        const char* p = scan_run(s, start, error);
        if (p == nullptr) return std::unexpected(std::move(*error));
        // Without escapes the result is a slice of the input and nothing is copied.
        if (*p == '"') {
            s.m_cur = p + 1;
            return std::string_view(start, static_cast<std::size_t>(p - start));
        }
        if (*p != '\\') return fail(s, p + 1, K::Syntax, "control character (\\u0000-\\u001F) found while parsing a string");
        // The scratch string is shared by all strings of this source, so a view into it holds only
        // until the next string with an escape is read. Keep a copy if it is needed longer.
        std::string& out = s.m_scratch;
        // Replaces what an earlier string left and keeps the plain text that came before the first
        // backslash.
        out.assign(start, p);
        const char* e = s.m_end;
        for (;;) {
            // p is at a backslash.
            if (p + 1 >= e) return fail(s, e, K::Eof, eof_string);
            char c = p[1];
            // Steps over the backslash and the escape letter, so p is where the hex digits or the
            // next plain run begin.
            p += 2;
            switch (c) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                // hex4 takes p by reference and leaves it after the four digits, on failure too
                // when four bytes were there. The error positions below rely on that.
                auto first = hex4(s, p);
                if (!first) return std::unexpected(std::move(first.error()));
                std::uint32_t cp = *first;
                // The second half of a surrogate pair cannot come first. Encoded alone it would
                // give three bytes that utf8_sequence itself refuses.
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return fail(s, p, K::Syntax, "lone leading surrogate in hex escape");
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (p >= e) return fail(s, e, K::Eof, eof_string);
                    if (*p != '\\') return fail(s, p + 1, K::Syntax, "unexpected end of hex escape");
                    ++p;
                    if (p >= e) return fail(s, e, K::Eof, eof_string);
                    if (*p != 'u') return fail(s, p + 1, K::Syntax, "unexpected end of hex escape");
                    ++p;
                    auto second = hex4(s, p);
                    if (!second) return std::unexpected(std::move(second.error()));
                    if (*second < 0xDC00 || *second > 0xDFFF) {
                        return fail(s, p, K::Syntax, "lone leading surrogate in hex escape");
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default:
                return fail(s, p, K::Syntax, "invalid escape");
            }
            // The plain text between two escapes is appended in one piece. scan_run moves p on, so
            // its start has to be remembered.
            const char* run = p;
            p = scan_run(s, p, error);
            if (p == nullptr) return std::unexpected(std::move(*error));
            out.append(run, p);
            if (*p == '"') {
                s.m_cur = p + 1;
                return std::string_view(out);
            }
            // Only a backslash remains after this test, which is what the top of the loop expects.
            if (*p != '\\') return fail(s, p + 1, K::Syntax, "control character (\\u0000-\\u001F) found while parsing a string");
        }
    }

    /// Four hex digits at p; p moves past them.
    static Result<std::uint32_t> hex4(const TextSource& s, const char*& p) {
        // The length is checked once for all four digits, so p[k] stays inside the text. Fewer
        // than four bytes left is an Eof error whatever they are.
        if (s.m_end - p < 4) return fail(s, s.m_end, K::Eof, eof_string);
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            int h = qorva_base::hex_digit_value(p[k]);
            if (h < 0) {
                p += 4;
                return fail(s, p, K::Syntax, "invalid escape");
            }
            // Each digit shifts the earlier ones up by four bits, so 00e9 ends as 0xE9.
            v = (v << 4) | static_cast<std::uint32_t>(h);
        }
        p += 4;
        return v;
    }

    // Numbers and literals ------------------------------------------------------------------------

    static Result<Number> scan_number(TextSource& s) {
        // Call this only with a digit or a minus sign in view; the first byte is read without an
        // end check. The grammar is checked by hand, and the digits are summed up on the way so
        // that plain integers need no second pass.
        const char* start = s.m_cur;
        const char* p = start;
        const char* e = s.m_end;
        bool negative = false;
        if (*p == '-') {
            negative = true;
            ++p;
            if (p == e) return fail(s, e, K::Eof, eof_value);
        }
        std::uint64_t acc = 0;
        bool overflow = false;
        if (*p == '0') {
            ++p;
            // JSON allows no leading zeros: 0 and 0.5 pass, 01 fails.
            if (p < e && is_digit(*p)) return fail(s, p + 1, K::Syntax, "invalid number");
        } else if (is_digit(*p)) {
            while (p < e && is_digit(*p)) {
                auto d = static_cast<std::uint64_t>(*p - '0');
                // Tests whether acc * 10 + d would pass UINT64_MAX before computing it. With
                // 1844674407370955161 so far, a final 5 still fits exactly while a 6 sets
                // overflow. After that acc has wrapped and is not used again.
                if (acc > (UINT64_MAX - d) / 10) overflow = true;
                acc = acc * 10 + d;
                ++p;
            }
        } else {
            return fail(s, p + 1, K::Syntax, "invalid number");
        }
        bool is_float = false;
        if (p < e && *p == '.') {
            ++p;
            if (p == e) return fail(s, e, K::Eof, eof_value);
            // A point needs at least one digit after it, and so does an exponent below, so 1. and
            // 1e+ are refused.
            if (!is_digit(*p)) return fail(s, p + 1, K::Syntax, "invalid number");
            while (p < e && is_digit(*p)) ++p;
            is_float = true;
        }
        if (p < e && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < e && (*p == '+' || *p == '-')) ++p;
            if (p == e) return fail(s, e, K::Eof, eof_value);
            if (!is_digit(*p)) return fail(s, p + 1, K::Syntax, "invalid number");
            while (p < e && is_digit(*p)) ++p;
            is_float = true;
        }
        s.m_cur = p;
        if (!is_float && !overflow) {
            // A non-negative integer is always handed out as unsigned, however small it is.
            if (!negative) return Number::from_unsigned(acc);
            // An integer zero has no sign, so -0 becomes a float to keep it.
            if (acc == 0) return Number::from_float(-0.0);
            // The magnitude may be one more than INT64_MAX, because INT64_MIN is
            // -9223372036854775808. Subtracting from 0 wraps in unsigned arithmetic, and the cast
            // gives the negative value: 5 becomes 2^64 - 5 and then -5.
            if (acc <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                return Number::from_signed(static_cast<std::int64_t>(0 - acc));
            }
        }
        // Fractions and exponents arrive here, and so do integers too large for 64 bits, which are
        // read as the nearest double instead of being refused.
        double d = 0;
        auto [ptr, ec] = std::from_chars(start, p, d);
        // from_chars leaves d untouched when the result is out of range, so its value cannot show
        // which way the number went.
        if (ec == std::errc::result_out_of_range) {
            // Overflow or underflow: strtod tells them apart (underflow reads as zero).
            std::string copy(start, p);
            d = std::strtod(copy.c_str(), nullptr);
            if (std::isinf(d)) return fail(s, p, K::Syntax, "number out of range");
        } else if (ec != std::errc() || ptr != p) {
            // The whole span has to be consumed, otherwise the conversion and the grammar above
            // would disagree about where the number ends.
            return fail(s, p, K::Syntax, "invalid number");
        }
        return Number::from_float(d);
    }

    // The caller has already matched the first letter, so comparing starts at the second. What
    // follows the word is not looked at: in nullx the word is accepted, and the x is refused by
    // whichever read comes next.
    static Status scan_literal(TextSource& s, const char* word) {
        const char* p = s.m_cur + 1;
        for (const char* w = word + 1; *w != '\0'; ++w, ++p) {
            if (p >= s.m_end) return fail(s, s.m_end, K::Eof, eof_value);
            if (*p != *w) return fail(s, p + 1, K::Syntax, "expected ident");
        }
        s.m_cur = p;
        return {};
    }

    // Containers ---------------------------------------------------------------------------------

    static Status enter(TextSource& s) {
        // Testing before the increment keeps m_depth at max_depth or below, which bounds both the
        // index into m_first and the recursion of skip_value and parse_into.
        if (s.m_depth >= max_depth) return fail_peek(s, K::Syntax, "recursion limit exceeded");
        ++s.m_cur;
        ++s.m_depth;
        // Each level has its own flag saying that no member has been read yet, so a nested
        // container does not disturb the comma handling of the one around it.
        s.m_first[s.m_depth] = 1;
        return {};
    }

    /// After `{`: the next key with its colon consumed, or nullopt after `}`.
    static Result<std::optional<std::string_view>> next_key(TextSource& s) {
        // The caller must be inside an object opened by enter and must have read the previous
        // member's value completely, since the cursor is expected at a comma or a brace.
        skip_ws(s);
        if (s.m_cur == s.m_end) return fail(s, s.m_end, K::Eof, eof_object);
        char c = *s.m_cur;
        if (c == '}') {
            ++s.m_cur;
            // Back on the outer level, whose flag was cleared when this value was announced, so a
            // comma or a closing bracket is expected there next.
            --s.m_depth;
            return std::optional<std::string_view>();
        }
        if (s.m_first[s.m_depth] != 0) {
            // The first member has no comma before it. Clearing the flag makes every later call on
            // this level demand one.
            s.m_first[s.m_depth] = 0;
            if (c != '"') return fail_peek(s, K::Syntax, "key must be a string");
        } else {
            if (c != ',') return fail_peek(s, K::Syntax, "expected `,` or `}`");
            ++s.m_cur;
            skip_ws(s);
            // After a comma something has to follow, so an end here is reported as a missing value
            // and not as an open object.
            if (s.m_cur == s.m_end) return fail(s, s.m_end, K::Eof, eof_value);
            c = *s.m_cur;
            // Checked apart from other wrong characters so that {"a":1,} gets its own message.
            if (c == '}') return fail_peek(s, K::Syntax, "trailing comma");
            if (c != '"') return fail_peek(s, K::Syntax, "key must be a string");
        }
        auto key = scan_string(s);
        if (!key) return std::unexpected(std::move(key.error()));
        skip_ws(s);
        if (s.m_cur == s.m_end) return fail(s, s.m_end, K::Eof, eof_object);
        if (*s.m_cur != ':') return fail_peek(s, K::Syntax, "expected `:`");
        ++s.m_cur;
        // The key may point into m_scratch, so reading the member's value can overwrite it.
        // parse_object copies it first for that reason.
        return std::optional<std::string_view>(*key);
    }

    /// After `[`: true when an element follows (its separator consumed), false after `]`.
    static Result<bool> next_element(TextSource& s) {
        skip_ws(s);
        if (s.m_cur == s.m_end) return fail(s, s.m_end, K::Eof, eof_list);
        char c = *s.m_cur;
        // A closing bracket is accepted on the first call and on later ones. One that directly
        // follows a comma is caught further down.
        if (c == ']') {
            ++s.m_cur;
            --s.m_depth;
            return false;
        }
        if (s.m_first[s.m_depth] != 0) {
            // Nothing is consumed for the first element, so in [,1] it is the value reader that
            // meets the comma and refuses it.
            s.m_first[s.m_depth] = 0;
            return true;
        }
        if (c != ',') return fail_peek(s, K::Syntax, "expected `,` or `]`");
        ++s.m_cur;
        skip_ws(s);
        if (s.m_cur == s.m_end) return fail(s, s.m_end, K::Eof, eof_value);
        if (*s.m_cur == ']') return fail_peek(s, K::Syntax, "trailing comma");
        return true;
    }

    // Whole values -------------------------------------------------------------------------------

    static Status skip_value(TextSource& s) {
        // Skipping still checks the full grammar, including escapes, UTF-8 and number range.
        // Escaped strings are decoded into m_scratch here too, so a string view taken earlier may
        // no longer hold.
        skip_ws(s);
        if (s.m_cur == s.m_end) return fail(s, s.m_end, K::Eof, eof_value);
        switch (*s.m_cur) {
        case 'n': return scan_literal(s, "null");
        case 't': return scan_literal(s, "true");
        case 'f': return scan_literal(s, "false");
        case '"': {
            auto r = scan_string(s);
            if (!r) return std::unexpected(std::move(r.error()));
            return {};
        }
        case '[': {
            if (auto st = enter(s); !st) return st;
            for (;;) {
                auto more = next_element(s);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) return {};
                if (auto st = skip_value(s); !st) return st;
            }
        }
        case '{': {
            if (auto st = enter(s); !st) return st;
            for (;;) {
                auto key = next_key(s);
                if (!key) return std::unexpected(std::move(key.error()));
                if (!*key) return {};
                if (auto st = skip_value(s); !st) return st;
            }
        }
        default:
            if (*s.m_cur == '-' || is_digit(*s.m_cur)) {
                auto r = scan_number(s);
                if (!r) return std::unexpected(std::move(r.error()));
                return {};
            }
            return fail_peek(s, K::Syntax, "expected value");
        }
    }

    // Builds the value directly in out, nested ones included, with no temporaries to move. When it
    // fails, out may hold a partial result, so the caller should use it only on success.
    static Status parse_into(TextSource& s, Value& out) {
        skip_ws(s);
        if (s.m_cur == s.m_end) return fail(s, s.m_end, K::Eof, eof_value);
        switch (*s.m_cur) {
        case 'n':
            out = nullptr;
            return scan_literal(s, "null");
        case 't':
            out = true;
            return scan_literal(s, "true");
        case 'f':
            out = false;
            return scan_literal(s, "false");
        case '"': {
            auto r = scan_string(s);
            if (!r) return std::unexpected(std::move(r.error()));
            // The string is copied, because the view may point into the scratch or into text that
            // the Value outlives.
            out = Value::string_t(*r);
            return {};
        }
        case '[': return parse_array(s, out);
        case '{': return parse_object(s, out);
        default:
            if (*s.m_cur == '-' || is_digit(*s.m_cur)) {
                auto r = scan_number(s);
                if (!r) return std::unexpected(std::move(r.error()));
                // Keeps the three kinds of number apart in the Value: 5 is stored as unsigned, -5
                // as signed and 5.0 as a float.
                switch (r->type) {
                case Number::Type::Unsigned: out = r->u; break;
                case Number::Type::Signed: out = r->i; break;
                case Number::Type::Float: out = r->f; break;
                }
                return {};
            }
            return fail_peek(s, K::Syntax, "expected value");
        }
    }

    static Status parse_array(TextSource& s, Value& out) {
        if (auto st = enter(s); !st) return st;
        out = Value::array();
        auto& items = out.get_ref<Value::array_t&>();
        for (;;) {
            auto more = next_element(s);
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return {};
            // A null element is added first and then filled in place. The reference from back()
            // holds because items does not grow until that element is complete.
            items.emplace_back();
            if (auto st = parse_into(s, items.back()); !st) return st;
        }
    }

    static Status parse_object(TextSource& s, Value& out) {
        if (auto st = enter(s); !st) return st;
        out = Value::object();
        auto& members = out.get_ref<Value::object_t&>();
        for (;;) {
            auto key = next_key(s);
            if (!key) return std::unexpected(std::move(key.error()));
            if (!*key) return {};
            std::string_view name = **key;
            // The slot stays valid while the nested value is parsed, since map nodes do not move.
            // name is copied into the map before that parse can reuse the scratch.
            Value* slot = nullptr;
            // Keys usually come in order (our writers sort them): append without a search.
            if (members.empty() || std::string_view(members.rbegin()->first) < name) {
                slot = &members.emplace_hint(members.end(), std::string(name), nullptr)->second;
            } else {
                // Reached when a key is not greater than the largest so far. For b, a, b the a is
                // inserted before the first b, and the second b finds the existing entry. The
                // position found also serves as the insertion hint.
                auto it = members.lower_bound(name);
                if (it != members.end() && it->first == name) {
                    it->second = nullptr; // a repeated key: the later member wins
                    slot = &it->second;
                } else {
                    slot = &members.emplace_hint(it, std::string(name), nullptr)->second;
                }
            }
            if (auto st = parse_into(s, *slot); !st) return st;
        }
    }
};

} // namespace detail

using Scan = detail::TextScanner;

// The text is only viewed, not copied, so it must outlive the source as well as unescaped strings
// and kept slices taken from it.
TextSource::TextSource(std::string_view text)
    : m_begin(text.data()), m_cur(text.data()), m_end(text.data() + text.size()) {}

// Judges by the first character alone and leaves it in place, so nul is announced as Null and
// fails only when it is read.
Result<Kind> TextSource::peek() {
    Scan::skip_ws(*this);
    if (m_cur == m_end) return Scan::fail(*this, m_end, ReadError::Kind::Eof, detail::eof_value);
    switch (*m_cur) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
        if (*m_cur == '-' || detail::is_digit(*m_cur)) return Kind::Number;
        return Scan::fail_peek(*this, ReadError::Kind::Syntax, "expected value");
    }
}

Status TextSource::read_null() {
    Scan::skip_ws(*this);
    if (m_cur < m_end && *m_cur == 'n') return Scan::scan_literal(*this, "null");
    // The end of the text comes here as well as a value of another type. Only whitespace has been
    // consumed, so the value is still in view for invalid_type.
    return std::unexpected(invalid_type(*this, "unit"));
}

Result<bool> TextSource::read_bool() {
    Scan::skip_ws(*this);
    if (m_cur < m_end && *m_cur == 't') {
        if (auto s = Scan::scan_literal(*this, "true"); !s) return std::unexpected(std::move(s.error()));
        return true;
    }
    if (m_cur < m_end && *m_cur == 'f') {
        if (auto s = Scan::scan_literal(*this, "false"); !s) return std::unexpected(std::move(s.error()));
        return false;
    }
    return std::unexpected(invalid_type(*this, "a boolean"));
}

Result<Number> TextSource::read_number() {
    Scan::skip_ws(*this);
    if (m_cur < m_end && (*m_cur == '-' || detail::is_digit(*m_cur))) return Scan::scan_number(*this);
    return std::unexpected(invalid_type(*this, "a number"));
}

// The view holds until the next string with an escape is read or skipped, unless it points into
// the text itself.
Result<std::string_view> TextSource::read_string() {
    Scan::skip_ws(*this);
    if (m_cur < m_end && *m_cur == '"') return Scan::scan_string(*this);
    return std::unexpected(invalid_type(*this, "a string"));
}

Status TextSource::begin_object() {
    Scan::skip_ws(*this);
    if (m_cur < m_end && *m_cur == '{') return Scan::enter(*this);
    return std::unexpected(invalid_type(*this, "a map"));
}

Result<std::optional<std::string_view>> TextSource::next_key() { return Scan::next_key(*this); }

Status TextSource::begin_array() {
    Scan::skip_ws(*this);
    if (m_cur < m_end && *m_cur == '[') return Scan::enter(*this);
    return std::unexpected(invalid_type(*this, "a sequence"));
}

Result<bool> TextSource::next_element() { return Scan::next_element(*this); }

Status TextSource::skip() { return Scan::skip_value(*this); }

Status TextSource::capture(Value& out) { return Scan::parse_into(*this, out); }

Status TextSource::keep(Buffered& out) {
    Scan::skip_ws(*this);
    // Taken after the whitespace, so the slice begins exactly at the value.
    const char* start = m_cur;
    // The value is checked now although it is parsed later, so malformed text is reported here
    // with its place in the whole document.
    if (auto s = Scan::skip_value(*this); !s) return s;
    out.text = std::string_view(start, static_cast<std::size_t>(m_cur - start));
    // A null value pointer marks the text form; BufferSource::open tests it to choose how to read
    // the buffer back.
    out.value = nullptr;
    out.owned.reset();
    return {};
}

ReadError TextSource::peek_error(ReadError::Kind kind, std::string message) const {
    // Counts the character in view as consumed, unlike error(), which reports the cursor as it
    // stands.
    const char* at = m_cur < m_end ? m_cur + 1 : m_end;
    return ReadError(kind, std::move(message), position_at(static_cast<std::size_t>(at - m_begin)));
}

ReadError TextSource::error(ReadError::Kind kind, std::string message) const {
    return ReadError(kind, std::move(message), position_at(offset()));
}

void TextSource::locate(ReadError& error) const {
    // A position set closer to the fault is kept; only an error that has none gets the current
    // cursor.
    if (!error.position()) error.set_position(position_at(offset()));
}

std::optional<Source::Mark> TextSource::mark() const {
    // Offset and depth are enough for a mark taken before a value: that level's first-member flag
    // is already cleared, and enter sets the deeper ones anew.
    return Mark{static_cast<std::uint64_t>(offset()), m_depth};
}

void TextSource::rewind(const Mark& mark) {
    m_cur = m_begin + mark.offset;
    m_depth = mark.depth;
}

Status TextSource::finish() {
    // Call this after the top-level value has been read: whitespace may follow it, but in 1 2 the
    // second number is refused.
    Scan::skip_ws(*this);
    if (m_cur != m_end) return Scan::fail_peek(*this, ReadError::Kind::Syntax, "trailing characters");
    return {};
}

Position TextSource::position_at(std::size_t offset) const {
    Position pos;
    const char* p = m_begin;
    // Only bytes before offset count. For offset 5 in a text that starts with a brace, a newline,
    // two spaces and an x, the line start is 2, so the column is 3 and one line is added. Columns
    // are bytes, not characters.
    const char* end = m_begin + offset;
    const char* line_start = m_begin;
    while (p < end) {
        const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
        if (nl == nullptr) break;
        p = static_cast<const char*>(nl) + 1;
        ++pos.line;
        line_start = p;
    }
    pos.column = static_cast<std::uint64_t>(end - line_start);
    return pos;
}

Result<Value> parse(std::string_view text) {
    TextSource source(text);
    Value out;
    if (auto s = source.capture(out); !s) return std::unexpected(std::move(s.error()));
    // capture stops right after the first value, so without this call any text behind it would go
    // unnoticed.
    if (auto s = source.finish(); !s) return std::unexpected(std::move(s.error()));
    return out;
}

} // namespace qorva_json
