/*
 * Turns a JSON array of objects that share one set of keys and hold no nested values into a
 * compact table: a header with the row count and the keys, then one indented line per object.
 * toon_encode works on text: it cuts out the array, parses it and puts the table in its place,
 * while encode_toon_table takes a parsed value and returns nullopt when is_tabular refuses it. If
 * no array can be cut out and parsed, or the table is refused, toon_encode returns its input
 * untrimmed.
 */
#include <qorva_compact/toon.hpp>

#include <cstddef>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/text.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_json/writer.hpp>
#include <vector>

namespace qorva_compact {
namespace {

bool is_flat(const qorva_json::Value& value) {
    return !value.is_array() && !value.is_object();
}

bool is_tabular(const qorva_json::Value& value) {
    if (!value.is_array() || value.empty()) return false;
    const auto& first = value.front();
    if (!first.is_object() || first.empty()) return false;
    for (const auto& element : value) {
        if (!element.is_object() || element.size() != first.size()) return false;
        // Equal sizes plus every key of the first object being present prove the same key set in
        // whatever order, so the lookups in encode_toon_table cannot miss.
        for (const auto& [key, unused] : first.items()) {
            const auto member = element.find(key);
            if (member == element.end() || !is_flat(*member)) return false;
        }
    }
    return true;
}

void append_cell(std::string& out, const qorva_json::Value& value) {
    if (!value.is_string()) {
        qorva_json::append_compact(out, value);
        return;
    }
    const auto& text = value.get_ref<const std::string&>();
    // A backslash alone does not force quotes and is not doubled inside them; only a double quote
    // gains a backslash.
    if (text.find_first_of(",\n\"") == std::string::npos) {
        out.append(text);
        return;
    }
    out.push_back('"');
    for (const char c : text) {
        if (c == '"') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
}

/// The end (one past the closing "]") of the bracket run that starts at `start`, or npos when
/// the text ends first.
std::size_t candidate_end(std::string_view text, std::size_t start) {
    std::size_t depth = 0;
    for (std::size_t i = start; i < text.size(); ++i) {
        if (text[i] == '[') {
            ++depth;
        } else if (text[i] == ']') {
            // Brackets inside strings count too: in x [{"a":"]"}] the run ends at the quoted
            // bracket, and the piece cut there fails to parse.
            if (depth == 1) return i + 1;
            --depth;
        }
    }
    return std::string_view::npos;
}

} // namespace

std::optional<std::string> encode_toon_table(const qorva_json::Value& value) {
    if (!is_tabular(value)) return std::nullopt;
    const auto& first = value.front();
    std::vector<std::string> keys;
    keys.reserve(first.size());
    std::string out = fmt::format("[{}]{{", value.size());
    for (const auto& [key, unused] : first.items()) {
        if (!keys.empty()) out.push_back(',');
        out.append(key);
        keys.push_back(key);
    }
    out.append("}:");
    for (const auto& element : value) {
        out.append("\n  ");
        bool first_cell = true;
        for (const auto& key : keys) {
            if (!first_cell) out.push_back(',');
            first_cell = false;
            append_cell(out, element.find(key).value());
        }
    }
    return out;
}

std::string toon_encode(std::string_view text) {
    if (text.empty()) return {};
    const std::string_view trimmed = qorva_base::trim(text);
    if (!trimmed.empty() && trimmed.front() == '[') {
        // A whole array is settled here, table or not; a failed parse, as with [{"a":1}] tail,
        // falls through to the bracket search.
        if (const auto whole = qorva_json::parse(trimmed); whole && whole->is_array()) {
            auto table = encode_toon_table(*whole);
            return table ? std::move(*table) : std::string(text);
        }
    }
    const std::size_t start = trimmed.find('[');
    if (start == std::string_view::npos) return std::string(text);
    const std::size_t end = candidate_end(trimmed, start);
    if (end == std::string_view::npos) return std::string(text);
    const auto candidate = qorva_json::parse(trimmed.substr(start, end - start));
    if (!candidate) return std::string(text);
    auto table = encode_toon_table(*candidate);
    if (!table) return std::string(text);
    std::string out(trimmed.substr(0, start));
    out.append(*table);
    out.append(trimmed.substr(end));
    return out;
}

} // namespace qorva_compact
