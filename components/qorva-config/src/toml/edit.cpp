/*
 * Applies edits to TOML text by splicing bytes, so that comments and layout outside the edited
 * places survive. edit_toml_text carries out each edit twice: on a JSON value of the parsed
 * document, which records what the result must mean, and on the text itself, where Scanner finds
 * headers and key/value lines as Entry records with byte offsets. The text is scanned afresh for
 * every edit, because each splice moves the offsets behind it. At the end the edited text is
 * parsed again and must equal the expected value; otherwise the caller gets an error instead of a
 * text.
 */
#include <qorva_config/toml/edit.hpp>

#include <qorva_config/toml/source.hpp>
#include <qorva_config/toml/writer.hpp>

#include <qorva_base/utf8.hpp>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qorva_config {

namespace {

using Path = std::vector<std::string>;
using qorva_json::Value;

TomlEditError fail(std::string message) { return TomlEditError{std::move(message)}; }

/// A header or key/value line of the document, with the bytes it covers.
struct Entry {
    enum class Kind { Table, ArrayTable, KeyValue };
    Kind kind = Kind::KeyValue;
    /// The header's table path, or the key/value's full path (its section's path, then its key).
    Path path;
    /// The section (header) path a key/value line sits in; empty for the root table.
    Path section;
    // Includes the indentation, so removing line_begin to line_end leaves no stray blanks behind.
    std::size_t line_begin = 0;  ///< first byte of the entry's first line
    std::size_t line_end = 0;    ///< one past the line feed of its last line (or the text's end)
    // The range stops before trailing blanks and a comment, which is what lets apply_set replace a
    // value and keep the comment next to it.
    std::size_t value_begin = 0; ///< key/value only: the value's bytes
    std::size_t value_end = 0;
};

// Spelled out as ASCII ranges so that the locale has no influence; a byte of a multi-byte
// character is not a bare key character.
bool is_bare_key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

/// Reads the document's headers and key/value lines. The text is known to be valid TOML (it was
/// parsed first), so this scanner only has to find where things are, not to judge them.
class Scanner {
public:
    // Only views the text, and the position is not reset, so one Scanner serves one scan(). The
    // entries own their paths but hold offsets, which are valid only until the text is changed.
    explicit Scanner(std::string_view text) : m_text(text) {}

    // Returns the entries in document order, which section_end and apply_remove depend on to tell
    // which lines belong to a header. Blank lines and pure comment lines produce no entry.
    std::expected<std::vector<Entry>, TomlEditError> scan() {
        std::vector<Entry> entries;
        Path section;
        while (m_pos < m_text.size()) {
            skip_blanks();
            if (m_pos >= m_text.size()) break;
            const char c = m_text[m_pos];
            if (c == '\n' || c == '\r' || c == '#') {
                skip_line();
                continue;
            }
            Entry entry;
            // Goes back to the start of the line because skip_blanks has already moved past the
            // indentation.
            entry.line_begin = line_start(m_pos);
            if (c == '[') {
                // Decided before anything is consumed, as the closing brackets have to match the
                // opening ones.
                const bool array = m_pos + 1 < m_text.size() && m_text[m_pos + 1] == '[';
                m_pos += array ? 2 : 1;
                auto path = key_path();
                if (!path) return std::unexpected(path.error());
                skip_blanks();
                if (!consume(array ? "]]" : "]")) return std::unexpected(fail("unreadable table header"));
                skip_line();
                entry.kind = array ? Entry::Kind::ArrayTable : Entry::Kind::Table;
                entry.path = *path;
                // Stays in force for the key/value lines that follow, until the next header.
                // Array-of-tables headers set it too, so all elements of one array share the same
                // section path.
                section = *path;
            } else {
                auto key = key_path();
                if (!key) return std::unexpected(key.error());
                skip_blanks();
                if (!consume("=")) return std::unexpected(fail("unreadable key/value line"));
                skip_blanks();
                entry.value_begin = m_pos;
                // value() may stop after trailing blanks, or past a comment, so the end it returns
                // is used rather than m_pos.
                if (auto end = value(); !end) return std::unexpected(end.error());
                else entry.value_end = *end;
                skip_line();
                entry.kind = Entry::Kind::KeyValue;
                // Under [a], the line `b.c = 1` has the section a and the path a.b.c. apply_set
                // searches by the path; apply_remove needs both.
                entry.section = section;
                entry.path = section;
                entry.path.insert(entry.path.end(), key->begin(), key->end());
            }
            entry.line_end = m_pos;
            entries.push_back(std::move(entry));
        }
        return entries;
    }

private:
    std::size_t line_start(std::size_t pos) const {
        while (pos > 0 && m_text[pos - 1] != '\n') --pos;
        return pos;
    }

