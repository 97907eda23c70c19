/*
 * Decodes image bytes to 8-bit RGBA, encodes RGBA to PNG in two ways, and resizes RGBA buffers
 * down by averaging or up by interpolation. Both encoders choose a filter row by row and build
 * their chunks with the same helpers. The general one cuts the rows into slices, compresses them
 * on several threads and joins the pieces in row order into one zlib stream; the compact one drops
 * alpha and compresses everything in a single call on the calling thread. Decoding and encoding
 * report failure as an error string, while the resizers return an empty image unchanged.
 */
#include <qorva_cua/image/image.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_base/base64.hpp>

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
// stb's SSE2 paths (JPEG only; screenshots are PNG) pass shift counts that become constants only
// once inlined, so an unoptimised build cannot compile them; and fmt's "optimize" pragma leaves
// __OPTIMIZE__ defined after a precompiled header, so stb cannot tell the build apart itself.
#define STBI_NO_SIMD
#include <stb/stb_image.h>

namespace qorva_cua {

// Reads only the header first, so the size limit is applied before stb allocates the pixels, then
// decodes and copies the result into an image that owns its memory. Error texts from stb are
// passed on as they are.
std::expected<RgbaImage, std::string> decode_image(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return std::unexpected("empty image data");
    // stb takes the length as an int, so a longer buffer could not be described to it.
    if (bytes.size() > INT_MAX) return std::unexpected("image data over 2 GiB");
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int length = static_cast<int>(bytes.size());
    int w = 0;
    int h = 0;
    int channels = 0;
    if (stbi_info_from_memory(data, length, &w, &h, &channels) == 0) {
        return std::unexpected(std::string(stbi_failure_reason()));
    }
    // The product is formed in 64 bits: 40000 by 40000 pixels need 6.4 billion bytes, which would
    // wrap in 32 bits and could slip under the limit.
    if (static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4 > max_decoded_bytes) {
        return std::unexpected(fmt::format("image of {}\u00d7{} pixels is over the 512 MiB decoding limit", w, h));
    }
    // The final 4 makes stb expand every format to RGBA, so the buffer holds w * h * 4 bytes even
    // though `channels` reports the file's own count.
    stbi_uc* pixels = stbi_load_from_memory(data, length, &w, &h, &channels, 4);
    if (pixels == nullptr) return std::unexpected(std::string(stbi_failure_reason()));
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(w);
    image.height = static_cast<std::uint32_t>(h);
    // The pixels are copied because stb owns its buffer, which has to go back through
    // stbi_image_free.
    image.pixels.assign(pixels, pixels + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    stbi_image_free(pixels);
    return image;
}

namespace {

// PNG is written here rather than through stb's writer: a 4K screenshot is 33 MB of pixels, and
// both filtering and deflate are split over threads (each slice of rows is filtered and
// deflated on its own, the slices ending on byte boundaries with a sync flush, as parallel
// gzip does), which keeps a screenshot's two encodes a small part of a redacted capture.

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    // PNG stores its integers with the high byte first, and so does the Adler-32 at the end of a
    // zlib stream: 0x01020304 becomes 01 02 03 04.
    out.push_back(static_cast<std::uint8_t>(v >> 24));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// Appends one complete chunk: length, four-byte type, data, CRC. `type` need not be terminated, as
// exactly four bytes are read, and `data` may be null when `size` is 0.
void put_chunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data, std::size_t size) {
    put_u32(out, static_cast<std::uint32_t>(size));
    // Taken after the length is written, because the length counts the data alone and the CRC
    // covers type and data but not the length.
    const std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, out.data() + start, static_cast<uInt>(size + 4));
    put_u32(out, static_cast<std::uint32_t>(crc));
}

// Returns whichever of left (a), above (b) and upper left (c) is closest to a + b - c. Ties must
// go to a, then b, then c, since a decoder repeats the same choice. With a = 10, b = 20, c = 15
// the estimate is 15, so c wins with distance 0.
std::uint8_t paeth(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a);
    const int pb = std::abs(p - b);
    const int pc = std::abs(p - c);
    if (pa <= pb && pa <= pc) return static_cast<std::uint8_t>(a);
    if (pb <= pc) return static_cast<std::uint8_t>(b);
    return static_cast<std::uint8_t>(c);
}

