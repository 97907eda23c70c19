#pragma once
// Unicode text helpers: White_Space trimming and splitting, full case mapping, ASCII helpers.
//
// "White space" here is the Unicode White_Space property (25 code points: tab through carriage
// return, space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000), not just ASCII blanks:
//
//     qorva_base::trim("\u3000 hello\n")   // "hello"
//     qorva_base::to_lowercase("ÀΣ")        // "àς"  (full mapping, final sigma)
//
// Inputs are expected to be UTF-8. An ill-formed byte is never taken for white space, and the
// case mappings treat ill-formed input as its lossy decoding (U+FFFD for each bad subpart).

#include <string>
#include <string_view>
#include <vector>

namespace qorva_base {

/// True for the code points of the Unicode White_Space property.
[[nodiscard]] bool is_whitespace(char32_t code_point);

/// `text` without leading and trailing White_Space characters.
[[nodiscard]] std::string_view trim(std::string_view text);
/// `text` without leading White_Space characters.
[[nodiscard]] std::string_view trim_start(std::string_view text);
/// `text` without trailing White_Space characters.
[[nodiscard]] std::string_view trim_end(std::string_view text);

/// Full lower-case mapping in the root locale (ICU): "İ" becomes "i̇", a final "Σ" becomes "ς".
[[nodiscard]] std::string to_lowercase(std::string_view text);
/// Full upper-case mapping in the root locale (ICU): "ß" becomes "SS".
[[nodiscard]] std::string to_uppercase(std::string_view text);

/// `text` with A-Z mapped to a-z; every other byte unchanged.
[[nodiscard]] std::string to_ascii_lowercase(std::string_view text);
/// `text` with a-z mapped to A-Z; every other byte unchanged.
[[nodiscard]] std::string to_ascii_uppercase(std::string_view text);
/// Byte-wise equality ignoring ASCII case.
[[nodiscard]] bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

/// The value of an ASCII hexadecimal digit (either case), or -1 for any other byte.
[[nodiscard]] constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

enum class PlusAsSpace { No, Yes };

/// `text` with every "%XX" (two hex digits) replaced by that byte, and with `PlusAsSpace::Yes`
/// every "+" by a space (form encoding). A "%" not followed by two hex digits stays as it is. The
/// result is bytes: callers that need UTF-8 make it valid themselves.
[[nodiscard]] std::string percent_decode(std::string_view text,
                                         PlusAsSpace plus = PlusAsSpace::No);

/// The pieces of `text` between occurrences of `separator` (which must not be empty), empty
/// pieces included: split("a,,b,", ",") is {"a", "", "b", ""}; split("", ",") is {""}.
[[nodiscard]] std::vector<std::string_view> split(std::string_view text,
                                                  std::string_view separator);

/// The non-empty pieces of `text` between runs of White_Space characters.
[[nodiscard]] std::vector<std::string_view> split_whitespace(std::string_view text);

/// The lines of `text`: split at "\n", a "\r" before the "\n" dropped, no empty last line for a
/// final "\n"; lines("") is {}.
[[nodiscard]] std::vector<std::string_view> lines(std::string_view text);

} // namespace qorva_base
