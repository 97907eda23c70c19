/*
 * Turns strings, keys, numbers and lists into TOML literals and assembles them into a document.
 * The free functions each return finished TOML text. The writer keeps a flat list of tables in the
 * order they were opened, each with its full path and the text of its own entries; a table must be
 * opened before its id can be written to. The write methods all end in write_raw(), which appends
 * one entry to a table's text, and render() joins headers and texts without changing the writer.
 */
#include <qorva_config/toml/writer.hpp>

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace qorva_config {

namespace {

/// Below 32 or DEL, tab and line feed excepted.
bool is_control(char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
    // character without the cast.
    auto u = static_cast<unsigned char>(c);
    return (u < 32 && c != '\t' && c != '\n') || u == 127;
}

bool has_control(std::string_view text) {
    for (char c : text)
        if (is_control(c)) return true;
    return false;
}

/// The longest float literal (after its sign) that TOML readers take in (toml++: 128).
constexpr std::size_t max_float_chars = 128;

bool contains(std::string_view text, char c) { return text.find(c) != std::string_view::npos; }
bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Every quote is escaped, so the result can stand between single or triple double quotes. Only
// line feeds may stay as they are, for the multi-line form.
std::string escaped_basic(std::string_view text, bool keep_line_feeds) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += keep_line_feeds ? "\n" : "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (is_control(c)) {
                out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
            } else {
                out += c;
            }
        }
    }
    return out;
}

bool is_bare_key(std::string_view key) {
    // An empty key is allowed in TOML only in quotes.
    if (key.empty()) return false;
    for (char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

} // namespace

// Tries the forms from plainest to most escaped and takes the first that holds the text as it is:
// abc gives "abc", C:\dir gives 'C:\dir'.
std::string toml_string(std::string_view text) {
    const bool control = has_control(text);
    const bool line_feed = contains(text, '\n');
    if (!control && !line_feed && !contains(text, '"') && !contains(text, '\\')) {
        return fmt::format("\"{}\"", text);
    }
    // Literal strings have no escapes, so an apostrophe inside would end them early.
    if (!control && !line_feed && !contains(text, '\'')) return fmt::format("'{}'", text);
    // Multi-line forms: the line feed right after the opening delimiter is not part of the
    // value, so one is always written there.
    if (!control && !contains(text, '\\') && !contains(text, "\"\"\"") && !text.ends_with('"')) {
        return fmt::format("\"\"\"\n{}\"\"\"", text);
    }
    // A closing apostrophe in the text would run into the delimiter. The text say "it's" lands
    // here: it has both quotes and ends in a double one.
    if (!control && !contains(text, "'''") && !text.ends_with('\'')) {
        return fmt::format("'''\n{}'''", text);
    }
    // Left over are control characters and awkward mixes of quotes and backslashes, which need
    // escapes.
    if (line_feed) return fmt::format("\"\"\"\n{}\"\"\"", escaped_basic(text, /*keep_line_feeds=*/true));
    return fmt::format("\"{}\"", escaped_basic(text, /*keep_line_feeds=*/false));
}

// Keys have no multi-line forms, so there are fewer choices than in toml_string(). a.b must become
// "a.b", since a bare dot would split it into two keys.
std::string toml_key(std::string_view key) {
    if (is_bare_key(key)) return std::string(key);
    if ((contains(key, '\\') || contains(key, '"')) && !contains(key, '\'') && !has_control(key) &&
        !contains(key, '\n')) {
        return fmt::format("'{}'", key);
    }
    return fmt::format("\"{}\"", escaped_basic(key, /*keep_line_feeds=*/false));
}

std::string toml_float(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The fraction matters: a bare 0 would be read back as an integer. The sign of negative zero
    // is kept.
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest digits in scientific form, then laid out in plain notation.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) return "nan";
    std::string_view sci(buffer, static_cast<std::size_t>(end - buffer));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    auto e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    // The exponent comes as "+03" or "-04"; atoi takes the sign and leading zeros but needs a
    // terminated string, hence the copy.
    int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    // value = 0.d1d2d3... * 10^(exponent + 1)
    int point = exponent + 1; // digits before the decimal point
    // 0.00015 is 1.5e-04: digits 15, point -3, so three zeros follow "0.".
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        // 1e20 has digits 1 and point 21: twenty zeros are added, then ".0" to keep it a float.
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        out += ".0";
    } else {
        // 1234.5 is 1.2345e+03: digits 12345, point 4, split into 1234 and 5.
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    // The sign is not counted. 1e125 takes exactly 128 characters and stays plain; 1e126 takes 129
    // and becomes 1e+126.
    if (out.size() - (out.front() == '-' ? 1 : 0) > max_float_chars) {
        // Too long for a TOML reader: the exponent form, as std::to_chars gives it ("5e-324").
        out.resize(out.front() == '-' ? 1 : 0);
        out += sci;
    }
    return out;
}

