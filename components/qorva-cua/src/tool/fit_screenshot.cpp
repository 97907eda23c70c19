#include <qorva_cua/tool/fit_screenshot.hpp>

#include <qorva_cua/image/image.hpp>

#include <qorva_base/base64.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace qorva_cua {

std::expected<result::Screenshot, std::string> fit_screenshot(result::Screenshot shot, std::size_t max_chars) {
    const std::string text = write_cua_result(shot);
    if (text.size() <= max_chars) return shot;

    auto image = decode_screenshot_image(shot.data_b64);
    if (!image) return std::unexpected(image.error());

    // Room for the Base64 text: the cap less the other members, "scale" with its number included.
    constexpr std::size_t scale_member = sizeof(",\"scale\":0.01") - 1;
    const std::size_t overhead = text.size() - shot.data_b64.size() + scale_member;
    if (overhead >= max_chars) return std::unexpected(std::string("the result cap leaves no room for an image"));
    const std::size_t max_png = (max_chars - overhead) / 4 * 3;

    double scale = 1.0;
    for (int attempt = 0; attempt < 40; ++attempt) {
        const RgbaImage scaled = scale < 1.0 ? scale_down(*image, scale) : *image;
        auto encoded = encode_png_compact(scaled);
        if (!encoded) return std::unexpected(encoded.error());
        if (encoded->size() <= max_png) {
            shot.data_b64 = qorva_base::base64_encode(*encoded);
            if (scale < 1.0) shot.scale = scale;
            return shot;
        }
        if (scaled.width <= 8 || scaled.height <= 8) break;
        // The encoded size shrinks about with the area.
        const double step = std::clamp(std::sqrt(static_cast<double>(max_png) / static_cast<double>(encoded->size())) * 0.97,
                                       0.5, 0.95);
        const double next = std::floor(scale * step * 100.0) / 100.0;
        scale = next < scale ? std::max(next, 0.01) : scale - 0.01;
        if (scale <= 0.0) break;
    }
    return std::unexpected(std::string("screenshot does not fit the tool's result even scaled down"));
}

} // namespace qorva_cua