    void skip_blanks() {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t')) ++m_pos;
    }

    /// Past the rest of the line and its line feed (a comment is the only thing left on it).
    void skip_line() {
        while (m_pos < m_text.size() && m_text[m_pos] != '\n') ++m_pos;
        // A last line without a line feed leaves m_pos at the end of the text, which then serves
        // as its line_end.
        if (m_pos < m_text.size()) ++m_pos;
    }

    // Moves only on a match, so after a failure m_pos still stands at the unexpected text.
    bool consume(std::string_view what) {
        if (m_text.substr(m_pos, what.size()) != what) return false;
        m_pos += what.size();
        return true;
    }

    // Blanks around the dots are allowed and quoted parts keep their own dots: `a . "b.c"` gives
    // the two parts a and b.c.
    std::expected<Path, TomlEditError> key_path() {
        Path path;
        while (true) {
            skip_blanks();
            auto part = simple_key();
            if (!part) return std::unexpected(part.error());
            path.push_back(std::move(*part));
            skip_blanks();
            if (m_pos < m_text.size() && m_text[m_pos] == '.') {
                ++m_pos;
                continue;
            }
            return path;
        }
    }

    // Returns one part of a key without its quotes, so that `a`, 'a' and "a" compare equal to the
    // plain names in an edit. Only the double-quoted form decodes escapes. A quoted key may be
    // empty, a bare one may not.
    std::expected<std::string, TomlEditError> simple_key() {
        if (m_pos >= m_text.size()) return std::unexpected(fail("unexpected end of the document"));
        const char c = m_text[m_pos];
        if (c == '"') return basic_string();
        if (c == '\'') {
            const std::size_t end = m_text.find('\'', m_pos + 1);
            if (end == std::string_view::npos) return std::unexpected(fail("unterminated key"));
            std::string key(m_text.substr(m_pos + 1, end - m_pos - 1));
            m_pos = end + 1;
            return key;
        }
        const std::size_t start = m_pos;
        while (m_pos < m_text.size() && is_bare_key_char(m_text[m_pos])) ++m_pos;
        if (m_pos == start) return std::unexpected(fail("unreadable key"));
        return std::string(m_text.substr(start, m_pos - start));
    }

    /// A one-line basic string at m_pos, its escapes decoded.
    std::expected<std::string, TomlEditError> basic_string() {
        std::string out;
        // Steps over the opening quote, which the caller has only looked at. On success m_pos is
        // just past the closing one.
        ++m_pos;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size()) break;
            const char e = m_text[m_pos++];
            switch (e) {
                case 'b': out += '\b'; break;
                case 't': out += '\t'; break;
                case 'n': out += '\n'; break;
                case 'f': out += '\f'; break;
                case 'r': out += '\r'; break;
                case 'e': out += '\x1b'; break;
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case 'u':
                case 'U': {
                    const std::size_t digits = e == 'u' ? 4 : 8;
                    // Checked once up front, so the digit loop can index the text without a test
                    // of its own.
                    if (m_pos + digits > m_text.size()) return std::unexpected(fail("unreadable escape"));
                    std::uint32_t cp = 0;
                    for (std::size_t i = 0; i < digits; ++i) {
                        const char h = m_text[m_pos + i];
                        // Each digit shifts the earlier ones up by four bits: the digits 00e9
                        // build 0xE9, which is appended as the two UTF-8 bytes of é.
                        cp <<= 4;
                        if (h >= '0' && h <= '9') cp |= static_cast<std::uint32_t>(h - '0');
                        else if (h >= 'a' && h <= 'f') cp |= static_cast<std::uint32_t>(h - 'a' + 10);
                        else if (h >= 'A' && h <= 'F') cp |= static_cast<std::uint32_t>(h - 'A' + 10);
                        else return std::unexpected(fail("unreadable escape"));
                    }
                    m_pos += digits;
                    qorva_base::append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                default: return std::unexpected(fail("unreadable escape"));
            }
        }
        return std::unexpected(fail("unterminated string"));
    }

