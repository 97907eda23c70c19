#pragma once
// Base64 in its two alphabets (RFC 4648): the standard one ("+/") and the URL-safe one ("-_"),
// padded with "=" or not.
//
//     qorva_base::base64_encode("hi");                                       // "aGk="
//     qorva_base::base64_encode(bytes, qorva_base::Base64::UrlSafeUnpadded);  // JWT segments
//     auto raw = qorva_base::base64_decode(text);   // std::nullopt for anything but Base64
//
// The decoder is strict: it refuses characters outside the alphabet, white space included, a
// length that cannot be Base64, and padding where the variant has none (the padded variants also
// take an unpadded text, since many producers leave the padding out).

#include <optional>
#include <string>
#include <string_view>

namespace qorva_base {

enum class Base64 { Standard, StandardUnpadded, UrlSafe, UrlSafeUnpadded };

[[nodiscard]] std::string base64_encode(std::string_view bytes, Base64 variant = Base64::Standard);

[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text, Base64 variant = Base64::Standard);

} // namespace qorva_base
