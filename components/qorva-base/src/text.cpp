/*
 * Trims, splits, case-maps, compares and percent-decodes UTF-8 text. Trimming and whitespace
 * splitting decode one character at a time and ask is_whitespace about it; a malformed sequence
 * counts as non-blank. The trimming and splitting functions return views into the caller's text,
 * so that text must outlive the results, whereas case mapping and percent decoding build new
 * strings. Unicode case mapping goes through ICU and falls back on the ASCII functions when ICU
 * cannot do the work.
 */
#include <climits>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <unicode/casemap.h>
#include <unicode/utypes.h>

namespace qorva_base {
namespace {

// Decodes the character that ends at `end` (exclusive); length 0 when it is not a well-formed
// character.
DecodedChar decode_last_char(std::string_view text, std::size_t end) {
    std::size_t start = end;
    for (int back = 0; back < 4 && start > 0; ++back) {
        --start;
        // Continuation bytes have the form 10xxxxxx, so the walk stops at the first byte that can
        // begin a character.
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    }
    const DecodedChar d = decode_utf8_char(text, start);
    // The length check rejects a character that ends before `end`: for "a" followed by a stray
    // 0x80, the walk reaches "a", whose length of 1 does not reach 2.
    if (d.status != Utf8Status::Valid || start + d.length != end) return {};
    return d;
}

enum class CaseMapping { Lower, Upper };

std::string map_case(std::string_view text, CaseMapping mapping) {
    // ICU and the ASCII fallbacks both work on this converted copy, so the result starts from the
    // same bytes on each path.
    std::string source = to_utf8_lossy(text);
    if (source.size() > static_cast<std::size_t>(INT32_MAX / 4)) {
        // Beyond what ICU's 32-bit lengths can hold after growth; no text of ours comes near.
        return mapping == CaseMapping::Lower ? to_ascii_lowercase(source)
                                             : to_ascii_uppercase(source);
    }
    const auto length = static_cast<int32_t>(source.size());
    // Full case mapping can grow a text up to three times (e.g. U+0390 to upper case).
    std::string out(source.size() * 3 + 4, '\0');
    UErrorCode status = U_ZERO_ERROR;
    int32_t written = 0;
    if (mapping == CaseMapping::Lower) {
        written = icu::CaseMap::utf8ToLower("", 0, source.data(), length, out.data(),
                                            static_cast<int32_t>(out.size()), nullptr, status);
    } else {
        written = icu::CaseMap::utf8ToUpper("", 0, source.data(), length, out.data(),
                                            static_cast<int32_t>(out.size()), nullptr, status);
    }
    // On overflow ICU still returns the full length it needs, so one retry at exactly that size is
    // enough. The status has to be reset first, because ICU functions do nothing when handed a
    // failure code.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<std::size_t>(written), '\0');
        status = U_ZERO_ERROR;
        if (mapping == CaseMapping::Lower) {
            written = icu::CaseMap::utf8ToLower("", 0, source.data(), length, out.data(),
                                                static_cast<int32_t>(out.size()), nullptr, status);
        } else {
            written = icu::CaseMap::utf8ToUpper("", 0, source.data(), length, out.data(),
                                                static_cast<int32_t>(out.size()), nullptr, status);
        }
    }
    if (U_FAILURE(status)) {
        return mapping == CaseMapping::Lower ? to_ascii_lowercase(source)
                                             : to_ascii_uppercase(source);
    }
    // Cuts off the zero bytes left over from the oversized buffer.
    out.resize(static_cast<std::size_t>(written));
    return out;
}

} // namespace

bool is_whitespace(char32_t cp) {
    // Of the characters up to U+0020, only the space and U+0009 to U+000D count; separators such
    // as U+001F do not.
    if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
    if (cp < 0x85) return false;
    switch (cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string_view trim_start(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const DecodedChar d = decode_utf8_char(text, i);
        if (d.status != Utf8Status::Valid || !is_whitespace(d.code_point)) break;
        i += d.length;
    }
    return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0) {
        const DecodedChar d = decode_last_char(text, end);
        // Length 0 means a malformed tail, which stays in the text and ends the trimming.
        if (d.length == 0 || !is_whitespace(d.code_point)) break;
        end -= d.length;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) {
    return trim_end(trim_start(text));
}

std::string to_lowercase(std::string_view text) {
    return map_case(text, CaseMapping::Lower);
}

std::string to_uppercase(std::string_view text) {
    return map_case(text, CaseMapping::Upper);
}

std::string to_ascii_lowercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string to_ascii_uppercase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

bool eq_ignore_ascii_case(std::string_view a, std::string_view b) {
    // ASCII folding never changes a length, so texts of different sizes cannot match. Bytes
    // outside A-Z and a-z must be identical, so accented letters that differ in case are unequal.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> pieces;
    // An empty separator would be found at every position without moving `start` forward, so the
    // text comes back whole.
    if (separator.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            // The rest is pushed even when empty: "a," gives "a" and "", and an empty text gives
            // one empty piece.
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    // Holds npos while between pieces, so a run of blanks yields no empty piece.
    std::size_t piece_start = std::string_view::npos;
    while (i < text.size()) {
        const DecodedChar d = decode_utf8_char(text, i);
        const bool blank = d.status == Utf8Status::Valid && is_whitespace(d.code_point);
        if (blank && piece_start != std::string_view::npos) {
            pieces.push_back(text.substr(piece_start, i - piece_start));
            piece_start = std::string_view::npos;
        } else if (!blank && piece_start == std::string_view::npos) {
            piece_start = i;
        }
        i += d.length;
    }
    if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
    return pieces;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // `next` differs from `end` only when a line feed was found, so "a\r\nb\r" gives "a" and
        // "b\r": a carriage return at the very end of the text is kept.
        if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // A final line feed adds no empty line, because `start` then equals the text size and the
        // loop ends.
        start = next;
    }
    return out;
}

std::string percent_decode(std::string_view text, PlusAsSpace plus) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // An escape needs two hex digits after the percent sign. Otherwise the sign is copied as
        // it stands, so "%4" and "%zz" come out unchanged.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_digit_value(text[i + 1]);
            const int lo = hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                // Skips the plus handling below, so "%2B" yields a real plus sign even with
                // PlusAsSpace::Yes.
                continue;
            }
        }
        out.push_back(plus == PlusAsSpace::Yes && c == '+' ? ' ' : c);
    }
    return out;
}

} // namespace qorva_base
