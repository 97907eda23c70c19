#pragma once
// Screenshot redaction: flat grey bands (the pixel heuristic) are blurred, and the words text
// recognition reads as e-mail addresses, identity and card numbers, secret keys, AWS access key
// ids, web tokens, secret assignments or the values after a secret's key word are painted over,
// solid and with a margin, before a screenshot leaves the computer-use tool. Small text that
// recognition cannot read at its size is read again in the image scaled up. A blur leaves text of ordinary sizes readable to OCR; a fill does not.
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
/// a hyphenated US social security number, 13 to 19 digits, a secret-key prefix, an
/// assignment of a secret ("API_KEY=…", "…SECRET…=…", "…TOKEN…=…" with a value of 16 bytes or
/// more), an AWS access key id ("AKIA" or "ASIA" and 16 upper-case letters or digits; as
/// recognition reads small text, eight of them suffice and the I may read as T, 1, l or |) or a
/// JSON web token (three base64url segments joined by dots, the first starting "eyJ"; a first
/// segment of 11 characters or more alone suffices, recognition splitting the token at its dots).
[[nodiscard]] bool is_sensitive_word(std::string_view text);

/// Whether a recognised word names a secret ("secret", "token", "password", "passwd",
/// "api_key", "access_key" in it, any case, "-" taken for "_"): the value that follows it after a
/// separate "=" or ":" is covered, whatever its form.
[[nodiscard]] bool is_secret_key_word(std::string_view text);

/// Recognition reads little in an image when the words it is confident of (`confident_word` or
/// more, out of 100) hold fewer non-blank characters than one per this many pixels: small text
/// (a 10 px bitmap font), which it misses or reads as garbage of low confidence, is then read
/// again in the image scaled up.
inline constexpr std::uint64_t pixels_per_expected_character = 4096;
inline constexpr float confident_word = 75.0F;
/// The largest image, in pixels, that recognition reads scaled up.
inline constexpr std::uint64_t max_upscaled_pixels = 12ull * 1024 * 1024;

/// By how much to scale `image` up to read it again, given the `words` read in it: 3, or 2 when
/// the image tripled would be over `max_upscaled_pixels` or 32767 pixels a side; 0 when the
/// words are enough or the image too large even doubled.
[[nodiscard]] std::uint32_t recognition_upscale_factor(const RgbaImage& image, const std::vector<OcrWord>& words);

/// The margin around a covered word, in pixels.
inline constexpr std::uint32_t word_cover_padding = 2;

/// The boxes of the sensitive words among `words` (reading order, as a recogniser gives them),
/// each cut to a `width`×`height` image; words beyond the image are dropped.
[[nodiscard]] std::vector<MaskBox> sensitive_word_boxes(const std::vector<OcrWord>& words, std::uint32_t width,
                                                        std::uint32_t height);

/// Blurs the bands and covers the sensitive words of `image` in place; true when anything was
/// changed.
/// The recogniser reads the image with the bands already blurred, and when it reads little
/// (`recognition_upscale_factor`), once more scaled up; the words of both readings are judged.
bool redact_image(RgbaImage& image, const TextRecognizer& recognizer,
                  const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

/// Decodes `bytes` (any format the decoder knows, at most 512 MiB of pixels), redacts it and
/// encodes the result as PNG afresh, even when nothing was blurred.
[[nodiscard]] std::expected<RedactedImage, std::string>
redact_screenshot(std::span<const std::uint8_t> bytes, const TextRecognizer& recognizer = default_recognizer(),
                  const qorva_runtime::CancelToken& cancel = qorva_runtime::CancelToken::never());

} // namespace qorva_cua
