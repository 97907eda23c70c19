#pragma once
// TOON (Token-Oriented Object Notation): a JSON array of flat records written as a table, one
// header line with the count and the keys and one indented row per element.
//
//     qorva_compact::toon_encode(R"([{"name":"Ann","id":1,"active":true},
//                                    {"name":"Bo","id":2.5,"active":null}])");
//     // "[2]{active,id,name}:\n  true,1,Ann\n  null,2.5,Bo"
//
// Columns are the keys of the first element in byte order (JSON objects keep their members
// sorted). A cell is null, true, false, a number as the JSON writer writes it, or a string: bare,
// or in double quotes with each inner double quote preceded by a backslash when it holds a comma,
// a line feed or a double quote (nothing else is escaped). Pure functions; no failure.

#include <optional>
#include <qorva_json/value.hpp>
#include <string>
#include <string_view>

namespace qorva_compact {

/// Replaces the first tabular JSON array of the text by its table. A text that, trimmed, starts
/// with "[" and is one JSON array is that array: its table, or the text unchanged when it is not
/// tabular. Otherwise the candidate runs from the first "[" to the "]" that brings the bracket
/// depth back (brackets inside strings count too); when it is a tabular array, the result is the
/// trimmed text before it, the table and the text after it. Anything else returns the text
/// unchanged.
[[nodiscard]] std::string toon_encode(std::string_view text);

/// The table of `value` when it is a tabular array: at least one element; the first an object
/// with at least one member; every element an object with exactly the first one's keys; every
/// value at those keys null, a boolean, a number or a string. Nothing otherwise.
[[nodiscard]] std::optional<std::string> encode_toon_table(const qorva_json::Value& value);

} // namespace qorva_compact