    /// Moves past a value (which may span lines: multi-line strings and arrays) and returns the
    /// offset one past its last byte. m_pos ends before the line's trailing blanks or comment.
    std::expected<std::size_t, TomlEditError> value() {
        // Square brackets and braces share one counter, which is enough because the text has
        // already been parsed as valid TOML.
        int depth = 0;
        // Trails m_pos and moves only past bytes of the value. In `[1, 2]  # note` it stays just
        // after the bracket while m_pos goes on over the blanks and the comment.
        std::size_t end = m_pos;
        while (m_pos < m_text.size()) {
            const char c = m_text[m_pos];
            // A line break ends the value only outside all brackets; within them it is just
            // spacing between elements.
            if (c == '\n' || c == '\r') {
                if (depth == 0) return end;
                ++m_pos;
                continue;
            }
            if (c == ' ' || c == '\t') {
                ++m_pos;
                continue;
            }
            // A comment inside an array is skipped as a whole, since a bracket or a quote in it
            // would otherwise upset the depth or open a string.
            if (c == '#') {
                while (m_pos < m_text.size() && m_text[m_pos] != '\n') ++m_pos;
                if (depth == 0) return end;
                continue;
            }
            // Must come before the tests for a single quote character, which would take the first
            // two quotes for an empty string and the third for the start of another.
            if (m_text.substr(m_pos, 3) == "\"\"\"" || m_text.substr(m_pos, 3) == "'''") {
                const std::string_view fence = m_text.substr(m_pos, 3);
                const bool basic = fence[0] == '"';
                m_pos += 3;
                while (true) {
                    if (m_pos >= m_text.size()) return std::unexpected(fail("unterminated string"));
                    // Skips the escaped character as well, so that an escaped quote does not count
                    // towards the fence. Strings in ''' have no escapes, so a backslash there is
                    // an ordinary character.
                    if (basic && m_text[m_pos] == '\\') {
                        m_pos += 2;
                        continue;
                    }
                    if (m_text.substr(m_pos, 3) == fence) break;
                    ++m_pos;
                }
                m_pos += 3;
                // Up to two more quotes may close the text right at the fence.
                for (int i = 0; i < 2 && m_pos < m_text.size() && m_text[m_pos] == fence[0]; ++i) ++m_pos;
                end = m_pos;
                continue;
            }
            if (c == '"') {
                // Only the move past the closing quote is wanted here; the decoded text is
                // dropped.
                if (auto text = basic_string(); !text) return std::unexpected(text.error());
                end = m_pos;
                continue;
            }
            if (c == '\'') {
                const std::size_t close = m_text.find('\'', m_pos + 1);
                if (close == std::string_view::npos) return std::unexpected(fail("unterminated string"));
                m_pos = close + 1;
                end = m_pos;
                continue;
            }
            // Strings and comments were consumed above, so a bracket that gets here is part of the
            // structure.
            if (c == '[' || c == '{') ++depth;
            if (c == ']' || c == '}') --depth;
            ++m_pos;
            end = m_pos;
        }
        return end;
    }

