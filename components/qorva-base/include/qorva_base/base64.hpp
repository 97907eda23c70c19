#pragma once
// Base64 in its two alphabets (RFC 4648): the standard one ("+/") and the URL-safe one ("-_"),
// padded with "=" or not.
//
//     qorva_base::base64_encode("hi");                                       // "aGk="
//     qorva_base::base64_encode(bytes, qorva_base::Base64::UrlSafeUnpadded);  // JWT segments
//     auto raw = qorva_base::base64_decode(text);   // std::nullopt for anything but Base64
//
// The decoder is strict: it refuses characters outside the alphabet, white space included, a
// length that cannot be Base64, non-zero bits after the last byte, and padding where the variant
// has none. The padded variants also take an unpadded text, since many producers leave the
// padding out, unless the caller wants the one canonical text (keys, signed frames):
//
//     qorva_base::base64_decode(key, qorva_base::Base64::Standard, qorva_base::MissingPadding::Refuse);

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorva_base {

enum class Base64 { Standard, StandardUnpadded, UrlSafe, UrlSafeUnpadded };

[[nodiscard]] std::string base64_encode(std::string_view bytes, Base64 variant = Base64::Standard);

/// The same for raw bytes (image buffers, keys).
[[nodiscard]] std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant = Base64::Standard);

/// Whether a padded variant's decoder takes a text whose "=" padding was left out.
enum class MissingPadding { Accept, Refuse };

/// The decoded bytes, or std::nullopt for a text that is not Base64 of the variant.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text, Base64 variant = Base64::Standard,
                                                       MissingPadding missing = MissingPadding::Accept);

} // namespace qorva_base