/// Filters one row with the filter whose bytes, read as signed values, have the smallest sum of
/// magnitudes (the usual adaptive choice); writes the filter byte and the row to `out`. The
/// costs are summed first, one simple loop per filter, and only the chosen filter is written.
void filter_row(const std::uint8_t* row, const std::uint8_t* prior, std::size_t bytes, std::uint8_t* out,
                std::size_t bpp = 4) {
    // Stands in for the row above the first one, which PNG treats as zeros. It is built once and
    // only read afterwards, so the encoding threads can share it; rows over 65536 bytes get a zero
    // row of their own.
    static const std::vector<std::uint8_t> zeros(1 << 16, 0);
    std::vector<std::uint8_t> zero_row;
    if (prior == nullptr) {
        if (bytes <= zeros.size()) {
            prior = zeros.data();
        } else {
            zero_row.assign(bytes, 0);
            prior = zero_row.data();
        }
    }
    // The difference is wrapped to a byte before its size is taken, as the stored byte wraps too:
    // 5 - 250 = -245 is stored as 11 and costs 11.
    auto magnitude = [](int v) { return static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(v))); };
    std::array<std::uint64_t, 5> cost{};
    for (std::size_t i = 0; i < bytes; ++i) cost[0] += magnitude(row[i]);
    for (std::size_t i = 0; i < bytes; ++i) cost[1] += magnitude(row[i] - (i >= bpp ? row[i - bpp] : 0));
    for (std::size_t i = 0; i < bytes; ++i) cost[2] += magnitude(row[i] - prior[i]);
    for (std::size_t i = 0; i < bytes; ++i)
        cost[3] += magnitude(row[i] - (((i >= bpp ? row[i - bpp] : 0) + prior[i]) >> 1));
    for (std::size_t i = 0; i < bytes; ++i) {
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int c = i >= bpp ? prior[i - bpp] : 0;
        cost[4] += magnitude(row[i] - paeth(a, prior[i], c));
    }
    // min_element returns the first minimum, so a tie goes to the lower filter number. The index
    // doubles as PNG's filter type: 0 none, 1 left, 2 above, 3 average, 4 Paeth.
    const auto best = static_cast<std::size_t>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    out[0] = static_cast<std::uint8_t>(best);
    std::uint8_t* o = out + 1;
    for (std::size_t i = 0; i < bytes; ++i) {
        // Predictions use the unfiltered source bytes, as a decoder has already restored those
        // neighbours when it needs them. `out` must therefore not overlap `row` or `prior`, and
        // needs bytes + 1 bytes of room.
        const int x = row[i];
        const int a = i >= bpp ? row[i - bpp] : 0;
        const int b = prior[i];
        const int c = i >= bpp ? prior[i - bpp] : 0;
        int v = x;
        switch (best) {
        case 1: v = x - a; break;
        case 2: v = x - b; break;
        case 3: v = x - ((a + b) >> 1); break;
        case 4: v = x - paeth(a, b, c); break;
        default: break;
        }
        // Keeping the low eight bits loses nothing, because a decoder adds the prediction back
        // modulo 256.
        o[i] = static_cast<std::uint8_t>(v);
    }
}

// One run of consecutive rows with its compressed result. Each thread writes to its own Slice
// only, so no locking is needed.
struct Slice {
    std::uint32_t first_row = 0;
    std::uint32_t rows = 0;
    std::vector<std::uint8_t> deflated;
    // 1 is the Adler-32 of no data.
    uLong adler = 1;
    std::size_t raw_bytes = 0;
    // Stays false if encode_slice returns early; this flag is how a worker tells encode_png that
    // compression failed.
    bool ok = false;
};

