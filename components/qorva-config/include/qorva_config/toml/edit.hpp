#pragma once
// Changes to a TOML document made on its text, line by line, so that everything the user wrote
// around the changed keys (comments, blank lines, key order, formatting) stays byte for byte.
//
//     std::vector<qorva_config::TomlEdit> edits{
//         qorva_config::TomlEdit::set({"providers", "anthropic"}, "api_key", "sk-ant-…"),
//     };
//     auto text = qorva_config::edit_toml_text(old_text, edits);   // std::expected<std::string, _>
//
// A key that exists is given its new value where it stands (also when written as a dotted key
// inside a parent table); a new key goes after the last key of its table's section; a table that
// has no section yet gets one at the end of the document. Removing a table removes its section, its
// sub-tables and any dotted or inline definition of it.
//
// The result is checked before it is returned: it must parse, and parse to exactly the document
// the edits describe. When it does not (a table defined inline and extended, say), the edit fails
// and the caller decides what to do; it never gets a text that means something else.
#include <qorva_json/value.hpp>

#include <nlohmann/json.hpp>

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_config {

/// One change: set `table`.`key` to `value`, or remove `table` (with `key` empty).
struct TomlEdit {
    enum class Kind { Set, RemoveTable };
    Kind kind = Kind::Set;
    std::vector<std::string> table;
    std::string key;
    /// A string, boolean, integer, float or an array of those.
    qorva_json::Value value;

    static TomlEdit set(std::vector<std::string> table, std::string key, qorva_json::Value value);
    static TomlEdit remove_table(std::vector<std::string> table);
};

/// Why an edit could not be made on the text.
struct TomlEditError {
    std::string message;
    [[nodiscard]] const std::string& display() const { return message; }
};

/// Applies `edits` in order to the TOML text `original` (empty for a new file).
[[nodiscard]] std::expected<std::string, TomlEditError> edit_toml_text(std::string_view original,
                                                                       std::span<const TomlEdit> edits);

/// A value in TOML's inline form: strings quoted, arrays as `[a, b]`, tables as `{ k = v }`.
[[nodiscard]] std::expected<std::string, TomlEditError> toml_inline_value(const qorva_json::Value& value);

} // namespace qorva_config