// Items must already be TOML text. Two or more get a line each; TOML allows the comma after the
// last.
std::string toml_array(const std::vector<std::string>& formatted_items) {
    if (formatted_items.empty()) return "[]";
    if (formatted_items.size() == 1) return "[" + formatted_items.front() + "]";
    std::string out = "[";
    for (const auto& item : formatted_items) {
        out += "\n    ";
        out += item;
        out += ',';
    }
    out += "\n]";
    return out;
}

std::string toml_string_array(const std::vector<std::string>& items) {
    std::vector<std::string> formatted;
    formatted.reserve(items.size());
    for (const auto& item : items) formatted.push_back(toml_string(item));
    return toml_array(formatted);
}

TomlWriter::TomlWriter() { m_tables.push_back(Table{}); }

// Ids are indices into `m_tables`, which only grows, so they stay valid. Path segments are quoted
// here, once: `b.c` under `a` later gives the header [a."b.c"].
TomlWriter::TableId TomlWriter::open(TableId parent, std::string_view key, bool array_element) {
    Table table;
    table.path = m_tables[parent].path;
    table.path.push_back(toml_key(key));
    table.array_element = array_element;
    m_tables[parent].has_children = true;
    m_tables.push_back(std::move(table));
    return m_tables.size() - 1;
}

TomlWriter::TableId TomlWriter::open_table(TableId parent, std::string_view key) {
    return open(parent, key, /*array_element=*/false);
}

// Each call starts a new element, even for a key used before. TOML assigns a subtable to the
// latest element, so an element's children must be opened before the next element.
TomlWriter::TableId TomlWriter::open_array_element(TableId parent, std::string_view key) {
    return open(parent, key, /*array_element=*/true);
}

// `value_text` goes in unchecked. Since each table has its own text, a parent can still be written
// to after its children are opened.
void TomlWriter::write_raw(TableId table, std::string_view key, std::string_view value_text) {
    auto& body = m_tables[table].body;
    body += toml_key(key);
    body += " = ";
    body += value_text;
    body += '\n';
}

void TomlWriter::write_string(TableId table, std::string_view key, std::string_view value) {
    write_raw(table, key, toml_string(value));
}

void TomlWriter::write_bool(TableId table, std::string_view key, bool value) {
    write_raw(table, key, value ? "true" : "false");
}

void TomlWriter::write_uint(TableId table, std::string_view key, std::uint64_t value) {
    write_raw(table, key, std::to_string(value));
}

void TomlWriter::write_int(TableId table, std::string_view key, std::int64_t value) {
    write_raw(table, key, std::to_string(value));
}

void TomlWriter::write_float(TableId table, std::string_view key, double value) {
    write_raw(table, key, toml_float(value));
}

void TomlWriter::write_string_list(TableId table, std::string_view key,
                                   const std::vector<std::string>& items) {
    write_raw(table, key, toml_string_array(items));
}

std::string TomlWriter::render() const {
    std::string out;
    bool first = true;
    for (std::size_t i = 0; i < m_tables.size(); ++i) {
        const Table& table = m_tables[i];
        // A table that only holds other tables needs no header, as [a.b] implies a. Array elements
        // are kept even when empty, because each counts, and so is an empty table without
        // children, which would otherwise vanish.
        bool rendered = i == root ? !table.body.empty()
                                  : table.array_element || !table.body.empty() || !table.has_children;
        if (!rendered) continue;
        if (!first) out += '\n';
        first = false;
        // The root has no header; the constructor puts it first, since entries after a header
        // would belong to that header's table.
        if (i != root) {
            out += table.array_element ? "[[" : "[";
            for (std::size_t k = 0; k < table.path.size(); ++k) {
                if (k > 0) out += '.';
                out += table.path[k];
            }
            out += table.array_element ? "]]\n" : "]\n";
        }
        out += table.body;
    }
    return out;
}

} // namespace qorva_config
