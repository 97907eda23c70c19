#pragma once
// Parsing JSON text into free-form values.
//
// The reader is strict: whitespace is space, tab, line feed and carriage return; strings must be
// valid UTF-8 (else "invalid unicode code point"); at most 127 levels of nested arrays and
// objects. Errors read like "expected `,` or `}` at line 3 column 14". Integers keep their exact
// 64-bit value (non-negative ones as unsigned); fractions, exponents and integers beyond 64 bits
// become doubles. A repeated key: the later member wins.

#include <qorva_json/error.hpp>
#include <qorva_json/value.hpp>

#include <string_view>

namespace qorva_json {

/// The whole of `text` as one value; anything but whitespace after it fails with
/// "trailing characters". Needs <nlohmann/json.hpp> at the call site.
[[nodiscard]] Result<Value> parse(std::string_view text);

/// Deepest nesting of arrays and objects the text reader accepts.
inline constexpr unsigned max_depth = 127;

} // namespace qorva_json