// Filters and compresses the rows of one slice, and records the checksum and uncompressed length
// that encode_png needs to join the slices. `last` must be true for the bottom slice alone, since
// it ends the deflate stream.
void encode_slice(const RgbaImage& image, Slice& slice, bool last) {
    const std::size_t bytes = static_cast<std::size_t>(image.width) * 4;
    std::vector<std::uint8_t> filtered((bytes + 1) * slice.rows);
    for (std::uint32_t r = 0; r < slice.rows; ++r) {
        const std::uint32_t y = slice.first_row + r;
        // The row above comes from the source image even when it belongs to the previous slice, so
        // the filtered bytes do not depend on where the slices are cut and no slice waits for
        // another.
        filter_row(image.at(0, y), y > 0 ? image.at(0, y - 1) : nullptr, bytes,
                   filtered.data() + static_cast<std::size_t>(r) * (bytes + 1));
    }
    slice.raw_bytes = filtered.size();
    slice.adler = adler32(adler32(0L, Z_NULL, 0), filtered.data(), static_cast<uInt>(filtered.size()));

    // Run-length matches only: filtered screen rows are mostly runs, and this halves deflate's
    // time against its fastest general level at a modestly larger file.
    z_stream z{};
    // Negative window bits give raw deflate without the zlib header and trailer, which encode_png
    // writes once around all the slices.
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) return;
    // The extra 16 bytes leave room for the marker that a sync flush appends, as the whole slice
    // has to come out of a single deflate call.
    slice.deflated.resize(deflateBound(&z, static_cast<uLong>(filtered.size())) + 16);
    z.next_in = filtered.data();
    z.avail_in = static_cast<uInt>(filtered.size());
    z.next_out = slice.deflated.data();
    z.avail_out = static_cast<uInt>(slice.deflated.size());
    const int status = deflate(&z, last ? Z_FINISH : Z_SYNC_FLUSH);
    // A finished stream reports Z_STREAM_END, and Z_OK there would mean that output space ran out.
    // A flushed slice reports Z_OK and must also have taken in all its input.
    slice.ok = last ? status == Z_STREAM_END : (status == Z_OK && z.avail_in == 0);
    slice.deflated.resize(slice.deflated.size() - z.avail_out);
    deflateEnd(&z);
}

} // namespace

