/*
 * Walks a JSON object once with a single cursor and pulls out the payload of its "delta" member
 * without building a document. scan_content_block_delta drives the outer object and hands each
 * "delta" value to scan_delta, which fills a DeltaFields; result_of then picks the one string that
 * fits the delta's type. Both loops share one Scanner, whose position moves forward past each
 * token, so the calls must follow the grammar's order: whitespace, key, colon, value, then comma
 * or brace. A false from a scanner step ends the whole read with nullopt, and partly filled fields
 * are dropped.
 */
#include "payload_scan.hpp"

#include <qorva_base/utf8.hpp>

#include <cstdint>
#include <cstring>

namespace qorva_providers::anthropic_shared::detail {

namespace {

// The ordinary reader's nesting limit; deeper payloads go to it for the error.
constexpr int max_depth = 127;

// A cursor over text it does not own, so the payload must outlive it. A method that returns false
// may leave the cursor in the middle of a token; except for eat, which then has not moved, the
// scan cannot go on from there.
class Scanner {
public:
    Scanner(std::string_view text, bool check_utf8) : m_text(text), m_check_utf8(check_utf8) {}

    void skip_whitespace() {
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
            ++m_pos;
        }
    }

    // Moves only on a match, so it serves both for required tokens (test the result) and optional
    // ones such as a minus sign (ignore it).
    bool eat(char c) {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }

    [[nodiscard]] bool peek_is(char c) const { return m_pos < m_text.size() && m_text[m_pos] == c; }
    [[nodiscard]] bool at_end() const { return m_pos == m_text.size(); }

    // A string at the cursor. Appends its decoded text to `out` when given and tells whether it
    // held an escape. False when it is not a well-formed string this scanner handles (the caller
    // then gives up).
    bool string(std::string* out, bool* escaped = nullptr) {
        if (!eat('"')) return false;
        const std::size_t raw_start = m_pos;
        bool non_ascii = false;
        for (;;) {
            const std::size_t span_start = m_pos;
            m_pos = plain_run_end(m_pos, non_ascii);
            // Appended before the end-of-text check, so `out` may hold partial text when the call
            // fails.
            if (out != nullptr) out->append(m_text.data() + span_start, m_pos - span_start);
            if (m_pos >= m_text.size()) return false;
            const char c = m_text[m_pos];
            if (c == '"') {
                ++m_pos;
                break;
            }
            if (c != '\\') return false; // a raw control character
            ++m_pos;
            if (escaped != nullptr) *escaped = true;
            if (!escape(out)) return false;
        }
        // One check over the raw bytes between the quotes is enough: escapes are pure ASCII there,
        // and a string with no byte from 0x80 up needs no check.
        if (non_ascii && m_check_utf8 &&
            !qorva_base::is_valid_utf8(m_text.substr(raw_start, m_pos - 1 - raw_start))) {
            return false;
        }
        return true;
    }

    // A key: its text, decoded into `scratch` only when it holds escapes.
    bool key(std::string_view& name, std::string& scratch) {
        const std::size_t start = m_pos + 1;
        bool escaped = false;
        if (!string(nullptr, &escaped)) return false;
        if (!escaped) {
            name = m_text.substr(start, m_pos - 1 - start);
            return true;
        }
        scratch.clear();
        // Back to the opening quote: the first pass only validated and found an escape, the second
        // one decodes.
        m_pos = start - 1;
        if (!string(&scratch)) return false;
        name = scratch;
        return true;
    }

