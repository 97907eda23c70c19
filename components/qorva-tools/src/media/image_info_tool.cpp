/*
 * Reports an image's dimensions, format, colour type and EXIF fields by reading headers, without
 * decoding pixels. The tool checks the path, then inspect_image_file picks a format from the first
 * bytes or the extension and hands the descriptor to that format's header reader. EXIF comes
 * afterwards: the container is walked to find the embedded TIFF stream, which libexif, loaded at
 * run time, turns into fields. File data is read at explicit offsets, so the readers share no file
 * position. A header failure ends the report with an error, while an EXIF failure only changes its
 * last lines.
 */
#include "files/file_tool_support.hpp"
#include "framework/library_binding.hpp"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <fmt/format.h>
#include <libexif/exif-data.h>
#include <libexif/exif-entry.h>
#include <libexif/exif-tag.h>
#include <nlohmann/json.hpp>
#include <qorva_tools/media/image_info_tool.hpp>
#include <sys/stat.h>
#include <unistd.h>

namespace qorva_tools::media {

namespace {

namespace support = file_tool_support;

struct FormatRow {
    ImageFormat format;
    std::string_view name;
    std::string_view extensions; ///< space-separated, lower case
};

// One table for the names in the report and the extensions that name a format.
constexpr std::array<FormatRow, 16> format_rows{{
    {ImageFormat::Png, "Png", "png apng"},
    {ImageFormat::Jpeg, "Jpeg", "jpg jpeg jpe jfif"},
    {ImageFormat::Gif, "Gif", "gif"},
    {ImageFormat::WebP, "WebP", "webp"},
    {ImageFormat::Pnm, "Pnm", "pbm pgm ppm pam pnm"},
    {ImageFormat::Tiff, "Tiff", "tif tiff"},
    {ImageFormat::Tga, "Tga", "tga"},
    {ImageFormat::Dds, "Dds", "dds"},
    {ImageFormat::Bmp, "Bmp", "bmp"},
    {ImageFormat::Ico, "Ico", "ico"},
    {ImageFormat::Hdr, "Hdr", "hdr"},
    {ImageFormat::OpenExr, "OpenExr", "exr"},
    {ImageFormat::Farbfeld, "Farbfeld", "ff"},
    {ImageFormat::Avif, "Avif", "avif"},
    {ImageFormat::Qoi, "Qoi", "qoi"},
    {ImageFormat::Pcx, "Pcx", "pcx"},
}};

// color_type_name uses the numeric value of a ColorType as the index, so the order here must match
// the order of the enumerators.
constexpr std::array<std::string_view, 10> color_names{
    "L8", "La8", "Rgb8", "Rgba8", "L16", "La16", "Rgb16", "Rgba16", "Rgb32F", "Rgba32F"};

// Compares bytes at a given position; input that is too short simply does not match. The prefix
// may hold zero bytes, but then the caller must pass its length or use the sv suffix, as a plain
// literal would end at the first zero.
bool starts_with(std::span<const std::uint8_t> bytes, std::string_view prefix,
                 std::size_t at = 0) {
    if (bytes.size() < at + prefix.size()) return false;
    // The cast is needed where char is signed: 0x89 would otherwise be compared as a negative
    // number and never match.
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (bytes[at + i] != static_cast<std::uint8_t>(prefix[i])) return false;
    return true;
}

// Long, distinctive signatures are tried first and the weak three-byte patterns for PCX and PNM
// last, so that they cannot claim a file with a clearer mark. TGA has no test here and is found
// through the extension only.
std::optional<ImageFormat> format_from_signature(std::span<const std::uint8_t> h) {
    using F = ImageFormat;
    using namespace std::string_view_literals;
    if (starts_with(h, "\x89PNG\r\n\x1a\n"sv)) return F::Png;
    if (starts_with(h, "\xff\xd8\xff"sv)) return F::Jpeg;
    if (starts_with(h, "GIF87a"sv) || starts_with(h, "GIF89a"sv)) return F::Gif;
    // Bytes 4 to 7 hold the RIFF size, which varies, so the two marks are tested separately. RIFF
    // alone would also match WAV and AVI files.
    if (starts_with(h, "RIFF"sv) && starts_with(h, "WEBP"sv, 8)) return F::WebP;
    if (starts_with(h, "II*\0"sv) || starts_with(h, "MM\0*"sv)) return F::Tiff;
    if (starts_with(h, "BM"sv)) return F::Bmp;
    if (starts_with(h, "\0\0\1\0"sv)) return F::Ico;
    if (starts_with(h, "#?RADIANCE"sv) || starts_with(h, "#?RGBE"sv)) return F::Hdr;
    if (starts_with(h, "\x76\x2f\x31\x01"sv)) return F::OpenExr;
    if (starts_with(h, "DDS "sv)) return F::Dds;
    if (starts_with(h, "farbfeld"sv)) return F::Farbfeld;
    // The file begins with a four-byte box size, so the type and brand are looked for at offset 4.
    if (starts_with(h, "ftypavif"sv, 4)) return F::Avif;
    if (starts_with(h, "qoif"sv)) return F::Qoi;
    // A PCX header has no text mark, so three fields are combined: the maker byte, a version from
    // 0 to 5 other than 1, and the run-length encoding flag.
    if (h.size() >= 3 && h[0] == 0x0a && h[1] <= 5 && h[1] != 1 && h[2] == 1) return F::Pcx;
    // Requires white space after "P1" to "P7", so a text that merely starts with "P2x" is not
    // taken for an image.
    if (h.size() >= 3 && h[0] == 'P' && h[1] >= '1' && h[1] <= '7' &&
        (h[2] == '\n' || h[2] == '\r' || h[2] == ' ' || h[2] == '\t'))
        return F::Pnm;
    return std::nullopt;
}

// Looks only at the last path component, so a dot in a directory name as in "/a.b/photo" gives no
// extension. A trailing dot gives none either.
std::optional<ImageFormat> format_from_extension(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = base.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == base.size()) return std::nullopt;
    std::string ext(base.substr(dot + 1));
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const auto& row : format_rows) {
        std::string_view list = row.extensions;
        // Tries the words one by one. For "tiff" against "tif tiff" the first word differs, four
        // characters are dropped and the rest matches. For the last word there is no space, so
        // substr takes all that is left.
        while (!list.empty()) {
            const auto space = list.find(' ');
            if (list.substr(0, space) == ext) return row.format;
            if (space == std::string_view::npos) break;
            list.remove_prefix(space + 1);
        }
    }
    return std::nullopt;
}

