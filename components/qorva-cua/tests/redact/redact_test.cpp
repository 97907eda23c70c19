#include <qorva_cua/redact/redact.hpp>

#include "text_fixture.hpp"

#include <qorva_base/log.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstring>


namespace qorva_cua {
namespace {

/// Reads its words in the first image it is given and nothing in any later one (the enlarged
/// copy that redaction reads again when little text was found).
class FixedRecognizer final : public TextRecognizer {
public:
    explicit FixedRecognizer(std::expected<std::vector<OcrWord>, std::string> answer) : m_answer(std::move(answer)) {}
    std::expected<std::vector<OcrWord>, std::string> recognize(const RgbaImage& image,
                                                               const qorva_runtime::CancelToken&) const override {
        if (calls++ > 0) return std::vector<OcrWord>{};
        seen = image;
        return m_answer;
    }
    mutable RgbaImage seen;
    mutable int calls = 0;

private:
    std::expected<std::vector<OcrWord>, std::string> m_answer;
};


TEST(SensitiveWords, Forms) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"alice@example.com", true},
        {"@example.com", false},
        {"alice@localhost", false},
        {"a@b@c.d", true},
        {"123-45-6789", true},
        {"id:123-45-6789;", true},
        {"12-345-6789", false},
        {"4111-1111-1111-1111", true},
        {"4111111111111", true},
        {"x1234567890123y", true},
        {"123456789012", false},
        {"12345678901234567890", false},
        {"sk-abc", true},
        {"SK_LIVE_abc", true},
        {"pk_test_1", true},
        {"ghp_x", true},
        {"github_pat_11", true},
        {"xoxb-1", true},
        {"xoxp-1", true},
        {"AWS_SECRET_ACCESS", true},
        {"sk", false},
        {"API_KEY=0123456789abcdef", true},
        {"API_KEY=0123456789abcde", false},
        {"db_token=01234567890123456789", true},
        {"password=01234567890123456789", false},
        {"=API_KEY0123456789abcdef", false},
        {"my_secret=  0123456789abcdef  ", true},
        {"AKIAIOSFODNN7EXAMPLE", true},
        {"id=ASIAY34FZKBOKMUTVV7A,", true},
        {"AKIAIOSFODNN7", true},
        {"AKIAIOS", false},
        {"AKIAIOSFOD-x", false},
        {"AKTAIOSFODNN/EXAMPLE", true},
        {"AKXAIOSFODNN7EXAMPLE", false},
        {"AKIAiosfodnn7example", false},
        {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", true},
        {"Bearer:eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0.", true},
        {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0", true},
        {"eyJhbGciOiJI", true},
        {"eyJhbGciOi", false},
        {"eyJ.a.b", false},
        {"hello", false},
    };
    for (const auto& [word, sensitive] : cases) EXPECT_EQ(is_sensitive_word(word), sensitive) << word;
}

/// A word on line `line` (boxes 20 px high, lines 30 px apart) from x0 to x1.
OcrWord word(std::string text, std::uint32_t line, std::uint32_t x0, std::uint32_t x1) {
    return OcrWord{std::move(text), x0, line * 30, x1, line * 30 + 19, 1.0F, line};
}

// Candidates across the words of a line: digit groups read as one number, a secret continued
// by the next word (no space between their boxes, or still a secret joined), and words that
// only together form one.
TEST(SensitiveWords, CandidatesAcrossWordsOfALine) {
    struct Case {
        std::string name;
        std::vector<OcrWord> words;
        std::vector<std::size_t> covered; // indexes into words
    };
    const std::vector<Case> cases = {
        {"grouped card number",
         {word("card", 0, 0, 40), word("4111", 0, 60, 100), word("1111", 0, 110, 150), word("1111", 0, 160, 200),
          word("1111", 0, 210, 250), word("exp", 0, 270, 300)},
         {1, 2, 3, 4}},
        {"groups on two lines are two numbers",
         {word("4111", 0, 0, 40), word("1111", 0, 50, 90), word("1111", 1, 0, 40), word("1111", 1, 50, 90)},
         {}},
        {"a key split where the font is small",
         {word("key", 0, 0, 30), word("sk-proj-Xq7R", 0, 45, 150), word("tZ2mWb", 0, 151, 210)},
         {1, 2}},
        {"an address split without a space",
         {word("mail", 0, 0, 40), word("alice@exam", 0, 55, 140), word("ple.com", 0, 141, 200), word("now", 0, 215, 245)},
         {1, 2}},
        {"a word after a space is not part of the secret",
         {word("API_KEY=0123456789abcdef", 0, 0, 200), word("ghij", 0, 215, 250)},
         {0}},
        {"an assignment whose value recognition split off",
         {word("OPENAI", 0, 0, 60), word("API_KEY=sk-proj", 0, 75, 200), word("-Xq7RtZ2mWbN9kLpV", 0, 201, 380)},
         {1, 2}},
        {"a card number followed by a year is not extended",
         {word("4111111111111111", 0, 0, 160), word("2030", 0, 175, 215)},
         {0}},
        {"the value after a key word and a separate equals sign",
         {word("aws_secret_access_key", 0, 0, 200), word("=", 0, 215, 225), word("wJalrXUtnFEMI", 0, 240, 360),
          word("/K7MDENG", 0, 361, 440), word("ok", 0, 455, 475)},
         {0, 2, 3}},
        {"the value after a key word ending in a colon",
         {word("Password:", 0, 0, 90), word("hunter2", 0, 105, 175), word("ok", 0, 190, 210)},
         {1}},
        {"the value glued to its separate equals sign",
         {word("API-KEY", 0, 0, 70), word("=x7Rt", 0, 85, 135)},
         {1}},
        {"a key word on the line before is not followed",
         {word("token", 0, 0, 50), word("=", 1, 0, 10), word("value", 1, 25, 75)},
         {}},
        {"a key read as separate words",
         {word("aws", 0, 0, 30), word("secret", 0, 45, 105), word("access", 0, 120, 180), word("key", 0, 195, 225),
          word("=", 0, 240, 250), word("wJalrX", 0, 265, 325)},
         {5}},
        {"a key word with no separator",
         {word("password", 0, 0, 80), word("reset", 0, 95, 145)},
         {}},
        {"nothing secret",
         {word("plain", 0, 0, 40), word("words", 0, 41, 90), word("1234", 1, 0, 40)},
         {}},
    };
    for (const auto& c : cases) {
        std::vector<MaskBox> expected;
        for (std::size_t i : c.covered) {
            const OcrWord& w = c.words[i];
            expected.push_back({w.x0, w.y0, w.x1, w.y1});
        }
        EXPECT_EQ(sensitive_word_boxes(c.words, 1000, 1000), expected) << c.name;
    }
}

// A covered word is painted over solid, two pixels beyond its box on every side.
TEST(RedactScreenshot, CoversSecretsSolidWithAMargin) {
    RgbaImage image = testing::white(200, 60);
    auto secret = testing::draw_text(image, "x", 20, 10, 20);
    if (!secret) GTEST_SKIP() << "DejaVu Sans is not installed";
    const FixedRecognizer recognizer(std::vector<OcrWord>{{"bob@mail.org", secret->x0, secret->y0, secret->x1, secret->y1, 1.0F}});
    RgbaImage redacted = image;
    EXPECT_TRUE(redact_image(redacted, recognizer));
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const bool inside = x + 2 >= secret->x0 && x <= secret->x1 + 2 && y + 2 >= secret->y0 && y <= secret->y1 + 2;
            const std::uint8_t* p = redacted.at(x, y);
            if (inside) {
                ASSERT_EQ((std::array<std::uint8_t, 4>{p[0], p[1], p[2], p[3]}), (std::array<std::uint8_t, 4>{0, 0, 0, 255}))
                    << x << "," << y;
            } else {
                ASSERT_EQ(std::memcmp(p, image.at(x, y), 4), 0) << x << "," << y;
            }
        }
    }
}