    // Validates one value of any kind and discards it. `depth` is the level of that value: 1 for a
    // member of the outer object, 2 for a member of "delta". The check comes before any recursion,
    // which bounds the stack on deeply nested input.
    bool skip_value(int depth) {
        if (depth > max_depth) return false;
        skip_whitespace();
        if (m_pos >= m_text.size()) return false;
        switch (m_text[m_pos]) {
        case '"': return string(nullptr);
        case '{': {
            ++m_pos;
            skip_whitespace();
            // The empty object is settled here because the loop demands a member each time round;
            // that is also why a trailing comma, as in {"a":1,}, is refused.
            if (eat('}')) return true;
            for (;;) {
                skip_whitespace();
                if (!string(nullptr)) return false;
                skip_whitespace();
                if (!eat(':')) return false;
                if (!skip_value(depth + 1)) return false;
                skip_whitespace();
                if (eat(',')) continue;
                return eat('}');
            }
        }
        case '[': {
            ++m_pos;
            skip_whitespace();
            if (eat(']')) return true;
            for (;;) {
                if (!skip_value(depth + 1)) return false;
                skip_whitespace();
                if (eat(',')) continue;
                return eat(']');
            }
        }
        case 't': return literal("true");
        case 'f': return literal("false");
        case 'n': return literal("null");
        default: return number();
        }
    }

private:
    // The end of the run of bytes from `pos` that need no attention inside a string: no quote,
    // no backslash, no control character. Eight bytes at a time while it can.
    std::size_t plain_run_end(std::size_t pos, bool& non_ascii) const {
        // Multiplying by `ones` copies a byte into all eight places, so XOR with the repeated
        // quote (0x22 in each byte) turns just the quotes into zero bytes.
        constexpr std::uint64_t ones = 0x0101010101010101ull;
        constexpr std::uint64_t highs = 0x8080808080808080ull;
        const char* data = m_text.data();
        const std::size_t size = m_text.size();
        while (pos + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, data + pos, 8);
            const std::uint64_t quote = word ^ (ones * '"');
            const std::uint64_t slash = word ^ (ones * '\\');
            // A byte is zero in `x` exactly when (x - 1) & ~x has its high bit.
            const std::uint64_t special = ((quote - ones) & ~quote) | ((slash - ones) & ~slash) |
                                          ((word - ones * 0x20) & ~word);
            // The mask tells reliably whether the word holds a special byte, but not where: a
            // borrow can also mark a neighbour, as with '#' (0x23 ^ 0x22 = 1) next to a quote. The
            // byte loop below therefore finds the exact place, and `non_ascii` is left alone so
            // that bytes past the closing quote do not count.
            if ((special & highs) != 0) break;
            non_ascii |= (word & highs) != 0;
            pos += 8;
        }
        while (pos < size) {
            const auto c = static_cast<unsigned char>(data[pos]);
            if (c == '"' || c == '\\' || c < 0x20) break;
            non_ascii |= c >= 0x80;
            ++pos;
        }
        return pos;
    }

    bool literal(std::string_view word) {
        // substr shortens itself near the end of the text, so a cut-off "tru" simply compares
        // unequal.
        if (m_text.substr(m_pos, word.size()) != word) return false;
        m_pos += word.size();
        return true;
    }

    bool digits() {
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && m_text[m_pos] >= '0' && m_text[m_pos] <= '9') ++m_pos;
        return m_pos > start;
    }

    // Checks the grammar only and computes no value. For "01" it stops after the zero and returns
    // true; the caller then fails on the "1", where it expects a comma or a closing bracket.
    bool number() {
        eat('-');
        if (eat('0')) {
            // no further integer digits after a leading zero
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits()) return false;
        if (m_pos < m_text.size() && (m_text[m_pos] == 'e' || m_text[m_pos] == 'E')) {
            ++m_pos;
            if (!eat('+')) eat('-');
            if (!digits()) return false;
        }
        return true;
    }

    bool hex4(std::uint32_t& value) {
        // Checked once up front so that the loop can read four characters without further bounds
        // tests.
        if (m_pos + 4 > m_text.size()) return false;
        value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = m_text[m_pos++];
            value <<= 4;
            if (c >= '0' && c <= '9') value |= static_cast<std::uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f') value |= static_cast<std::uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') value |= static_cast<std::uint32_t>(c - 'A' + 10);
            else return false;
        }
        return true;
    }

    // Called with the cursor just past the backslash. Without `out` the escape is still fully
    // validated.
    bool escape(std::string* out) {
        if (m_pos >= m_text.size()) return false;
        const char c = m_text[m_pos++];
        char plain = 0;
        switch (c) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
            std::uint32_t code = 0;
            if (!hex4(code)) return false;
            if (code >= 0xDC00 && code <= 0xDFFF) return false; // a lone low surrogate
            if (code >= 0xD800 && code <= 0xDBFF) {
                std::uint32_t low = 0;
                if (!eat('\\') || !eat('u') || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                    return false;
                code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            }
            if (out != nullptr) qorva_base::append_utf8(*out, static_cast<char32_t>(code));
            return true;
        }
        default: return false;
        }
        if (out != nullptr) out->push_back(plain);
        return true;
    }

    std::string_view m_text;
    // Never exceeds m_text.size(), which at_end and the substr calls rely on.
    std::size_t m_pos = 0;
    bool m_check_utf8 = true;
};

