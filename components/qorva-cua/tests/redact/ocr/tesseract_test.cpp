#include <qorva_cua/redact/ocr/tesseract.hpp>

#include <qorva_cua/redact/redact.hpp>

#include "text_fixture.hpp"

#include <qorva_base/log.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

namespace qorva_cua {
namespace {

bool tesseract_available() {
    return ::access("/usr/share/tesseract-ocr/5/tessdata/eng.traineddata", R_OK) == 0;
}

TEST(Tesseract, MissingLibraryIsNamedWithItsPackage) {
    qorva_base::LibraryLoader failing([](const std::string&, std::string& error) -> void* {
        error = "cannot open shared object file";
        return nullptr;
    });
    const TesseractRecognizer recognizer(failing);
    auto words = recognizer.recognize(testing::white(10, 10), qorva_runtime::CancelToken::never());
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error(), "tesseract: libtesseract.so.5 could not be loaded (install the Debian package "
                             "libtesseract5): cannot open shared object file");
    EXPECT_TRUE(recognize_text({})->empty());
}

TEST(Tesseract, RedactsTheRenderedSecrets) {
    if (!tesseract_available()) GTEST_SKIP() << "tesseract-ocr-eng is not installed";
    auto picture = testing::secrets_picture();
    if (!picture) GTEST_SKIP() << "DejaVu Sans is not installed";
    auto png = encode_png(picture->image);
    ASSERT_TRUE(png);

    auto words = recognize_text(*png);
    ASSERT_TRUE(words) << words.error();
    std::vector<std::string> texts;
    for (const auto& w : *words) texts.push_back(w.text);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "alice@example.com"), texts.end()) << ::testing::PrintToString(texts);
    EXPECT_NE(std::find(texts.begin(), texts.end(), "4111-1111-1111-1111"), texts.end())
        << ::testing::PrintToString(texts);

    auto out = redact_screenshot(*png);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->redacted);
    auto back = decode_image(out->png);
    ASSERT_TRUE(back);
    EXPECT_TRUE(testing::region_changed(picture->image, *back, picture->email));
    EXPECT_TRUE(testing::region_changed(picture->image, *back, picture->card));
    EXPECT_FALSE(testing::region_changed(picture->image, *back, picture->plain));
}

TEST(Tesseract, InjectedLoadFailureGivesTheHeuristicResult) {
    auto picture = testing::secrets_picture();
    if (!picture) GTEST_SKIP() << "DejaVu Sans is not installed";
    qorva_base::LibraryLoader failing([](const std::string&, std::string& error) -> void* {
        error = "injected";
        return nullptr;
    });
    const TesseractRecognizer recognizer(failing);
    qorva_base::LogCapture logs;
    auto png = encode_png(picture->image);
    ASSERT_TRUE(png);
    auto out = redact_screenshot(*png, recognizer);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->redacted);
    auto back = decode_image(out->png);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, picture->image);
    ASSERT_EQ(logs.records_for(redact_log_target).size(), 1u);
}

} // namespace
} // namespace qorva_cua
