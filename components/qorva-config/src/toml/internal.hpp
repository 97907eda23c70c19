#pragma once
// What the TOML document and its source share: the parsed tree, the text and the mapping of
// toml++'s line/column positions to byte offsets. toml++ itself comes in through
// toml/tomlplusplus.hpp.

#include <qorva_config/toml/source.hpp>

#include "toml/tomlplusplus.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_config {

/// The key under which a date-time is presented as a table, as TOML readers of other languages
/// present it to their record readers.
inline constexpr std::string_view datetime_key = "$__toml_private_datetime";

struct TomlDocument::Impl {
    std::string text;
    toml::table root;
    std::vector<std::size_t> line_starts; // byte offset of each line's first byte

    /// Byte offset of toml++'s (line, column), both from 1, the column in characters; clamped
    /// to the text.
    [[nodiscard]] std::size_t offset_of(std::size_t line, std::size_t column) const;
    /// The byte span of a node's or key's source region; nothing when toml++ has none.
    [[nodiscard]] std::optional<TomlError::Span> span_of(const toml::source_region& region) const;
};

/// The text of a date, time or date-time node ("1979-05-27T07:32:00Z", "07:32:00.5").
[[nodiscard]] std::string datetime_text(const toml::node& node);

/// The node as a JSON value; date-times as one-member objects under datetime_key.
[[nodiscard]] qorva_json::Value to_json_value(const toml::node& node);

} // namespace qorva_config
