#pragma once
// `image_inspect`: the model learns what a local image file is — format, pixel size, colour type
// and the EXIF fields it carries — without a single pixel being decoded.
//
//     qorva_tools::media::ImageInspectTool tool(guard);
//     tool.execute({{"file_path", "/photos/a.png"}});
//     // "Image: /photos/a.png\nDimensions: 3 x 2 px\nFormat: Png\nColor type: Rgba8\nEXIF: none\n"
//
// The header readers are our own and read only the few bytes each format keeps its size and
// sample layout in (PNG IHDR and the chunks before the image data, JPEG SOF, GIF screen
// descriptor, WebP VP8/VP8L/VP8X, TIFF IFD0, BMP info header); any file size costs the same.
// EXIF blocks are located by us (JPEG APP1, PNG eXIf, WebP EXIF, a TIFF file whole) and read by
// libexif, opened at the first call that finds one.

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools::media {

enum class ImageFormat {
    Png, Jpeg, Gif, WebP, Pnm, Tiff, Tga, Dds, Bmp, Ico, Hdr, OpenExr, Farbfeld, Avif, Qoi, Pcx,
};

/// The format's name in the report ("Png", "OpenExr", …).
[[nodiscard]] std::string_view image_format_name(ImageFormat format);

enum class ColorType { L8, La8, Rgb8, Rgba8, L16, La16, Rgb16, Rgba16, Rgb32F, Rgba32F };

/// "L8", "Rgba16", "Rgb32F", …
[[nodiscard]] std::string_view color_type_name(ColorType type);

/// The format whose signature `head` (the file's first bytes) carries; else the one the
/// extension of `path` names, letter case ignored; else nothing.
[[nodiscard]] std::optional<ImageFormat> detect_image_format(std::span<const std::uint8_t> head,
                                                             std::string_view path);

struct ImageHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    ColorType color = ColorType::Rgb8;
};

/// Reads the header of an open file (`fd`, read with pread, never moved) as `format`; the
/// failure is the decoder's text.
[[nodiscard]] std::expected<ImageHeader, std::string> read_image_header(int fd,
                                                                        ImageFormat format);

/// One EXIF field as reported.
struct ExifField {
    std::string tag;   ///< "ExposureTime", or "Tag(Exif, 40961)" for one the reader does not know
    std::string image; ///< "primary" or "thumbnail"
    std::string value; ///< the reader's display form, with the unit where the tag has one

    friend bool operator==(const ExifField&, const ExifField&) = default;
};

/// Why the EXIF fields could not be had.
struct ExifError {
    enum class Kind { NoExif, Parse } kind = Kind::Parse;
    std::string message;
};

/// The EXIF fields of the open file `fd` in the order its block stores them (IFD0, then its
/// Exif, GPS and interoperability directories, then IFD1). NoExif: the container holds no EXIF
/// block; Parse: anything else, with the reader's text ("Unknown image format" for a container
/// that cannot carry one).
[[nodiscard]] std::expected<std::vector<ExifField>, ExifError> read_exif_fields(int fd);

/// At most this many EXIF lines are written.
inline constexpr std::size_t max_exif_lines = 200;

/// The report for the file at `guarded` (already checked by the path guard), naming it
/// `file_path` in every text; the failure message otherwise.
[[nodiscard]] std::expected<std::string, std::string>
inspect_image_file(const std::string& guarded, std::string_view file_path);

class ImageInspectTool final : public CatalogTool {
public:
    /// A null `guard` means the default guard.
    explicit ImageInspectTool(std::shared_ptr<const PathGuard> guard = nullptr);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// "Inspect image metadata for {file_path}" ("unknown" when there is no string).
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;

private:
    std::shared_ptr<const PathGuard> m_guard;
};

} // namespace qorva_tools::media
