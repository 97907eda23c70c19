#pragma once
// Text embeddings of the memory store: the `Embedder` interface, its one implementation, a
// local feature-hashing embedder with no model, and the stored form of a vector (little-endian
// 32-bit floats, no header). Stored vectors are compared with fresh ones in every later run, so
// the hashed embedder is fixed to the bit and its domain tag is stored data that never changes.
//
//     qorva_memory::HashedEmbedder embedder;
//     auto v = embedder.embed("abc");                 // 384 floats, v[109] = v[203] = 0.70710677
//     auto blob = qorva_memory::encode_embedding(*v); // 1,536 bytes

#include <cstdint>
#include <qorva_memory/memory.hpp>
#include <span>
#include <string_view>
#include <vector>

namespace qorva_memory {

class Embedder {
public:
    virtual ~Embedder() = default;
    /// The vector of `text`, or `Embedding`.
    [[nodiscard]] virtual MemoryResult<std::vector<float>> embed(std::string_view text) const = 0;
    [[nodiscard]] virtual std::size_t dim() const = 0;
    [[nodiscard]] virtual std::string_view model_id() const = 0;
};

/// Tokens are runs of alphanumeric characters (Unicode Alphabetic, Nd, Nl, No), each character
/// fully lower-cased on its own, at least 2 bytes long; each token adds 1.0 to two components
/// chosen by SipHash-1-3 of "qorva-memory-embed", 0xFF, the token, 0xFF; the result is
/// normalised. No token: the unit vector of component 0.
class HashedEmbedder final : public Embedder {
public:
    static constexpr std::size_t dimensions = 384;
    MemoryResult<std::vector<float>> embed(std::string_view text) const override;
    std::size_t dim() const override { return dimensions; }
    std::string_view model_id() const override { return "hashed/384"; }
};

/// `HashedEmbedder::embed`.
[[nodiscard]] MemoryResult<std::vector<float>> hashed_embed(std::string_view text);

/// The components in order, 4 bytes little-endian each.
[[nodiscard]] std::vector<std::uint8_t> encode_embedding(std::span<const float> vector);
/// The inverse; `Embedding` "blob length {n} not a multiple of 4" otherwise.
[[nodiscard]] MemoryResult<std::vector<float>> decode_embedding(std::span<const std::uint8_t> blob);

/// Unicode alphanumeric: the Alphabetic property, or general category Nd, Nl or No.
[[nodiscard]] bool is_alphanumeric(char32_t c);

} // namespace qorva_memory
