/*
 * Decodes, checks, repairs, cuts and escapes UTF-8 held as raw bytes. decode_utf8_char is the
 * core: the scanning functions step through a buffer by the length it returns, which is at least 1
 * even on bad input, so their loops always move forward. Several of them pass over ASCII bytes
 * without calling it. Utf8StreamDecoder adds state between chunks, holding back an unfinished
 * character until more bytes arrive or finish() is called. Truncation works either from byte
 * boundaries or from decoded characters.
 */
#include <qorva_base/utf8.hpp>

#include <qorva_base/text.hpp>

namespace qorva_base {
namespace {

bool is_continuation(unsigned char byte) {
    // Continuation bytes have the form 10xxxxxx, so masking the top two bits is enough.
    return (byte & 0xC0) == 0x80;
}

} // namespace

// The index must be below text.size(), because the lead byte is read unchecked. On failure the
// length covers just the bytes that were acceptable so far, so the offending byte is left for the
// caller to decode next.
DecodedChar decode_utf8_char(std::string_view text, std::size_t index) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const unsigned char lead = bytes[index];
    if (lead < 0x80) {
        return {lead, 1, Utf8Status::Valid};
    }

    // Number of continuation bytes and the allowed range of the first one, which excludes
    // overlong forms, surrogates and values above U+10FFFF.
    std::size_t needed = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    char32_t value = 0;
    // C0 and C1 fall through to the invalid branch, since two-byte forms with those leads could
    // only spell values below 0x80.
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        // E0 80 would spell a value below U+0800, which fits in two bytes; ED A0 would begin the
        // surrogates at U+D800.
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        // F0 80 would spell a value below U+10000, and F4 90 would already be U+110000.
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {kReplacementCharacter, 1, Utf8Status::Invalid};
    }

    std::size_t taken = 1;
    for (std::size_t i = 0; i < needed; ++i) {
        const std::size_t at = index + taken;
        if (at >= size) {
            // Running out of input is kept apart from a wrong byte, so that a stream can wait for
            // the rest.
            return {kReplacementCharacter, taken, Utf8Status::Incomplete};
        }
        const unsigned char byte = bytes[at];
        // The narrowed range applies to the first continuation byte; later ones may be anything
        // from 80 to BF.
        const unsigned char lo = i == 0 ? low : 0x80;
        const unsigned char hi = i == 0 ? high : 0xBF;
        if (byte < lo || byte > hi) {
            return {kReplacementCharacter, taken, Utf8Status::Invalid};
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
        value = (value << 6) | (byte & 0x3F);
        ++taken;
    }
    return {value, taken, Utf8Status::Valid};
}

// Stops at the first invalid or incomplete sequence, so the result is also a safe place to cut:
// for 61 C3 it is 1.
std::size_t valid_utf8_prefix_length(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        const DecodedChar d = decode_utf8_char(bytes, i);
        if (d.status != Utf8Status::Valid) break;
        i += d.length;
    }
    return i;
}

bool is_valid_utf8(std::string_view bytes) {
    return valid_utf8_prefix_length(bytes) == bytes.size();
}

