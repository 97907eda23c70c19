#pragma once
// Screenshot redaction: flat grey bands (the pixel heuristic) are blurred, and the words text
// recognition reads as e-mail addresses, identity and card numbers, secret keys or secret
// assignments are painted over, solid and with a margin, before a screenshot leaves the
// computer-use tool. A blur leaves text of ordinary sizes readable to OCR; a fill does not.
//
// Recognition cuts what a person reads as one token into several words, so candidates are also
// formed across words of one line: digit groups separated by single spaces ("4111 1111 1111
// 1111") are judged joined, and a sensitive word is covered together with the words that
// continue it without a space between their boxes, as are words that only form a sensitive
// text together without a space between them. (A word after a space is not taken in because
// the joined text would still match: an address or a key prefix matches whatever follows it.)
//
//     auto out = qorva_cua::redact_screenshot(png_bytes);     // RedactedImage or the image error
//     if (out) send(out->png, out->redacted);
//
// When recognition fails, the warning "cua: OCR backend failed; falling back to heuristic-only
// redaction" (target qorva_cua::redact, field `error`) is logged and only the bands are blurred.

#include <qorva_cua/image/image.hpp>
#include <qorva_cua/redact/heuristic/heuristic.hpp>
#include <qorva_cua/redact/ocr/tesseract.hpp>

#include <qorva_runtime/cancel.hpp>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cua {

inline constexpr std::string_view redact_log_target = "qorva_cua::redact";

struct RedactedImage {
    std::vector<std::uint8_t> png;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    /// At least one region was blurred.
    bool redacted = false;
};

/// Whether the box of a recognised word (already trimmed) must be blurred: an e-mail address,
/// a hyphenated US social security number, 13 to 19 digits, a secret-key prefix, or an
/// assignment of a secret ("API_KEY=…", "…SECRET…=…", "…TOKEN…=…" with a value of 16 bytes or more).
[[nodiscard]] bool is_sensitive_word(std::string_view text);

/// The margin around a covered word, in pixels.
inline constexpr std::uint32_t word_cover_padding = 2;

/// The boxes of the sensitive words among `words` (reading order, as a recogniser gives them),
/// each cut to a `width`×`height` image; words beyond the image are dropped.
[[nodiscard]] std::vector<MaskBox> sensitive_word_boxes(const std::vector<OcrWord>& words, std::uint32_t width,
                                                        std::uint32_t height);

/// Blurs the bands and covers the sensitive words of `image` in place; true when anything was
/// changed.
/// The recogniser reads the image with the bands already blurred.
bool redact_image(RgbaImage& image, const TextRecognizer& recognizer,
                  const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

/// Decodes `bytes` (any format the decoder knows, at most 512 MiB of pixels), redacts it and
/// encodes the result as PNG afresh, even when nothing was blurred.
[[nodiscard]] std::expected<RedactedImage, std::string>
redact_screenshot(std::span<const std::uint8_t> bytes, const TextRecognizer& recognizer = default_recognizer(),
                  const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

} // namespace qorva_cua
