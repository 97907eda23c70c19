/*
 * Checks ImageInspectTool and the header reader below it against image files that a Python script
 * writes once per test program. Most tests pass a path to execute() and compare the text report:
 * path, dimensions, format, color type, then an EXIF section. An EXIF block that cannot be parsed
 * stays inside a successful report, while an unreadable image or a bad path makes the call an
 * error. Two tests call format detection and read_image_header directly. The script needs python3
 * on the search path.
 */
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/media/image_info_tool.hpp>
#include <string>
#include <unistd.h>
#include <vector>

namespace {
namespace image_info_tool_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace qorva_tools::media;

/// The images of tests/fixtures/make_images.py, made once for the whole suite.
const fs::path& images() {
    // Made at the first use, removed when the test program exits.
    static const auto dir = [] {
        // Held by pointer so that the directory outlives this lambda and keeps its path while the
        // tests run.
        auto made = std::make_unique<qorva_testkit::TempDir>("qorva-images");
        const auto result = qorva_testkit::run_capture(
            {"python3", std::string(QORVA_FIXTURES_DIR) + "/make_images.py", made->path().string()});
        // EXPECT is used because ASSERT needs a function returning void, and this lambda returns
        // the directory. If the script fails, its error output is reported here and the later
        // tests then fail on missing files.
        EXPECT_TRUE(result && result->exit_code == 0)
            << (result ? result->stderr_text : result.error());
        return made;
    }();
    return dir->path();
}

std::string image(const std::string& name) { return (images() / name).string(); }

// Builds the part of the report before the EXIF section. The path is repeated exactly as it was
// passed to the tool.
std::string header_lines(const std::string& path, unsigned w, unsigned h, const char* format,
                         const char* color) {
    return "Image: " + path + "\nDimensions: " + std::to_string(w) + " x " + std::to_string(h) +
           " px\nFormat: " + format + "\nColor type: " + color + "\n";
}

TEST(ImageInspect, ReportsEachFormatsHeader) {
    struct Case {
        const char* file;
        unsigned width, height;
        const char* format;
        const char* color;
        std::string exif; ///< the EXIF section, or the start of it
    };
    // The color column gives the reported type, not the stored layout: palette_trns.png is
    // reported as Rgba8. For GIF and BMP the EXIF section says that it could not parse, which
    // differs from "none", and the call still succeeds.
    const std::vector<Case> cases = {
        {"rgba.png", 3, 2, "Png", "Rgba8", "EXIF: none\n"},
        {"grey16.png", 5, 7, "Png", "L16", "EXIF: none\n"},
        {"palette_trns.png", 4, 4, "Png", "Rgba8", "EXIF: none\n"},
        {"grey.jpg", 9, 4, "Jpeg", "L8", "EXIF: none\n"},
        {"screen.gif", 12, 34, "Gif", "Rgba8", "EXIF: could not parse (Unknown image format)\n"},
        {"image.bmp", 6, 5, "Bmp", "Rgb8", "EXIF: could not parse (Unknown image format)\n"},
        {"alpha.bmp", 2, 3, "Bmp", "Rgba8", "EXIF: could not parse (Unknown image format)\n"},
        {"lossy.webp", 20, 10, "WebP", "Rgb8", "EXIF: none\n"},
        {"lossless.webp", 7, 9, "WebP", "Rgba8", "EXIF: none\n"},
        {"big_endian.tif", 3, 4, "Tiff", "L16", "EXIF: 4 field(s)\n"},
    };
    ImageInspectTool tool;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = image(c.file);
        const auto out = tool.execute({{"file_path", path}});
        ASSERT_FALSE(out.is_error) << out.output;
        const auto head = header_lines(path, c.width, c.height, c.format, c.color);
        // Only the start of the report is compared, so the TIFF row can check the field count
        // without listing its four fields.
        EXPECT_EQ(out.output.substr(0, head.size() + c.exif.size()), head + c.exif);
    }
}

