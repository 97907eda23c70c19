#pragma once
// UTF-8 validation, lossy decoding and character-boundary arithmetic.
//
// Text that enters the program from outside (process output, files, network) may hold any bytes;
// records hold valid UTF-8 only. `to_utf8_lossy` and `Utf8StreamDecoder` make text valid by
// replacing every ill-formed sequence with U+FFFD, one replacement per maximal ill-formed subpart
// (the Unicode "best practice" that most decoders follow):
//
//     std::string text = qorva_base::to_utf8_lossy(bytes);
//
//     qorva_base::Utf8StreamDecoder decoder;          // chunks split anywhere
//     for (auto chunk : chunks) out += decoder.feed(chunk);
//     out += decoder.finish();                         // U+FFFD for a cut-off last character
//
// Byte offsets below are offsets into the UTF-8 bytes. A character boundary is offset 0, the
// text's size, or an offset whose byte is not a continuation byte (10xxxxxx).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_base {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';
inline constexpr std::string_view kReplacementCharacterUtf8 = "\xEF\xBF\xBD";

/// How one step of decoding ended.
enum class Utf8Status {
    Valid,      ///< a complete, well-formed character
    Invalid,    ///< an ill-formed sequence: stands for one U+FFFD
    Incomplete, ///< a well-formed start of a character that the input ends inside of
};

struct DecodedChar {
    /// The character; U+FFFD unless `status` is Valid.
    char32_t code_point = kReplacementCharacter;
    /// Bytes taken: the character's length, or the length of the maximal ill-formed subpart
    /// (at least 1), or for Incomplete the bytes up to the end of the input.
    std::size_t length = 0;
    Utf8Status status = Utf8Status::Invalid;
};

/// Decodes the character that starts at `index` (which must be < text.size()).
[[nodiscard]] DecodedChar decode_utf8_char(std::string_view text, std::size_t index);

/// True when every byte belongs to a well-formed character (no overlong forms, no surrogates,
/// nothing above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

/// Length of the longest prefix of `bytes` that is valid UTF-8.
[[nodiscard]] std::size_t valid_utf8_prefix_length(std::string_view bytes);

/// `bytes` as valid UTF-8: each ill-formed subpart, including a cut-off last character, becomes
/// U+FFFD. Valid input comes back unchanged.
[[nodiscard]] std::string to_utf8_lossy(std::string_view bytes);

/// Appends the UTF-8 form of `code_point`; surrogates and values above U+10FFFF append U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

/// Lossy decoding of a byte stream that arrives in chunks. A character split across two chunks
/// comes out whole; a well-formed start of a character at a chunk's end is kept back (at most 3
/// bytes) until the next chunk decides it. Not thread-safe; one decoder per stream.
class Utf8StreamDecoder {
public:
    /// Decodes `chunk` and returns the valid UTF-8 that is complete so far.
    [[nodiscard]] std::string feed(std::string_view chunk);
    /// Same as `feed`, appending to `out`.
    void feed_into(std::string_view chunk, std::string& out);
    /// Ends the stream: returns U+FFFD when a cut-off character is pending, else "". The decoder
    /// can be used again for a new stream afterwards.
    [[nodiscard]] std::string finish();
    /// True while bytes of an incomplete character are held back.
    [[nodiscard]] bool has_pending() const { return !m_pending.empty(); }

private:
    std::string m_pending;
};

/// True when `index` is a character boundary of `text` (0 and text.size() always are; an index
/// beyond the end is not).
[[nodiscard]] bool is_char_boundary(std::string_view text, std::size_t index);

/// The last character boundary at or before `index`; text.size() when `index` is beyond the end.
[[nodiscard]] std::size_t floor_char_boundary(std::string_view text, std::size_t index);

/// The first character boundary at or after `index`; text.size() when `index` is beyond the end.
[[nodiscard]] std::size_t ceil_char_boundary(std::string_view text, std::size_t index);

/// The longest prefix of `text` that has at most `max_bytes` bytes and ends on a character
/// boundary.
[[nodiscard]] std::string_view truncate_to_bytes(std::string_view text, std::size_t max_bytes);

/// Number of characters (code points). Each ill-formed subpart counts as one character, as it
/// would after lossy decoding.
[[nodiscard]] std::size_t code_point_count(std::string_view text);

/// Byte offset where character number `n` (0-based) starts; text.size() when the text has at
/// most `n` characters.
[[nodiscard]] std::size_t byte_offset_of_code_point(std::string_view text, std::size_t n);

/// The first `max_code_points` characters of `text` (the whole text when it has fewer).
[[nodiscard]] std::string_view truncate_to_code_points(std::string_view text,
                                                       std::size_t max_code_points);

/// A file name or path, whose bytes need not be UTF-8, as a text that names it again (what a tool
/// prints for a name the model may hand back): well-formed characters as they are, each byte of
/// an ill-formed subpart as "\xNN" (two lower-case hex digits). Valid UTF-8 comes back unchanged.
///
///     name_as_text("bad\xff\xfename.txt") == "bad\\xff\\xfename.txt"
[[nodiscard]] std::string name_as_text(std::string_view bytes);

/// The bytes a text of `name_as_text` stands for: every "\x" followed by two hex digits (either
/// case) taken as that byte. Nothing when `text` holds no such escape. A name whose own bytes are
/// a backslash, "x" and two hex digits is spelled the same way, so a caller tries `text` itself
/// first.
[[nodiscard]] std::optional<std::string> name_from_text(std::string_view text);

} // namespace qorva_base
