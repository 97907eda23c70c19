/*
 * Renders error chains and strings for people and logs. An Error holds a message and an optional
 * cause, so the functions here walk the cause links from the outermost error inwards. One form
 * puts the chain on a single line, the other lists the causes below the message. The quoting half
 * decodes UTF-8 and escapes whatever would be invisible or ambiguous in a log.
 */
#include <fmt/format.h>
#include <qorva_base/error.hpp>
#include <qorva_base/utf8.hpp>
#include <unicode/uchar.h>

namespace qorva_base {
namespace {

// Characters that a debug form shows as \u{…}: those without a visible glyph of their own
// (controls, format characters, surrogates, private use, unassigned, line/paragraph separators,
// spaces other than U+0020) and the grapheme extenders that would fuse with the previous glyph.
bool needs_unicode_escape(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return true;
    // Printable ASCII, the plain space included, leaves here, so the U_SPACE_SEPARATOR case below
    // concerns other spaces such as U+00A0.
    if (cp < 0x7F) return false;
    const auto c = static_cast<UChar32>(cp);
    switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
        return true;
    default:
        break;
    }
    return u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND) != 0;
}

// Appends one cause, keeping continuation lines aligned under its first line. "{:>5}: " is seven
// columns wide for numbers of up to five digits, which the seven spaces further down match; an
// unnumbered cause uses four.
void append_indented(std::string& out, std::string_view message, std::optional<int> number) {
    if (number) {
        out += fmt::format("{:>5}: ", *number);
    } else {
        out += "    ";
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t newline = message.find('\n', start);
        // Without a further newline the count is huge, and substr cuts it to the rest of the
        // message.
        out.append(message.substr(start, newline - start));
        if (newline == std::string_view::npos) break;
        out += number ? "\n       " : "\n    ";
        start = newline + 1;
    }
}

} // namespace

std::string Error::display_chain() const {
    std::string out = m_message;
    for (const Error* e = m_cause.get(); e != nullptr; e = e->m_cause.get()) {
        out += ": ";
        out += e->m_message;
    }
    return out;
}

std::string Error::debug() const {
    std::string out = m_message;
    if (!m_cause) return out;
    out += "\n\nCaused by:";
    // A single cause is shown without a number; from two on they count from 0.
    const bool numbered = m_cause->m_cause != nullptr;
    int n = 0;
    for (const Error* e = m_cause.get(); e != nullptr; e = e->m_cause.get(), ++n) {
        out += '\n';
        append_indented(out, e->m_message, numbered ? std::optional<int>(n) : std::nullopt);
    }
    return out;
}

// Equal when both chains have the same messages in the same order and the same length; "a: b" held
// in one message differs from "a" caused by "b".
bool operator==(const Error& a, const Error& b) {
    const Error* x = &a;
    const Error* y = &b;
    while (x != nullptr && y != nullptr) {
        if (x->m_message != y->m_message) return false;
        x = x->m_cause.get();
        y = y->m_cause.get();
    }
    return x == nullptr && y == nullptr;
}

std::string debug_quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Fast path for ASCII that needs no escape; the rest is decoded as UTF-8.
        if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
            out.push_back(static_cast<char>(byte));
            ++i;
            continue;
        }
        const DecodedChar d = decode_utf8_char(text, i);
        // Advanced before the switch because its cases continue the loop directly; the raw bytes
        // are therefore found at i - d.length below.
        i += d.length;
        switch (d.code_point) {
        case '"':
            out += "\\\"";
            continue;
        case '\\':
            out += "\\\\";
            continue;
        case '\n':
            out += "\\n";
            continue;
        case '\r':
            out += "\\r";
            continue;
        case '\t':
            out += "\\t";
            continue;
        case '\0':
            out += "\\0";
            continue;
        default:
            break;
        }
        if (needs_unicode_escape(d.code_point)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d.code_point));
        } else if (d.status == Utf8Status::Valid) {
            out.append(text.substr(i - d.length, d.length));
        } else {
            // Malformed input is not copied, which keeps the output valid UTF-8.
            out.append(kReplacementCharacterUtf8);
        }
    }
    out.push_back('"');
    return out;
}

// The quotes keep a present text "None", shown as Some("None"), apart from a missing value.
std::string debug_optional(const std::optional<std::string>& value) {
    if (!value) return "None";
    return "Some(" + debug_quote(*value) + ")";
}

} // namespace qorva_base
