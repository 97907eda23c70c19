/*
 * Splits streamed text into visible text and reasoning, and finds where half-arrived Markdown can
 * be cut. ReasoningFilter::push walks the characters of a delta through four states: plain text, a
 * possible opening tag, reasoning, and a possible tag inside reasoning. In the two tag states the
 * bytes wait in tag_buffer, which outlives the call, until classify_reasoning_tag decides, so a
 * tag may be spread over several deltas. push returns the visible part, while the reasoning
 * gathers in a member until take_reasoning moves it out. safe_split shares nothing with the
 * filter: it keeps no state and scans its whole argument on each call.
 */
#include <qorva_cli/tui/render/reasoning.hpp>

#include <algorithm>
#include <array>
#include <utility>

namespace qorva_cli::tui {

namespace {

constexpr std::array<std::string_view, 3> kNames = {"think", "thinking", "reasoning"};
// Bounds how much an undecided tag can hold back: once tag_buffer exceeds 255 bytes, its '<'
// included, push releases it as ordinary text.
constexpr std::size_t kTagCap = 255;

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Expects letters already in lower case. "thinki" passes as a prefix of "thinking"; "thinks"
// fails, since "think" is shorter and the other two names differ.
bool could_become_name(std::string_view letters) {
    for (auto name : kNames)
        if (name.size() >= letters.size() && name.substr(0, letters.size()) == letters) return true;
    return false;
}

/// The length of the UTF-8 character that ends `text`.
std::size_t last_char_length(std::string_view text) {
    // Starting at 1 means `text` must not be empty; push calls this with at least '<' and one more
    // byte in the buffer.
    std::size_t n = 1;
    while (n < text.size() && (static_cast<unsigned char>(text[text.size() - n]) & 0xC0) == 0x80) ++n;
    return n;
}

} // namespace

// Reads on from the end of the tag's name and lets attributes pass unexamined: the first '>' ends
// the tag, and a '/' makes it self-closing only when '>' follows directly. A '/' as the last byte
// stays Incomplete because the next byte decides its meaning.
TagClass scan_tag_end(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '/') {
            if (i + 1 == text.size()) return TagClass::Incomplete;
            if (text[i + 1] == '>') return TagClass::SelfClosing;
        } else if (text[i] == '>') {
            return TagClass::Tag;
        }
    }
    return TagClass::Incomplete;
}