// The members of "delta" that the decoder reads; a later member of the same name replaces an
// earlier one, and a non-string value counts as absent.
struct DeltaFields {
    bool is_object = false;
    std::optional<std::string> type;
    std::optional<std::string> text;
    std::optional<std::string> thinking;
    std::optional<std::string> partial_json;
    std::optional<std::string> signature;
};

bool scan_delta(Scanner& scanner, DeltaFields& fields) {
    // Starting afresh lets a repeated "delta" replace the earlier one entirely, even when the
    // later one is not an object.
    fields = DeltaFields{};
    scanner.skip_whitespace();
    if (!scanner.peek_is('{')) {
        return scanner.skip_value(1);
    }
    fields.is_object = true;
    scanner.eat('{');
    scanner.skip_whitespace();
    if (scanner.eat('}')) return true;
    std::string scratch;
    for (;;) {
        scanner.skip_whitespace();
        std::string_view name;
        if (!scanner.key(name, scratch)) return false;
        // Stays null for a name the decoder does not read; its value is still validated, then
        // dropped.
        std::optional<std::string>* slot = nullptr;
        if (name == "type") slot = &fields.type;
        else if (name == "text") slot = &fields.text;
        else if (name == "thinking") slot = &fields.thinking;
        else if (name == "partial_json") slot = &fields.partial_json;
        else if (name == "signature") slot = &fields.signature;
        scanner.skip_whitespace();
        if (!scanner.eat(':')) return false;
        scanner.skip_whitespace();
        if (slot != nullptr && scanner.peek_is('"')) {
            // A new empty string, since string() appends: without it a repeated "text" would be
            // joined to the first.
            slot->emplace();
            if (!scanner.string(&**slot)) return false;
        } else {
            // With "text":"a" followed by "text":null the earlier value must go, leaving the field
            // absent.
            if (slot != nullptr) slot->reset();
            if (!scanner.skip_value(2)) return false;
        }
        scanner.skip_whitespace();
        if (scanner.eat(',')) continue;
        return scanner.eat('}');
    }
}

// Moves the chosen string out of `fields`, so it can be called once per scan. An empty "text"
// still gives kind Text with an empty value; only an absent one gives None.
ScannedDelta result_of(DeltaFields& fields) {
    if (!fields.is_object || !fields.type) return {};
    const std::string& type = *fields.type;
    auto take = [](DeltaKind kind, std::optional<std::string>& value) {
        return value ? ScannedDelta{kind, std::move(*value)} : ScannedDelta{};
    };
    if (type == "text_delta") return take(DeltaKind::Text, fields.text);
    if (type == "thinking_delta") return take(DeltaKind::Thinking, fields.thinking);
    if (type == "input_json_delta") return take(DeltaKind::InputJson, fields.partial_json);
    if (type == "signature_delta") return take(DeltaKind::Signature, fields.signature);
    return {};
}

} // namespace

// The outer "type" is validated but not compared, so any well-formed object without a "delta"
// gives kind None, not nullopt.
std::optional<ScannedDelta> scan_content_block_delta(std::string_view payload, Utf8Check check) {
    Scanner scanner(payload, check == Utf8Check::Check);
    scanner.skip_whitespace();
    if (!scanner.eat('{')) return std::nullopt;
    DeltaFields fields;
    scanner.skip_whitespace();
    if (!scanner.eat('}')) {
        std::string scratch;
        for (;;) {
            scanner.skip_whitespace();
            std::string_view name;
            if (!scanner.key(name, scratch)) return std::nullopt;
            const bool is_delta = name == "delta";
            scanner.skip_whitespace();
            if (!scanner.eat(':')) return std::nullopt;
            if (is_delta) {
                if (!scan_delta(scanner, fields)) return std::nullopt;
            } else if (!scanner.skip_value(1)) {
                return std::nullopt;
            }
            scanner.skip_whitespace();
            if (scanner.eat(',')) continue;
            if (scanner.eat('}')) break;
            return std::nullopt;
        }
    }
    scanner.skip_whitespace();
    // Anything but whitespace after the closing brace makes the payload invalid, even though the
    // delta has been read by then.
    if (!scanner.at_end()) return std::nullopt;
    return result_of(fields);
}

} // namespace qorva_providers::anthropic_shared::detail
