#pragma once
// The one reading procedure of channel configuration tables (the `options` of a channel file,
// its sections, and the channel file itself), over TOML tables converted to JSON values.
//
//     static const qorva_channels::config::TableReader<SignalConfig> reader(
//         "SignalConfig", {
//             qorva_channels::config::path_field("signal_cli_path",
//             &SignalConfig::signal_cli_path), qorva_channels::config::text_field("account",
//             &SignalConfig::account, true),
//             qorva_channels::config::unsigned_field("send_timeout_secs",
//             &SignalConfig::send_timeout_secs),
//         });
//     auto config = reader.read(table, SignalConfig{});   // defaults come from the object given
//     if (!config) return fail("config parse: " + config.error().text());
//
// Entries are read in ascending byte order of their keys (the order of the table); the first
// key that is not declared, or the first value that does not convert, ends the reading; then
// the first required key (in declaration order) that did not occur. Failure texts: "unknown
// field `k`, expected one of `a`, `b`", "missing field `k`", "invalid type: <found>, expected
// <wanted>", "invalid value: integer `n`, expected u16", "unknown variant `v`, expected one of
// …", each followed by a line feed and, inside a table, the line "in `key.path`". Numeric
// bounds beyond a type's own range are not enforced.

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_channels::config {

/// A reading failure: its message and the keys that lead to the failing value.
struct ConfigReadError {
    std::string message;
    std::vector<std::string> path;

    /// The message and a line feed; then "in `a.b`" and a line feed when the path is not empty.
    [[nodiscard]] std::string text() const;
};

/// How a found value is named in "invalid type" messages: `string "x"`, `integer `5``, …
[[nodiscard]] std::string describe_value(const qorva_json::Value& value);
[[nodiscard]] ConfigReadError invalid_type(const qorva_json::Value& found,
                                           std::string_view expected);
/// The text of a string, or of a TOML date-time (kept by the converter as a one-key object).
[[nodiscard]] std::optional<std::string> text_of(const qorva_json::Value& value);
/// A table, and not a TOML date-time.
[[nodiscard]] bool is_table(const qorva_json::Value& value);

template <class T> struct FieldRule {
    std::string_view key;
    bool required = false;
    std::function<std::optional<ConfigReadError>(const qorva_json::Value&, T&)> read;
};

template <class T> class TableReader {
public:
    TableReader(std::string_view struct_name, std::vector<FieldRule<T>> fields)
        : m_name(struct_name), m_fields(std::move(fields)) {}

    [[nodiscard]] std::string_view name() const { return m_name; }

    /// `defaults` with the table's entries read over it.
    [[nodiscard]] std::expected<T, ConfigReadError> read(const qorva_json::Value& table,
                                                         T defaults) const {
        if (!is_table(table))
            return std::unexpected(invalid_type(table, "struct " + std::string(m_name)));
        std::vector<bool> seen(m_fields.size(), false);
        for (const auto& [key, value] : table.items()) {
            std::size_t index = 0;
            while (index < m_fields.size() && m_fields[index].key != key)
                ++index;
            if (index == m_fields.size()) return std::unexpected(unknown_field(key));
            if (auto failed = m_fields[index].read(value, defaults)) {
                failed->path.insert(failed->path.begin(), key);
                return std::unexpected(std::move(*failed));
            }
            seen[index] = true;
        }
        for (std::size_t i = 0; i < m_fields.size(); ++i) {
            if (m_fields[i].required && !seen[i]) {
                return std::unexpected(
                    ConfigReadError{"missing field `" + std::string(m_fields[i].key) + "`", {}});
            }
        }
        return defaults;
    }

private:
    [[nodiscard]] ConfigReadError unknown_field(std::string_view key) const {
        std::string message = "unknown field `" + std::string(key) + "`, expected one of ";
        for (std::size_t i = 0; i < m_fields.size(); ++i) {
            if (i > 0) message += ", ";
            message += "`" + std::string(m_fields[i].key) + "`";
        }
        return {std::move(message), {}};
    }

    std::string_view m_name;
    std::vector<FieldRule<T>> m_fields;
};

template <class T>
FieldRule<T> text_field(std::string_view key, std::string T::*member, bool required = false,
                        std::string_view expected = "a string") {
    return {key, required,
            [member, expected](const qorva_json::Value& value,
                               T& out) -> std::optional<ConfigReadError> {
                auto text = text_of(value);
                if (!text) return invalid_type(value, expected);
                out.*member = std::move(*text);
                return std::nullopt;
            }};
}

template <class T> FieldRule<T> path_field(std::string_view key, std::string T::*member) {
    return text_field(key, member, false, "path string");
}

template <class T> FieldRule<T> bool_field(std::string_view key, bool T::*member) {
    return {key, false,
            [member](const qorva_json::Value& value, T& out) -> std::optional<ConfigReadError> {
                if (!value.is_boolean()) return invalid_type(value, "a boolean");
                out.*member = value.get<bool>();
                return std::nullopt;
            }};
}

/// An unsigned integer of `Int`'s range, named "u16", "u32" or "u64".
template <class T, class Int> FieldRule<T> unsigned_field(std::string_view key, Int T::*member) {
    constexpr std::string_view type_name = sizeof(Int) == 2   ? "u16"
                                           : sizeof(Int) == 4 ? "u32"
                                                              : "u64";
    return {key, false,
            [member, type_name](const qorva_json::Value& value,
                                T& out) -> std::optional<ConfigReadError> {
                if (!value.is_number_integer()) return invalid_type(value, type_name);
                const bool negative = value.is_number_integer() && !value.is_number_unsigned() &&
                                      value.get<std::int64_t>() < 0;
                if (negative || value.get<std::uint64_t>() > std::numeric_limits<Int>::max()) {
                    const std::string number = value.is_number_unsigned()
                                                   ? std::to_string(value.get<std::uint64_t>())
                                                   : std::to_string(value.get<std::int64_t>());
                    return ConfigReadError{"invalid value: integer `" + number + "`, expected " +
                                               std::string(type_name),
                                           {}};
                }
                out.*member = static_cast<Int>(value.get<std::uint64_t>());
                return std::nullopt;
            }};
}

template <class T>
FieldRule<T> text_list_field(std::string_view key, std::vector<std::string> T::*member) {
    return {key, false,
            [member](const qorva_json::Value& value, T& out) -> std::optional<ConfigReadError> {
                if (!value.is_array()) return invalid_type(value, "a sequence");
                std::vector<std::string> items;
                for (const auto& element : value) {
                    auto text = text_of(element);
                    if (!text) return invalid_type(element, "a string");
                    items.push_back(std::move(*text));
                }
                out.*member = std::move(items);
                return std::nullopt;
            }};
}

/// A table kept as it is (the `options` and `secrets` of a channel file).
template <class T> FieldRule<T> table_field(std::string_view key, qorva_json::Value T::*member) {
    return {key, false,
            [member](const qorva_json::Value& value, T& out) -> std::optional<ConfigReadError> {
                if (!is_table(value)) return invalid_type(value, "a table");
                out.*member = value;
                return std::nullopt;
            }};
}

/// A section read by its own reader; `Member` is the section's type or a std::optional of it.
template <class T, class Section, class Member>
FieldRule<T> section_field(std::string_view key, Member T::*member,
                           const TableReader<Section>& reader, bool required = false) {
    return {key, required,
            [member, &reader](const qorva_json::Value& value,
                              T& out) -> std::optional<ConfigReadError> {
                auto section = reader.read(value, Section{});
                if (!section) return std::move(section.error());
                out.*member = std::move(*section);
                return std::nullopt;
            }};
}

} // namespace qorva_channels::config