void append_utf8(std::string& out, char32_t cp) {
    // Surrogates and values past the Unicode range have no UTF-8 form, so the replacement
    // character is encoded instead, in three bytes.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = kReplacementCharacter;
    if (cp > 0x10FFFF) cp = kReplacementCharacter;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string to_utf8_lossy(std::string_view bytes) {
    const std::size_t valid = valid_utf8_prefix_length(bytes);
    std::string out(bytes.substr(0, valid));
    if (valid == bytes.size()) return out;
    // A replacement takes three bytes and may stand for a single bad one, so the output can
    // outgrow the input; the extra room covers a few of these before the string has to grow again.
    out.reserve(bytes.size() + 8);
    std::size_t i = valid;
    while (i < bytes.size()) {
        const DecodedChar d = decode_utf8_char(bytes, i);
        if (d.status == Utf8Status::Valid) {
            out.append(bytes.substr(i, d.length));
        } else {
            // One replacement stands for the whole rejected sequence, so a cut-off E2 82 at the
            // end gives one character, not two.
            out.append(kReplacementCharacterUtf8);
        }
        i += d.length;
    }
    return out;
}

std::string Utf8StreamDecoder::feed(std::string_view chunk) {
    std::string out;
    feed_into(chunk, out);
    return out;
}

// Appends to out without clearing it. After a call, m_pending is either empty or an incomplete
// character start, which is what lets the next call finish it from index 0.
void Utf8StreamDecoder::feed_into(std::string_view chunk, std::string& out) {
    std::size_t i = 0;
    // Complete (or refute) the character held back from the previous chunk, byte by byte.
    while (!m_pending.empty() && i < chunk.size()) {
        m_pending.push_back(chunk[i++]);
        const DecodedChar d = decode_utf8_char(m_pending, 0);
        if (d.status == Utf8Status::Incomplete) continue;
        if (d.status == Utf8Status::Valid) {
            out.append(m_pending);
        } else {
            // With E2 82 pending and 41 arriving, the decoder reports length 2 of 3 bytes, so i
            // steps back by one and 41 is handled as ordinary text. Earlier pending bytes had
            // already been accepted, so only the newest one can be returned.
            out.append(kReplacementCharacterUtf8);
            // The byte that refuted the pending start is decoded again on its own.
            i -= m_pending.size() - d.length;
        }
        m_pending.clear();
    }

    // Valid text is copied in whole runs; run_start marks the first byte not yet copied.
    std::size_t run_start = i;
    while (i < chunk.size()) {
        if (static_cast<unsigned char>(chunk[i]) < 0x80) {
            ++i;
            continue;
        }
        const DecodedChar d = decode_utf8_char(chunk, i);
        if (d.status == Utf8Status::Valid) {
            i += d.length;
            continue;
        }
        out.append(chunk.substr(run_start, i - run_start));
        if (d.status == Utf8Status::Incomplete) {
            // An incomplete sequence reaches the end of the chunk by definition, so the rest of
            // the chunk is exactly the held-back character.
            m_pending.assign(chunk.substr(i));
            return;
        }
        out.append(kReplacementCharacterUtf8);
        i += d.length;
        run_start = i;
    }
    out.append(chunk.substr(run_start, i - run_start));
}

// Held-back bytes can no longer be completed, so together they become one replacement. The decoder
// is then empty and can be fed again.
std::string Utf8StreamDecoder::finish() {
    if (m_pending.empty()) return {};
    m_pending.clear();
    return std::string(kReplacementCharacterUtf8);
}

bool is_char_boundary(std::string_view text, std::size_t index) {
    if (index == 0 || index == text.size()) return true;
    // Both ends count as boundaries, even in empty text; anything past the end does not.
    if (index > text.size()) return false;
    return !is_continuation(static_cast<unsigned char>(text[index]));
}

std::size_t floor_char_boundary(std::string_view text, std::size_t index) {
    if (index >= text.size()) return text.size();
    // At most three steps in valid UTF-8; a run of stray continuation bytes is passed over whole.
    std::size_t i = index;
    // Ends at 0 at the latest, since index 0 is a boundary, so i cannot wrap.
    while (!is_char_boundary(text, i))
        --i;
    return i;
}

std::size_t ceil_char_boundary(std::string_view text, std::size_t index) {
    if (index >= text.size()) return text.size();
    std::size_t i = index;
    while (!is_char_boundary(text, i))
        ++i;
    return i;
}

std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes) {
    // For 61 C3 A9 and a limit of 2, index 2 lies inside the second character, so the cut moves
    // back to 1.
    return text.substr(0, floor_char_boundary(text, max_bytes));
}

// A rejected sequence counts as one, matching the single replacement to_utf8_lossy would write for
// it.
std::size_t code_point_count(std::string_view text) {
    std::size_t count = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
        } else {
            i += decode_utf8_char(text, i).length;
        }
        ++count;
    }
    return count;
}

// Returns text.size() when there are fewer than n characters, so truncation leaves short text
// whole.
std::size_t byte_offset_of_code_point(std::string_view text, std::size_t n) {
    std::size_t i = 0;
    for (std::size_t seen = 0; seen < n && i < text.size(); ++seen) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
        } else {
            i += decode_utf8_char(text, i).length;
        }
    }
    return i;
}

std::string_view truncate_to_code_points(std::string_view text, std::size_t max_code_points) {
    return text.substr(0, byte_offset_of_code_point(text, max_code_points));
}

// Keeps valid characters and writes each rejected byte as a four-character escape, so byte FF
// becomes \xff. Bytes of a cut-off character are escaped one by one.
std::string name_as_text(std::string_view bytes) {
    const std::size_t valid = valid_utf8_prefix_length(bytes);
    std::string out(bytes.substr(0, valid));
    if (valid == bytes.size()) return out;
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = valid; i < bytes.size();) {
        const DecodedChar d = decode_utf8_char(bytes, i);
        const std::size_t length = d.length == 0 ? 1 : d.length;
        if (d.status == Utf8Status::Valid) {
            out.append(bytes.substr(i, length));
        } else {
            for (const char c : bytes.substr(i, length)) {
                const auto byte = static_cast<unsigned char>(c);
                out += "\\x";
                out += hex[byte >> 4];
                out += hex[byte & 0xF];
            }
        }
        i += length;
    }
    return out;
}

// Turns such escapes back into raw bytes, so the result need not be valid UTF-8. Without any
// escape it returns nullopt, which tells the caller that the text stands for itself.
std::optional<std::string> name_from_text(std::string_view text) {
    std::string out;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The fourth character of an escape is at i + 3, so a shorter tail is copied literally.
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            hex_digit_value(text[i + 2]) >= 0 && hex_digit_value(text[i + 3]) >= 0) {
            out += static_cast<char>(hex_digit_value(text[i + 2]) * 16 + hex_digit_value(text[i + 3]));
            // The loop's own increment steps over the fourth character.
            i += 3;
            escaped = true;
            continue;
        }
        out += text[i];
    }
    if (!escaped) return std::nullopt;
    return out;
}

} // namespace qorva_base