// --- Reading without moving the descriptor -----------------------------------------------------

/// Reads up to `n` bytes at `offset`; short only at the end of the file. Interrupted reads are
/// repeated.
std::expected<std::vector<std::uint8_t>, std::string> read_at(int fd, std::uint64_t offset,
                                                              std::size_t n) {
    // The full size is allocated before reading, so callers must bound n. Asking for 33 bytes of a
    // 20-byte file returns a vector of 20, and the caller has to check the length.
    std::vector<std::uint8_t> out(n);
    std::size_t got = 0;
    while (got < n) {
        // A read may deliver less than asked for, so the loop goes on from offset + got until n
        // bytes are there or the file ends.
        const auto r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(
                support::os_error_text(std::error_code(errno, std::system_category())));
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

// These helpers build numbers byte by byte, so neither alignment nor the host's byte order
// matters. The bytes 00 00 01 00 give 256 with be32 and 65536 with le32. The caller must make sure
// that the bytes exist.
std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint32_t le16(const std::uint8_t* p) { return (std::uint32_t{p[1]} << 8) | p[0]; }
std::uint32_t le32(const std::uint8_t* p) { return (le16(p + 2) << 16) | le16(p); }
std::uint32_t le24(const std::uint8_t* p) { return (std::uint32_t{p[2]} << 16) | le16(p); }

std::string format_error(ImageFormat format, std::string_view what) {
    return fmt::format("Format error decoding {}: {}", image_format_name(format), what);
}

using HeaderResult = std::expected<ImageHeader, std::string>;

/// Reads exactly `n` bytes at `offset` or fails as a truncated `format` file.
std::expected<std::vector<std::uint8_t>, std::string>
read_exact(int fd, std::uint64_t offset, std::size_t n, ImageFormat format) {
    // A system error keeps its own text; only a short read is described as a fault of the format.
    auto bytes = read_at(fd, offset, n);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() < n) return std::unexpected(format_error(format, "unexpected end of file"));
    return bytes;
}

// The last step of the header readers: a zero width or height is turned into an error, so a header
// that is returned has both sides above zero.
HeaderResult check_size(ImageHeader header, ImageFormat format) {
    if (header.width == 0 || header.height == 0)
        return std::unexpected(format_error(format, "image has a zero dimension"));
    return header;
}

// Takes size and colour from the IHDR chunk, then scans the following chunks for transparency. The
// 33 bytes are the signature (8), the chunk's length and type (8), its data (13) and its checksum
// (4).
HeaderResult png_header(int fd) {
    constexpr auto F = ImageFormat::Png;
    // Uses read_at and not read_exact, so a short file that is no PNG at all is reported for its
    // signature and not for its length.
    auto head = read_at(fd, 0, 33);
    if (!head) return std::unexpected(head.error());
    if (!starts_with(*head, std::string_view("\x89PNG\r\n\x1a\n", 8)))
        return std::unexpected(format_error(F, "invalid PNG signature"));
    if (head->size() < 33) return std::unexpected(format_error(F, "unexpected end of file"));
    const auto* b = head->data();
    // The standard puts IHDR first with 13 bytes of data. Once this holds, the width is at 16, the
    // height at 20, the bit depth at 24 and the colour type at 25.
    if (be32(b + 8) != 13 || !starts_with(*head, "IHDR", 12))
        return std::unexpected(format_error(F, "first chunk is not IHDR"));
    ImageHeader header{.width = be32(b + 16), .height = be32(b + 20)};
    const unsigned depth = b[24];
    const unsigned type = b[25];
    // Only the pairs that PNG allows pass; a palette image (type 3) with 16 bits, for example, is
    // refused. This also limits type to the five values that the colour switch below relies on.
    const bool depth_ok = [&] {
        switch (type) {
        case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2: case 4: case 6: return depth == 8 || depth == 16;
        default: return false;
        }
    }();
    if (!depth_ok)
        return std::unexpected(
            format_error(F, fmt::format("invalid colour type {} with bit depth {}", type, depth)));

    // A tRNS chunk (between IHDR and the first IDAT) gives the image an alpha channel; the
    // chunks before the image data are skipped by their length, never read whole.
    bool transparency = false;
    std::uint64_t offset = 33;
    // The cap bounds the work on a file made of countless tiny chunks. Reaching it, like running
    // out of file, is no error: the size is known already and only the search for transparency
    // stops.
    for (int chunks = 0; chunks < 4096; ++chunks) {
        auto chunk = read_at(fd, offset, 8);
        if (!chunk) return std::unexpected(chunk.error());
        if (chunk->size() < 8) break;
        if (starts_with(*chunk, "IDAT", 4) || starts_with(*chunk, "IEND", 4)) break;
        if (starts_with(*chunk, "tRNS", 4)) transparency = true;
        // The 12 bytes are length, type and checksum, so a 4-byte gAMA chunk at 33 leads to offset
        // 49. The sum is 64 bits wide, so a length near the 32-bit limit cannot wrap.
        offset += 12 + std::uint64_t{be32(chunk->data())};
    }
    const bool wide = depth == 16;
    using C = ColorType;
    switch (type) {
    // Depths below 8 are reported as 8-bit, and types without alpha of their own gain it from
    // tRNS.
    case 0: header.color = transparency ? (wide ? C::La16 : C::La8) : (wide ? C::L16 : C::L8); break;
    case 2: header.color = transparency ? (wide ? C::Rgba16 : C::Rgba8) : (wide ? C::Rgb16 : C::Rgb8); break;
    // Palette entries stand for RGB colours, so the image is reported by what the indices expand
    // to.
    case 3: header.color = transparency ? C::Rgba8 : C::Rgb8; break;
    case 4: header.color = wide ? C::La16 : C::La8; break;
    // Only type 6 can get here, because depth_ok has refused any other value.
    default: header.color = wide ? C::Rgba16 : C::Rgba8; break;
    }
    return check_size(header, F);
}

// The range holds three markers that are not frame headers: 0xc4 defines Huffman tables, 0xc8 is
// reserved and 0xcc sets arithmetic coding conditions.
bool is_sof(std::uint8_t marker) {
    return marker >= 0xc0 && marker <= 0xcf && marker != 0xc4 && marker != 0xc8 && marker != 0xcc;
}

// Walks the segments after the start marker until the first frame header, which holds the size.
// Segments before it are skipped by their length, so a large embedded thumbnail or profile is not
// read.
HeaderResult jpeg_header(int fd) {
    constexpr auto F = ImageFormat::Jpeg;
    auto soi = read_exact(fd, 0, 2, F);
    if (!soi) return std::unexpected(soi.error());
    if ((*soi)[0] != 0xff || (*soi)[1] != 0xd8)
        return std::unexpected(format_error(F, "missing start-of-image marker"));
    std::uint64_t offset = 2;
    // Fill bytes and standalone markers use up turns too, so the cap bounds the number of reads
    // whatever the file contains.
    for (int segments = 0; segments < 65536; ++segments) {
        auto marker = read_exact(fd, offset, 4, F);
        if (!marker) return std::unexpected(marker.error());
        const auto* m = marker->data();
        if (m[0] != 0xff) return std::unexpected(format_error(F, "expected a marker"));
        if (m[1] == 0xff) { // fill byte
            ++offset;
            continue;
        }
        // These markers (TEM and the restart markers) stand alone. Reading a length after them
        // would take the next marker for a size.
        if (m[1] == 0x01 || (m[1] >= 0xd0 && m[1] <= 0xd7)) {
            offset += 2;
            continue;
        }
        if (m[1] == 0xda || m[1] == 0xd9)
            return std::unexpected(format_error(F, "no frame header before the image data"));
        const auto length = be16(m + 2);
        // The length counts its own two bytes, so a smaller value cannot be right.
        if (length < 2) return std::unexpected(format_error(F, "invalid segment length"));
        if (is_sof(m[1])) {
            // After marker and length come the precision (1 byte), height (2), width (2) and
            // component count (1), which is why height is read before width.
            auto frame = read_exact(fd, offset + 4, 6, F);
            if (!frame) return std::unexpected(frame.error());
            const auto* f = frame->data();
            ImageHeader header{.width = be16(f + 3), .height = be16(f + 1)};
            switch (f[5]) {
            // Grey images with more than 8 bits per sample, such as 12, are reported as 16-bit.
            case 1: header.color = f[0] > 8 ? ColorType::L16 : ColorType::L8; break;
            case 3: case 4: header.color = ColorType::Rgb8; break; // CMYK is shown as RGB
            default:
                return std::unexpected(
                    format_error(F, fmt::format("unsupported component count {}", f[5])));
            }
            return check_size(header, F);
        }
        // The length leaves out the two marker bytes: a segment at 2 with length 16 leads to
        // offset 20.
        offset += 2 + std::uint64_t{length};
    }
    return std::unexpected(format_error(F, "too many segments before the frame header"));
}

// The size is that of the logical screen, on which the frames are placed. The colour type is
// fixed, because frames can have transparent pixels and are not looked at here.
HeaderResult gif_header(int fd) {
    constexpr auto F = ImageFormat::Gif;
    auto head = read_exact(fd, 0, 10, F);
    if (!head) return std::unexpected(head.error());
    if (!starts_with(*head, "GIF87a") && !starts_with(*head, "GIF89a"))
        return std::unexpected(format_error(F, "malformed GIF header"));
    return check_size({.width = le16(head->data() + 6), .height = le16(head->data() + 8),
                       .color = ColorType::Rgba8},
                      F);
}

// The payload of the first chunk starts at 20, after the RIFF header (12) and the chunk header
// (8). The chunk's type decides how the size is stored.
HeaderResult webp_header(int fd) {
    constexpr auto F = ImageFormat::WebP;
    auto head = read_at(fd, 0, 30);
    if (!head) return std::unexpected(head.error());
    if (!starts_with(*head, "RIFF") || !starts_with(*head, "WEBP", 8))
        return std::unexpected(format_error(F, "invalid RIFF signature"));
    // The VP8L header is the shortest: signature byte and four bytes of sizes.
    const std::size_t needed = starts_with(*head, "VP8L", 12) ? 25 : 30;
    if (head->size() < needed) return std::unexpected(format_error(F, "unexpected end of file"));
    const auto* b = head->data();
    if (starts_with(*head, "VP8 ", 12)) {
        // A frame tag of three bytes comes first, so the start code is at 23 and the sizes follow
        // at 26.
        if (b[23] != 0x9d || b[24] != 0x01 || b[25] != 0x2a)
            return std::unexpected(format_error(F, "invalid VP8 frame start code"));
        // The size takes 14 bits and the upper two are a scaling hint, which the mask removes:
        // 0xC280 becomes 0x0280, or 640.
        return check_size({.width = le16(b + 26) & 0x3fff, .height = le16(b + 28) & 0x3fff,
                           .color = ColorType::Rgb8},
                          F);
    }
    if (starts_with(*head, "VP8L", 12)) {
        if (b[20] != 0x2f) return std::unexpected(format_error(F, "invalid VP8L signature"));
        // One 32-bit number packs width less one (14 bits), height less one (14 bits) and an alpha
        // flag. An image of 640 x 480 is stored as 639 and 479, hence the additions.
        const auto bits = le32(b + 21);
        return check_size({.width = (bits & 0x3fff) + 1,
                           .height = ((bits >> 14) & 0x3fff) + 1,
                           .color = (bits >> 28) & 1 ? ColorType::Rgba8 : ColorType::Rgb8},
                          F);
    }
    if (starts_with(*head, "VP8X", 12)) {
        // Two 24-bit fields: the height's last byte is the header's 30th.
        const auto width = le24(b + 24) + 1;
        const auto height = le24(b + 27) + 1;
        // The canvas size is also stored less one. Bit 0x10 of the flags byte at 20 says whether
        // any alpha is present.
        return check_size({.width = width, .height = height,
                           .color = (b[20] & 0x10) ? ColorType::Rgba8 : ColorType::Rgb8},
                          F);
    }
    return std::unexpected(format_error(F, "unknown first chunk"));
}

// The 26 bytes cover the file header (14) and the smallest info header (12), so the header's own
// size at 14 can be read before choosing a layout.
HeaderResult bmp_header(int fd) {
    constexpr auto F = ImageFormat::Bmp;
    auto head = read_exact(fd, 0, 26, F);
    if (!head) return std::unexpected(head.error());
    const auto* b = head->data();
    if (b[0] != 'B' || b[1] != 'M') return std::unexpected(format_error(F, "invalid signature"));
    const auto info_size = le32(b + 14);
    ImageHeader header;
    unsigned bits = 0;
    // The old core header has unsigned 16-bit sizes at other positions than the later headers.
    if (info_size == 12) {
        header.width = le16(b + 18);
        header.height = le16(b + 20);
        bits = le16(b + 24);
    } else if (info_size >= 40 && info_size <= 124) {
        // Read again from 14, so the offsets count from the start of the info header: width at 4,
        // height at 8, bit count at 14.
        auto info = read_exact(fd, 14, 16, F);
        if (!info) return std::unexpected(info.error());
        const auto width = static_cast<std::int32_t>(le32(info->data() + 4));
        const auto height = static_cast<std::int32_t>(le32(info->data() + 8));
        // The smallest 32-bit number has no positive counterpart, so it must be refused before the
        // height is negated below.
        if (width <= 0 || height == std::numeric_limits<std::int32_t>::min())
            return std::unexpected(format_error(F, "invalid image dimensions"));
        header.width = static_cast<std::uint32_t>(width);
        // A negative height marks rows stored from the top; -480 is reported as 480.
        header.height = static_cast<std::uint32_t>(height < 0 ? -height : height); // top-down
        bits = le16(info->data() + 14);
    } else {
        return std::unexpected(
            format_error(F, fmt::format("unsupported info header size {}", info_size)));
    }
    switch (bits) {
    // Palette images and 16-bit pixels are reported as the RGB they expand to; only 32 bits count
    // as having alpha.
    case 1: case 4: case 8: case 16: case 24: header.color = ColorType::Rgb8; break;
    case 32: header.color = ColorType::Rgba8; break;
    default:
        return std::unexpected(format_error(F, fmt::format("unsupported bit count {}", bits)));
    }
    return check_size(header, F);
}

/// The byte order of a TIFF stream.
struct TiffOrder {
    bool little = true;
    [[nodiscard]] std::uint32_t u16(const std::uint8_t* p) const { return little ? le16(p) : be16(p); }
    [[nodiscard]] std::uint32_t u32(const std::uint8_t* p) const { return little ? le32(p) : be32(p); }
};

// Reads the first directory only, so a file with several pages is described by its first one. The
// colour type is worked out from the collected tags after the loop.
HeaderResult tiff_header(int fd) {
    constexpr auto F = ImageFormat::Tiff;
    auto head = read_exact(fd, 0, 8, F);
    if (!head) return std::unexpected(head.error());
    // The first byte alone picks the byte order, and the check for 42 is then made in that order.
    const TiffOrder order{.little = (*head)[0] == 'I'};
    if (order.u16(head->data() + 2) != 42)
        return std::unexpected(format_error(F, "invalid TIFF signature"));
    const auto ifd = order.u32(head->data() + 4);
    auto count_bytes = read_exact(fd, ifd, 2, F);
    if (!count_bytes) return std::unexpected(count_bytes.error());
    const auto count = order.u16(count_bytes->data());
    // The count has 16 bits, so at most 65535 entries, or 786420 bytes, are read here.
    auto entries = read_exact(fd, ifd + 2ULL, std::size_t{count} * 12, F);
    if (!entries) return std::unexpected(entries.error());

    // These values hold when a tag is absent, such as one sample of one bit. Width and height have
    // no default: left at 0 they make check_size fail.
    std::uint32_t width = 0, height = 0, bits = 1, samples = 1, photometric = 1, sample_format = 1;
    for (std::size_t i = 0; i < count; ++i) {
        const auto* e = entries->data() + i * 12;
        const auto tag = order.u16(e);
        const auto type = order.u16(e + 2);
        const auto n = order.u32(e + 4);
        // The first value: inline when the values fit in four bytes, else at the offset.
        std::uint32_t value = 0;
        // Only SHORT (3) and LONG (4) values are needed for the tags below; entries of other types
        // are skipped before their value is looked at.
        const std::size_t unit = type == 3 ? 2 : type == 4 ? 4 : 0;
        if (unit == 0) continue;
        // One SHORT takes 2 bytes and is inline, while three for the bits of an RGB image take 6,
        // so the field holds an offset instead. Inline values start at the first byte of the field
        // in both byte orders. The 64-bit product keeps a huge count from wrapping to a small one.
        if (std::uint64_t{n} * unit <= 4) {
            value = unit == 2 ? order.u16(e + 8) : order.u32(e + 8);
        } else {
            auto at = read_exact(fd, order.u32(e + 8), unit, F);
            if (!at) return std::unexpected(at.error());
            value = unit == 2 ? order.u16(at->data()) : order.u32(at->data());
        }
        switch (tag) {
        case 256: width = value; break;
        case 257: height = value; break;
        // For several samples this is the depth of the first one, which then stands for all of
        // them.
        case 258: bits = value; break;
        case 262: photometric = value; break;
        case 277: samples = value; break;
        case 339: sample_format = value; break;
        default: break;
        }
    }
    using C = ColorType;
    std::optional<C> color;
    // Floating-point data is accepted only with 32 bits and three or four samples; any other count
    // leaves color empty and ends in the error below.
    if (sample_format == 3 && bits == 32) {
        if (samples == 3) color = C::Rgb32F;
        if (samples == 4) color = C::Rgba32F;
    } else if (bits <= 8 || bits == 16) {
        const bool wide = bits == 16;
        // Handled apart from the sample count, because four samples would otherwise be read as RGB
        // with alpha.
        if (photometric == 5) { // CMYK, shown as RGB
            if (samples == 4 && !wide) color = C::Rgb8;
        } else {
            switch (samples) {
            case 1: color = wide ? C::L16 : C::L8; break;
            case 2: color = wide ? C::La16 : C::La8; break;
            case 3: color = wide ? C::Rgb16 : C::Rgb8; break;
            case 4: color = wide ? C::Rgba16 : C::Rgba8; break;
            default: break;
            }
        }
    }
    if (!color)
        return std::unexpected(format_error(
            F, fmt::format("unsupported sample layout ({} sample(s) of {} bit(s))", samples, bits)));
    return check_size({.width = width, .height = height, .color = *color}, F);
}

// --- EXIF -------------------------------------------------------------------------------------

struct Libexif {
    // Pointers to libexif functions, filled when the library is loaded. Taking the types from the
    // header with decltype keeps the calls in step with its declarations.
    decltype(&::exif_data_new) exif_data_new = nullptr;
    decltype(&::exif_data_unset_option) exif_data_unset_option = nullptr;
    decltype(&::exif_data_load_data) exif_data_load_data = nullptr;
    decltype(&::exif_data_unref) exif_data_unref = nullptr;
    decltype(&::exif_entry_get_value) exif_entry_get_value = nullptr;
    decltype(&::exif_tag_get_name_in_ifd) exif_tag_get_name_in_ifd = nullptr;
};

// The library is bound at run time, so its absence shows up as an error text here.
// read_exif_fields passes it on as an EXIF error, and the rest of the report is still produced.
std::expected<const Libexif*, std::string> libexif() {
    return library_binding::load<Libexif>(
        {"libexif.so.12", "libexif12"},
        [](Libexif& api, const qorva_base::DynamicLibrary& lib, std::string& error) {
            QORVA_BIND_SYMBOL(api, lib, error, exif_data_new);
            QORVA_BIND_SYMBOL(api, lib, error, exif_data_unset_option);
            QORVA_BIND_SYMBOL(api, lib, error, exif_data_load_data);
            QORVA_BIND_SYMBOL(api, lib, error, exif_data_unref);
            QORVA_BIND_SYMBOL(api, lib, error, exif_entry_get_value);
            QORVA_BIND_SYMBOL(api, lib, error, exif_tag_get_name_in_ifd);
        });
}

using ExifResult = std::expected<std::vector<std::uint8_t>, ExifError>;

ExifError exif_parse_error(std::string message) { return {ExifError::Kind::Parse, std::move(message)}; }

/// The largest EXIF block, and the largest TIFF file read whole for its EXIF.
constexpr std::size_t max_exif_block_bytes = 64ULL << 20;

// The length usually comes from the file itself, so it is compared with the cap before a buffer of
// that size is allocated. A block that the file cuts short is an error, not a partial result.
ExifResult exif_block_at(int fd, std::uint64_t offset, std::uint64_t length) {
    if (length > max_exif_block_bytes) return std::unexpected(exif_parse_error("EXIF block too large"));
    auto bytes = read_at(fd, offset, static_cast<std::size_t>(length));
    if (!bytes) return std::unexpected(exif_parse_error(bytes.error()));
    if (bytes->size() < length) return std::unexpected(exif_parse_error("unexpected end of file"));
    return std::move(*bytes);
}

// Walks the segments like jpeg_header but judges the end differently: reaching the image data or
// the end of the file means that there is no EXIF. It starts at 2 because exif_block has already
// matched the start marker.
ExifResult jpeg_exif_block(int fd) {
    std::uint64_t offset = 2;
    for (int segments = 0; segments < 65536; ++segments) {
        auto marker = read_at(fd, offset, 4);
        if (!marker) return std::unexpected(exif_parse_error(marker.error()));
        if (marker->size() < 2) break;
        const auto* m = marker->data();
        if (m[0] != 0xff) return std::unexpected(exif_parse_error("invalid JPEG marker"));
        if (m[1] == 0xff) {
            ++offset;
            continue;
        }
        if (m[1] == 0x01 || (m[1] >= 0xd0 && m[1] <= 0xd7)) {
            offset += 2;
            continue;
        }
        // EXIF stands before the image data, so the search ends there. The length test comes after
        // the standalone markers, which are complete with two bytes.
        if (m[1] == 0xda || m[1] == 0xd9 || marker->size() < 4) break;
        const auto length = be16(m + 2);
        if (length < 2) return std::unexpected(exif_parse_error("invalid JPEG segment length"));
        // The segment type 0xe1 is also used for XMP, so the identifier decides. A length of 8 is
        // the least that holds the length field (2) and the identifier (6).
        if (m[1] == 0xe1 && length >= 8) {
            auto id = read_at(fd, offset + 4, 6);
            // The stream starts after marker, length and identifier (10 bytes), and its size is
            // the length less 8: a length of 100 leaves 92 bytes. If the identifier differs or
            // cannot be read, the walk goes on.
            if (id && starts_with(*id, std::string_view("Exif\0\0", 6)))
                return exif_block_at(fd, offset + 10, length - 8);
        }
        offset += 2 + std::uint64_t{length};
    }
    return std::unexpected(ExifError{ExifError::Kind::NoExif, {}});
}

// Unlike the scan in png_header this one goes on past IDAT, because eXIf may also follow the image
// data. Large images have many IDAT chunks, hence the higher cap.
ExifResult png_exif_block(int fd) {
    std::uint64_t offset = 8;
    for (int chunks = 0; chunks < 1 << 20; ++chunks) {
        auto chunk = read_at(fd, offset, 8);
        if (!chunk) return std::unexpected(exif_parse_error(chunk.error()));
        if (chunk->size() < 8 || starts_with(*chunk, "IEND", 4)) break;
        const auto length = be32(chunk->data());
        if (starts_with(*chunk, "eXIf", 4)) return exif_block_at(fd, offset + 8, length);
        offset += 12 + std::uint64_t{length};
    }
    return std::unexpected(ExifError{ExifError::Kind::NoExif, {}});
}

// Chunks start after the 12-byte RIFF header. Here the name comes before the length, which is
// little-endian, the reverse of PNG.
ExifResult webp_exif_block(int fd) {
    std::uint64_t offset = 12;
    for (int chunks = 0; chunks < 1 << 16; ++chunks) {
        auto chunk = read_at(fd, offset, 8);
        if (!chunk) return std::unexpected(exif_parse_error(chunk.error()));
        if (chunk->size() < 8) break;
        const auto length = le32(chunk->data() + 4);
        if (starts_with(*chunk, "EXIF", 0)) {
            auto block = exif_block_at(fd, offset + 8, length);
            // Some writers keep the JPEG segment's "Exif\0\0" in front of the TIFF stream.
            if (block && starts_with(*block, std::string_view("Exif\0\0", 6)))
                block->erase(block->begin(), block->begin() + 6);
            return block;
        }
        // RIFF pads chunks to an even length without counting the extra byte: a chunk of 5 bytes
        // moves the offset by 8 + 5 + 1 = 14.
        offset += 8 + std::uint64_t{length} + (length & 1);
    }
    return std::unexpected(ExifError{ExifError::Kind::NoExif, {}});
}

/// The TIFF stream of the file's EXIF block; the container is decided by the first 4096 bytes.
ExifResult exif_block(int fd) {
    auto head = read_at(fd, 0, 4096);
    if (!head) return std::unexpected(exif_parse_error(head.error()));
    using namespace std::string_view_literals;
    // A TIFF file is itself the stream, and its offsets count from the start of the file, so the
    // whole file is taken as the block.
    if (starts_with(*head, "II*\0"sv) || starts_with(*head, "MM\0*"sv)) {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return std::unexpected(exif_parse_error(
                support::os_error_text(std::error_code(errno, std::system_category()))));
        return exif_block_at(fd, 0, static_cast<std::uint64_t>(st.st_size));
    }
    if (starts_with(*head, "\xff\xd8"sv)) return jpeg_exif_block(fd);
    if (starts_with(*head, "\x89PNG\r\n\x1a\n"sv)) return png_exif_block(fd);
    if (starts_with(*head, "RIFF"sv) && starts_with(*head, "WEBP"sv, 8)) return webp_exif_block(fd);
    return std::unexpected(exif_parse_error("Unknown image format"));
}

// Names the directory in the placeholder for a tag without a known name, as in "Tag(Exif, 40000)".
// The main and the thumbnail directory both fall under "Tiff".
std::string_view tag_context(ExifIfd ifd) {
    switch (ifd) {
    case EXIF_IFD_EXIF: return "Exif";
    case EXIF_IFD_GPS: return "Gps";
    case EXIF_IFD_INTEROPERABILITY: return "Interop";
    default: return "Tiff";
    }
}

} // namespace