// Plans the slices, runs encode_slice on each, then wraps the joined output in a zlib header and
// checksum and in PNG chunks.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0) return std::unexpected("cannot encode an empty image as PNG");
    // The row filters read through image.at without further checks, so a short buffer has to be
    // refused here.
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return std::unexpected("pixel buffer does not match the image size");
    }
    // The extra byte is the filter type in front of each row. At 3840 by 2160 that makes 15361
    // bytes a row and 33179760 in total.
    const std::size_t row_bytes = static_cast<std::size_t>(image.width) * 4 + 1;
    // Each slice's filtered rows go to zlib in one call, whose length is an unsigned int.
    constexpr std::size_t max_slice_bytes = 256u * 1024 * 1024;
    if (row_bytes > max_slice_bytes) {
        return std::unexpected(fmt::format("image of {}\u00d7{} pixels is too wide to encode as PNG", image.width,
                                           image.height));
    }
    const std::size_t total = row_bytes * image.height;
    // hardware_concurrency may return 0 when the count is unknown, hence the lower bound of 1.
    const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    // Small images are not worth a thread; large ones get at least one slice per 256 MiB.
    std::size_t slices = total < (4u << 20) ? 1 : cores;
    slices = std::max(slices, (total + max_slice_bytes - 1) / max_slice_bytes);
    // More slices than rows would leave some with nothing to encode.
    slices = std::min<std::size_t>(slices, image.height);
    std::vector<Slice> parts(slices);
    // Rounding up can use up the rows early: 10 rows in 8 slices give 2 each, so five slices are
    // filled and three stay empty. Those are dropped below, which leaves the bottom rows in the
    // final part, the one that ends the stream.
    const std::uint32_t per = static_cast<std::uint32_t>((image.height + slices - 1) / slices);
    std::uint32_t row = 0;
    for (auto& part : parts) {
        part.first_row = row;
        part.rows = std::min(per, image.height - row);
        row += part.rows;
    }
    while (!parts.empty() && parts.back().rows == 0) parts.pop_back();
    {
        // The inner scope makes the jthreads join before `parts` is read. `parts` must not change
        // size while they run, since they hold references into it.
        std::vector<std::jthread> workers;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            workers.push_back(qorva_base::start_jthread_or_throw([&image, &parts, i] { encode_slice(image, parts[i], i + 1 == parts.size()); }));
        }
        // The calling thread encodes the first slice itself, so a single-slice image starts no
        // thread.
        encode_slice(image, parts[0], parts.size() == 1);
    }
    // The zlib header: deflate with a 32 KiB window, and a check value that makes 0x7801 a
    // multiple of 31.
    std::vector<std::uint8_t> idat = {0x78, 0x01};
    uLong adler = adler32(0L, Z_NULL, 0);
    for (const auto& part : parts) {
        if (!part.ok) return std::unexpected("PNG encoder failed: deflate did not complete");
        idat.insert(idat.end(), part.deflated.begin(), part.deflated.end());
        // Gives the checksum of the joined data without reading it again. It needs the parts in
        // row order and the uncompressed length of the part being added.
        adler = adler32_combine(adler, part.adler, static_cast<z_off_t>(part.raw_bytes));
    }
    put_u32(idat, static_cast<std::uint32_t>(adler));

    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // With one IDAT chunk the rest takes 8 + 25 + 12 + 12 = 57 bytes, so the buffer does not have
    // to grow.
    out.reserve(idat.size() + 64);
    std::uint8_t header[13];
    const std::uint32_t dims[2] = {image.width, image.height};
    for (int d = 0; d < 2; ++d) {
        for (int b = 0; b < 4; ++b) header[d * 4 + b] = static_cast<std::uint8_t>(dims[d] >> (24 - 8 * b));
    }
    header[8] = 8;  // bits per channel
    header[9] = 6;  // RGBA
    header[10] = 0; // deflate
    header[11] = 0; // adaptive filtering
    header[12] = 0; // no interlace
    put_chunk(out, "IHDR", header, sizeof header);
    // IDAT chunks of at most 1 GiB each (a chunk's length is below 2^31).
    constexpr std::size_t max_chunk = 1u << 30;
    for (std::size_t at = 0; at < idat.size(); at += max_chunk) {
        put_chunk(out, "IDAT", idat.data() + at, std::min(max_chunk, idat.size() - at));
    }
    put_chunk(out, "IEND", nullptr, 0);
    return out;
}

