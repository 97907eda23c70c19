#pragma once
// The one error type of every JSON (and, through adapters, TOML and YAML) read.
//
// A ReadError carries the message text ("missing field `role`", "expected value", ...), an
// optional position in the text, and an optional key path that sources of nested documents
// (TOML tables) fill in. `display()` is the text shown to users: the message followed by
// " at line L column C" when the error is positioned.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_json {

/// A place in a text: `line` is 1-based, `column` counts the bytes consumed on that line.
struct Position {
    std::uint64_t line = 1;
    std::uint64_t column = 0;

    friend bool operator==(const Position&, const Position&) = default;
};

class ReadError {
public:
    enum class Kind {
        /// The text is not JSON: a bad token, a missing `,`/`:`, trailing characters, or nesting
        /// deeper than the limit. Produced only by text sources.
        Syntax,
        /// The text ended inside a value ("EOF while parsing ..."). Produced only by text sources.
        Eof,
        /// Well-formed input that does not fit the record: a wrong type, a missing or repeated
        /// field, an unknown variant, a bad length, or a custom reader's complaint.
        Data,
    };

    ReadError(Kind kind, std::string message, std::optional<Position> position = std::nullopt);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& message() const { return m_message; }
    [[nodiscard]] const std::optional<Position>& position() const { return m_position; }
    /// Dotted key path from the document root ("providers.x.model", "items[2].name"); empty when
    /// the source does not track one (the JSON sources do not).
    [[nodiscard]] const std::string& path() const { return m_path; }

    /// The message, then " at line L column C" when positioned.
    [[nodiscard]] std::string display() const;

    void set_position(Position position) { m_position = position; }
    void clear_position() { m_position.reset(); }
    /// Puts `segment` in front of the path: a key becomes "key." + path, an index segment written
    /// as "[3]" is joined without a dot.
    void prepend_path(std::string_view segment);

    friend bool operator==(const ReadError&, const ReadError&) = default;

private:
    Kind m_kind;
    std::string m_message;
    std::optional<Position> m_position;
    std::string m_path;
};

template <class T>
using Result = std::expected<T, ReadError>;
using Status = std::expected<void, ReadError>;

} // namespace qorva_json