std::string_view image_format_name(ImageFormat format) {
    for (const auto& row : format_rows)
        if (row.format == format) return row.name;
    return "unknown";
}

std::string_view color_type_name(ColorType type) {
    return color_names[static_cast<std::size_t>(type)];
}

// The content wins over the name, so a PNG called photo.jpg is read as PNG. The extension is only
// a guess: a text file called note.png is taken for PNG here and then refused by png_header for
// its signature.
std::optional<ImageFormat> detect_image_format(std::span<const std::uint8_t> head,
                                               std::string_view path) {
    if (auto format = format_from_signature(head)) return format;
    return format_from_extension(path);
}

// More formats are recognised than can be read. The others get an error with their name, which
// tells the user more than an unknown format would.
std::expected<ImageHeader, std::string> read_image_header(int fd, ImageFormat format) {
    switch (format) {
    case ImageFormat::Png: return png_header(fd);
    case ImageFormat::Jpeg: return jpeg_header(fd);
    case ImageFormat::Gif: return gif_header(fd);
    case ImageFormat::WebP: return webp_header(fd);
    case ImageFormat::Tiff: return tiff_header(fd);
    case ImageFormat::Bmp: return bmp_header(fd);
    default:
        return std::unexpected(
            fmt::format("The image format {} is not supported", image_format_name(format)));
    }
}