    std::string_view m_text;
    std::size_t m_pos = 0;
};

// Compares whole parts, so a.b is a prefix of a.b.c but not of a.bc. A path is a prefix of itself,
// and the empty path is a prefix of every path.
bool starts_with(const Path& path, const Path& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// A single CRLF anywhere makes all inserted lines end in CRLF.
std::string line_feed_of(std::string_view text) {
    return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// Joins the parts with dots after toml_key has written each one. apply_set does not get here with
// the root table, because it always treats the root as having a section.
std::string header_text(const Path& table) {
    std::string out = "[";
    for (std::size_t i = 0; i < table.size(); ++i) out += (i == 0 ? "" : ".") + toml_key(table[i]);
    return out + "]";
}

/// The byte offset one past the last key/value line of `section` that belongs to it directly.
std::optional<std::size_t> section_end(const std::vector<Entry>& entries, const Path& section) {
    std::optional<std::size_t> end;
    // Lines before the first header belong to the root table, so the walk starts inside it when
    // the path is empty.
    bool inside = section.empty();
    for (const Entry& entry : entries) {
        if (entry.kind != Entry::Kind::KeyValue) {
            // Every header ends the section before it, and only a plain [table] header with the
            // same path opens it. [[table]] does not count, as a key there would go to one array
            // element.
            inside = entry.kind == Entry::Kind::Table && entry.path == section;
            // A section without keys ends right after its header, so a named section that has a
            // header always yields an offset. Only the root, which has no header, can be present
            // and still give nothing.
            if (inside && !end) end = entry.line_end;
            continue;
        }
        // Moves on only at key/value lines, so comments and blank lines after the last key stay
        // behind a line inserted here.
        if (inside) end = entry.line_end;
    }
    return end;
}

// Tries three ways in turn: replace the value of an existing key, add a line to the table's
// section, or append a new section. The value is rendered first, so one that TOML cannot hold
// fails before the text is touched.
std::expected<std::string, TomlEditError> apply_set(std::string text, const TomlEdit& edit) {
    auto rendered = toml_inline_value(edit.value);
    if (!rendered) return std::unexpected(rendered.error());
    auto entries = Scanner(text).scan();
    if (!entries) return std::unexpected(entries.error());
    Path full = edit.table;
    full.push_back(edit.key);
    for (const Entry& entry : *entries) {
        // Compares full paths, so table a.b with key c also finds `b.c = 1` under [a]. The key's
        // own spelling stays as it is.
        if (entry.kind == Entry::Kind::KeyValue && entry.path == full) {
            text.replace(entry.value_begin, entry.value_end - entry.value_begin, *rendered);
            return text;
        }
    }
    const std::string lf = line_feed_of(text);
    const std::string line = toml_key(edit.key) + " = " + *rendered + lf;
    // The root needs no header. For other tables only a plain [table] line counts, not a header
    // that merely lies below it such as [a.b] for a.
    const bool has_header = edit.table.empty() || std::any_of(entries->begin(), entries->end(), [&](const Entry& e) {
        return e.kind == Entry::Kind::Table && e.path == edit.table;
    });
    if (has_header) {
        std::optional<std::size_t> at = section_end(*entries, edit.table);
        if (!at) {
            // The root table without keys of its own: before the first header and the comment
            // block right above it, so that the comment stays with its table.
            at = text.size();
            // Only the first entry is looked at. The root has no key/value lines in this branch,
            // so that entry is a header; a text without entries keeps the insertion point at its
            // end.
            for (const Entry& entry : *entries) {
                at = entry.line_begin;
                break;
            }
            while (*at > 0) {
                // Each round looks at the line that ends just before *at and moves above it if it
                // is a comment. With "# top\n\n# about a\n[a]\n" the point goes from 17 to 7 and
                // stops at the blank line, so "# top" stays first.
                std::size_t begin = *at - 1;
                while (begin > 0 && text[begin - 1] != '\n') --begin;
                const std::string_view previous = std::string_view(text).substr(begin, *at - begin);
                const auto first = previous.find_first_not_of(" \t");
                if (first == std::string_view::npos || previous[first] != '#') break;
                at = begin;
            }
        }
        std::string insert = line;
        // The line before may be the document's last one without a line feed; the new key would
        // otherwise be glued to it.
        if (*at > 0 && text[*at - 1] != '\n') insert = lf + insert;
        text.insert(*at, insert);
        return text;
    }
    // A table that only exists through dotted keys, an inline table or an array of tables cannot
    // be given a section of its own without changing what the document says.
    for (const Entry& entry : *entries)
        if (starts_with(entry.path, edit.table) && entry.kind != Entry::Kind::Table)
            return std::unexpected(fail(fmt::format("`{}` is not written as a table section", header_text(edit.table))));
    // Also reached when only a subtable such as [a.b] is written, as TOML lets [a] follow it. The
    // first line feed completes an unfinished last line, the second leaves a blank line before the
    // new header; an empty text gets neither.
    if (!text.empty() && text.back() != '\n') text += lf;
    if (!text.empty()) text += lf;
    text += header_text(edit.table) + lf + line;
    return text;
}

// Collects byte ranges first and erases them afterwards, so the offsets stay valid while the
// entries are read. If nothing matches, the text comes back unchanged.
std::expected<std::string, TomlEditError> apply_remove(std::string text, const TomlEdit& edit) {
    auto entries = Scanner(text).scan();
    if (!entries) return std::unexpected(entries.error());
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (std::size_t i = 0; i < entries->size(); ++i) {
        const Entry& entry = (*entries)[i];
        // Matching by prefix takes the subtables along: removing a covers [a], [a.b] and [[a.c]],
        // and a root line `a.d = 1` through the branch below.
        if (!starts_with(entry.path, edit.table)) continue;
        if (entry.kind == Entry::Kind::KeyValue) {
            // A dotted or inline definition inside a parent's section; lines under a removed
            // header go with their section below.
            if (!starts_with(entry.section, edit.table)) ranges.emplace_back(entry.line_begin, entry.line_end);
            continue;
        }
        // A section: its header and the key/value lines under it; comments after its last key
        // stay, since they may introduce what follows.
        std::size_t end = entry.line_end;
        // Stops at the next header of either kind. Such a header gets a range of its own if it
        // lies under the removed table, so the ranges do not overlap.
        for (std::size_t j = i + 1; j < entries->size() && (*entries)[j].kind == Entry::Kind::KeyValue; ++j)
            end = (*entries)[j].line_end;
        ranges.emplace_back(entry.line_begin, end);
    }
    std::sort(ranges.begin(), ranges.end());
    // Erases from the back, so that the offsets of the ranges still to come are not shifted.
    for (auto it = ranges.rbegin(); it != ranges.rend(); ++it) text.erase(it->first, it->second - it->first);
    return text;
}

// Makes the same change on the JSON value, as the yardstick for the text edit. It knows nothing of
// layout and fails only when something on the way, such as an array of tables, is not an object.
std::expected<void, TomlEditError> apply_to_value(Value& doc, const TomlEdit& edit) {
    Value* node = &doc;
    // Set has to arrive at the table itself, removal at its parent, from which the last name is
    // erased: for a.b that is two steps against one.
    const std::size_t walk = edit.kind == TomlEdit::Kind::Set ? edit.table.size()
                                                              : (edit.table.empty() ? 0 : edit.table.size() - 1);
    for (std::size_t i = 0; i < walk; ++i) {
        if (!node->is_object()) return std::unexpected(fail("a table on the way is not a table"));
        auto it = node->find(edit.table[i]);
        if (it == node->end()) {
            // Removing a table whose parent is missing succeeds without a change, whereas Set
            // creates the missing tables on the way.
            if (edit.kind == TomlEdit::Kind::RemoveTable) return {};
            it = node->emplace(edit.table[i], Value::object()).first;
        }
        node = &*it;
    }
    if (!node->is_object()) return std::unexpected(fail("a table on the way is not a table"));
    if (edit.kind == TomlEdit::Kind::Set) (*node)[edit.key] = edit.value;
    else if (edit.table.empty()) *node = Value::object();
    else node->erase(edit.table.back());
    return {};
}

// `what` opens the message, so the caller can tell whether the original or the edited text failed
// to parse.
std::expected<Value, TomlEditError> document_value(std::string_view text, std::string_view what) {
    auto doc = TomlDocument::parse(text);
    if (!doc) return std::unexpected(fail(fmt::format("{}: {}", what, doc.error().message())));
    return doc->to_value();
}

} // namespace

TomlEdit TomlEdit::set(std::vector<std::string> table, std::string key, qorva_json::Value value) {
    return TomlEdit{Kind::Set, std::move(table), std::move(key), std::move(value)};
}

// Key and value stay empty, as the removal code does not read them.
TomlEdit TomlEdit::remove_table(std::vector<std::string> table) {
    return TomlEdit{Kind::RemoveTable, std::move(table), {}, {}};
}

// Writes a value in the form that fits after "key = ", with nested objects as inline tables. The
// first element or member that cannot be written makes the whole value fail.
std::expected<std::string, TomlEditError> toml_inline_value(const qorva_json::Value& value) {
    switch (value.type()) {
        case Value::value_t::string: return toml_string(value.get_ref<const std::string&>());
        case Value::value_t::boolean: return std::string(value.get<bool>() ? "true" : "false");
        case Value::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Value::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Value::value_t::number_float: return toml_float(value.get<double>());
        case Value::value_t::array: {
            std::vector<std::string> items;
            for (const auto& item : value) {
                auto text = toml_inline_value(item);
                if (!text) return text;
                items.push_back(std::move(*text));
            }
            return toml_array(items);
        }
        case Value::value_t::object: {
            // Without this case the code below would write "{  }" with two blanks.
            if (value.empty()) return std::string("{}");
            std::string out = "{ ";
            bool first = true;
            for (const auto& [key, item] : value.items()) {
                auto text = toml_inline_value(item);
                if (!text) return text;
                out += (first ? "" : ", ") + toml_key(key) + " = " + *text;
                first = false;
            }
            return out + " }";
        }
        // Reached above all by null, for which TOML has no notation.
        default: return std::unexpected(fail("a value TOML cannot hold"));
    }
}

// Edits take effect in order, each on the result of the one before. They succeed together or not
// at all: the first failure returns its error, and no partly edited text gets out.
std::expected<std::string, TomlEditError> edit_toml_text(std::string_view original, std::span<const TomlEdit> edits) {
    auto expected = document_value(original, "the document is not valid TOML");
    if (!expected) return std::unexpected(expected.error());
    std::string text(original);
    for (const TomlEdit& edit : edits) {
        // Runs before the text edit, so an edit that clashes with the document's structure is
        // reported as that, not as a problem of layout.
        if (auto done = apply_to_value(*expected, edit); !done) return std::unexpected(done.error());
        auto next = edit.kind == TomlEdit::Kind::Set ? apply_set(std::move(text), edit) : apply_remove(std::move(text), edit);
        if (!next) return std::unexpected(next.error());
        text = std::move(*next);
    }
    // Catches text edits that broke the syntax: setting a key in a.b while a is an inline table
    // appends an [a.b] section, which TOML forbids.
    auto got = document_value(text, "the edited document is not valid TOML");
    if (!got) return std::unexpected(got.error());
    // Catches edits that left valid TOML with another meaning. Removing a.b from `a = { b = {}, c
    // = 1 }` finds no line to erase, so b is still there and the comparison fails.
    if (*got != *expected) return std::unexpected(fail("the document's layout does not allow this edit in place"));
    return text;
}

} // namespace qorva_config
