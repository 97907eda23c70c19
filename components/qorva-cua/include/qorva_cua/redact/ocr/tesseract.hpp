#pragma once
// On-device text recognition for screenshot redaction: tesseract with its English data, opened
// at the first recognition (libtesseract5, tesseract-ocr-eng), never at start-up.
//
//     qorva_cua::TesseractRecognizer ocr;                  // over the process-wide loader
//     auto words = ocr.recognize(image, cancel);           // reading order, boxes in image pixels
//     // or the error text "tesseract: libtesseract.so.5 could not be loaded (install the Debian package libtesseract5): …"
//
// Each call builds a new engine; calls may run concurrently.

#include <qorva_cua/image/image.hpp>

#include <qorva_base/dynlib.hpp>
#include <qorva_runtime/cancel.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace qorva_cua {

/// One recognised word: its text and its box in image pixels (x0 ≤ x1, y0 ≤ y1, the right and
/// bottom edges rounded outwards).
struct OcrWord {
    std::string text;
    std::uint32_t x0 = 0;
    std::uint32_t y0 = 0;
    std::uint32_t x1 = 0;
    std::uint32_t y1 = 0;
    float confidence = 0.0F;
    /// The word's text line in reading order; the words of one line share it.
    std::uint32_t line = 0;
    friend bool operator==(const OcrWord&, const OcrWord&) = default;
};

/// Reads the words of an image. A failure anywhere gives an error text and no words.
class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;
    [[nodiscard]] virtual std::expected<std::vector<OcrWord>, std::string>
    recognize(const RgbaImage& image, const qorva_runtime::CancelToken& cancel) const = 0;
};

class TesseractRecognizer final : public TextRecognizer {
public:
    /// The language whose data the engine loads.
    static constexpr const char* language = "eng";

    /// Over the process-wide loader.
    TesseractRecognizer();
    /// Over `loader` (tests make the library fail to load); the loader must outlive this object.
    explicit TesseractRecognizer(qorva_base::LibraryLoader& loader);

    /// The words in reading order (block, line, word). Errors are "tesseract: …" texts; a
    /// cancelled recognition gives "tesseract: recognition cancelled".
    [[nodiscard]] std::expected<std::vector<OcrWord>, std::string>
    recognize(const RgbaImage& image, const qorva_runtime::CancelToken& cancel) const override;

private:
    qorva_base::LibraryLoader* m_loader;
};

/// The process-wide recogniser the screenshot operation uses.
[[nodiscard]] const TextRecognizer& default_recognizer();

/// The words of an encoded image (PNG or another format the decoder knows), through the default
/// recogniser. Empty input gives no words without loading anything.
[[nodiscard]] std::expected<std::vector<OcrWord>, std::string> recognize_text(std::span<const std::uint8_t> image_bytes);

} // namespace qorva_cua
