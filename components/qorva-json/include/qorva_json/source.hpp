#pragma once
// Sources: where a record reader takes its input from.
//
// A Source is a pull interface at token granularity, the only thing the record framework
// (record.hpp) knows about its input. Three sources exist here:
//   - TextSource reads JSON text directly: strict, positioned errors, nesting limit 127;
//   - ValueSource walks an already parsed Value (no positions; object members in key order);
//   - BufferSource reads what a tagged enum kept aside (text slices or Values), without
//     positions, duplicates and member order intact.
//
// Adding a source (a TOML table, a YAML mapping): derive from Source and implement the calls
// below over the foreign node tree, in the way ValueSource walks a Value:
//   - peek() names the next value's Kind (a TOML date-time can be offered as a String);
//   - begin_object()/next_key() walk a table, begin_array()/next_element() an array; a scalar
//     read on a value of another kind returns invalid_type(*this, "<kind>") (record.hpp);
//   - capture() converts a node to a Value; keep() may stay the default (a captured Value);
//   - error() builds an error at the current node (attach a Position and, through
//     ReadError::prepend_path, the key path), and locate() fills in what is missing on an error
//     that travelled up from a nested read: records, sequences and maps call it on every error
//     that leaves them, so a key path can be built one step at a time as the error travels up;
//   - mark()/rewind() may stay unsupported: they only enable a fast path.
// Every record declaration then reads the foreign document with the same rules and texts.

#include <qorva_json/error.hpp>
#include <qorva_json/value.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_json {

/// The JSON type of the next value.
enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

/// A number as read: a non-negative integer that fits u64, a negative one that fits i64, or a
/// float (everything else: fractions, exponents, integers too large for 64 bits, and -0).
struct Number {
    enum class Type : std::uint8_t { Unsigned, Signed, Float };
    Type type = Type::Unsigned;
    union {
        std::uint64_t u = 0;
        std::int64_t i;
        double f;
    };

    static Number from_unsigned(std::uint64_t v) { Number n; n.type = Type::Unsigned; n.u = v; return n; }
    static Number from_signed(std::int64_t v) { Number n; n.type = Type::Signed; n.i = v; return n; }
    static Number from_float(double v) { Number n; n.type = Type::Float; n.f = v; return n; }
};

/// A value kept aside unread, to be read later through a BufferSource: a slice of JSON text
/// whose syntax was already checked (pointing into the text being read), or a Value (pointing
/// into the tree being walked, or owned). Duplicated keys inside it are kept.
struct Buffered {
    std::string_view text;
    const Value* value = nullptr;
    std::shared_ptr<const Value> owned;
};

/// Members of an object kept aside in the order they were read (duplicates included); the
/// buffer of an internally tagged enum.
using Members = std::vector<std::pair<std::string, Buffered>>;
using Elements = std::vector<Buffered>;

class Source {
public:
    /// A point to come back to (see mark()).
    struct Mark {
        std::uint64_t offset = 0;
        std::uint32_t depth = 0;
    };

    virtual ~Source() = default;

    /// Kind of the next value, not consumed. Text sources report malformed text and the end of
    /// input here ("expected value", "EOF while parsing a value").
    [[nodiscard]] virtual Result<Kind> peek() = 0;

    // Scalars. Each consumes the next value; called on a value of another kind it fails with
    // "invalid type: <found>, expected <kind>".
    [[nodiscard]] virtual Status read_null() = 0;
    [[nodiscard]] virtual Result<bool> read_bool() = 0;
    [[nodiscard]] virtual Result<Number> read_number() = 0;
    /// The text of the next string, valid until the next call on this source.
    [[nodiscard]] virtual Result<std::string_view> read_string() = 0;

    // Containers. begin_object() enters an object; next_key() then gives each key (valid until
    // the next call) with the value to be read or skipped next, and std::nullopt once the object
    // has ended. Arrays alike: next_element() is true while an element follows.
    [[nodiscard]] virtual Status begin_object() = 0;
    [[nodiscard]] virtual Result<std::optional<std::string_view>> next_key() = 0;
    [[nodiscard]] virtual Status begin_array() = 0;
    [[nodiscard]] virtual Result<bool> next_element() = 0;

    /// Consumes the next value whole without keeping it (a text source still checks its syntax).
    [[nodiscard]] virtual Status skip() = 0;
    /// Consumes the next value whole into `out` (a repeated key: the later member wins).
    [[nodiscard]] virtual Status capture(Value& out) = 0;
    /// Consumes the next value whole and keeps it for a later read, duplicates and all. The
    /// default captures into an owned Value; text and value sources keep a slice or a pointer.
    [[nodiscard]] virtual Status keep(Buffered& out);

    /// An error at the current place: positioned by text sources, bare for value sources.
    [[nodiscard]] virtual ReadError error(ReadError::Kind kind, std::string message) const = 0;
    [[nodiscard]] ReadError data_error(std::string message) const {
        return error(ReadError::Kind::Data, std::move(message));
    }
    /// An error about the value in view (just peeked, not consumed); text sources count its first
    /// character as read.
    [[nodiscard]] virtual ReadError peek_error(ReadError::Kind kind, std::string message) const {
        return error(kind, std::move(message));
    }
    /// Fills in the position (and, for sources that have one, the path) of an error that came
    /// out of a nested read without one; an error that already has a position is left alone.
    virtual void locate(ReadError& error) const = 0;

    /// Sources that can go back return a mark of the place before the next value; rewind()
    /// returns there. Used only to read a tagged record directly when its tag comes first.
    [[nodiscard]] virtual std::optional<Mark> mark() const { return std::nullopt; }
    /// True for a source that reads JSON text (directly or through a wrapper): surplus array
    /// elements are then a syntax error ("trailing characters") rather than a length error.
    [[nodiscard]] virtual bool reads_text() const { return false; }
    virtual void rewind(const Mark&) {}
};