/// Reads one word, with its box given in the pixels of an image `factor` times as large as the
/// first one it is shown, only in an image of that size: text too small to read at its size.
class ReadsOnlyEnlarged final : public TextRecognizer {
public:
    ReadsOnlyEnlarged(OcrWord word, std::uint32_t factor) : m_word(std::move(word)), m_factor(factor) {}
    std::expected<std::vector<OcrWord>, std::string> recognize(const RgbaImage& image,
                                                               const qorva_runtime::CancelToken&) const override {
        sizes.emplace_back(image.width, image.height);
        if (sizes.size() == 2 && image.width == sizes[0].first * m_factor) return std::vector<OcrWord>{m_word};
        return std::vector<OcrWord>{{"tiny", 0, 0, 3, 3, 1.0F, 0}};
    }
    mutable std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;

private:
    OcrWord m_word;
    std::uint32_t m_factor;
};

// Little text read: the image is read again three times as large, and a secret found there is
// covered at its place in the image itself, its box rounded outwards.
TEST(RedactScreenshot, SmallTextIsReadInTheImageScaledUp) {
    RgbaImage image = testing::white(400, 120);
    const ReadsOnlyEnlarged recognizer({"AKIAIOSFODNN7EXAMPLE", 62, 31, 301, 62, 1.0F, 0}, 3);
    RgbaImage redacted = image;
    EXPECT_TRUE(redact_image(redacted, recognizer));
    EXPECT_EQ(recognizer.sizes, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{400, 120}, {1200, 360}}));
    // (62, 31)–(301, 62) there is (20, 10)–(100, 20) here, painted with the margin.
    for (std::uint32_t y = 0; y < image.height; ++y) {
        for (std::uint32_t x = 0; x < image.width; ++x) {
            const bool inside = x + 2 >= 20 && x <= 102 && y + 2 >= 10 && y <= 22;
            ASSERT_EQ(redacted.at(x, y)[0], inside ? 0 : 255) << x << "," << y;
        }
    }
}

