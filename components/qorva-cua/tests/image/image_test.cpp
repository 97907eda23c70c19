#include <qorva_cua/image/image.hpp>

#include <qorva_base/base64.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace qorva_cua {
namespace {

RgbaImage noise(std::uint32_t w, std::uint32_t h) {
    RgbaImage image(w, h);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
        state = state * 1103515245u + 12345u;
        // Flat stretches, ramps and noise, so that every filter gets chosen somewhere.
        const std::size_t pixel = i / 4;
        const std::size_t x = pixel % w;
        const std::size_t y = pixel / w;
        image.pixels[i] = y % 3 == 0 ? static_cast<std::uint8_t>(state >> 24)
                                     : static_cast<std::uint8_t>((x * 3 + y + i % 4 * 40) & 0xff);
    }
    return image;
}

TEST(Png, RoundTripsThroughTheDecoder) {
    // One slice, and a large image encoded in several.
    for (const auto& [w, h] : {std::pair<std::uint32_t, std::uint32_t>{1, 1}, {37, 23}, {1300, 1000}}) {
        const RgbaImage image = noise(w, h);
        auto png = encode_png(image);
        ASSERT_TRUE(png) << png.error();
        EXPECT_EQ(std::vector<std::uint8_t>(png->begin(), png->begin() + 8),
                  (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
        auto back = decode_image(*png);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, image) << w << "x" << h;
    }
}

TEST(Png, RefusesEmptyAndMismatchedImages) {
    EXPECT_FALSE(encode_png(RgbaImage{}));
    RgbaImage broken(4, 4);
    broken.pixels.pop_back();
    EXPECT_FALSE(encode_png(broken));
    EXPECT_FALSE(decode_image({}));
    const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    EXPECT_FALSE(decode_image(junk));
}

// Each enlarged pixel lies between the source pixels around its centre; the edges keep the
// edge pixels, and a factor below 2 copies the image.
TEST(ScaleUp, InterpolatesBetweenNeighbours) {
    RgbaImage image(2, 1);
    std::fill_n(image.at(0, 0), 4, std::uint8_t{0});
    std::fill_n(image.at(1, 0), 4, std::uint8_t{255});
    const RgbaImage doubled = scale_up(image, 2);
    ASSERT_EQ(doubled.width, 4u);
    ASSERT_EQ(doubled.height, 2u);
    for (std::uint32_t y = 0; y < 2; ++y) {
        std::vector<int> row;
        for (std::uint32_t x = 0; x < 4; ++x) row.push_back(doubled.at(x, y)[0]);
        EXPECT_EQ(row, (std::vector<int>{0, 64, 191, 255})) << y;
    }
    EXPECT_EQ(scale_up(image, 1), image);
    const RgbaImage tripled = scale_up(image, 3);
    EXPECT_EQ(tripled.width, 6u);
    EXPECT_EQ(tripled.at(0, 2)[0], 0);
    EXPECT_EQ(tripled.at(5, 2)[0], 255);
}

TEST(DecodeScreenshotImage, ReadsPaddedStandardBase64OfAnImage) {
    RgbaImage image(2, 1);
    image.pixels = {255, 0, 0, 255, 0, 0, 255, 255};
    const std::string text = qorva_base::base64_encode(*encode_png(image));
    const auto back = decode_screenshot_image(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->pixels, image.pixels);

    const std::vector<std::uint8_t> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"not base64!", "screenshot is not Base64"},
        {text + "\n", "screenshot is not Base64"},
        {"Zm8", "screenshot is not Base64"}, // the padding is not optional here
        {qorva_base::base64_encode(junk), decode_image(junk).error()}, // Base64, but of no image
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto result = decode_screenshot_image(c.text);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
    }
}

} // namespace
} // namespace qorva_cua
