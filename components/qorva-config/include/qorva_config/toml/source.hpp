#pragma once
// TOML documents, read with the same record declarations as JSON.
//
//     auto plugin = qorva_config::read_toml<PluginManifest>(text);   // std::expected<_, TomlError>
//     if (!plugin) std::cerr << plugin.error().display();
//
//   or in steps, when the document is needed for more than one read:
//     auto doc = qorva_config::TomlDocument::parse(text);             // syntax errors here
//     qorva_config::TomlSource source(*doc);
//     auto manifest = qorva_json::read_from<PluginManifest>(source);  // Result<_>, a ReadError
//     if (!manifest) std::cerr << source.toml_error(manifest.error()).display();
//
// The source walks the parsed tree as the record framework expects it:
//   - a table is an object whose entries come in ascending byte order of their keys (or in file
//     order with TomlKeyOrder::Document), an array of tables is an array, integers are signed 64-bit (the document parser
//     refuses larger ones), floats keep inf and nan;
//   - a date, time or date-time is an object with the single key "$__toml_private_datetime"
//     holding its text: a record given one reads it as an empty table, a string field refuses it
//     as a map;
//   - every error is positioned at the value it concerns (line and column counted from 1, the
//     column in characters) and carries the dotted key path down to that value; array indices do
//     not enter the path.
// TomlError::display() renders such an error with the line of the document it points into:
//
//     TOML parse error at line 2, column 14
//       |
//     2 | max_tokens = -1
//       |              ^^
//     invalid value: integer `-1`, expected u32
//
// Records that are read from TOML declare their codecs with QORVA_CONFIG_RECORD_CODEC
// (record.hpp) so that their array form follows TOML's rules; enumerations are read with
// begin_variant() and its companions below.

#include <qorva_json/error.hpp>
#include <qorva_json/record.hpp>
#include <qorva_json/source.hpp>
#include <qorva_json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_config {

/// A failed TOML read: a syntax error of the document or a value that does not fit the record.
class TomlError {
public:
    enum class Kind {
        /// The text is not a TOML document (the parser's own message), or a float literal too
        /// large for a 64-bit float ("floating-point number overflowed").
        Syntax,
        /// A well-formed document whose values do not fit the record being read.
        Data,
    };
    /// Bytes [start, end) of the document that the error points at.
    struct Span {
        std::size_t start = 0;
        std::size_t end = 0;
        friend bool operator==(const Span&, const Span&) = default;
    };

    TomlError(Kind kind, std::string message, std::optional<Span> span, std::string key_path,
              std::optional<std::string> document);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& message() const { return m_message; }
    [[nodiscard]] const std::optional<Span>& span() const { return m_span; }
    /// Keys from the outermost table inwards, joined by "."; empty for a syntax error.
    [[nodiscard]] const std::string& key_path() const { return m_key_path; }
    [[nodiscard]] const std::optional<std::string>& document() const { return m_document; }
    /// Line and column (both from 1; the column in characters) of the span's start.
    [[nodiscard]] std::optional<qorva_json::Position> location() const;

    /// With a span and the document: "TOML parse error at line L, column C", the line marked,
    /// then the message. Without: the message, then "in `a.b.c`" when there is a key path.
    /// Every line ends with a line feed.
    [[nodiscard]] std::string display() const;

    friend bool operator==(const TomlError&, const TomlError&) = default;

private:
    Kind m_kind;
    std::string m_message;
    std::optional<Span> m_span;
    std::string m_key_path;
    std::optional<std::string> m_document;
};

/// A parsed TOML document; it keeps its text for the rendering of errors.
class TomlDocument {
public:
    /// Parses `text`. A syntax error comes back as a TomlError of kind Syntax, positioned and
    /// with the document attached.
    [[nodiscard]] static std::expected<TomlDocument, TomlError> parse(std::string_view text);

    TomlDocument(TomlDocument&&) noexcept;
    TomlDocument& operator=(TomlDocument&&) noexcept;
    ~TomlDocument();

    [[nodiscard]] const std::string& text() const;
    /// The whole document as a JSON value (tables as objects, date-times as their text objects).
    [[nodiscard]] qorva_json::Value to_value() const;
    /// Whether the document's top-level `table` is a table that holds `key`.
    [[nodiscard]] bool table_has_key(std::string_view table, std::string_view key) const;
    /// The line (from 1) where `key` of the table at `tables` (the keys from the root down,
    /// e.g. {"profiles", "fast"}) is written; nothing when the document does not hold it.
    [[nodiscard]] std::optional<std::size_t> key_line(const std::vector<std::string_view>& tables,
                                                      std::string_view key) const;

