// Screenshots of a real desktop: Xvfb with xterm windows, tesseract reading the images the way
// anyone who receives them could. Secrets shown in a terminal must not be readable in the
// redacted image, and a full-screen screenshot of busy content must reach the model whole.

#include <qorva_cua/backends/x11/x11_backend.hpp>
#include <qorva_cua/image/image.hpp>
#include <qorva_cua/tool/cua_tool.hpp>

#include <qorva_runtime/process.hpp>
#include <qorva_tools/framework/tool.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_testkit/xvfb.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include <unistd.h>

namespace qorva_cua {
namespace {
namespace xterm_screenshot_test {

const CuaSession session{"cua-main", std::nullopt};
const qorva_runtime::CancelToken never = qorva_runtime::CancelToken::never();

bool tools_installed() {
    return ::access("/usr/bin/xterm", X_OK) == 0 &&
           ::access("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata", R_OK) == 0;
}

/// An xterm on `display` at (x, y) with `columns`×`rows` cells of the font `font_args` name
/// (xterm's own options), black on white, running `script` and then waiting.
std::expected<qorva_runtime::Process, qorva_runtime::ProcessError>
xterm_in(const std::string& display, int x, int y, int columns, int rows, const std::vector<std::string>& font_args,
         const std::string& script) {
    std::vector<std::string> args = {"-display", display};
    args.insert(args.end(), font_args.begin(), font_args.end());
    for (std::string arg : {std::string("-geometry"), std::to_string(columns) + "x" + std::to_string(rows) + "+" +
                                                          std::to_string(x) + "+" + std::to_string(y),
                            std::string("-bg"), std::string("white"), std::string("-fg"), std::string("black"),
                            std::string("+sb"), std::string("-b"), std::string("0"), std::string("-e"),
                            std::string("/bin/sh"), std::string("-c"), script + "; exec sleep 600"}) {
        args.push_back(std::move(arg));
    }
    return qorva_runtime::ProcessBuilder("/usr/bin/xterm").args(args).env("DISPLAY", display).stdout_null().stderr_null().spawn();
}

/// The same with DejaVu Sans Mono at `size` points.
std::expected<qorva_runtime::Process, qorva_runtime::ProcessError>
xterm(const std::string& display, int x, int y, int columns, int rows, int size, const std::string& script) {
    return xterm_in(display, x, y, columns, rows, {"-fa", "DejaVu Sans Mono", "-fs", std::to_string(size)}, script);
}

RgbaImage decode(const std::string& b64) {
    auto image = decode_screenshot_image(b64);
    EXPECT_TRUE(image.has_value()) << (image ? "" : image.error());
    return image ? *image : RgbaImage{};
}

/// Everything tesseract reads in `image`, words joined by blanks.
std::string read_text(const RgbaImage& image) {
    auto words = default_recognizer().recognize(image, never);
    EXPECT_TRUE(words.has_value()) << (words ? "" : words.error());
    std::string text;
    if (words) {
        for (const auto& word : *words) text += word.text + " ";
    }
    return text;
}

RgbaImage screenshot(X11Backend& backend, bool redact, bool* redacted = nullptr) {
    auto shot = backend.execute(session, op::Screenshot{region::Full{}, ScreenshotFormat::Png, redact}, never);
    EXPECT_TRUE(shot.has_value()) << (shot ? "" : shot.error().display());
    if (!shot) return {};
    const auto& result = std::get<result::Screenshot>(*shot);
    if (redacted != nullptr) *redacted = result.redacted;
    return decode(result.data_b64);
}

TEST(XtermScreenshots, RedactionLeavesNoSecretReadable) {
    if (!tools_installed()) GTEST_SKIP() << "xterm or tesseract-ocr-eng is not installed";
    auto server = qorva_testkit::Xvfb::start(1024, 768);
    if (!server) GTEST_SKIP() << "Xvfb is not installed";
    // An API key, an e-mail address and a grouped card number at 16 px (recognition reads the key
    // as two words, split inside it); a token at 12 px.
    auto large = xterm(server->display(), 0, 0, 80, 5, 16,
                       "printf '%s\\n' 'OPENAI_API_KEY=sk-proj-Xq7RtZ2mWbN9kLpV4sYc8dHf' "
                       "'mail alice.carter@example.com' 'card 4111 1111 1111 1111 ok'");
    ASSERT_TRUE(large.has_value()) << large.error().display();
    auto small = xterm(server->display(), 0, 400, 80, 3, 12,
                       "printf '%s\\n' 'token ghp_8ZxK2mQ9vL4bN7cR1tY5wE3aS6dF0gHj here'");
    ASSERT_TRUE(small.has_value()) << small.error().display();
    auto connected = X11Backend::connect(server->display());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    X11Backend& backend = **connected;

    // Both terminals have drawn once the plain image reads their text.
    std::string plain;
    for (int attempt = 0; attempt < 100; ++attempt) {
        plain = read_text(screenshot(backend, false));
        if (plain.find("alice") != std::string::npos && plain.find("card") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Unredacted, recognition reads the secrets: the check below can fail.
    ASSERT_NE(plain.find("alice.carter@example.com"), std::string::npos) << plain;
    ASSERT_NE(plain.find("sk-proj"), std::string::npos) << plain;
    ASSERT_NE(plain.find("Xq7RtZ2mWb"), std::string::npos) << plain;
    ASSERT_NE(plain.find("4111 1111 1111 1111"), std::string::npos) << plain;

    bool redacted = false;
    const std::string seen = read_text(screenshot(backend, true, &redacted));
    EXPECT_TRUE(redacted);
    for (const char* secret : {"alice", "carter", "example", "sk-proj", "Xq7RtZ", "dHf", "4111", "1111 1111"}) {
        EXPECT_EQ(seen.find(secret), std::string::npos) << secret << " is readable in: " << seen;
    }
    // The small token, as far as recognition read it unredacted.
    for (const char* part : {"ghp_", "8ZxK2m", "0gHj"}) {
        if (plain.find(part) != std::string::npos) {
            EXPECT_EQ(seen.find(part), std::string::npos) << part << " is readable in: " << seen;
        }
    }
    // What is not secret stays readable.
    EXPECT_NE(seen.find("card"), std::string::npos) << seen;
}

/// What a reader determined to read `image` gets: recognition of the image as it is and of the
/// image three times as large.
std::string read_hard(const RgbaImage& image) {
    return read_text(image) + "| " + read_text(scale_up(image, 3));
}

// The common secret shapes at small, middle and large sizes, in a scalable and in a bitmap font:
// none is readable in the image the model receives, however hard it is read, and the ordinary
// words around them are.
TEST(XtermScreenshots, NoSecretShapeIsReadableAtAnySize) {
    if (!tools_installed()) GTEST_SKIP() << "xterm or tesseract-ocr-eng is not installed";
    if (::access("/usr/share/fonts/X11/misc/6x10.pcf.gz", R_OK) != 0) GTEST_SKIP() << "xfonts-base is not installed";
    struct Secret {
        std::string line;
        std::vector<std::string> parts; // what must not be readable
    };
    const std::vector<Secret> secrets = {
        {"key sk-ant-api03-Xq7RtZ2mWbN9kLpV4sYc8dHfQ2wE", {"sk-ant", "Xq7RtZ2m", "4sYc8dHf", "Q2wE"}},
        {"card 4111 1111 1111 1111", {"4111", "1111 1111"}},
        {"id AKIAIOSFODNN7EXAMPLE", {"AKIA", "IOSFODNN", "EXAMPLE"}},
        {"aws_secret_access_key = wJalrXUtnFEMIK7MDENGbPxRfiCY", {"wJalrX", "FEMIK7", "MDENGbPx", "RfiCY"}},
        {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJhbGljZSJ9.dozjgNryP4J3jVmNHl0w5N",
         {"eyJhbGci", "IUzI1NiJ9", "eyJzdWIi", "dozjgNry", "NHl0w5N"}},
    };
    std::string script = "printf '%s\\n' 'plain words stay readable'";
    for (const auto& secret : secrets) script += " '" + secret.line + "'";
    struct Face {
        std::string name;
        std::vector<std::string> font_args;
    };
    const auto dejavu = [](int px) { return Face{fmt::format("DejaVu Sans Mono {} px", px), {"-fa", fmt::format("DejaVu Sans Mono:pixelsize={}", px)}}; };
    const auto fixed = [](int px) { return Face{fmt::format("fixed {} px", px), {"-fn", fmt::format("-misc-fixed-medium-r-normal--{}-*-*-*-*-*-iso8859-1", px)}}; };
    for (const Face& face : {dejavu(10), dejavu(14), dejavu(20), fixed(10), fixed(14), fixed(20)}) {
        SCOPED_TRACE(face.name);
        auto server = qorva_testkit::Xvfb::start(1000, 260);
        if (!server) GTEST_SKIP() << "Xvfb is not installed";
        // The script leaves a mark once it has printed everything.
        const qorva_testkit::TempDir dir;
        const std::filesystem::path printed = dir.path() / "printed";
        auto term = xterm_in(server->display(), 0, 0, 80, 8, face.font_args, script + " && : > '" + printed.string() + "'");
        ASSERT_TRUE(term.has_value()) << term.error().display();
        auto connected = X11Backend::connect(server->display());
        ASSERT_TRUE(connected.has_value()) << connected.error();
        X11Backend& backend = **connected;

        // Drawn once everything is printed and the screen has stopped changing.
        for (int attempt = 0; attempt < 300 && !std::filesystem::exists(printed); ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        ASSERT_TRUE(std::filesystem::exists(printed)) << "the terminal never printed its lines";
        RgbaImage shown = screenshot(backend, false);
        for (int attempt = 0; attempt < 100; ++attempt) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            RgbaImage again = screenshot(backend, false);
            const bool still = again == shown;
            shown = std::move(again);
            if (still) break;
        }
        const std::string plain = read_hard(shown);
        // Unredacted, each secret reads in part at least: the checks below can fail.
        for (const auto& secret : secrets) {
            EXPECT_TRUE(std::ranges::any_of(secret.parts, [&](const std::string& part) { return plain.find(part) != std::string::npos; }))
                << secret.line << " does not read unredacted in: " << plain;
        }

        bool redacted = false;
        const std::string seen = read_hard(screenshot(backend, true, &redacted));
        EXPECT_TRUE(redacted);
        for (const auto& secret : secrets) {
            for (const auto& part : secret.parts) {
                EXPECT_EQ(seen.find(part), std::string::npos) << part << " is readable in: " << seen;
            }
        }
        for (const char* word : {"plain", "words", "readable"}) {
            EXPECT_NE(seen.find(word), std::string::npos) << word << " is not readable in: " << seen;
        }
    }
}

TEST(XtermScreenshots, AFullBusyScreenReachesTheModelWhole) {
    if (!tools_installed()) GTEST_SKIP() << "xterm or tesseract-ocr-eng is not installed";
    auto server = qorva_testkit::Xvfb::start(1920, 1080);
    if (!server) GTEST_SKIP() << "Xvfb is not installed";
    // Random six-letter words in every row of a terminal larger than the screen: text that no
    // encoder can pack into a result. Short words of letters that recognition cannot take for
    // digits, with no punctuation, so that redaction finds nothing to paint and the image keeps
    // its detail.
    auto busy = xterm(server->display(), 0, 0, 300, 100, 11,
                      "tr -dc acdefhkmnpruvwxyACDEFHKMNPRUVWXY </dev/urandom | head -c 30000 | fold -w 6 | paste -sd ' '");
    ASSERT_TRUE(busy.has_value()) << busy.error().display();
    auto connected = X11Backend::connect(server->display());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    // Xvfb's empty screen is black and packs into a few hundred bytes (counting dark pixels
    // would find it "drawn" at once): wait until the screen as PNG is far larger than a result
    // holds, so that only a scaled-down image can fit.
    const std::size_t cap = qorva_tools::default_max_result_size;
    std::size_t packed = 0;
    for (int attempt = 0; attempt < 100 && packed <= 2 * cap; ++attempt) {
        const auto png = encode_png_compact(screenshot(**connected, false));
        ASSERT_TRUE(png.has_value()) << png.error();
        packed = png->size();
        if (packed <= 2 * cap) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_GT(packed, 2 * cap) << "the terminal never filled the screen";

    CuaToolConfig config = CuaToolConfig::from_registration({"Cua", {}, {}, {}, 0, 0}, true);
    config.backend = *connected;
    auto tool = CuaTool::create(std::move(config));
    ASSERT_TRUE(tool.has_value());
    const auto out = (*tool)->execute({{"op", {{"kind", "screenshot"}, {"redact", true}}}});
    ASSERT_FALSE(out.is_error) << out.output.substr(0, 300);
    ASSERT_EQ((*tool)->max_result_size(), cap);
    EXPECT_LE(out.output.size(), cap);
    const auto result = nlohmann::json::parse(out.output);
    EXPECT_EQ(result.at("width"), 1920);
    EXPECT_EQ(result.at("height"), 1080);
    ASSERT_TRUE(result.contains("scale")) << "a busy full screen fits only scaled down";
    const double scale = result.at("scale").get<double>();
    const RgbaImage image = decode(result.at("data_b64").get<std::string>());
    EXPECT_EQ(image.width, static_cast<std::uint32_t>(std::lround(1920 * scale)));
    EXPECT_EQ(image.height, static_cast<std::uint32_t>(std::lround(1080 * scale)));
}

} // namespace xterm_screenshot_test
} // namespace
} // namespace qorva_cua
