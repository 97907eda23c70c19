#pragma once
// The working image of screenshots and redaction (8-bit RGBA, row-major), its PNG form and the
// Base64 text a screenshot result carries.
//
//     qorva_cua::RgbaImage image(640, 480);             // transparent black
//     auto png = qorva_cua::encode_png(image);           // 8-bit RGBA, fast compression, adaptive filters
//     auto back = qorva_cua::decode_image(*png);         // any format the decoder knows
//     std::string text = qorva_cua::base64_encode(*png); // standard alphabet, "=" padding

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cua {

struct RgbaImage {
    RgbaImage() = default;
    RgbaImage(std::uint32_t w, std::uint32_t h)
        : width(w), height(h), pixels(static_cast<std::size_t>(w) * h * 4, 0) {}

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    /// width × height × 4 bytes: red, green, blue, alpha.
    std::vector<std::uint8_t> pixels;

    [[nodiscard]] std::uint8_t* at(std::uint32_t x, std::uint32_t y) {
        return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    }
    [[nodiscard]] const std::uint8_t* at(std::uint32_t x, std::uint32_t y) const {
        return pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    }
    friend bool operator==(const RgbaImage&, const RgbaImage&) = default;
};

/// The most decoded pixel data the decoder accepts (512 MiB).
inline constexpr std::uint64_t max_decoded_bytes = 512ull * 1024 * 1024;

/// Decodes PNG, JPEG, BMP, GIF and the other formats the decoder recognises from the content.
/// The error is the decoder's message ("unknown image type", "image of 40000×40000 pixels is
/// over the 512 MiB decoding limit", …).
[[nodiscard]] std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes);

/// 8-bit RGBA PNG with fast compression and adaptive row filtering.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image);

/// 8-bit RGB PNG (alpha dropped: screenshots are opaque) at zlib's best compression: slower,
/// and much smaller for images that must fit a size.
[[nodiscard]] std::expected<std::vector<std::uint8_t>, std::string> encode_png_compact(const RgbaImage& image);

/// The image scaled by `scale` (clamped to 0…1; each side rounded, at least one pixel), every
/// pixel the mean of the source pixels it covers.
[[nodiscard]] RgbaImage scale_down(const RgbaImage& image, double scale);

/// The image `factor` times as wide and as high (a factor below 2 gives a copy), each pixel
/// interpolated bilinearly between the four source pixels around its centre.
[[nodiscard]] RgbaImage scale_up(const RgbaImage& image, std::uint32_t factor);

/// The picture in a screenshot's `data_b64` (padded standard Base64 of an image file); "screenshot
/// is not Base64" when the text does not read, else decode_image's error.
[[nodiscard]] std::expected<RgbaImage, std::string> decode_screenshot_image(std::string_view data_b64);

} // namespace qorva_cua
