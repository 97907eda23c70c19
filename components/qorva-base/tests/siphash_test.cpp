#include <gtest/gtest.h>
#include <qorva_base/siphash.hpp>
#include <string>
#include <vector>

namespace qorva_base {
namespace {

// Key 00 01 … 0f, as the two little-endian halves.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// The message 00 01 … (n-1).
std::string counting_bytes(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(static_cast<char>(i));
    return out;
}

struct Vector {
    std::size_t length;
    std::uint64_t hash;
};

// SipHash-2-4: the reference vectors of the SipHash paper and its reference code (vectors.h,
// read as little-endian 64-bit words), for message lengths 0..16 and 63.
const std::vector<Vector> kSipHash24 = {
    {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
    {3, 0x85676696d7fb7e2dULL},  {4, 0xcf2794e0277187b7ULL},  {5, 0x18765564cd99a68dULL},
    {6, 0xcbc9466e58fee3ceULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
    {9, 0x9e0082df0ba9e4b0ULL},  {10, 0x7a5dbbc594ddb9f3ULL}, {11, 0xf4b32f46226bada7ULL},
    {12, 0x751e8fbc860ee5fbULL}, {13, 0x14ea5627c0843d90ULL}, {14, 0xf723ca908e7af2eeULL},
    {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL}, {63, 0x958a324ceb064572ULL},
};

// SipHash-1-3 with the same keys and messages. The paper publishes no 1-3 vectors; these come
// from a separate transcription of the reference algorithm with one compression and three
// finalisation rounds (a Python script, not this code), and the first two agree with the 1-3
// vectors that the Rust standard library tests against (dc c4 0f 05 58 01 ac ab and
// 93 ca 57 7d f3 9b f4 c9 as bytes).
const std::vector<Vector> kSipHash13 = {
    {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {2, 0x82cb9b024dc7d44dULL},
    {3, 0x8bf80ab8e7ddf7fbULL},  {4, 0xcf75576088d38328ULL},  {5, 0xdef9d52f49533b67ULL},
    {6, 0xc50d2b50c59f22a7ULL},  {7, 0xd3927d989bb11140ULL},  {8, 0x369095118d299a8eULL},
    {9, 0x25a48eb36c063de4ULL},  {10, 0x79de85ee92ff097fULL}, {11, 0x70c118c1f94dc352ULL},
    {12, 0x78a384b157b4d9a2ULL}, {13, 0x306f760c1229ffa7ULL}, {14, 0x605aa111c0f95d34ULL},
    {15, 0xd320d86d2a519956ULL}, {16, 0xcc4fdd1a7d908b66ULL}, {63, 0x9d199062b7bbb3a8ULL},
};

TEST(SipHashTest, SipHash24ReferenceVectors) {
    for (const Vector& v : kSipHash24) {
        EXPECT_EQ(siphash24(counting_bytes(v.length), kK0, kK1), v.hash) << v.length;
    }
}

TEST(SipHashTest, SipHash13Vectors) {
    for (const Vector& v : kSipHash13) {
        EXPECT_EQ(siphash13(counting_bytes(v.length), kK0, kK1), v.hash) << v.length;
    }
}

TEST(SipHashTest, ZeroKeyAsTheFingerprintsUseIt) {
    // Same separate transcription, keys 0 and 0.
    EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);
    SipHasher13 h;
    h.write_str("abc"); // "abc" then 0xFF
    EXPECT_EQ(h.finish(), 0xef09e0f4895a251dULL);
    EXPECT_EQ(siphash13("abc\xFF"), 0xef09e0f4895a251dULL);
}

TEST(SipHashTest, StreamingEqualsOneShotForEverySplit) {
    const std::string message = counting_bytes(63);
    for (std::size_t a = 0; a <= message.size(); a += 3) {
        for (std::size_t b = a; b <= message.size(); b += 5) {
            SipHasher13 h13(kK0, kK1);
            SipHasher24 h24(kK0, kK1);
            h13.write(std::string_view(message).substr(0, a));
            h13.write(std::string_view(message).substr(a, b - a));
            h13.write(std::string_view(message).substr(b));
            h24.write(std::string_view(message).substr(0, a));
            h24.write(std::string_view(message).substr(a, b - a));
            h24.write(std::string_view(message).substr(b));
            ASSERT_EQ(h13.finish(), kSipHash13.back().hash) << a << "," << b;
            ASSERT_EQ(h24.finish(), kSipHash24.back().hash) << a << "," << b;
        }
    }
}

TEST(SipHashTest, IntegerWritesAreLittleEndianBytes) {
    SipHasher13 ints;
    ints.write_u8(0x01);
    ints.write_u16_le(0x0302);
    ints.write_u32_le(0x07060504);
    ints.write_u64_le(0x0f0e0d0c0b0a0908ULL);
    SipHasher13 bytes;
    bytes.write(
        std::string_view("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 15));
    EXPECT_EQ(ints.finish(), bytes.finish());
}

TEST(SipHashTest, FinishDoesNotEndTheStream) {
    SipHasher24 h(kK0, kK1);
    h.write(counting_bytes(8));
    EXPECT_EQ(h.finish(), kSipHash24[8].hash);
    EXPECT_EQ(h.finish(), kSipHash24[8].hash);
    h.write(std::string_view("\x08", 1));
    EXPECT_EQ(h.finish(), kSipHash24[9].hash);
}

} // namespace
} // namespace qorva_base