// Finds the EXIF block, checks its TIFF mark, and only then loads libexif, so a file without EXIF
// does not need the library. An empty result means that the block was read but held no entries.
std::expected<std::vector<ExifField>, ExifError> read_exif_fields(int fd) {
    auto block = exif_block(fd);
    if (!block) return std::unexpected(block.error());
    using namespace std::string_view_literals;
    if (!starts_with(*block, "II*\0"sv) && !starts_with(*block, "MM\0*"sv))
        return std::unexpected(exif_parse_error("invalid TIFF header in the EXIF block"));
    auto api = libexif();
    if (!api) return std::unexpected(exif_parse_error(api.error()));
    const auto& x = **api;

    // libexif takes the block with the JPEG segment's identifier in front.
    std::vector<std::uint8_t> data{'E', 'x', 'i', 'f', 0, 0};
    data.insert(data.end(), block->begin(), block->end());
    ExifData* exif = x.exif_data_new();
    if (exif == nullptr) return std::unexpected(exif_parse_error("out of memory"));
    // Gives the EXIF data back on every way out from here on, including an exception while fields
    // are added.
    struct Release {
        const Libexif& x;
        ExifData* exif;
        ~Release() { x.exif_data_unref(exif); }
    } release{x, exif};
    // Report the block as stored: keep unknown tags and let nothing be added or corrected.
    x.exif_data_unset_option(exif, EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    x.exif_data_unset_option(exif, EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    // The options must be cleared before this call, since they steer the loading. The block is at
    // most 64 MiB, so the size fits in an unsigned.
    x.exif_data_load_data(exif, data.data(), static_cast<unsigned>(data.size()));

    std::vector<ExifField> fields;
    // Sets the order of the report: the primary image's directories first, the thumbnail's
    // (EXIF_IFD_1) last.
    constexpr std::array<ExifIfd, 5> order{EXIF_IFD_0, EXIF_IFD_EXIF, EXIF_IFD_GPS,
                                           EXIF_IFD_INTEROPERABILITY, EXIF_IFD_1};
    std::array<char, 1024> value{};
    for (const auto ifd : order) {
        const ExifContent* content = exif->ifd[ifd];
        if (content == nullptr) continue;
        for (unsigned i = 0; i < content->count; ++i) {
            ExifEntry* entry = content->entries[i];
            // The entry's own directory is asked first because tag numbers repeat: number 1 means
            // one thing under GPS and another under interoperability.
            const char* name = x.exif_tag_get_name_in_ifd(entry->tag, ifd);
            // A tag recorded for another directory still has its standard name.
            for (const auto other : order)
                if (name == nullptr) name = x.exif_tag_get_name_in_ifd(entry->tag, other);
            // The buffer is shared by all entries, so it is emptied to keep the text of the one
            // before from showing up. Values longer than the buffer are cut.
            value[0] = '\0';
            const char* shown = x.exif_entry_get_value(entry, value.data(), value.size());
            fields.push_back(
                {.tag = name ? std::string(name)
                             : fmt::format("Tag({}, {})", tag_context(ifd),
                                           static_cast<unsigned>(entry->tag)),
                 .image = ifd == EXIF_IFD_1 ? "thumbnail" : "primary",
                 .value = shown ? std::string(shown) : std::string()});
        }
    }
    return fields;
}

// Opens the guarded path, while file_path appears only in the texts. An error is returned only
// until the header has been read; after that the function always returns a report.
std::expected<std::string, std::string> inspect_image_file(const std::string& guarded,
                                                           std::string_view file_path) {
    // Reads errno, so it must be called right after the failing call, before anything else can
    // change it.
    const auto os_error = [] {
        return support::os_error_text(std::error_code(errno, std::system_category()));
    };
    // Closes the descriptor on every return. It must not be copied, because both copies would
    // close the same number.
    struct Fd {
        int fd;
        ~Fd() {
            if (fd >= 0) ::close(fd);
        }
    };
    Fd file{::open(guarded.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) return std::unexpected(fmt::format("Failed to open image {}: {}", file_path, os_error()));
    // Sixteen bytes are enough for the signature tests, the furthest of which ends at byte 12.
    auto head = read_at(file.fd, 0, 16);
    if (!head)
        return std::unexpected(
            fmt::format("Failed to read image header for {}: {}", file_path, head.error()));
    const auto unrecognised = [&](std::string_view why) {
        return std::unexpected(fmt::format(
            "Not a recognized image, or unsupported format ({}): {}", file_path, why));
    };
    const auto format = detect_image_format(*head, guarded);
    if (!format) return unrecognised("The image format could not be determined");
    auto header = read_image_header(file.fd, *format);
    if (!header) return unrecognised(header.error());

    std::string report = fmt::format("Image: {}\nDimensions: {} x {} px\nFormat: {}\nColor type: {}\n",
                                     file_path, header->width, header->height,
                                     image_format_name(*format), color_type_name(header->color));
    // From here on a problem adds a line about EXIF and the dimensions already found are kept.
    Fd again{::open(guarded.c_str(), O_RDONLY | O_CLOEXEC)};
    if (again.fd < 0) {
        report += fmt::format("EXIF: could not re-open file ({})\n", os_error());
        return report;
    }
    auto fields = read_exif_fields(again.fd);
    if (!fields) {
        // A file without EXIF is normal and gets the same line as an empty block; only a block
        // that could not be read is reported with its reason.
        if (fields.error().kind == ExifError::Kind::NoExif)
            report += "EXIF: none\n";
        else
            report += fmt::format("EXIF: could not parse ({})\n", fields.error().message);
        return report;
    }
    if (fields->empty()) {
        report += "EXIF: none\n";
        return report;
    }
    report += fmt::format("EXIF: {} field(s)\n", fields->size());
    // Prints the fields up to the limit. The count in the line above is the full number, and the
    // line after the loop tells how many were left out.
    for (std::size_t i = 0; i < fields->size() && i < max_exif_lines; ++i) {
        const auto& field = (*fields)[i];
        report += fmt::format("  {} ({}): {}\n", field.tag, field.image, field.value);
    }
    if (fields->size() > max_exif_lines)
        report += fmt::format("  ... [{} more EXIF field(s) omitted]\n",
                              fields->size() - max_exif_lines);
    return report;
}

ImageInspectTool::ImageInspectTool(std::shared_ptr<const PathGuard> guard)
    : CatalogTool(ToolKind::ImageInspect), m_guard(std::move(guard)) {}

nlohmann::json ImageInspectTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {{"file_path",
           {{"type", "string"}, {"description", "Absolute path to the image file to inspect"}}}}},
        {"required", {"file_path"}},
        {"additionalProperties", false},
    };
}

