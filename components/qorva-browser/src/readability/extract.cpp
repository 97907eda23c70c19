#include <qorva_browser/readability/extract.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>

#include <array>

namespace qorva_browser {

namespace {

constexpr std::array<std::string_view, 8> removed_elements = {"script", "style", "noscript", "nav",
                                                             "header", "footer", "aside", "form"};

bool is_delimiter(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '/' || c == '>';
}

bool is_white(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string remove_element(const std::string& text, std::string_view name) {
    const std::string lower = lowered(text);
    const std::string open = "<" + std::string(name);
    const std::string close = "</" + std::string(name) + ">";
    std::string out;
    out.reserve(text.size());
    std::size_t copy = 0;
    std::size_t search = 0;
    for (;;) {
        const std::size_t at = lower.find(open, search);
        if (at == std::string::npos) {
            out.append(text, copy, std::string::npos);
            return out;
        }
        const std::size_t after = at + open.size();
        if (after >= lower.size() || is_delimiter(lower[after])) {
            out.append(text, copy, at - copy);
            const std::size_t end = lower.find(close, at);
            if (end == std::string::npos) return out;
            copy = end + close.size();
            search = copy;
        } else {
            search = at + 1;
        }
    }
}

/// The first `<name ...>...</name>` block, or nothing when its first opening match does not count.
std::optional<std::string_view> first_element(std::string_view text, const std::string& lower, std::string_view name) {
    const std::string open = "<" + std::string(name);
    const std::string close = "</" + std::string(name) + ">";
    const std::size_t at = lower.find(open);
    if (at == std::string::npos) return std::nullopt;
    const std::size_t after = at + open.size();
    if (after >= lower.size() || !is_delimiter(lower[after])) return std::nullopt;
    const std::size_t end = lower.find(close, after);
    if (end == std::string::npos) return std::nullopt;
    return text.substr(at, end + close.size() - at);
}

std::size_t visible_count(std::string_view block) {
    std::size_t count = 0;
    bool in_tag = false;
    std::size_t i = 0;
    while (i < block.size()) {
        const char c = block[i];
        if (c == '<') {
            in_tag = true;
            ++i;
        } else if (c == '>') {
            in_tag = false;
            ++i;
        } else if (static_cast<unsigned char>(c) < 0x80) {
            if (!in_tag && !is_white(c)) ++count;
            ++i;
        } else {
            const auto decoded = qorva_base::decode_utf8_char(block, i);
            if (!in_tag && !qorva_base::is_whitespace(decoded.code_point)) ++count;
            i += decoded.length == 0 ? 1 : decoded.length;
        }
    }
    return count;
}

std::string_view best_div(std::string_view text, const std::string& lower) {
    constexpr std::size_t threshold = 200;
    std::optional<std::string_view> best;
    std::size_t best_count = 0;
    std::size_t search = 0;
    for (;;) {
        const std::size_t at = lower.find("<div", search);
        if (at == std::string::npos) break;
        const std::size_t after = at + 4;
        if (after >= lower.size() || !is_delimiter(lower[after])) {
            search = after;
            continue;
        }
        const std::size_t end = lower.find("</div>", at);
        if (end == std::string::npos) break;
        const std::string_view block = text.substr(at, end + 6 - at);
        const std::size_t count = visible_count(block);
        if (count > threshold && (!best || count > best_count)) {
            best = block;
            best_count = count;
        }
        search = end + 6;
    }
    return best ? *best : text;
}

void interpret_tag(std::string_view buffer, std::string& out) {
    std::string tag = lowered(buffer);
    std::string_view view = tag;
    const bool closing = !view.empty() && view.front() == '/';
    while (!view.empty() && view.front() == '/') view.remove_prefix(1);
    std::size_t end = 0;
    while (end < view.size() && !is_white(view[end])) ++end;
    std::string_view name = view.substr(0, end);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (name == "p") {
        if (!closing) out += "\n\n";
    } else if (name == "br") {
        out += '\n';
    } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
        if (closing) {
            out += '\n';
        } else {
            out += '\n';
            out.append(static_cast<std::size_t>(name[1] - '0'), '#');
            out += ' ';
        }
    } else if (name == "li") {
        if (!closing) out += "\n- ";
    } else if (name == "b" || name == "strong") {
        out += "**";
    } else if (name == "i" || name == "em") {
        out += '*';
    } else if (name == "code") {
        out += '`';
    }
}

std::string convert(std::string_view container) {
    std::string out;
    out.reserve(container.size() / 2);
    std::string tag;
    bool in_tag = false;
    for (const char c : container) {
        if (c == '<') {
            tag.clear();
            in_tag = true;
        } else if (c == '>') {
            interpret_tag(tag, out);
            tag.clear();
            in_tag = false;
        } else if (in_tag) {
            tag += c;
        } else {
            out += c;
        }
    }
    return out;
}

std::string clean_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool previous_empty = false;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = qorva_base::trim(line);
        if (!line.empty()) {
            out += line;
            out += '\n';
            previous_empty = false;
        } else {
            if (!previous_empty) out += '\n';
            previous_empty = true;
        }
        if (last) break;
        start = end + 1;
    }
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (text.find(from) == std::string::npos) return;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(from, start);
        if (at == std::string::npos) break;
        out.append(text, start, at - start);
        out += to;
        start = at + from.size();
    }
    out.append(text, start, std::string::npos);
    text = std::move(out);
}

} // namespace

std::string extract_main_content(std::string_view html, ReadMode mode) {
    std::string text(html);
    for (const auto name : removed_elements) text = remove_element(text, name);

    std::string_view container = text;
    if (mode != ReadMode::Raw) {
        const std::string lower = lowered(text);
        if (auto article = first_element(text, lower, "article")) {
            container = *article;
        } else if (auto main = first_element(text, lower, "main")) {
            container = *main;
        } else {
            container = best_div(text, lower);
        }
    }

    std::string out = clean_lines(convert(container));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> entities = {{
        {"&nbsp;", " "}, {"&amp;", "&"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}}};
    for (const auto& [from, to] : entities) replace_all(out, from, to);
    return std::string(qorva_base::trim(out));
}

} // namespace qorva_browser
