#pragma once
// Screenshot redaction: flat grey bands (the pixel heuristic) and the words text recognition
// reads as e-mail addresses, identity and card numbers, secret keys or secret assignments are
// blurred before a screenshot leaves the computer-use tool.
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

/// Blurs the bands and the sensitive words of `image` in place; true when anything was blurred.
/// The recogniser reads the image with the bands already blurred.
bool redact_image(RgbaImage& image, const TextRecognizer& recognizer,
                  const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

/// Decodes `bytes` (any format the decoder knows, at most 512 MiB of pixels), redacts it and
/// encodes the result as PNG afresh, even when nothing was blurred.
[[nodiscard]] std::expected<RedactedImage, std::string>
redact_screenshot(std::span<const std::uint8_t> bytes, const TextRecognizer& recognizer = default_recognizer(),
                  const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

} // namespace qorva_cua
