#include <qorva_cua/redact/heuristic/heuristic.hpp>

#include <gtest/gtest.h>

namespace qorva_cua {
namespace {

void set_pixel(RgbaImage& image, std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b,
               std::uint8_t a = 255) {
    std::uint8_t* p = image.at(x, y);
    p[0] = r;
    p[1] = g;
    p[2] = b;
    p[3] = a;
}

/// 100×20; rows [from, to] hold 30 pixels at grey 128, every other pixel differs row by row.
RgbaImage band_fixture(std::uint32_t from, std::uint32_t to) {
    RgbaImage image(100, 20);
    for (std::uint32_t y = 0; y < 20; ++y) {
        for (std::uint32_t x = 0; x < 100; ++x) {
            // A ramp: no level reaches 30 % of a row.
            const auto v = static_cast<std::uint8_t>(20 + (x * 2 + y) % 200);
            set_pixel(image, x, y, v, v, v);
        }
        if (y >= from && y <= to) {
            for (std::uint32_t x = 0; x < 30; ++x) set_pixel(image, x, y, 128, 128, 128);
        }
    }
    return image;
}

TEST(FlatBands, EightRowsMakeABand) {
    EXPECT_EQ(detect_flat_bands(band_fixture(2, 9)), (std::vector<MaskBox>{{0, 2, 99, 9}}));
    EXPECT_TRUE(detect_flat_bands(band_fixture(2, 8)).empty()); // seven rows
    EXPECT_EQ(detect_flat_bands(band_fixture(12, 19)), (std::vector<MaskBox>{{0, 12, 99, 19}}));
}

TEST(FlatBands, ExtremesAndSmallImagesNeverCount) {
    for (const std::uint8_t level : {std::uint8_t{0}, std::uint8_t{255}}) {
        RgbaImage image(100, 20);
        std::fill(image.pixels.begin(), image.pixels.end(), level);
        EXPECT_TRUE(detect_flat_bands(image).empty()) << int(level);
    }
    RgbaImage grey(39, 100);
    std::fill(grey.pixels.begin(), grey.pixels.end(), std::uint8_t{128});
    EXPECT_TRUE(detect_flat_bands(grey).empty());
    RgbaImage low(100, 11);
    std::fill(low.pixels.begin(), low.pixels.end(), std::uint8_t{128});
    EXPECT_TRUE(detect_flat_bands(low).empty());
    RgbaImage full(40, 12);
    std::fill(full.pixels.begin(), full.pixels.end(), std::uint8_t{128});
    EXPECT_EQ(detect_flat_bands(full), (std::vector<MaskBox>{{0, 0, 39, 11}}));
}

TEST(BlurBox, UniformRegionStaysAndCornersAverageWhatExists) {
    RgbaImage uniform(10, 10);
    for (std::uint32_t y = 0; y < 10; ++y)
        for (std::uint32_t x = 0; x < 10; ++x) set_pixel(uniform, x, y, 40, 80, 120, 200);
    const RgbaImage before = uniform;
    blur_box(uniform, 0, 0, 9, 9);
    EXPECT_EQ(uniform, before);

    // The corner pixel (0, 0) over the 3×3 pixels around it: eight zeros and one 90 → 10.
    RgbaImage corner(10, 10);
    set_pixel(corner, 0, 0, 90, 90, 90, 90);
    blur_box(corner, 0, 0, 0, 0);
    EXPECT_EQ(corner.at(0, 0)[0], 10);
    EXPECT_EQ(corner.at(0, 0)[3], 10);
    EXPECT_EQ(corner.at(1, 0)[0], 0); // outside the box: untouched

    RgbaImage far(10, 10);
    set_pixel(far, 9, 9, 90, 90, 90, 90);
    blur_box(far, 9, 9, 100, 100);
    EXPECT_EQ(far.at(9, 9)[0], 10);

    // The means come from the picture as it was: a pixel's new value does not feed its neighbour.
    RgbaImage line(5, 1);
    set_pixel(line, 0, 0, 250, 250, 250, 250);
    blur_box(line, 0, 0, 4, 0);
    EXPECT_EQ(line.at(0, 0)[0], 83); // (250 + 0 + 0) / 3
    EXPECT_EQ(line.at(1, 0)[0], 62); // 250 / 4
    EXPECT_EQ(line.at(2, 0)[0], 50);
    EXPECT_EQ(line.at(3, 0)[0], 0);
}

TEST(BlurBox, BoxOutsideDoesNothing) {
    RgbaImage image(4, 4);
    set_pixel(image, 3, 3, 200, 0, 0);
    const RgbaImage before = image;
    blur_box(image, 5, 0, 9, 3);
    blur_box(image, 0, 5, 3, 9);
    blur_box(image, 3, 3, 2, 3);
    EXPECT_EQ(image, before);
}

} // namespace
} // namespace qorva_cua