// Asks the guard before touching the file system, so a refused path is not even tested for
// existence. Later steps use the path returned by the guard, and messages repeat the text the
// caller gave.
ToolOutput ImageInspectTool::execute(nlohmann::json input) const {
    const auto* file_path = support::string_member(input, "file_path");
    if (file_path == nullptr) return support::missing_parameter("file_path");
    auto path = support::guard_or_default(m_guard).check(*file_path);
    if (!path)
        return ToolOutput::error("Refused to inspect " + *file_path + ": " + path.error().display());
    struct stat st {};
    // Requires a regular file before it is opened: opening a named pipe for reading, for example,
    // would block until something writes to it. Symbolic links are followed, so the target's type
    // counts.
    if (::stat(path->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return ToolOutput::error("Image not found or not a file: " + *file_path);
    auto report = inspect_image_file(path->string(), *file_path);
    if (!report) return ToolOutput::error(std::move(report.error()));
    return ToolOutput::success(std::move(*report));
}

// May be given input without a usable file_path, so it falls back to "unknown" and does not fail.
std::string ImageInspectTool::tool_call_summary(const nlohmann::json& input) const {
    const auto* file_path = support::string_member(input, "file_path");
    return "Inspect image metadata for " + (file_path ? *file_path : std::string("unknown"));
}

} // namespace qorva_tools::media