    struct Impl;

private:
    friend class TomlSource;
    explicit TomlDocument(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

/// The order in which a TomlSource hands out the keys of a table.
enum class TomlKeyOrder {
    /// Ascending byte order, as the parsed tree keeps them.
    Sorted,
    /// The order in which the keys stand in the document (for a table made by headers or dotted
    /// keys, where its key first appears), so that "the first unknown key" of a record that
    /// refuses unknown keys is the first one a reader of the file meets.
    Document,
};

/// Walks a TomlDocument from its root table. The document must outlive the source.
class TomlSource final : public qorva_json::Source {
public:
    explicit TomlSource(const TomlDocument& document, TomlKeyOrder order = TomlKeyOrder::Sorted);
    ~TomlSource() override;
    TomlSource(const TomlSource&) = delete;
    TomlSource& operator=(const TomlSource&) = delete;

    [[nodiscard]] qorva_json::Result<qorva_json::Kind> peek() override;
    [[nodiscard]] qorva_json::Status read_null() override;
    [[nodiscard]] qorva_json::Result<bool> read_bool() override;
    [[nodiscard]] qorva_json::Result<qorva_json::Number> read_number() override;
    [[nodiscard]] qorva_json::Result<std::string_view> read_string() override;
    [[nodiscard]] qorva_json::Status begin_object() override;
    [[nodiscard]] qorva_json::Result<std::optional<std::string_view>> next_key() override;
    [[nodiscard]] qorva_json::Status begin_array() override;
    [[nodiscard]] qorva_json::Result<bool> next_element() override;
    [[nodiscard]] qorva_json::Status skip() override;
    [[nodiscard]] qorva_json::Status capture(qorva_json::Value& out) override;
    [[nodiscard]] qorva_json::ReadError error(qorva_json::ReadError::Kind kind,
                                              std::string message) const override;
    void locate(qorva_json::ReadError& error) const override;

    // Enumerations. TOML gives one as a string naming the variant, or as a table of exactly one
    // entry whose key names it and whose value is the variant's data (an empty table or array
    // for a variant without data).

    struct VariantName {
        std::string_view name;
        /// True for the table form: the entry's value is next, to be read with
        /// end_unit_variant() or as the variant's data followed by end_variant().
        bool in_table = false;
    };
    /// Reads a string, or enters a one-entry table. Fails with "wanted exactly 1 element, found
    /// 0 elements" or "wanted exactly 1 element, more than 1 element" at a table of another size,
    /// and with "wanted string or table" at any other value. Key paths of errors inside the
    /// table do not name the variant.
    [[nodiscard]] qorva_json::Result<VariantName> begin_variant();
    /// For the table form: the entry's value must be an empty table or an empty array, else
    /// "expected empty table", "expected empty array" or "expected table, found <kind>"; leaves
    /// the one-entry table.
    [[nodiscard]] qorva_json::Status end_unit_variant();
    /// For the table form, after the variant's data has been read: leaves the one-entry table.
    [[nodiscard]] qorva_json::Status end_variant();
    /// Moves `error` to the key of the one-entry table being read (an unknown variant named
    /// there is reported at the key).
    void position_at_variant_key(qorva_json::ReadError& error) const;

    /// The keys of the next value when it is a table (not a date-time), in the order they will
    /// come; nothing for other values.
    [[nodiscard]] std::optional<std::vector<std::string_view>> next_table_keys() const;
    /// An error positioned at the key `key` of the next value (a table), with the key path of
    /// that table.
    [[nodiscard]] qorva_json::ReadError error_at_next_key(std::string_view key,
                                                          std::string message) const;
    /// True when the next value is a date, time or date-time.
    [[nodiscard]] bool next_is_datetime() const;
    /// The TOML type word of the next value: "string", "integer", "float", "boolean",
    /// "datetime", "array" or "table".
    [[nodiscard]] std::string_view next_type_name() const;

    /// The error as a TomlError: its byte span (recorded when it was positioned), its key path
    /// and the document text.
    [[nodiscard]] TomlError toml_error(const qorva_json::ReadError& error) const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

/// A T read from a parsed document with T's codec.
template <class T>
[[nodiscard]] std::expected<T, TomlError> read_toml(const TomlDocument& document,
                                                    TomlKeyOrder order = TomlKeyOrder::Sorted) {
    TomlSource source(document, order);
    auto value = qorva_json::read_from<T>(source);
    if (!value) return std::unexpected(source.toml_error(value.error()));
    return std::move(*value);
}

/// A T read from TOML text: syntax errors first, then the record's errors.
template <class T>
[[nodiscard]] std::expected<T, TomlError> read_toml(std::string_view text,
                                                    TomlKeyOrder order = TomlKeyOrder::Sorted) {
    auto document = TomlDocument::parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return read_toml<T>(*document, order);
}

} // namespace qorva_config