// Takes the text after '<', or after '</' when `closing` is set, and is called again with the
// longer buffer after each character. Incomplete means more input could still make a tag; NotATag
// is final, so the caller can release the buffer at once.
TagClass classify_reasoning_tag(std::string_view text, bool closing) {
    if (text.empty()) return TagClass::Incomplete;
    if (!is_letter(text.front())) return TagClass::NotATag;
    std::string letters;
    std::size_t i = 0;
    while (i < text.size() && is_letter(text[i])) letters += lower(text[i++]);
    // Even a full name is undecided while the input ends with it: "think" may go on to "thinking",
    // and its '>' has not come yet.
    if (i == text.size()) return could_become_name(letters) ? TagClass::Incomplete : TagClass::NotATag;
    bool named = false;
    for (auto name : kNames) named = named || letters == name;
    if (!named) return TagClass::NotATag;
    const char c = text[i];
    if (c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ') return scan_tag_end(text.substr(i));
    if (c == '/') {
        if (i + 1 == text.size()) return TagClass::Incomplete;
        // A closing tag with a slash straight after its name is refused, whereas the same slash
        // after an opening name makes an empty element.
        if (text[i + 1] == '>') return closing ? TagClass::NotATag : TagClass::SelfClosing;
        return TagClass::NotATag;
    }
    if (c == '>') return TagClass::Tag;
    return TagClass::NotATag;
}

std::string ReasoningFilter::push(std::string_view delta) {
    std::string out;
    std::size_t i = 0;
    while (i < delta.size()) {
        // One whole character at a time.
        std::size_t len = 1;
        const auto lead = static_cast<unsigned char>(delta[i]);
        if (lead >= 0xF0) len = 4;
        else if (lead >= 0xE0) len = 3;
        else if (lead >= 0xC0) len = 2;
        // A character cut off by the end of the delta is taken as the bytes that are there; its
        // continuation bytes then arrive one at a time in the next call.
        len = std::min(len, delta.size() - i);
        const std::string_view ch = delta.substr(i, len);
        i += len;
        switch (state) {
            case State::Text:
                if (ch == "<") {
                    tag_buffer = "<";
                    state = State::MaybeTag;
                } else {
                    out += ch;
                }
                break;
            case State::MaybeTag: {
                tag_buffer += ch;
                auto give_up = [&] {
                    out += tag_buffer;
                    tag_buffer.clear();
                    state = State::Text;
                    // The character that ruled out the tag may itself be a '<' that opens one. For
                    // "a<<" the output becomes "a<" and the second '<' starts a new buffer.
                    if (!out.empty() && out.back() == '<') {
                        out.pop_back();
                        tag_buffer = "<";
                        state = State::MaybeTag;
                    }
                };
                // No block is open in this state, so a closing tag has nothing to close and passes
                // through as visible text.
                if (tag_buffer.size() >= 2 && tag_buffer[1] == '/') {
                    give_up();
                    break;
                }
                switch (classify_reasoning_tag(std::string_view(tag_buffer).substr(1), false)) {
                    case TagClass::Tag:
                        tag_buffer.clear();
                        // Separates blocks that are collected together: bodies "x" and "y" become
                        // "x\ny". After take_reasoning the string is empty and no newline is
                        // added.
                        if (closed && !reasoning.empty()) reasoning += '\n';
                        closed = false;
                        state = State::Reasoning;
                        depth = 1;
                        break;
                    case TagClass::SelfClosing:
                        tag_buffer.clear();
                        state = State::Text;
                        break;
                    case TagClass::Incomplete:
                        if (tag_buffer.size() > kTagCap) {
                            out += tag_buffer;
                            tag_buffer.clear();
                            state = State::Text;
                        }
                        break;
                    case TagClass::NotATag: give_up(); break;
                }
                break;
            }
            case State::Reasoning:
                if (ch == "<") {
                    tag_buffer = "<";
                    state = State::MaybeTagInReasoning;
                } else {
                    reasoning += ch;
                }
                break;
            case State::MaybeTagInReasoning: {
                tag_buffer += ch;
                auto give_up = [&] {
                    // Only the last character can start another tag, so everything before it goes
                    // to the reasoning. A final '<' stays in the buffer and the state is kept; any
                    // other character returns to State::Reasoning.
                    const std::size_t last = last_char_length(tag_buffer);
                    const std::string tail = tag_buffer.substr(tag_buffer.size() - last);
                    reasoning.append(tag_buffer, 0, tag_buffer.size() - last);
                    tag_buffer.clear();
                    if (tail == "<") {
                        tag_buffer = "<";
                    } else {
                        reasoning += tail;
                        state = State::Reasoning;
                    }
                };
                auto incomplete = [&] {
                    if (tag_buffer.size() > kTagCap) {
                        reasoning += tag_buffer;
                        tag_buffer.clear();
                        state = State::Reasoning;
                    }
                };
                if (tag_buffer.size() >= 2 && tag_buffer[1] == '/') {
                    switch (classify_reasoning_tag(std::string_view(tag_buffer).substr(2), true)) {
                        case TagClass::Tag:
                        case TagClass::SelfClosing:
                            tag_buffer.clear();
                            // Only the outermost closing tag returns to visible text. With one
                            // block nested in another, depth runs 1, 2, 1, 0, and the inner tags
                            // are dropped from the reasoning.
                            if (depth < 2) {
                                closed = true;
                                depth = 0;
                                state = State::Text;
                            } else {
                                --depth;
                                state = State::Reasoning;
                            }
                            break;
                        case TagClass::Incomplete: incomplete(); break;
                        case TagClass::NotATag: give_up(); break;
                    }
                    break;
                }
                switch (classify_reasoning_tag(std::string_view(tag_buffer).substr(1), false)) {
                    case TagClass::Tag:
                        tag_buffer.clear();
                        ++depth;
                        state = State::Reasoning;
                        break;
                    case TagClass::SelfClosing:
                        tag_buffer.clear();
                        state = State::Reasoning;
                        break;
                    case TagClass::Incomplete: incomplete(); break;
                    case TagClass::NotATag: give_up(); break;
                }
                break;
            }
        }
    }
    return out;
}

// Can be called in the middle of a block: state and depth stay, so later deltas go on filling the
// emptied string.
std::string ReasoningFilter::take_reasoning() {
    closed = true;
    return std::exchange(reasoning, {});
}

// Also discards an undecided tag still waiting in tag_buffer, so nothing of the earlier stream can
// show up in the next one.
void ReasoningFilter::reset() {
    tag_buffer.clear();
    reasoning.clear();
    state = State::Text;
    depth = 0;
    closed = true;
}

// Returns how many leading bytes can be split off without cutting an open construct. That is the
// whole text when nothing is open, otherwise the position after the last newline seen outside
// fences, inline code and links. For "Hi\nsee [doc](a" the link is open, so the result is 3.
std::size_t safe_split(std::string_view text) {
    enum class Link : std::uint8_t { None, Text, Dest };
    bool line_start = true;
    char fence = 0;
    bool inline_code = false;
    Link link = Link::None;
    bool table_row = false;
    std::size_t safe = 0;
    std::size_t i = 0;
    auto run_of = [&](std::size_t at, char c) {
        std::size_t j = at;
        while (j < text.size() && text[j] == c) ++j;
        return j - at;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (fence != 0) {
            if (c == '\n') {
                line_start = true;
            } else if (line_start) {
                // Indentation keeps line_start set, so an indented closing fence is still
                // recognised.
                if (c == ' ' || c == '\t') {
                    // stays at line start
                } else if (c == fence && run_of(i, fence) >= 3) {
                    i += run_of(i, fence);
                    fence = 0;
                    line_start = false;
                    continue;
                } else {
                    line_start = false;
                }
            }
            ++i;
            continue;
        }
        if (inline_code) {
            if (c == '`') inline_code = false;
            else if (c == '\n') line_start = true;
            ++i;
            continue;
        }
        if (c == '\n') {
            // A newline inside a link is no cut point, since the link would be torn in two; the
            // earlier `safe` stands.
            if (link == Link::None) safe = i + 1;
            line_start = true;
            table_row = false;
            ++i;
            continue;
        }
        if (line_start) {
            if (c == ' ' || c == '\t' || c == '\r') {
                ++i;
                continue;
            }
            if ((c == '`' || c == '~') && run_of(i, c) >= 3) {
                fence = c;
                i += run_of(i, c);
                // The info string is not examined: skip to the line's end.
                while (i < text.size() && text[i] != '\n') ++i;
                line_start = false;
                continue;
            }
            line_start = false;
            if (c == '`') {
                // A run shorter than three: one backtick opens inline code, the next one right
                // after it closes it again.
                inline_code = true;
                ++i;
                continue;
            }
            if (c == '~') {
                ++i;
                continue;
            }
            if (c == '|') {
                // A row counts as open until its newline, so a half-arrived table row is held back
                // whole.
                table_row = true;
                ++i;
                continue;
            }
        }
        if (c == '`') {
            inline_code = true;
        } else if (link == Link::None && c == '[') {
            link = Link::Text;
        } else if (link == Link::Text && c == ']') {
            if (i + 1 < text.size() && text[i + 1] == '(') {
                link = Link::Dest;
                ++i;
            } else {
                link = Link::None;
            }
        } else if (link == Link::Dest && c == ')') {
            link = Link::None;
        }
        ++i;
    }
    if (fence != 0 || inline_code || link != Link::None || table_row) return safe;
    return text.size();
}

} // namespace qorva_cli::tui