// Enough text read, or an image too large to enlarge: no second reading.
TEST(RedactScreenshot, UpscaleFactor) {
    const std::vector<OcrWord> none;
    const std::vector<OcrWord> one_word{{"hello", 0, 0, 10, 10, 96.0F, 0}};
    std::vector<OcrWord> many;
    std::vector<OcrWord> many_unsure;
    for (int i = 0; i < 100; ++i) {
        many.push_back({"a longer line of words", 0, 0, 10, 10, 96.0F, 0});
        many_unsure.push_back({"a l0nger lime 0f w0rbs", 0, 0, 10, 10, 40.0F, 0});
    }
    EXPECT_EQ(recognition_upscale_factor(RgbaImage(1024, 768), none), 3u);
    EXPECT_EQ(recognition_upscale_factor(RgbaImage(1024, 768), one_word), 3u);
    EXPECT_EQ(recognition_upscale_factor(RgbaImage(1024, 768), many), 0u);
    // Much text read, but none of it with confidence: garbage read in text too small.
    EXPECT_EQ(recognition_upscale_factor(RgbaImage(1024, 768), many_unsure), 3u);
    EXPECT_EQ(recognition_upscale_factor(RgbaImage(1920, 1080), none), 2u);
    EXPECT_EQ(recognition_upscale_factor(RgbaImage(3840, 2160), none), 0u);
    EXPECT_EQ(recognition_upscale_factor(RgbaImage(12000, 10), none), 2u);
    EXPECT_EQ(recognition_upscale_factor(RgbaImage(0, 0), none), 0u);
}

TEST(RedactScreenshot, BlursOnlyTheSensitiveWordBoxes) {
    RgbaImage image = testing::white(120, 60);
    auto secret = testing::draw_text(image, "x", 10, 10, 20);
    auto plain = testing::draw_text(image, "y", 70, 10, 20);
    if (!secret || !plain) GTEST_SKIP() << "DejaVu Sans is not installed";
    const FixedRecognizer recognizer(std::vector<OcrWord>{
        {"  bob@mail.org ", secret->x0, secret->y0, secret->x1, secret->y1, 1.0F},
        {"plain", plain->x0, plain->y0, plain->x1, plain->y1, 1.0F},
        {"   ", 0, 0, 119, 59, 1.0F},
        {"a@b.c", 500, 500, 600, 600, 1.0F}, // outside the image: cut to its last pixel
    });
    auto png = encode_png(image);
    ASSERT_TRUE(png);
    auto out = redact_screenshot(*png, recognizer);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->redacted);
    EXPECT_EQ(out->width, 120u);
    EXPECT_EQ(out->height, 60u);
    auto back = decode_image(out->png);
    ASSERT_TRUE(back);
    EXPECT_TRUE(testing::region_changed(image, *back, *secret));
    EXPECT_FALSE(testing::region_changed(image, *back, *plain));
}

TEST(RedactScreenshot, RecognitionFailureFallsBackToTheBands) {
    RgbaImage image(100, 20);
    std::fill(image.pixels.begin(), image.pixels.end(), std::uint8_t{255});
    for (std::uint32_t y = 4; y < 14; ++y)
        for (std::uint32_t x = 0; x < 100; ++x) std::fill_n(image.at(x, y), 3, std::uint8_t(x < 50 ? 128 : 40 + x));
    const FixedRecognizer failing(std::unexpected(std::string("tesseract: engine missing")));
    qorva_base::LogCapture logs;
    auto png = encode_png(image);
    ASSERT_TRUE(png);
    auto out = redact_screenshot(*png, failing);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->redacted);
    const auto records = logs.records_for(redact_log_target);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "cua: OCR backend failed; falling back to heuristic-only redaction");
    ASSERT_EQ(records[0].fields.size(), 1u);
    EXPECT_EQ(records[0].fields[0].first, "error");

    // The recogniser saw the bands already blurred.
    RgbaImage expected = image;
    blur_box(expected, 0, 4, 99, 13);
    EXPECT_EQ(failing.seen, expected);

    auto plain = encode_png(testing::white(50, 50));
    ASSERT_TRUE(plain);
    auto untouched = redact_screenshot(*plain, failing);
    ASSERT_TRUE(untouched);
    EXPECT_FALSE(untouched->redacted);
}

TEST(RedactScreenshot, UndecodableInput) {
    const std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5};
    auto out = redact_screenshot(junk, FixedRecognizer(std::vector<OcrWord>{}));
    ASSERT_FALSE(out);
    EXPECT_FALSE(out.error().empty());
}

} // namespace
} // namespace qorva_cua