TEST(ImageInspect, ListsExifFieldsInStoredOrderWithNamesAndUnits) {
    ImageInspectTool tool;
    // JPEG, PNG and WebP wrap EXIF data differently, yet the same three fields must come out with
    // the same text.
    for (const char* file : {"photo.jpg", "exif.png", "extended.webp"}) {
        SCOPED_TRACE(file);
        const auto path = image(file);
        const auto out = tool.execute({{"file_path", path}});
        ASSERT_FALSE(out.is_error) << out.output;
        const auto at = out.output.find("EXIF: ");
        ASSERT_NE(at, std::string::npos);
        // The comparison runs to the end of the output, so anything printed after the last field
        // would fail it.
        EXPECT_EQ(out.output.substr(at),
                  "EXIF: 3 field(s)\n"
                  "  Make (primary): Cam\n"
                  "  Orientation (primary): Top-left\n"
                  "  ExposureTime (primary): 1/60 sec.\n");
    }
    const auto extended = tool.execute({{"file_path", image("extended.webp")}});
    EXPECT_EQ(extended.output.substr(0, extended.output.find("EXIF")),
              header_lines(image("extended.webp"), 100, 50, "WebP", "Rgba8"));
}

TEST(ImageInspect, ShowsTwoHundredFieldsAndCountsTheRest) {
    ImageInspectTool tool;
    // Exactly 200 fields is the largest number listed in full, so no line about omitted fields may
    // appear.
    const auto all = tool.execute({{"file_path", image("fields200.jpg")}});
    ASSERT_FALSE(all.is_error) << all.output;
    EXPECT_NE(all.output.find("EXIF: 200 field(s)\n  Tag(Tiff, 49152) (primary): 0\n"),
              std::string::npos)
        << all.output.substr(0, 400);
    // Tags count up from 49152 and hold their own index, so the 200th field is 49152 + 199 = 49351
    // with the value 199.
    EXPECT_NE(all.output.find("  Tag(Tiff, 49351) (primary): 199\n"), std::string::npos);
    EXPECT_EQ(all.output.find("omitted"), std::string::npos);

    // With 250 fields the heading still gives the full count. 200 are listed and the remaining 250
    // - 200 = 50 are summed up in one line.
    const auto many = tool.execute({{"file_path", image("fields250.jpg")}});
    ASSERT_FALSE(many.is_error) << many.output;
    EXPECT_NE(many.output.find("EXIF: 250 field(s)\n"), std::string::npos);
    EXPECT_NE(many.output.find("  Tag(Tiff, 49351) (primary): 199\n"
                                "  ... [50 more EXIF field(s) omitted]\n"),
              std::string::npos);
    // 49352 would be the 201st field, the first that must be left out.
    EXPECT_EQ(many.output.find("49352"), std::string::npos);
    EXPECT_TRUE(many.output.ends_with("omitted]\n"));
}

TEST(ImageInspect, BrokenExifIsPartOfASuccessfulReport) {
    ImageInspectTool tool;
    const auto out = tool.execute({{"file_path", image("broken_exif.jpg")}});
    ASSERT_FALSE(out.is_error) << out.output;
    // The dimensions must still be reported although the EXIF block is damaged.
    EXPECT_NE(out.output.find("Dimensions: 8 x 8 px\n"), std::string::npos);
    EXPECT_TRUE(out.output.ends_with("EXIF: could not parse (invalid TIFF header in the EXIF block)\n"))
        << out.output;
}

TEST(ImageInspect, RefusesWhatIsNoSupportedImage) {
    ImageInspectTool tool;
    struct Case {
        const char* file;
        const char* reason;
    };
    // text.png has no PNG signature, so its extension selects the decoder, which then rejects the
    // content. The qoi and hdr files are recognised by format but have no reader, while notes.txt
    // matches no format at all. short.gif shows that truncated data is reported as an error.
    const std::vector<Case> cases = {
        {"text.png", "Format error decoding Png: invalid PNG signature"},
        {"image.qoi", "The image format Qoi is not supported"},
        {"image.hdr", "The image format Hdr is not supported"},
        {"notes.txt", "The image format could not be determined"},
        {"short.gif", "Format error decoding Gif: unexpected end of file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto path = image(c.file);
        const auto out = tool.execute({{"file_path", path}});
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.output,
                  "Not a recognized image, or unsupported format (" + path + "): " + c.reason);
    }
}

