#pragma once
// Pictures of text for the redaction and capture tests: words drawn with DejaVu Sans
// (fonts-dejavu-core) in black on white.

#include <qorva_cua/image/image.hpp>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

namespace qorva_cua::testing {

inline constexpr const char* dejavu_sans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

struct TextBox {
    std::uint32_t x0, y0, x1, y1;
};

/// Draws `text` with its top-left corner at (x, y), `pixels` high; the box it covers.
inline std::optional<TextBox> draw_text(RgbaImage& image, const std::string& text, int x, int y, float pixels) {
    std::ifstream in(dejavu_sans, std::ios::binary);
    if (!in) return std::nullopt;
    static std::vector<unsigned char> font_data;
    if (font_data.empty()) font_data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    stbtt_fontinfo font;
    if (stbtt_InitFont(&font, font_data.data(), 0) == 0) return std::nullopt;
    const float scale = stbtt_ScaleForPixelHeight(&font, pixels);
    int ascent = 0;
    int descent = 0;
    int gap = 0;
    stbtt_GetFontVMetrics(&font, &ascent, &descent, &gap);
    const int baseline = y + static_cast<int>(static_cast<float>(ascent) * scale);
    float pen = static_cast<float>(x);
    TextBox box{image.width, image.height, 0, 0};
    for (const char c : text) {
        int advance = 0;
        int bearing = 0;
        stbtt_GetCodepointHMetrics(&font, c, &advance, &bearing);
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        stbtt_GetCodepointBitmapBox(&font, c, scale, scale, &x0, &y0, &x1, &y1);
        const int w = x1 - x0;
        const int h = y1 - y0;
        if (w > 0 && h > 0) {
            std::vector<unsigned char> glyph(static_cast<std::size_t>(w * h));
            stbtt_MakeCodepointBitmap(&font, glyph.data(), w, h, w, scale, scale, c);
            for (int gy = 0; gy < h; ++gy) {
                for (int gx = 0; gx < w; ++gx) {
                    const int px = static_cast<int>(pen) + x0 + gx;
                    const int py = baseline + y0 + gy;
                    if (px < 0 || py < 0 || px >= static_cast<int>(image.width) || py >= static_cast<int>(image.height))
                        continue;
                    const unsigned char coverage = glyph[static_cast<std::size_t>(gy * w + gx)];
                    if (coverage == 0) continue;
                    std::uint8_t* p = image.at(static_cast<std::uint32_t>(px), static_cast<std::uint32_t>(py));
                    const auto value = static_cast<std::uint8_t>(255 - coverage);
                    p[0] = p[1] = p[2] = std::min(p[0], value);
                    box.x0 = std::min(box.x0, static_cast<std::uint32_t>(px));
                    box.y0 = std::min(box.y0, static_cast<std::uint32_t>(py));
                    box.x1 = std::max(box.x1, static_cast<std::uint32_t>(px));
                    box.y1 = std::max(box.y1, static_cast<std::uint32_t>(py));
                }
            }
        }
        pen += static_cast<float>(advance) * scale;
    }
    return box;
}

inline RgbaImage white(std::uint32_t w, std::uint32_t h) {
    RgbaImage image(w, h);
    std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t{255});
    return image;
}

/// The picture of the redaction tests: an e-mail address and a card number on white, with
/// plain words beside them; the boxes of the two secrets.
struct SecretsPicture {
    RgbaImage image;
    TextBox email;
    TextBox card;
    TextBox plain;
};

inline std::optional<SecretsPicture> secrets_picture(std::uint32_t w = 900, std::uint32_t h = 260) {
    SecretsPicture out{white(w, h), {}, {}, {}};
    auto plain = draw_text(out.image, "Hello there", 40, 30, 32);
    auto email = draw_text(out.image, "alice@example.com", 40, 100, 32);
    auto card = draw_text(out.image, "4111-1111-1111-1111", 40, 170, 32);
    if (!plain || !email || !card) return std::nullopt;
    out.plain = *plain;
    out.email = *email;
    out.card = *card;
    return out;
}

/// Whether any pixel of `box` differs between the two pictures.
inline bool region_changed(const RgbaImage& a, const RgbaImage& b, TextBox box) {
    for (std::uint32_t y = box.y0; y <= box.y1; ++y)
        for (std::uint32_t x = box.x0; x <= box.x1; ++x)
            if (std::memcmp(a.at(x, y), b.at(x, y), 4) != 0) return true;
    return false;
}

/// The file the test client paints: "W H\n" and the RGBA pixels.
inline void write_paint_file(const std::filesystem::path& path, const RgbaImage& image) {
    std::ofstream out(path, std::ios::binary);
    out << image.width << ' ' << image.height << '\n';
    out.write(reinterpret_cast<const char*>(image.pixels.data()), static_cast<std::streamsize>(image.pixels.size()));
}

} // namespace qorva_cua::testing
