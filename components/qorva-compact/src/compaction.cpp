#include <qorva_compact/compaction.hpp>

#include <algorithm>
#include <cstddef>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/text.hpp>
#include <qorva_compact/sanitize.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>
#include <vector>

namespace qorva_compact {
namespace {

// ---- line folding ----

/// Byte length of the UTF-8 sequence that `lead` starts; 1 for a byte that starts none, so
/// ill-formed text is compared byte by byte.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    if (lead < 0xF8) return 4;
    return 1;
}

/// How many characters `a` and `b` share from their start.
std::size_t common_prefix_chars(std::string_view a, std::string_view b) {
    std::size_t count = 0;
    std::size_t i = 0;
    const std::size_t end = std::min(a.size(), b.size());
    while (i < end) {
        const std::size_t length = sequence_length(static_cast<unsigned char>(a[i]));
        if (i + length > end || a.compare(i, length, b, i, length) != 0) break;
        ++count;
        i += length;
    }
    return count;
}

bool similar(std::string_view anchor, std::string_view line) {
    const std::size_t shorter = std::min(anchor.size(), line.size());
    if (shorter == 0) return false;
    return static_cast<double>(common_prefix_chars(anchor, line)) / static_cast<double>(shorter) >=
           0.5;
}

// ---- JSON layout ----

constexpr std::size_t one_line_limit = 80;
constexpr std::size_t layout_depth_limit = 128;

/// Bytes of `text` as a JSON string with its quotes, escaped as the writer escapes.
std::size_t quoted_size(std::string_view text) {
    std::size_t size = 2;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' ||
            c == '\r') {
            size += 2;
        } else if (byte < 0x20) {
            size += 6;
        } else {
            size += 1;
        }
    }
    return size;
}

/// The size of `value`'s compact form, or some number above `cap` once it passes `cap`: only
/// whether a container fits on one line matters, so a large document is not measured whole.
std::size_t compact_size_capped(const qorva_json::Value& value, std::size_t cap,
                                std::string& scratch) {
    if (value.is_array()) {
        std::size_t size = 2;
        bool first = true;
        for (const auto& element : value) {
            if (!first) ++size;
            first = false;
            size += compact_size_capped(element, cap, scratch);
            if (size > cap) return size;
        }
        return size;
    }
    if (value.is_object()) {
        std::size_t size = 2;
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first) ++size;
            first = false;
            size += quoted_size(key) + 1;
            if (size > cap) return size;
            size += compact_size_capped(member, cap, scratch);
            if (size > cap) return size;
        }
        return size;
    }
    if (value.is_string()) return quoted_size(value.get_ref<const std::string&>());
    scratch.clear();
    qorva_json::append_compact(scratch, value);
    return scratch.size();
}

void indent(std::string& out, std::size_t depth) {
    out.append(2 * depth, ' ');
}

void layout(const qorva_json::Value& value, std::size_t depth, std::string& out,
            std::string& scratch) {
    const bool container = value.is_array() || value.is_object();
    if (!container) {
        qorva_json::append_compact(out, value);
        return;
    }
    if (depth >= layout_depth_limit) {
        out.append("\"\u2026(max depth)\"");
        return;
    }
    if (compact_size_capped(value, one_line_limit, scratch) <= one_line_limit) {
        qorva_json::append_compact(out, value);
        return;
    }
    const bool array = value.is_array();
    out.push_back(array ? '[' : '{');
    out.push_back('\n');
    bool first = true;
    for (const auto& [key, member] : value.items()) {
        if (!first) out.append(",\n");
        first = false;
        indent(out, depth + 1);
        if (!array) {
            qorva_json::append_quoted(out, key);
            out.append(": ");
        }
        layout(member, depth + 1, out, scratch);
    }
    out.push_back('\n');
    indent(out, depth);
    out.push_back(array ? ']' : '}');
}

/// Whether the trimmed text, from its first "[" or "{", is one JSON document.
bool ends_with_json_document(std::string_view text) {
    const std::string_view trimmed = qorva_base::trim(text);
    const std::size_t start = trimmed.find_first_of("[{");
    return start != std::string_view::npos && qorva_json::parse(trimmed.substr(start)).has_value();
}

} // namespace