TEST(ImageInspect, InputAndPathFailures) {
    ImageInspectTool tool;
    qorva_testkit::TempDir dir("qorva-inspect");
    // An absolute path in an existing directory, so the missing file itself is the reason for the
    // failure.
    const auto missing = (dir.path() / "nothing.png").string();
    struct Case {
        json input;
        std::string message;
    };
    // A parameter of the wrong type is treated like a missing one. Relative paths and paths with
    // ".." are refused with the path quoted, and a directory gets the same answer as a missing
    // file.
    const std::vector<Case> cases = {
        {json::object(), "Missing required parameter: file_path"},
        {{{"file_path", 3}}, "Missing required parameter: file_path"},
        {json::array(), "Missing required parameter: file_path"},
        {{{"file_path", "a.png"}}, "Refused to inspect a.png: path must be absolute: \"a.png\""},
        {{{"file_path", "/tmp/../etc/x.png"}},
         "Refused to inspect /tmp/../etc/x.png: path contains traversal (..): \"/tmp/../etc/x.png\""},
        {{{"file_path", missing}}, "Image not found or not a file: " + missing},
        {{{"file_path", dir.path().string()}}, "Image not found or not a file: " + dir.path().string()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        const auto out = tool.execute(c.input);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.output, c.message);
    }
    // Further members are ignored.
    const auto extra = tool.execute({{"file_path", image("rgba.png")}, {"mode", "deep"}});
    EXPECT_FALSE(extra.is_error) << extra.output;
}

TEST(ImageInspect, CatalogFacesAndSummary) {
    ImageInspectTool tool;
    EXPECT_EQ(tool.name(), "image_inspect");
    EXPECT_TRUE(tool.is_read_only(json::object()));
    const auto schema = tool.input_schema();
    EXPECT_EQ(schema.at("required"), json::array({"file_path"}));
    EXPECT_EQ(schema.at("additionalProperties"), false);
    // The summary does no path check. A missing path, or input that is no object, becomes
    // "unknown".
    EXPECT_EQ(tool.tool_call_summary({{"file_path", "/a b.png"}}), "Inspect image metadata for /a b.png");
    EXPECT_EQ(tool.tool_call_summary(json::object()), "Inspect image metadata for unknown");
    EXPECT_EQ(tool.tool_call_summary(json(5)), "Inspect image metadata for unknown");
}

TEST(ImageFormatDetection, SignatureFirstThenExtension) {
    // Turns the text into the byte vector that detect_image_format() takes.
    const auto bytes = [](std::string_view s) {
        return std::vector<std::uint8_t>(s.begin(), s.end());
    };
    // The GIF signature wins over the .png extension.
    EXPECT_EQ(detect_image_format(bytes("GIF89a...."), "/x/a.png"), ImageFormat::Gif);
    // "hello" matches no signature, so the extension decides, whatever its case.
    EXPECT_EQ(detect_image_format(bytes("hello"), "/x/A.JPEG"), ImageFormat::Jpeg);
    EXPECT_EQ(detect_image_format(bytes("hello"), "/x/a.TgA"), ImageFormat::Tga);
    // The dot belongs to a directory name, so the file "a" has no extension. A trailing dot, as in
    // the next check, gives none either.
    EXPECT_EQ(detect_image_format(bytes("hello"), "/x.png/a"), std::nullopt);
    EXPECT_EQ(detect_image_format(bytes(""), "/x/a."), std::nullopt);
    EXPECT_EQ(image_format_name(ImageFormat::OpenExr), "OpenExr");
    EXPECT_EQ(color_type_name(ColorType::Rgba32F), "Rgba32F");
}

TEST(ImageInspect, ReadsTiffSampleLayouts) {
    const auto path = image("rgb.tif");
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The caller owns the descriptor. It is closed before the header is asserted on, because a
    // failing ASSERT leaves the test at once and would skip the close.
    const auto header = read_image_header(fd, ImageFormat::Tiff);
    ::close(fd);
    ASSERT_TRUE(header) << header.error();
    EXPECT_EQ(header->width, 11U);
    EXPECT_EQ(header->height, 13U);
    EXPECT_EQ(header->color, ColorType::Rgb8);
}

} // namespace image_info_tool_test
} // namespace
