#include <qorva_cua/image/image.hpp>

#include <fmt/format.h>
#include <sodium.h>
#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// The PNG writer's own deflate is slow on screen-sized images; zlib at its fastest level keeps
// a 4K screenshot's two encodes well inside a call's budget.
unsigned char* qorva_cua_zlib_compress(unsigned char* data, int data_len, int* out_len, int /*quality*/) {
    uLongf bound = compressBound(static_cast<uLong>(data_len));
    auto* out = static_cast<unsigned char*>(std::malloc(bound));
    if (out == nullptr) return nullptr;
    if (compress2(out, &bound, data, static_cast<uLong>(data_len), Z_BEST_SPEED) != Z_OK || bound > INT_MAX) {
        std::free(out);
        return nullptr;
    }
    *out_len = static_cast<int>(bound);
    return out;
}

} // namespace

#define STBIW_ZLIB_COMPRESS qorva_cua_zlib_compress
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#include <stb/stb_image.h>

namespace qorva_cua {

std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected("empty image data");
    if (bytes.size() > INT_MAX) return std::unexpected("image data over 2 GiB");
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    int w = 0;
    int h = 0;
    int channels = 0;
    if (stbi_info_from_memory(data, length, &w, &h, &channels) == 0) {
        return std::unexpected(std::string(stbi_failure_reason()));
    }
    if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4 > max_decoded_bytes) {
        return std::unexpected(fmt::format("image of {}\u00d7{} pixels is over the 512 MiB decoding limit", w, h));
    }
    stbi_uc* pixels = stbi_load_from_memory(data, length, &w, &h, &channels, 4);
    if (pixels == nullptr) return std::unexpected(std::string(stbi_failure_reason()));
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    image.pixels.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    stbi_image_free(pixels);
    return image;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0) return std::unexpected("cannot encode an empty image as PNG");
    if (static_cast<std::uint64_t>(image.width) * 4 > INT_MAX / 2 || image.height > INT_MAX / 2 ||
        image.pixels.size() > static_cast<std::size_t>(INT_MAX / 2)) {
        return std::unexpected(fmt::format("image of {}\u00d7{} pixels is too large to encode as PNG", image.width,
                                           image.height));
    }
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return std::unexpected("pixel buffer does not match the image size");
    }
    int length = 0;
    // Adaptive filtering: the writer picks the best of the five filters for every row.
    unsigned char* png = stbi_write_png_to_mem(image.pixels.data(), static_cast<int>(image.width * 4),
                                               static_cast<int>(image.width), static_cast<int>(image.height), 4,
                                               &length);
    if (png == nullptr) return std::unexpected("PNG encoder failed (out of memory or compression failure)");
    std::vector<std::uint8_t> out(png, png + length);
    STBIW_FREE(png);
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    const std::size_t encoded = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(encoded, '\0');
    sodium_bin2base64(out.data(), encoded, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(encoded - 1); // the terminating NUL
    return out;
}

} // namespace qorva_cua
