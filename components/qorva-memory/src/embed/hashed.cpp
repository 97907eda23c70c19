/*
 * Turns text into a fixed-length vector by hashing its words, with no model involved, so the same
 * text gives the same vector. The text is cut into lower-cased runs of letters and digits, each
 * run is hashed and counted in two buckets, and the counts are scaled to unit length. Two further
 * functions carry such vectors to and from byte blobs. The only shared state is a prepared hasher,
 * which is copied and not changed after its first use.
 */
#include <qorva_memory/embed/hashed.hpp>

#include <qorva_base/siphash.hpp>
#include <qorva_base/utf8.hpp>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace qorva_memory {

namespace {

// Part of every token's hash: changing it moves tokens to other buckets, so vectors made before
// and after no longer compare.
constexpr std::string_view domain_tag = "qorva-memory-embed";

/// The hasher with the domain tag and its 0xFF already written; each token continues a copy.
const qorva_base::SipHasher13& tagged_hasher() {
    static const qorva_base::SipHasher13 hasher = [] {
        qorva_base::SipHasher13 h;
        h.write(domain_tag);
        h.write_u8(0xFF);
        return h;
    }();
    return hasher;
}

/// Appends the full lower-case mapping of `c` alone (no context: a lone capital sigma is σ).
void append_lowercase(std::string& token, char32_t c) {
    if (c < 0x80) {
        token += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
        return;
    }
    // A code point takes at most two UTF-16 units, but its lower-case form can be longer: U+0130
    // becomes "i" plus U+0307.
    std::array<UChar, 2> source{};
    int32_t source_length = 0;
    U16_APPEND_UNSAFE(source.data(), source_length, static_cast<UChar32>(c));
    std::array<UChar, 8> lowered{};
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                        source.data(), source_length, "", &status);
    if (U_FAILURE(status)) {
        qorva_base::append_utf8(token, c);
        return;
    }
    for (int32_t i = 0; i < length;) {
        UChar32 out = 0;
        U16_NEXT_UNSAFE(lowered.data(), i, out);
        qorva_base::append_utf8(token, static_cast<char32_t>(out));
    }
}

void add_token(std::array<float, HashedEmbedder::dimensions>& v, const std::string& token) {
    // The length is in bytes: a lone "a" is dropped, while a lone "é" (two bytes) counts. Empty
    // tokens stop here too, so callers flush without checking.
    if (token.size() < 2) return;
    qorva_base::SipHasher13 hasher = tagged_hasher();
    hasher.write(token);
    hasher.write_u8(0xFF);
    const std::uint64_t h = hasher.finish();
    // One hash picks both buckets, from its whole value and from its bits above the lowest 16. If
    // they coincide, that bucket gains 2.
    v[h % HashedEmbedder::dimensions] += 1.0F;
    v[(h >> 16) % HashedEmbedder::dimensions] += 1.0F;
}

} // namespace

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const auto code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC)) return true;
    const auto category = u_charType(code);
    return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
           category == U_OTHER_NUMBER;
}

MemoryResult<std::vector<float>> HashedEmbedder::embed(std::string_view text) const {
    return hashed_embed(text);
}

MemoryResult<std::vector<float>> hashed_embed(std::string_view text) {
    std::array<float, HashedEmbedder::dimensions> v{};
    if (text.empty()) {
        v[0] = 1.0F;
        return std::vector<float>(v.begin(), v.end());
    }
    std::string token;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // This shortcut must agree with is_alphanumeric and append_lowercase, or ASCII text would
        // be split differently.
        if (byte < 0x80) {
            // ASCII: a letter or digit continues the token, anything else ends it.
            if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z')) {
                token += static_cast<char>(byte);
            } else if (byte >= 'A' && byte <= 'Z') {
                token += static_cast<char>(byte + ('a' - 'A'));
            } else {
                add_token(v, token);
                token.clear();
            }
            ++i;
            continue;
        }
        const auto decoded = qorva_base::decode_utf8_char(text, i);
        // Advancing by at least one byte guarantees the loop ends; malformed input separates
        // tokens as punctuation does.
        i += decoded.length > 0 ? decoded.length : 1;
        if (decoded.status == qorva_base::Utf8Status::Valid && is_alphanumeric(decoded.code_point)) {
            append_lowercase(token, decoded.code_point);
        } else {
            add_token(v, token);
            token.clear();
        }
    }
    // Text ending in a letter or digit has no separator to flush its last token.
    add_token(v, token);

    double sum = -0.0;
    for (float x : v) sum += static_cast<double>(x * x);
    const auto norm = static_cast<float>(std::sqrt(sum));
    // "foo foo" puts 2 in two distinct buckets: the norm is √8, so each becomes about 0.707. Text
    // without a countable token, such as "a !", would divide by zero, so it gets the empty text's
    // vector.
    if (norm > std::numeric_limits<float>::epsilon()) {
        for (float& x : v) x = x / norm;
    } else {
        v[0] = 1.0F;
    }
    for (float x : v) {
        if (!std::isfinite(x)) return std::unexpected(MemoryError::embedding("non-finite vector"));
    }
    return std::vector<float>(v.begin(), v.end());
}

// Writes the lowest byte first whatever the host's byte order: 1.0F (0x3F800000) becomes 00 00 80
// 3F.
std::vector<std::uint8_t> encode_embedding(std::span<const float> vector) {
    std::vector<std::uint8_t> blob(vector.size() * 4);
    for (std::size_t i = 0; i < vector.size(); ++i) {
        const auto bits = std::bit_cast<std::uint32_t>(vector[i]);
        for (int b = 0; b < 4; ++b) blob[4 * i + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
    return blob;
}

// Reverses encode_embedding bit for bit; an empty blob gives an empty vector.
MemoryResult<std::vector<float>> decode_embedding(std::span<const std::uint8_t> blob) {
    if (blob.size() % 4 != 0) {
        return std::unexpected(
            MemoryError::embedding(fmt::format("blob length {} not a multiple of 4", blob.size())));
    }
    std::vector<float> vector(blob.size() / 4);
    for (std::size_t i = 0; i < vector.size(); ++i) {
        std::uint32_t bits = 0;
        for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(blob[4 * i + b]) << (8 * b);
        vector[i] = std::bit_cast<float>(bits);
    }
    return vector;
}

} // namespace qorva_memory
