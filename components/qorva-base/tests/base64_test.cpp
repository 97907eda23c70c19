/*
 * Checks base64 encoding and strict decoding in four variants, and integer arithmetic that stops
 * at a type's limits instead of wrapping. Each encoding row is run in both directions, so it pins
 * the text and the way back. Decoding gives a value or none, which keeps a refused text apart from
 * the empty string that an empty text decodes to.
 */
#include <qorva_base/base64.hpp>
#include <qorva_base/saturating.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

using qorva_base::Base64;
using qorva_base::base64_decode;
using qorva_base::base64_encode;

TEST(Base64, EncodesEachVariantAsTheRfcVectorsSay) {
    struct Case {
        std::string bytes;
        Base64 variant;
        std::string text;
    };
    // The bytes fb ff bf split into the 6-bit values 62 63 62 63, the two digits on which the
    // alphabets differ: +/+/ in one, -_-_ in the other.
    const Case cases[] = {
        {"", Base64::Standard, ""},
        {"f", Base64::Standard, "Zg=="},
        {"fo", Base64::Standard, "Zm8="},
        {"foo", Base64::Standard, "Zm9v"},
        {"foob", Base64::Standard, "Zm9vYg=="},
        {"fooba", Base64::Standard, "Zm9vYmE="},
        {"foobar", Base64::Standard, "Zm9vYmFy"},
        {"fo", Base64::StandardUnpadded, "Zm8"},
        {"\xfb\xff\xbf", Base64::Standard, "+/+/"},
        {"\xfb\xff\xbf", Base64::UrlSafe, "-_-_"},
        {"\xfb\xff", Base64::UrlSafe, "-_8="},
        {"\xfb\xff", Base64::UrlSafeUnpadded, "-_8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_encode(c.bytes, c.variant), c.text);
        EXPECT_EQ(base64_decode(c.text, c.variant), c.bytes);
    }
}

TEST(Base64, DecodingIsStrict) {
    EXPECT_EQ(base64_decode("Zm8", Base64::Standard), "fo"); // padding may be left out
    // In Zn== the n is 39, binary 100111, and its low four bits belong to no byte, so they must be
    // zero; the accepted text for "f" is Zg==.
    for (const char* bad : {"Zm8 ", "Z", "Zm9vY", "Zm-=", "Zm8=Zm8=", "Zn==", "Zm=8", "===="}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode(bad, Base64::Standard).has_value());
    }
    // An unpadded variant refuses padding even where the count is right.
    EXPECT_FALSE(base64_decode("Zm8=", Base64::UrlSafeUnpadded).has_value());
    EXPECT_FALSE(base64_decode("+/+/", Base64::UrlSafe).has_value());

    // Where the canonical text is wanted, a padded variant refuses a text without its padding.
    using qorva_base::MissingPadding;
    EXPECT_EQ(base64_decode("SGVsbG8=", Base64::Standard, MissingPadding::Refuse), "Hello");
    EXPECT_EQ(base64_decode("", Base64::Standard, MissingPadding::Refuse), "");
    EXPECT_EQ(base64_decode("-_8=", Base64::UrlSafe, MissingPadding::Refuse), "\xfb\xff");
    for (const char* bad : {"SGVsbG8", "SGVsbG9=", "SG=sbG8=", "SGVs-G8=", "Zm8=\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(base64_decode(bad, Base64::Standard, MissingPadding::Refuse).has_value());
    }
    EXPECT_EQ(base64_decode("-_8", Base64::UrlSafeUnpadded, MissingPadding::Refuse), "\xfb\xff");

    std::string all;
    // 256 bytes are 85 groups of three and one byte over, so the round trip also covers a partial
    // last group.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    for (const Base64 v : {Base64::Standard, Base64::StandardUnpadded, Base64::UrlSafe, Base64::UrlSafeUnpadded})
        EXPECT_EQ(base64_decode(base64_encode(all, v), v), all);
}

TEST(Saturating, StopsAtTheLimits) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(qorva_base::saturating_add<std::uint64_t>(max - 1, 5), max);
    EXPECT_EQ(qorva_base::saturating_add<std::uint64_t>(2, 3), 5u);
    EXPECT_EQ(qorva_base::saturating_sub<std::uint64_t>(2, 3), 0u);
    EXPECT_EQ(qorva_base::saturating_sub<std::uint64_t>(7, 3), 4u);
    // The sum 66000 fits in the int that the operands promote to, so the limit has to come from
    // the 16-bit type; cut to 16 bits it would be 464.
    EXPECT_EQ(qorva_base::saturating_add<std::uint16_t>(65000, 1000), 65535);
    EXPECT_EQ(qorva_base::saturating_mul<std::uint64_t>(max / 2, 3), max);
    EXPECT_EQ(qorva_base::saturating_mul<std::uint64_t>(0, max), 0u);
    EXPECT_EQ(qorva_base::saturating_mul<std::uint64_t>(6, 7), 42u);
    // 65536 is the smallest product past the 16-bit limit and would wrap to 0.
    EXPECT_EQ(qorva_base::saturating_mul<std::uint16_t>(256, 256), 65535);
}

} // namespace