std::string_view compaction_mode_name(CompactionMode mode) {
    return qorva_config::spelling(mode);
}

std::string CompactionModeError::display() const {
    return fmt::format("unknown compaction level: '{}' (expected: off, safe, full)", m_lowered);
}

std::expected<CompactionMode, CompactionModeError> parse_compaction_mode(std::string_view text) {
    std::string lowered = qorva_base::to_lowercase(text);
    if (lowered == "off") return CompactionMode::Off;
    if (lowered == "safe") return CompactionMode::Safe;
    if (lowered == "full") return CompactionMode::Full;
    return std::unexpected(CompactionModeError(std::move(lowered)));
}

std::string fold_tool_output(std::string_view text, CompactionMode mode, OutputKind kind) {
    if (mode == CompactionMode::Off) return std::string(text);
    std::string cleaned =
        kind == OutputKind::ProcessTerminal ? clean_tool_output(text) : std::string(text);
    if (mode == CompactionMode::Safe) return cleaned;
    // A JSON document is re-laid, never folded line by line: folding would keep the first and
    // last line of every run of similarly indented members and drop the rest, so a
    // pretty-printed result would lose its data before the re-layout could shorten it.
    if (ends_with_json_document(cleaned)) return compact_json(cleaned);
    return compact_json(fold_similar_lines(cleaned));
}

std::string clean_tool_output(std::string_view text) {
    return collapse_blank_lines(trim_line_ends(apply_carriage_returns(strip_ansi_sequences(text))));
}

std::string apply_carriage_returns(std::string_view text) {
    std::string resolved = resolve_carriage_returns(text);
    // The empty lines before the first line with text go; a line with no text is "" or, when a
    // CR ended it, "\r".
    std::size_t start = 0;
    while (start < resolved.size()) {
        const std::size_t lf = resolved.find('\n', start);
        const std::size_t end = lf == std::string::npos ? resolved.size() : lf;
        const std::string_view piece = std::string_view(resolved).substr(start, end - start);
        if (!piece.empty() && piece != "\r") {
            resolved.erase(0, start);
            return resolved;
        }
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    return {};
}

std::string fold_similar_lines(std::string_view text) {
    if (text.empty()) return {};
    const std::vector<std::string_view> lines = qorva_base::lines(text);
    std::string out;
    out.reserve(text.size());
    bool first_output = true;
    const auto emit = [&](std::string_view line) {
        if (!first_output) out.push_back('\n');
        first_output = false;
        out.append(line);
    };

    std::size_t j = 0;
    while (j < lines.size()) {
        const std::string_view anchor = lines[j];
        std::size_t k = j + 1;
        if (!anchor.empty()) {
            while (k < lines.size() && !lines[k].empty() && similar(anchor, lines[k]))
                ++k;
        }
        if (k - j > 2) {
            const bool identical =
                std::all_of(lines.begin() + static_cast<std::ptrdiff_t>(j + 1),
                            lines.begin() + static_cast<std::ptrdiff_t>(k),
                            [&](std::string_view line) { return line == anchor; });
            emit(anchor);
            emit(fmt::format("[... {} {} lines]", k - j - 2, identical ? "identical" : "similar"));
            emit(lines[k - 1]);
        } else {
            for (std::size_t i = j; i < k; ++i)
                emit(lines[i]);
        }
        j = k;
    }
    return out;
}

std::string compact_json(std::string_view text) {
    if (text.empty()) return {};
    const std::string_view trimmed = qorva_base::trim(text);
    const std::size_t start = trimmed.find_first_of("[{");
    if (start == std::string_view::npos) return std::string(text);
    const std::string_view document = trimmed.substr(start);
    const auto value = qorva_json::parse(document);
    if (!value) return std::string(text);

    std::string laid_out;
    laid_out.reserve(document.size());
    std::string scratch;
    layout(*value, 0, laid_out, scratch);
    if (laid_out.size() >= document.size()) return std::string(text);
    std::string out(trimmed.substr(0, start));
    out.append(laid_out);
    return out;
}

} // namespace qorva_compact
