#pragma once
// The pixel heuristic of screenshot redaction and the blur it applies.
//
//     auto bands = qorva_cua::detect_flat_bands(image);   // full-width runs of ≥ 8 mid-grey rows
//     for (const auto& band : bands) qorva_cua::blur_box(image, band.x0, band.y0, band.x1, band.y1);

#include <qorva_cua/image/image.hpp>

#include <cstdint>
#include <vector>

namespace qorva_cua {

/// A rectangle to blur, by its inclusive corner pixels.
struct MaskBox {
    std::uint32_t x0 = 0;
    std::uint32_t y0 = 0;
    std::uint32_t x1 = 0;
    std::uint32_t y1 = 0;
    friend bool operator==(const MaskBox&, const MaskBox&) = default;
};

/// Full-width bands of at least 8 consecutive rows in each of which one grey level between 16
/// and 240 ((r + g + b) / 3) holds at least 30 % of the pixels; none for images narrower than 40
/// or lower than 12 pixels. Top to bottom.
[[nodiscard]] std::vector<MaskBox> detect_flat_bands(const RgbaImage& image);

/// Paints the box, grown by `pad` pixels on every side and cut to the image, opaque black.
void fill_box(RgbaImage& image, const MaskBox& box, std::uint32_t pad);

/// One pass of a 5×5 mean filter (each channel, rounded down, the window cut at the image's
/// edges) over the box, its far corner cut to the image; nothing when the box lies outside.
void blur_box(RgbaImage& image, std::uint32_t x0, std::uint32_t y0, std::uint32_t x1, std::uint32_t y1);

} // namespace qorva_cua