// Trades speed for size: three channels instead of four, and zlib's strongest level over all rows
// at once. Alpha is discarded, not blended.
std::expected<std::vector<std::uint8_t>, std::string> encode_png_compact(const RgbaImage& image) {
    if (image.width == 0 || image.height == 0) return std::unexpected("cannot encode an empty image as PNG");
    if (image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4) {
        return std::unexpected("pixel buffer does not match the image size");
    }
    const std::size_t bytes = static_cast<std::size_t>(image.width) * 3;
    if (bytes + 1 > (64u << 20)) return std::unexpected("image too wide for the compact PNG encoder");
    std::vector<std::uint8_t> rgb(bytes);
    std::vector<std::uint8_t> prior(bytes, 0);
    std::vector<std::uint8_t> filtered((bytes + 1) * image.height);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        const std::uint8_t* p = image.at(0, y);
        for (std::uint32_t x = 0; x < image.width; ++x) {
            std::copy_n(p + static_cast<std::size_t>(x) * 4, 3, rgb.data() + static_cast<std::size_t>(x) * 3);
        }
        // The last argument is the pixel size, 3 here, so that the left neighbour is the same
        // channel of the previous pixel.
        filter_row(rgb.data(), y > 0 ? prior.data() : nullptr, bytes, filtered.data() + static_cast<std::size_t>(y) * (bytes + 1), 3);
        // The row just packed becomes the next row's `prior` without a copy; the old buffer is
        // fully overwritten on the next pass.
        prior.swap(rgb);
    }
    uLongf size = compressBound(static_cast<uLong>(filtered.size()));
    std::vector<std::uint8_t> idat(size);
    // `size` goes in as the buffer's capacity and comes back as the compressed length. compress2
    // writes the zlib header and checksum itself, so none are added here.
    if (compress2(idat.data(), &size, filtered.data(), static_cast<uLong>(filtered.size()), Z_BEST_COMPRESSION) != Z_OK) {
        return std::unexpected("PNG encoder failed: deflate did not complete");
    }
    idat.resize(size);
    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::uint8_t header[13];
    const std::uint32_t dims[2] = {image.width, image.height};
    for (int d = 0; d < 2; ++d) {
        for (int b = 0; b < 4; ++b) header[d * 4 + b] = static_cast<std::uint8_t>(dims[d] >> (24 - 8 * b));
    }
    header[8] = 8;  // bits per channel
    header[9] = 2;  // RGB
    header[10] = 0; // deflate
    header[11] = 0; // adaptive filtering
    header[12] = 0; // no interlace
    put_chunk(out, "IHDR", header, sizeof header);
    put_chunk(out, "IDAT", idat.data(), idat.size());
    put_chunk(out, "IEND", nullptr, 0);
    return out;
}

// Shrinks by averaging blocks of pixels. A scale above 1 is treated as 1, and neither side drops
// below one pixel.
RgbaImage scale_down(const RgbaImage& image, double scale) {
    if (image.width == 0 || image.height == 0) return image;
    scale = std::clamp(scale, 0.0, 1.0);
    const auto target = [scale](std::uint32_t size) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::lround(size * scale)));
    };
    const std::uint32_t w = target(image.width);
    const std::uint32_t h = target(image.height);
    RgbaImage out(w, h);
    // Each output pixel is the mean of the source pixels its footprint covers.
    for (std::uint32_t y = 0; y < h; ++y) {
        // Each footprint starts where the previous one ended, so no source row is skipped or
        // counted twice: 5 rows reduced to 2 split into rows 0-1 and rows 2-4. Columns work the
        // same way.
        const std::uint64_t sy0 = std::uint64_t{y} * image.height / h;
        const std::uint64_t sy1 = std::max(sy0 + 1, std::uint64_t{y + 1} * image.height / h);
        for (std::uint32_t x = 0; x < w; ++x) {
            const std::uint64_t sx0 = std::uint64_t{x} * image.width / w;
            const std::uint64_t sx1 = std::max(sx0 + 1, std::uint64_t{x + 1} * image.width / w);
            std::array<std::uint64_t, 4> sum{};
            for (std::uint64_t sy = sy0; sy < sy1; ++sy) {
                const std::uint8_t* p = image.at(static_cast<std::uint32_t>(sx0), static_cast<std::uint32_t>(sy));
                for (std::uint64_t sx = sx0; sx < sx1; ++sx, p += 4) {
                    for (int c = 0; c < 4; ++c) sum[c] += p[c];
                }
            }
            const std::uint64_t count = (sy1 - sy0) * (sx1 - sx0);
            std::uint8_t* o = out.at(x, y);
            // Adding half the count rounds to nearest: a sum of 3 over 2 pixels gives (3 + 1) / 2
            // = 2.
            for (int c = 0; c < 4; ++c) o[c] = static_cast<std::uint8_t>((sum[c] + count / 2) / count);
        }
    }
    return out;
}

