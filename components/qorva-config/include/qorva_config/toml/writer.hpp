#pragma once
// A small TOML emitter with a fixed layout: the document is an ordered list of tables, each with
// the key lines written into it; rendering happens once at the end.
//
//     qorva_config::TomlWriter doc;
//     auto tools = doc.open_table(qorva_config::TomlWriter::root, "tools");
//     doc.write_bool(tools, "auto_approve", false);
//     auto skills = doc.open_table(tools, "skills");
//     doc.write_string_list(skills, "deny", {});
//     doc.write_bool(tools, "verify_edits", true);   // still lands in [tools], before [tools.skills]
//     std::string text = doc.render();
//
// Layout rules:
//   - a table's key lines always come before its child tables, whatever the order of the calls;
//     siblings appear in the order they were opened;
//   - a table with no lines of its own but with child tables gets no header (its children's
//     headers imply it); a table with neither is written as a bare header; array elements are
//     always written (`[[a.b]]`);
//   - the root table is written, without a header, only when it holds lines;
//   - one empty line separates two written tables.
// Values: strings take the first form their text allows (basic, literal, multi-line basic,
// multi-line literal, escaped basic); keys are bare when made only of ASCII letters, digits,
// "-" and "_"; arrays of two or more elements are spread over lines, each element indented by
// four spaces and followed by a comma.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_config {

/// The quoted TOML form of a string value (see the rules above).
[[nodiscard]] std::string toml_string(std::string_view text);
/// A key in its written form: bare, single-quoted or double-quoted.
[[nodiscard]] std::string toml_key(std::string_view key);
/// A TOML float: ".0" on whole numbers, plain decimal digits with the shortest digits that
/// read back, "inf", "-inf", "nan". A value whose plain form would be longer than the 128
/// characters a TOML reader takes (beyond about 1e±120) is written in exponent form ("5e-324",
/// "1.7976931348623157e+308") so that the file still reads back.
[[nodiscard]] std::string toml_float(double value);
/// An array of quoted strings in the multi-line layout.
[[nodiscard]] std::string toml_string_array(const std::vector<std::string>& items);
/// An array of already formatted values in the multi-line layout.
[[nodiscard]] std::string toml_array(const std::vector<std::string>& formatted_items);

class TomlWriter {
public:
    using TableId = std::size_t;
    static constexpr TableId root = 0;

    TomlWriter();

    /// A new table `key` inside `parent`, appended at the end of the document.
    TableId open_table(TableId parent, std::string_view key);
    /// A new element of the array of tables `key` inside `parent`.
    TableId open_array_element(TableId parent, std::string_view key);

    /// "key = value" with a value already in TOML form.
    void write_raw(TableId table, std::string_view key, std::string_view value_text);
    void write_string(TableId table, std::string_view key, std::string_view value);
    void write_bool(TableId table, std::string_view key, bool value);
    void write_uint(TableId table, std::string_view key, std::uint64_t value);
    void write_int(TableId table, std::string_view key, std::int64_t value);
    void write_float(TableId table, std::string_view key, double value);
    void write_string_list(TableId table, std::string_view key, const std::vector<std::string>& items);

    /// The whole text.
    [[nodiscard]] std::string render() const;

private:
    struct Table {
        std::vector<std::string> path; // keys in written form
        std::string body;
        bool has_children = false;
        bool array_element = false;
    };
    TableId open(TableId parent, std::string_view key, bool array_element);

    std::vector<Table> m_tables;
};

} // namespace qorva_config
