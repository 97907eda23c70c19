#pragma once
// JSON writers.
//
// One Writer serves every output: compact text (no blanks) or pretty text (two-space indent,
// `"key": value`, "[]" and "{}" for empty containers), appended to a std::string or streamed to
// a Sink in chunks. Values and records go through the same string escaping and number forms:
//   - strings escape only `"`, `\` and the controls below U+0020 (\b \t \n \f \r, else \u00xx
//     in lower-case hex); "/", DEL and well-formed non-ASCII text are written as they are, and
//     each ill-formed UTF-8 subpart as U+FFFD, so every text written is valid UTF-8;
//   - floats take the fewest digits that read back to the same value, in plain notation for
//     decimal exponents -5..15 ("0.0", "1.0", "100.0", "0.00123", "1000000000000000.0") and in
//     exponent notation otherwise ("1e+16", "1.5e-7"); -0.0 is "-0.0"; NaN and infinities are
//     written as null.
//
//     std::string out;
//     qorva_json::Writer w(out, qorva_json::Style::Pretty);
//     w.begin_object();
//     w.key("name");
//     w.write_string("x");
//     w.end_object();                       // out == "{\n  \"name\": \"x\"\n}"

#include <qorva_json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_json {

enum class Style : std::uint8_t { Compact, Pretty };

/// Where a streaming Writer hands its output, chunk by chunk.
class Sink {
public:
    virtual ~Sink() = default;
    /// Takes one chunk; false when the output failed (the writer then stops writing).
    [[nodiscard]] virtual bool write(std::string_view chunk) = 0;
};

class Writer {
public:
    /// Appends to `out`.
    explicit Writer(std::string& out, Style style = Style::Compact);
    /// Streams to `sink` through a buffer of `buffer_size` bytes; output longer than the buffer
    /// reaches the sink in several chunks. Call flush() at the end (the destructor does too).
    Writer(Sink& sink, Style style = Style::Compact, std::size_t buffer_size = 8192);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void write_null();
    void write_bool(bool value);
    void write_int(std::int64_t value);
    void write_uint(std::uint64_t value);
    void write_double(double value);
    void write_string(std::string_view text);
    /// A whole Value; objects come out in key order.
    void write_value(const Value& value);

    void begin_object();
    /// The key of the next member; its value follows with one of the write calls.
    void key(std::string_view name);
    void end_object();
    void begin_array();
    void end_array();

    /// Bytes as they are, outside the JSON structure (a line feed after an event).
    void raw(std::string_view bytes);

    /// Streaming: hands what is buffered to the sink. False once the sink has failed.
    bool flush();
    /// False once the sink has failed; always true when writing to a string.
    [[nodiscard]] bool ok() const { return !m_failed; }
    [[nodiscard]] Style style() const { return m_style; }

private:
    void before_value();
    void after_token() {
        if (m_sink != nullptr && m_out->size() >= m_limit) {
            drain();
        }
    }
    void drain();
    void newline_indent(std::size_t depth);
    void value_compact(const Value& value);
    void value_pretty(const Value& value, std::size_t depth);
    void string_body(std::string_view text);

    std::string* m_out;
    Sink* m_sink = nullptr;
    std::string m_buffer;
    std::size_t m_limit = 0;
    Style m_style;
    bool m_failed = false;
    bool m_after_key = false;
    std::vector<std::uint8_t> m_has_items; // per open container: something written in it yet
};

/// `value` as compact JSON, appended to `out`.
void append_compact(std::string& out, const Value& value);
/// `value` as pretty JSON (no line feed after the last brace), appended to `out`.
void append_pretty(std::string& out, const Value& value);
[[nodiscard]] std::string to_compact(const Value& value);
/// The length of `to_compact(value)`, counted without writing the text (a size estimate's
/// figure for values it meets at every request).
[[nodiscard]] std::size_t compact_size(const Value& value);

/// Whether every text in `value` (strings and object keys, at any depth) is valid UTF-8, so that
/// its JSON text holds them unmended.
[[nodiscard]] bool all_text_valid_utf8(const Value& value);
[[nodiscard]] std::string to_pretty(const Value& value);

/// `text` escaped and quoted, appended to `out`.
void append_quoted(std::string& out, std::string_view text);
/// The float form used by the writers ("1.0", "1e+16", "null" for non-finite values).
void append_double(std::string& out, double value);
[[nodiscard]] std::string format_double(double value);

} // namespace qorva_json
