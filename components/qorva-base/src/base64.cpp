/*
 * Turns bytes into Base64 text and back, in the standard or the URL-safe alphabet, with '='
 * padding where the variant asks for it. Encoding packs three bytes into 24 bits and writes them
 * as four characters. Decoding looks characters up in a table inverted from the same alphabet
 * string and collects six bits at a time. A foreign character, an impossible length or stray low
 * bits gives nothing instead of a partial result.
 */
#include <qorva_base/base64.hpp>

#include <array>
#include <cstdint>

namespace qorva_base {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool url_safe(Base64 variant) { return variant == Base64::UrlSafe || variant == Base64::UrlSafeUnpadded; }
bool padded(Base64 variant) { return variant == Base64::Standard || variant == Base64::UrlSafe; }

/// The value of each byte in the alphabet, or -1.
std::array<std::int8_t, 256> decoding_table(std::string_view alphabet) {
    std::array<std::int8_t, 256> table{};
    // The zeroed array would give bytes outside the alphabet the value of 'A', so -1 is written
    // first.
    table.fill(-1);
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

} // namespace

std::string base64_encode(std::string_view bytes, Base64 variant) {
    const std::string_view alphabet = url_safe(variant) ? kUrlSafe : kStandard;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                                (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The one or two bytes left sit at the top of the 24 bits with zeros below: "Ma" is
        // 0x4D6100, which gives 19, 22 and 4, so "TWE" and one '='. A single byte gives two
        // characters and two '='.
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (rest == 2) out += alphabet[(n >> 6) & 63];
        if (padded(variant)) out.append(rest == 2 ? 1 : 2, '=');
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64 variant) {
    return base64_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), variant);
}

std::optional<std::string> base64_decode(std::string_view text, Base64 variant, MissingPadding missing) {
    static const auto standard = decoding_table(kStandard);
    static const auto safe = decoding_table(kUrlSafe);
    const auto& table = url_safe(variant) ? safe : standard;

    if (padded(variant) && missing == MissingPadding::Refuse && text.size() % 4 != 0) return std::nullopt;
    // Padding comes off only at a multiple of four. A '=' that stays, as in "TW=" or in an
    // unpadded variant, has no table value and is refused in the loop.
    if (padded(variant) && text.size() % 4 == 0 && !text.empty()) {
        if (text.ends_with("==")) text.remove_suffix(2);
        else if (text.ends_with("=")) text.remove_suffix(1);
    }
    // One leftover character carries only six bits: no whole byte.
    if (text.size() % 4 == 1) return std::nullopt;

    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : text) {
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // At most six bits wait between characters, so what the shift pushes out of acc was
        // already written. "TWE" ends with two spare zero bits; "TWF" would leave 01 there and is
        // refused.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // The bits below the last whole byte must be zero, so that each text has one decoding.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

} // namespace qorva_base
