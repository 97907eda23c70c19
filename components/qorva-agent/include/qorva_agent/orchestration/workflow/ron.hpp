#pragma once
// RON text as a record source: workflow documents are read with the same record declarations,
// missing/duplicate/unknown-field rules and "expected one of" lists as JSON and TOML records.
//
//     RonSource source(text);
//     if (auto s = source.begin_document(); !s) ...              // #![enable(...)] attributes
//     auto workflow = qorva_json::read_from<Workflow>(source);
//     if (workflow) workflow_status = source.finish();           // only blanks and comments after
//
// What the source knows of RON: `//` and nested `/* */` comments wherever blanks may stand;
// strings with the RON escapes and raw strings (r"…", r#"…"#); character literals; integers in
// decimal, 0x, 0o and 0b with `_` between digits; floats; true/false; lists [..], maps {..},
// structs `(a: 1)` with an optional name in front, tuples `(1, 2)`, unit `()`, trailing commas;
// `Some(..)`/`None`; and the extensions implicit_some, unwrap_newtypes and
// unwrap_variant_newtypes when the document enables them.
//
// How RON maps onto the source calls: a struct or a map is an object (struct fields are its
// keys), a list or a tuple an array, `None` and `()` null. Names in front of structs, options
// and enum variants are read only through the calls of their own below; a plain read of a
// string, number or container refuses them. Every error is positioned (line and column from 1,
// the column in characters); nesting deeper than the recursion limit fails with "exceeded
// recursion limit" before anything recurses further.

#include <qorva_json/source.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::orchestration::workflow {

/// The RON extensions a document may switch on with `#![enable(...)]`.
struct RonExtensions {
    bool implicit_some = false;
    bool unwrap_newtypes = false;
    bool unwrap_variant_newtypes = false;
    friend bool operator==(const RonExtensions&, const RonExtensions&) = default;
};

/// How deep structs, lists, maps, options and variant payloads may nest.
inline constexpr std::uint32_t ron_recursion_limit = 128;

class RonSource final : public qorva_json::Source {
public:
    explicit RonSource(std::string_view text, std::uint32_t recursion_limit = ron_recursion_limit);

    /// Reads the leading `#![enable(a, b)]` attributes; an unknown extension fails.
    [[nodiscard]] qorva_json::Status begin_document();
    [[nodiscard]] const RonExtensions& extensions() const { return m_extensions; }
    /// After the root value only blanks and comments may follow, else "trailing characters".
    [[nodiscard]] qorva_json::Status finish();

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
    [[nodiscard]] qorva_json::ReadError peek_error(qorva_json::ReadError::Kind kind,
                                                   std::string message) const override;
    void locate(qorva_json::ReadError& error) const override;

    // Structs. expect_struct() stands before a struct that may carry `name` in front: a
    // different name fails ("expected struct `A`, found `B`"), a missing `(` fails ("expected
    // opening `(` of struct `A`"). An empty `name` allows no name at all (the payload of a
    // struct variant). The struct is then read as an object.
    [[nodiscard]] qorva_json::Status expect_struct(std::string_view name);

    // Options. begin_option() consumes `None` (false) or `Some(` (true: read the value, then
    // end_option()); with implicit_some any other value counts as present. Anything else fails
    // with "invalid type: <found>, expected an option".
    [[nodiscard]] qorva_json::Result<bool> begin_option();
    [[nodiscard]] qorva_json::Status end_option();

    // Enumerations. begin_variant() consumes the variant's name; a payload then follows in
    // parentheses. A unit variant ends there (end_unit_variant() refuses a payload); a newtype
    // variant's value is read between begin_newtype() and end_newtype(); a struct variant's
    // fields are read through expect_struct("").
    [[nodiscard]] qorva_json::Result<std::string_view> begin_variant();
    [[nodiscard]] qorva_json::Status end_unit_variant();
    [[nodiscard]] qorva_json::Status begin_newtype();
    [[nodiscard]] qorva_json::Status end_newtype();

    /// Line and column (both from 1, the column in characters) of byte `offset`.
    [[nodiscard]] qorva_json::Position position_at(std::size_t offset) const;

private:
    enum class Frame : std::uint8_t { Struct, Map, List, Tuple, Wrapper, Implicit };
    struct Open {
        Frame frame;
        bool first = true;
    };

    void skip_blanks();
    [[nodiscard]] qorva_json::Status skip_blanks_checked();
    [[nodiscard]] bool at_end() const { return m_pos >= m_text.size(); }
    [[nodiscard]] char cur() const { return m_pos < m_text.size() ? m_text[m_pos] : '\0'; }
    [[nodiscard]] char at(std::size_t pos) const { return pos < m_text.size() ? m_text[pos] : '\0'; }
    [[nodiscard]] std::size_t ident_end(std::size_t pos) const;
    [[nodiscard]] std::size_t blanks_end(std::size_t pos) const;
    [[nodiscard]] std::string_view ident_at(std::size_t pos) const;
    [[nodiscard]] bool raw_string_at(std::size_t pos) const;
    [[nodiscard]] qorva_json::Kind paren_kind(std::size_t pos) const;
    [[nodiscard]] qorva_json::Result<qorva_json::Kind> kind_at(std::size_t pos, int some_depth);
    [[nodiscard]] qorva_json::ReadError error_at(std::size_t offset, qorva_json::ReadError::Kind kind,
                                                 std::string message) const;
    [[nodiscard]] qorva_json::ReadError syntax(std::string message) const;
    [[nodiscard]] qorva_json::ReadError wrong_type(std::string_view expected) const;
    [[nodiscard]] std::string describe_here() const;
    [[nodiscard]] qorva_json::Status push(Frame frame);
    /// `Name(` opened as `frame`; nothing when no name with a parenthesis stands here.
    [[nodiscard]] std::optional<qorva_json::Status> open_named(Frame frame);
    [[nodiscard]] qorva_json::Status expect_char(char c, std::string_view what);
    [[nodiscard]] qorva_json::Result<std::string_view> lex_string();
    [[nodiscard]] qorva_json::Result<qorva_json::Number> lex_number();
    [[nodiscard]] qorva_json::Status walk(qorva_json::Value* out, std::uint32_t depth);
    [[nodiscard]] qorva_json::Result<bool> separator(char close);

    std::string_view m_text;
    std::size_t m_pos = 0;
    std::size_t m_error_pos = 0; ///< where the last value began: errors about it point there
    std::uint32_t m_limit;
    std::vector<Open> m_open;
    bool m_struct_expected = false;
    RonExtensions m_extensions;
    std::string m_scratch;
    std::string m_key;
};

} // namespace qorva_agent::orchestration::workflow