// Enlarges by a whole factor with bilinear interpolation in integer arithmetic. A factor of 0 or 1
// returns a copy.
RgbaImage scale_up(const RgbaImage& image, std::uint32_t factor) {
    if (factor < 2 || image.width == 0 || image.height == 0) return image;
    RgbaImage out(image.width * factor, image.height * factor);
    // Source positions in units of 1/(2·factor) pixel: the centre of output pixel i lies at
    // (2i + 1 - factor) / (2·factor) source pixels, cut to the image's edge.
    const std::int64_t unit = 2 * std::int64_t{factor};
    struct Tap {
        std::uint32_t low;
        std::uint32_t high;
        std::uint32_t weight; // of `high`, out of `unit`
    };
    // Works out, for one axis, the two source positions and the weight behind each output
    // position, so the pixel loop does no division to find them. With factor 2 the unit is 4:
    // output 0 is at -1, cut to 0; output 1 is at 1, a quarter of the way from pixel 0 to pixel 1;
    // output 2 is at 3, three quarters of the way.
    const auto taps = [&](std::uint32_t size) {
        std::vector<Tap> out_taps(std::size_t{size} * factor);
        for (std::size_t i = 0; i < out_taps.size(); ++i) {
            const std::int64_t pos = std::clamp<std::int64_t>(2 * static_cast<std::int64_t>(i) + 1 - factor, 0,
                                                              (std::int64_t{size} - 1) * unit);
            const auto low = static_cast<std::uint32_t>(pos / unit);
            // At the far edge `low` is already the last pixel, so `high` is held there too and its
            // weight is 0.
            out_taps[i] = {low, std::min(low + 1, size - 1), static_cast<std::uint32_t>(pos % unit)};
        }
        return out_taps;
    };
    const auto columns = taps(image.width);
    const auto rows = taps(image.height);
    const auto total = static_cast<std::uint32_t>(unit * unit);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const Tap& row = rows[y];
        std::uint8_t* o = out.at(0, y);
        for (std::uint32_t x = 0; x < out.width; ++x, o += 4) {
            const Tap& col = columns[x];
            const std::uint8_t* a = image.at(col.low, row.low);
            const std::uint8_t* b = image.at(col.high, row.low);
            const std::uint8_t* c = image.at(col.low, row.high);
            const std::uint8_t* d = image.at(col.high, row.high);
            const std::uint32_t wx = col.weight;
            const std::uint32_t wy = row.weight;
            const auto u = static_cast<std::uint32_t>(unit);
            for (int ch = 0; ch < 4; ++ch) {
                const std::uint32_t top = a[ch] * (u - wx) + b[ch] * wx;
                const std::uint32_t bottom = c[ch] * (u - wx) + d[ch] * wx;
                // The four weights add up to unit squared, so one division at the end is enough.
                // The sum peaks at 255.5 times `total`, which fits 32 bits for factors up to 2050.
                // With factor 2, values 0 and 100, wx = 1 and wy = 0 give (100 * 4 + 8) / 16 = 25.
                o[ch] = static_cast<std::uint8_t>((top * (u - wy) + bottom * wy + total / 2) / total);
            }
        }
    }
    return out;
}

// Decodes the Base64 text, then hands the bytes to decode_image, whose size limit and error texts
// apply here as well.
std::expected<RgbaImage, std::string> decode_screenshot_image(std::string_view data_b64) {
    const auto png = qorva_base::base64_decode(data_b64, qorva_base::Base64::Standard,
                                               qorva_base::MissingPadding::Refuse);
    if (!png) return std::unexpected(std::string("screenshot is not Base64"));
    // The span only borrows the bytes of `png`, which outlives the call; the returned image has
    // its own copy of the pixels.
    return decode_image(std::span(reinterpret_cast<const std::uint8_t*>(png->data()), png->size()));
}

} // namespace qorva_cua