namespace detail {
struct TextScanner;
}

/// Strict JSON text. Whitespace is space, tab, line feed and carriage return; strings must be
/// valid UTF-8; at most 127 levels of nesting ("recursion limit exceeded" at the 128th).
/// Positions: an error about a character in view counts that character as consumed; an error
/// after a value points just after it.
class TextSource final : public Source {
public:
    explicit TextSource(std::string_view text);

    [[nodiscard]] Result<Kind> peek() override;
    [[nodiscard]] Status read_null() override;
    [[nodiscard]] Result<bool> read_bool() override;
    [[nodiscard]] Result<Number> read_number() override;
    [[nodiscard]] Result<std::string_view> read_string() override;
    [[nodiscard]] Status begin_object() override;
    [[nodiscard]] Result<std::optional<std::string_view>> next_key() override;
    [[nodiscard]] Status begin_array() override;
    [[nodiscard]] Result<bool> next_element() override;
    [[nodiscard]] Status skip() override;
    [[nodiscard]] Status capture(Value& out) override;
    [[nodiscard]] Status keep(Buffered& out) override;
    [[nodiscard]] ReadError error(ReadError::Kind kind, std::string message) const override;
    [[nodiscard]] ReadError peek_error(ReadError::Kind kind, std::string message) const override;
    void locate(ReadError& error) const override;
    [[nodiscard]] std::optional<Mark> mark() const override;
    void rewind(const Mark& mark) override;

    [[nodiscard]] bool reads_text() const override { return true; }

    /// After the top-level value: only whitespace may follow, else "trailing characters".
    [[nodiscard]] Status finish();
    /// Line and column after `offset` bytes of the text.
    [[nodiscard]] Position position_at(std::size_t offset) const;
    [[nodiscard]] std::size_t offset() const { return static_cast<std::size_t>(m_cur - m_begin); }

private:
    friend struct detail::TextScanner;

    const char* m_begin;
    const char* m_cur;
    const char* m_end;
    std::uint32_t m_depth = 0;
    // Per open container: whether the next key or element is its first (no comma before it).
    std::uint8_t m_first[130] = {};
    std::string m_scratch; // unescaped text of the last string that had escapes
};

/// Walks a Value; object members come in ascending key order. Errors carry no position. The
/// walked value must outlive the source.
class ValueSource final : public Source {
public:
    explicit ValueSource(const Value& root);
    ~ValueSource() override;
    ValueSource(ValueSource&&) noexcept;
    ValueSource& operator=(ValueSource&&) noexcept;

    [[nodiscard]] Result<Kind> peek() override;
    [[nodiscard]] Status read_null() override;
    [[nodiscard]] Result<bool> read_bool() override;
    [[nodiscard]] Result<Number> read_number() override;
    [[nodiscard]] Result<std::string_view> read_string() override;
    [[nodiscard]] Status begin_object() override;
    [[nodiscard]] Result<std::optional<std::string_view>> next_key() override;
    [[nodiscard]] Status begin_array() override;
    [[nodiscard]] Result<bool> next_element() override;
    [[nodiscard]] Status skip() override;
    [[nodiscard]] Status capture(Value& out) override;
    [[nodiscard]] Status keep(Buffered& out) override;
    [[nodiscard]] ReadError error(ReadError::Kind kind, std::string message) const override;
    void locate(ReadError& error) const override;

private:
    struct Frame;
    [[nodiscard]] Status expect_pending() const;

    const Value* m_value = nullptr; // the next value, while m_pending
    bool m_pending = false;
    std::vector<Frame> m_frames;
};

/// Reads what a record kept aside: an object of buffered members, an array of buffered
/// elements, or one buffered value. Errors carry no position (an enclosing record read from
/// text gives them its own). The buffers and what they point into must outlive the source.
class BufferSource final : public Source {
public:
    static BufferSource of_members(const Members& members);
    static BufferSource of_elements(const Elements& elements);
    static BufferSource of_value(const Buffered& value);
    ~BufferSource() override;
    BufferSource(BufferSource&&) noexcept;
    BufferSource& operator=(BufferSource&&) = delete;

    [[nodiscard]] Result<Kind> peek() override;
    [[nodiscard]] Status read_null() override;
    [[nodiscard]] Result<bool> read_bool() override;
    [[nodiscard]] Result<Number> read_number() override;
    [[nodiscard]] Result<std::string_view> read_string() override;
    [[nodiscard]] Status begin_object() override;
    [[nodiscard]] Result<std::optional<std::string_view>> next_key() override;
    [[nodiscard]] Status begin_array() override;
    [[nodiscard]] Result<bool> next_element() override;
    [[nodiscard]] Status skip() override;
    [[nodiscard]] Status capture(Value& out) override;
    [[nodiscard]] Status keep(Buffered& out) override;
    [[nodiscard]] ReadError error(ReadError::Kind kind, std::string message) const override;
    void locate(ReadError& error) const override;

private:
    enum class Root : std::uint8_t { Members, Elements, Single };
    struct Inner;
    BufferSource();
    Source* inner_for_value();
    void open(const Buffered& value);
    void after_scalar();

    Root m_root = Root::Single;
    const Members* m_members = nullptr;
    const Elements* m_elements = nullptr;
    bool m_root_begun = false;
    std::size_t m_index = 0;
    bool m_inner_active = false;   // a buffered value is being read
    std::uint32_t m_inner_depth = 0;
    std::unique_ptr<Inner> m_inner;
};

} // namespace qorva_json
