#include <qorva_term/input/decoder.hpp>

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace qorva_term {

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

std::vector<int> parse_params(std::string_view params) {
    std::vector<int> out;
    std::size_t start = 0;
    while (start <= params.size()) {
        const std::size_t end = std::min(params.find(';', start), params.size());
        int value = 0;
        const auto piece = params.substr(start, end - start);
        if (!piece.empty()) std::from_chars(piece.data(), piece.data() + piece.size(), value);
        out.push_back(value);
        start = end + 1;
    }
    return out;
}

/// xterm's modifier parameter: 1 + bits (1 shift, 2 alt, 4 control).
std::uint8_t modifiers_of(int param) {
    if (param < 2) return 0;
    return static_cast<std::uint8_t>((param - 1) & 0x7);
}

Key key(KeyCode code, std::uint8_t mods = 0) { return Key{code, 0, 0, mods}; }
Key fkey(int n, std::uint8_t mods = 0) {
    return Key{KeyCode::F, 0, static_cast<std::uint8_t>(n), mods};
}

std::optional<Key> letter_final(char final_byte, std::uint8_t mods) {
    switch (final_byte) {
        case 'A': return key(KeyCode::Up, mods);
        case 'B': return key(KeyCode::Down, mods);
        case 'C': return key(KeyCode::Right, mods);
        case 'D': return key(KeyCode::Left, mods);
        case 'H': return key(KeyCode::Home, mods);
        case 'F': return key(KeyCode::End, mods);
        case 'P': return fkey(1, mods);
        case 'Q': return fkey(2, mods);
        case 'R': return fkey(3, mods);
        case 'S': return fkey(4, mods);
        default: return std::nullopt;
    }
}

std::optional<Key> tilde_key(int n, std::uint8_t mods) {
    switch (n) {
        case 1: case 7: return key(KeyCode::Home, mods);
        case 2: return key(KeyCode::Insert, mods);
        case 3: return key(KeyCode::Delete, mods);
        case 4: case 8: return key(KeyCode::End, mods);
        case 5: return key(KeyCode::PageUp, mods);
        case 6: return key(KeyCode::PageDown, mods);
        case 11: case 12: case 13: case 14: case 15: return fkey(n - 10, mods);
        case 17: case 18: case 19: case 20: case 21: return fkey(n - 11, mods);
        case 23: case 24: return fkey(n - 12, mods);
        default: return std::nullopt;
    }
}

std::optional<Mouse> sgr_mouse(const std::vector<int>& p, bool release) {
    if (p.size() != 3 || p[1] < 1 || p[2] < 1) return std::nullopt;
    const int b = p[0];
    Mouse m;
    m.column = static_cast<std::uint16_t>(p[1] - 1);
    m.row = static_cast<std::uint16_t>(p[2] - 1);
    if (b & 4) m.modifiers |= Shift;
    if (b & 8) m.modifiers |= Alt;
    if (b & 16) m.modifiers |= Control;
    const int low = b & 3;
    if (b & 64) {
        m.button = MouseButton::None;
        m.kind = low == 0   ? MouseKind::ScrollUp
                 : low == 1 ? MouseKind::ScrollDown
                 : low == 2 ? MouseKind::ScrollLeft
                            : MouseKind::ScrollRight;
        return m;
    }
    m.button = low == 0 ? MouseButton::Left : low == 1 ? MouseButton::Middle
             : low == 2 ? MouseButton::Right : MouseButton::None;
    if (b & 32)
        m.kind = m.button == MouseButton::None ? MouseKind::Moved : MouseKind::Drag;
    else
        m.kind = release ? MouseKind::Up : MouseKind::Down;
    return m;
}

/// The key of one control byte or ASCII character.
std::optional<Key> byte_key(unsigned char c) {
    switch (c) {
        case '\r': case '\n': return key(KeyCode::Enter);
        case '\t': return key(KeyCode::Tab);
        case 0x7f: case 0x08: return key(KeyCode::Backspace);
        case 0x1b: return key(KeyCode::Esc);
        case 0x00: return Key{KeyCode::Char, U' ', 0, Control};
        default: break;
    }
    if (c >= 0x01 && c <= 0x1a) return Key{KeyCode::Char, static_cast<char32_t>('a' + c - 1), 0, Control};
    if (c >= 0x1c && c <= 0x1f) return Key{KeyCode::Char, static_cast<char32_t>('4' + c - 0x1c), 0, Control};
    if (c >= 0x20 && c < 0x7f) return Key{KeyCode::Char, c, 0, 0};
    return std::nullopt;
}

/// Length of a UTF-8 sequence from its first byte; 0 for a byte that cannot start one.
std::size_t utf8_length(unsigned char c) {
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) return c >= 0xC2 ? 2 : 0;
    if ((c & 0xF0) == 0xE0) return 3;
    if ((c & 0xF8) == 0xF0) return c <= 0xF4 ? 4 : 0;
    return 0;
}

std::optional<char32_t> utf8_decode(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    char32_t cp = 0;
    if (s.size() == 2) cp = b0 & 0x1F;
    else if (s.size() == 3) cp = b0 & 0x0F;
    else cp = b0 & 0x07;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((s.size() == 3 && cp < 0x800) || (s.size() == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return cp;
}

/// Whether `held` may be the start of a cursor position report (ESC [ row ; column R) that
/// more bytes would complete.
bool may_begin_report(std::string_view held) {
    if (held.empty() || held[0] != '\x1b') return false;
    if (held.size() == 1) return true;
    if (held[1] != '[') return false;
    int semicolons = 0;
    for (const char c : held.substr(2)) {
        if (c == ';') {
            if (++semicolons > 1) return false;
        } else if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

/// The report that CSI `params` `final_byte` is: ESC [ row ; column R below the first row (on
/// the first row the same bytes are F3 with a modifier).
std::optional<CursorReport> cursor_report(std::string_view params, char final_byte) {
    if (final_byte != 'R') return std::nullopt;
    const auto p = parse_params(params);
    if (p.size() != 2 || p[0] <= 1 || p[1] < 1) return std::nullopt;
    return CursorReport{static_cast<std::uint16_t>(std::min(p[1], 0xFFFF) - 1),
                        static_cast<std::uint16_t>(std::min(p[0], 0xFFFF) - 1)};
}

/// A cursor position report at the start of `s`, and its length: 0 when `s` does not start
/// with one, npos when more bytes could still make it one.
struct ReportAt {
    CursorReport report;
    std::size_t length = 0;
};
ReportAt report_at(std::string_view s) {
    if (s.empty() || s[0] != '\x1b') return {};
    if (s.size() == 1) return {{}, std::string_view::npos};
    if (s[1] != '[') return {};
    std::size_t i = 2;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == ';'))
        ++i;
    if (i == s.size()) return {{}, may_begin_report(s) ? std::string_view::npos : 0};
    if (auto report = cursor_report(s.substr(2, i - 2), s[i])) return {*report, i + 1};
    return {};
}

} // namespace

InputDecoder::Step InputDecoder::decode_one(std::size_t& pos, std::vector<InputEvent>& out) {
    const std::string_view s = std::string_view(m_pending).substr(pos);
    const auto c = static_cast<unsigned char>(s[0]);
    if (c != 0x1b) {
        const std::size_t n = utf8_length(c);
        if (n == 0) { // a stray byte: dropped
            pos += 1;
            return Step::Done;
        }
        if (n == 1) {
            if (auto k = byte_key(c)) out.emplace_back(*k);
            pos += 1;
            return Step::Done;
        }
        std::size_t have = 1; // the lead byte and the continuation bytes after it
        while (have < n && have < s.size() && (static_cast<unsigned char>(s[have]) & 0xC0) == 0x80)
            ++have;
        if (have == s.size() && have < n) return Step::NeedMore;
        if (have < n) {
            // A terminal that passes a key's bytes one by one (a slow line, a multiplexer fed a
            // byte at a time) may put its report between them: the report is taken out, and
            // the character's rest read after it.
            const auto report = report_at(s.substr(have));
            if (report.length == std::string_view::npos) return Step::NeedMore;
            if (report.length > 0) {
                out.emplace_back(report.report);
                m_pending.erase(pos + have, report.length);
                return Step::Done;
            }
            // Cut short: the bytes so far are one bad character, and what cut them is read
            // as itself.
            out.emplace_back(Key{KeyCode::Char, U'\uFFFD', 0, 0});
            pos += have;
            return Step::Done;
        }
        if (auto cp = utf8_decode(s.substr(0, n)))
            out.emplace_back(Key{KeyCode::Char, *cp, 0, 0});
        else
            out.emplace_back(Key{KeyCode::Char, U'\uFFFD', 0, 0});
        pos += n;
        return Step::Done;
    }
    if (s.size() < 2) return Step::NeedMore;
    const char second = s[1];
    if (second == '[') {
        // CSI: parameter bytes 0x30-0x3F, intermediates 0x20-0x2F, one final byte 0x40-0x7E.
        std::size_t i = 2;
        while (i < s.size() && static_cast<unsigned char>(s[i]) >= 0x20 &&
               static_cast<unsigned char>(s[i]) <= 0x3f)
            ++i;
        if (i >= s.size()) return Step::NeedMore;
        const auto final_byte = static_cast<unsigned char>(s[i]);
        if (final_byte < 0x40 || final_byte > 0x7e) { // malformed: drop ESC [ and go on
            pos += 2;
            return Step::Done;
        }
        std::string_view params = s.substr(2, i - 2);
        pos += i + 1;
        if (final_byte == '~' && params == "200") {
            m_in_paste = true;
            m_paste.clear();
            return Step::Done;
        }
        if (final_byte == 'I' && params.empty()) {
            out.emplace_back(FocusGained{});
            return Step::Done;
        }
        if (final_byte == 'O' && params.empty()) {
            out.emplace_back(FocusLost{});
            return Step::Done;
        }
        if (!params.empty() && params[0] == '<' && (final_byte == 'M' || final_byte == 'm')) {
            if (auto m = sgr_mouse(parse_params(params.substr(1)), final_byte == 'm'))
                out.emplace_back(*m);
            return Step::Done;
        }
        if (final_byte == 'Z') {
            out.emplace_back(Key{KeyCode::BackTab, 0, 0, Shift});
            return Step::Done;
        }
        if (auto report = cursor_report(params, static_cast<char>(final_byte))) {
            out.emplace_back(*report);
            return Step::Done;
        }
        const auto p = parse_params(params);
        if (final_byte == '~') {
            if (auto k = tilde_key(p[0], p.size() > 1 ? modifiers_of(p[1]) : 0)) out.emplace_back(*k);
            return Step::Done;
        }
        const std::uint8_t mods = p.size() > 1 ? modifiers_of(p[1]) : 0;
        if (auto k = letter_final(static_cast<char>(final_byte), mods)) out.emplace_back(*k);
        return Step::Done;
    }
    if (second == 'O') {
        if (s.size() < 3) return Step::NeedMore;
        pos += 3;
        if (auto k = letter_final(s[2], 0)) out.emplace_back(*k);
        return Step::Done;
    }
    if (second == '\x1b') { // ESC ESC: the first is a key of its own
        out.emplace_back(key(KeyCode::Esc));
        pos += 1;
        return Step::Done;
    }
    // Alt as an ESC prefix on the key that follows.
    const std::size_t before = out.size();
    std::size_t inner = pos + 1;
    if (decode_one(inner, out) == Step::NeedMore) return Step::NeedMore;
    for (std::size_t i = before; i < out.size(); ++i)
        if (auto* k = std::get_if<Key>(&out[i])) k->modifiers |= Alt;
    pos = inner;
    return Step::Done;
}

void InputDecoder::feed(std::string_view bytes, std::vector<InputEvent>& out) {
    m_pending.append(bytes);
    std::size_t pos = 0;
    while (pos < m_pending.size()) {
        if (m_in_paste) {
            const std::string_view rest = std::string_view(m_pending).substr(pos);
            const std::size_t end = rest.find(kPasteEnd);
            if (end == std::string_view::npos) {
                // Keep a tail that may be the start of the end marker.
                std::size_t keep = 0;
                for (std::size_t k = std::min(rest.size(), kPasteEnd.size() - 1); k > 0; --k)
                    if (rest.substr(rest.size() - k) == kPasteEnd.substr(0, k)) {
                        keep = k;
                        break;
                    }
                m_paste.append(rest.substr(0, rest.size() - keep));
                pos = m_pending.size() - keep;
                break;
            }
            // Held, not delivered: pasted text may itself hold the end marker, and the bytes
            // after it would act as typed keys (an Enter among them submits).
            m_paste.append(rest.substr(0, end));
            m_in_paste = false;
            m_paste_ended = true;
            pos += end + kPasteEnd.size();
            continue;
        }
        if (m_paste_ended) {
            const std::string_view rest = std::string_view(m_pending).substr(pos);
            const std::size_t end = rest.find(kPasteEnd);
            const std::size_t start = rest.find(kPasteStart);
            if (end != std::string_view::npos && (start == std::string_view::npos || end < start)) {
                // A further end with no start before it: the earlier end was pasted text.
                m_paste.append(kPasteEnd);
                m_paste.append(rest.substr(0, end));
                pos += end + kPasteEnd.size();
                continue;
            }
            if (start == std::string_view::npos) break; // wait for the rest of the burst
            release_paste(out);
            continue;
        }
        if (decode_one(pos, out) == Step::NeedMore) break;
    }
    m_pending.erase(0, pos);
}

void InputDecoder::release_paste(std::vector<InputEvent>& out) {
    out.emplace_back(Paste{std::move(m_paste)});
    m_paste.clear();
    m_paste_ended = false;
}

bool InputDecoder::waiting_on_escape() const {
    return m_paste_ended || (!m_in_paste && !m_pending.empty() && m_pending[0] == '\x1b');
}

void InputDecoder::timeout(std::vector<InputEvent>& out, bool report_awaited) {
    if (m_paste_ended) {
        // The burst is over: the paste is what it was, the bytes after it are keys.
        release_paste(out);
        feed({}, out);
        return;
    }
    if (!waiting_on_escape()) return;
    // The rest of the terminal's answer is still on its way.
    if (report_awaited && may_begin_report(m_pending)) return;
    if (m_pending.size() == 1) {
        out.emplace_back(key(KeyCode::Esc));
    } else if (m_pending.size() == 2) {
        if (auto k = byte_key(static_cast<unsigned char>(m_pending[1]))) {
            k->modifiers |= Alt;
            out.emplace_back(*k);
        }
    }
    m_pending.clear();
}

std::string describe(const InputEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Key>) {
                std::string mods;
                if (e.modifiers & Control) mods += "Ctrl+";
                if (e.modifiers & Alt) mods += "Alt+";
                if (e.modifiers & Shift) mods += "Shift+";
                if (e.code == KeyCode::Char) return fmt::format("Key({}U+{:04X})", mods, static_cast<std::uint32_t>(e.ch));
                if (e.code == KeyCode::F) return fmt::format("Key({}F{})", mods, e.function);
                return fmt::format("Key({}#{})", mods, static_cast<int>(e.code));
            } else if constexpr (std::is_same_v<T, Paste>) {
                return fmt::format("Paste({} bytes)", e.text.size());
            } else if constexpr (std::is_same_v<T, Resize>) {
                return fmt::format("Resize({}x{})", e.columns, e.rows);
            } else if constexpr (std::is_same_v<T, Mouse>) {
                return fmt::format("Mouse({},{},{} at {},{} mods {})", static_cast<int>(e.kind),
                                   static_cast<int>(e.button), 0, e.column, e.row, e.modifiers);
            } else if constexpr (std::is_same_v<T, FocusGained>) {
                return "FocusGained";
            } else if constexpr (std::is_same_v<T, CursorReport>) {
                return fmt::format("CursorReport({},{})", e.column, e.row);
            } else {
                return "FocusLost";
            }
        },
        event);
}

} // namespace qorva_term
