#include <qorva_cua/redact/redact.hpp>

#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>

#include <algorithm>
#include <array>

namespace qorva_cua {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool email_form(std::string_view t) {
    bool at_later = false;
    for (std::size_t i = 1; i < t.size(); ++i) at_later = at_later || t[i] == '@';
    if (!at_later) return false;
    const std::string_view domain = t.substr(t.find('@') + 1);
    return !domain.empty() && domain.find('.') != std::string_view::npos && domain.find(' ') == std::string_view::npos;
}

bool identity_number_form(std::string_view t) {
    if (t.size() < 11) return false;
    for (std::size_t i = 0; i + 11 <= t.size(); ++i) {
        const std::string_view s = t.substr(i, 11);
        if (is_digit(s[0]) && is_digit(s[1]) && is_digit(s[2]) && s[3] == '-' && is_digit(s[4]) && is_digit(s[5]) &&
            s[6] == '-' && is_digit(s[7]) && is_digit(s[8]) && is_digit(s[9]) && is_digit(s[10])) {
            return true;
        }
    }
    return false;
}

bool card_number_form(std::string_view t) {
    const auto digits = std::count_if(t.begin(), t.end(), is_digit);
    return digits >= 13 && digits <= 19;
}

bool secret_prefix_form(std::string_view t) {
    static constexpr std::array<std::string_view, 10> prefixes = {
        "sk-", "sk_live_", "sk_test_", "pk_live_", "pk_test_", "ghp_", "github_pat_", "xoxp-", "xoxb-", "aws_secret_"};
    const std::string lower = qorva_base::to_ascii_lowercase(t);
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

bool secret_assignment_form(std::string_view t) {
    const std::size_t eq = t.find('=');
    if (eq == std::string_view::npos) return false;
    std::string key(t.substr(0, eq));
    for (char& c : key) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    const std::string_view value = qorva_base::trim(t.substr(eq + 1));
    const bool secret_key = key.find("API_KEY") != std::string::npos || key.find("SECRET") != std::string::npos ||
                            key.find("TOKEN") != std::string::npos;
    return secret_key && value.size() >= 16;
}

bool upper_or_digit(char c) {
    return (c >= 'A' && c <= 'Z') || is_digit(c);
}

/// An AWS access key id: "AKIA" (long-term) or "ASIA" (temporary) and 16 upper-case letters or
/// digits, as far as recognition reads it.
bool aws_key_id_form(std::string_view t) {
    // Recognition takes the I of small text for a T, 1, l or |.
    static constexpr std::string_view read_as_i = "IT1l|i";
    for (std::size_t at = 0; at + 12 <= t.size(); ++at) {
        const std::string_view prefix = t.substr(at, 4);
        if ((prefix[0] != 'A' || (prefix[1] != 'K' && prefix[1] != 'S') || prefix[3] != 'A') ||
            read_as_i.find(prefix[2]) == std::string_view::npos) {
            continue;
        }
        // Recognition may cut the id or misread one of its characters: eight of them after the
        // prefix are taken for an id (the words glued to it are covered with it).
        const std::string_view rest = t.substr(at + 4, 8);
        if (rest.size() == 8 && std::all_of(rest.begin(), rest.end(), upper_or_digit)) return true;
    }
    return false;
}

bool base64url_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '-' || c == '_';
}

/// A JSON web token: three base64url segments joined by dots, the first (a JSON object's
/// encoding) starting "eyJ"; the signature may be empty.
bool jwt_form(std::string_view t) {
    for (std::size_t at = t.find("eyJ"); at != std::string_view::npos; at = t.find("eyJ", at + 1)) {
        std::size_t i = at;
        auto segment = [&] {
            const std::size_t from = i;
            while (i < t.size() && base64url_char(t[i])) ++i;
            return i - from;
        };
        const std::size_t first = segment();
        // A first segment cut off where recognition split the token at a dot.
        if (first >= 11 && i == t.size()) return true;
        if (first < 4 || i >= t.size() || t[i] != '.') continue;
        ++i;
        if (segment() == 0 || i >= t.size() || t[i] != '.') continue;
        return true;
    }
    return false;
}

} // namespace

bool is_sensitive_word(std::string_view text) {
    return email_form(text) || identity_number_form(text) || card_number_form(text) || secret_prefix_form(text) ||
           secret_assignment_form(text) || aws_key_id_form(text) || jwt_form(text);
}

bool is_secret_key_word(std::string_view text) {
    static constexpr std::array<std::string_view, 6> key_words = {"secret", "token",      "password",
                                                                  "passwd", "api_key",    "access_key"};
    std::string key = qorva_base::to_ascii_lowercase(text);
    std::replace(key.begin(), key.end(), '-', '_');
    return std::any_of(key_words.begin(), key_words.end(),
                       [&](std::string_view word) { return key.find(word) != std::string::npos; });
}

namespace {

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

/// No space in the image between two words: their boxes overlap in height and stand closer
/// than half the taller one's height. A blank of the font is wider than that (a whole cell in a
/// terminal font), the gap between two glyphs of one word narrower.
bool glued(const OcrWord& left, const OcrWord& right) {
    if (right.y0 > left.y1 || left.y0 > right.y1) return false;
    if (right.x0 <= left.x1 + 1) return true;
    const std::uint32_t gap = right.x0 - left.x1 - 1;
    const std::uint32_t height = std::max(left.y1 - left.y0, right.y1 - right.y0) + 1;
    return std::uint64_t{gap} * 2 < height;
}

} // namespace

std::vector<MaskBox> sensitive_word_boxes(const std::vector<OcrWord>& words, std::uint32_t width,
                                          std::uint32_t height) {
    // The trimmed words that have text, in order.
    struct Word {
        const OcrWord* word;
        std::string_view text;
    };
    std::vector<Word> kept;
    for (const auto& word : words) {
        const std::string_view text = qorva_base::trim(word.text);
        if (!text.empty()) kept.push_back({&word, text});
    }
    std::vector<bool> covered(kept.size(), false);

    // Lines: runs of consecutive words with the same line number.
    for (std::size_t start = 0; start < kept.size();) {
        std::size_t end = start;
        while (end < kept.size() && kept[end].word->line == kept[start].word->line) ++end;
        auto joined = [&](std::size_t from, std::size_t to, std::string_view separator) {
            std::string text(kept[from].text);
            for (std::size_t k = from + 1; k <= to; ++k) text.append(separator).append(kept[k].text);
            return text;
        };
        auto cover = [&](std::size_t from, std::size_t to) {
            for (std::size_t k = from; k <= to; ++k) covered[k] = true;
        };
        // A word and the words that continue it to the right without a space.
        auto cover_continued = [&](std::size_t i) {
            covered[i] = true;
            for (std::size_t j = i + 1; j < end && glued(*kept[j - 1].word, *kept[j].word); ++j) covered[j] = true;
        };
        for (std::size_t i = start; i < end; ++i) {
            // The word alone, and what continues it to the right.
            if (is_sensitive_word(kept[i].text)) cover_continued(i);
            // The value after a secret's key word and a separate "=" or ":" ("password: …",
            // "aws_secret_access_key = …", "token =…"), whatever its form.
            // Recognition may read a key's underscores as blanks ("aws secret access key ="):
            // the key word may be followed by up to three more words of the key.
            if (is_secret_key_word(kept[i].text)) {
                for (std::size_t k = i; k < end && k <= i + 3; ++k) {
                    const std::string_view key = kept[k].text;
                    if (key.ends_with('=') || key.ends_with(':')) {
                        if (k + 1 < end) cover_continued(k + 1);
                        break;
                    }
                    if (k + 1 >= end) break;
                    const std::string_view next = kept[k + 1].text;
                    if (next == "=" || next == ":") {
                        if (k + 2 < end) cover_continued(k + 2);
                        break;
                    }
                    if (next.starts_with('=') || next.starts_with(':')) {
                        cover_continued(k + 1);
                        break;
                    }
                }
            }
            // Words that only together, without a space in the image, form a sensitive text.
            for (std::size_t j = i + 1; j < end && glued(*kept[j - 1].word, *kept[j].word); ++j) {
                if (is_sensitive_word(joined(i, j, ""))) cover(i, j);
            }
            // Digit groups separated by single spaces, read as one number.
            if (all_digits(kept[i].text)) {
                for (std::size_t j = i + 1; j < end && all_digits(kept[j].text); ++j) {
                    if (is_sensitive_word(joined(i, j, " "))) cover(i, j);
                }
            }
        }
        start = end;
    }

    const std::uint32_t max_x = width == 0 ? 0 : width - 1;
    const std::uint32_t max_y = height == 0 ? 0 : height - 1;
    std::vector<MaskBox> boxes;
    for (std::size_t k = 0; k < kept.size(); ++k) {
        if (!covered[k]) continue;
        const OcrWord& word = *kept[k].word;
        MaskBox box{std::min(word.x0, max_x), std::min(word.y0, max_y), std::min(word.x1, max_x), std::min(word.y1, max_y)};
        if (word.x1 < box.x0 || word.y1 < box.y0) continue;
        boxes.push_back(box);
    }
    return boxes;
}

std::uint32_t recognition_upscale_factor(const RgbaImage& image, const std::vector<OcrWord>& words) {
    const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
    if (pixels == 0) return 0;
    std::uint64_t characters = 0;
    for (const auto& word : words) {
        if (word.confidence < confident_word) continue;
        for (char c : word.text) characters += c != ' ' && c != '\t' && c != '\n' ? 1 : 0;
    }
    if (characters * pixels_per_expected_character >= pixels) return 0;
    for (const std::uint32_t factor : {3u, 2u}) {
        if (pixels * factor * factor <= max_upscaled_pixels && std::uint64_t{image.width} * factor <= 32767 &&
            std::uint64_t{image.height} * factor <= 32767) {
            return factor;
        }
    }
    return 0;
}

namespace {

/// The words of `image` as the recogniser reads them; when it reads little, also the words it
/// reads in the image scaled up, their boxes mapped back (rounded outwards) and their lines
/// numbered after the first reading's. Only the first reading's failure is an error.
std::expected<std::vector<OcrWord>, std::string> read_words(const RgbaImage& image, const TextRecognizer& recognizer,
                                                            const qorva_runtime::CancelToken& cancel) {
    auto words = recognizer.recognize(image, cancel);
    if (!words) return words;
    const std::uint32_t factor = recognition_upscale_factor(image, *words);
    if (factor == 0) return words;
    auto larger = recognizer.recognize(scale_up(image, factor), cancel);
    if (!larger) {
        QLOG_WARN(redact_log_target, "cua: OCR of the enlarged screenshot failed; using the plain reading",
                  {{"error", larger.error()}});
        return words;
    }
    std::uint32_t next_line = 0;
    for (const auto& word : *words) next_line = std::max(next_line, word.line + 1);
    for (auto& word : *larger) {
        word.x0 /= factor;
        word.y0 /= factor;
        word.x1 /= factor;
        word.y1 /= factor;
        word.line += next_line;
        words->push_back(std::move(word));
    }
    return words;
}

} // namespace

bool redact_image(RgbaImage& image, const TextRecognizer& recognizer, const qorva_runtime::CancelToken& cancel) {
    const auto bands = detect_flat_bands(image);
    for (const auto& band : bands) blur_box(image, band.x0, band.y0, band.x1, band.y1);
    const bool redacted = !bands.empty();

    auto words = read_words(image, recognizer, cancel);
    if (!words) {
        QLOG_WARN(redact_log_target, "cua: OCR backend failed; falling back to heuristic-only redaction",
                  {{"error", words.error()}});
        return redacted;
    }
    const auto boxes = sensitive_word_boxes(*words, image.width, image.height);
    for (const auto& box : boxes) fill_box(image, box, word_cover_padding);
    return redacted || !boxes.empty();
}

std::expected<RedactedImage, std::string> redact_screenshot(std::span<const std::uint8_t> bytes,
                                                            const TextRecognizer& recognizer,
                                                            const qorva_runtime::CancelToken& cancel) {
    auto image = decode_image(bytes);
    if (!image) return std::unexpected(image.error());
    RedactedImage out;
    out.width = image->width;
    out.height = image->height;
    out.redacted = redact_image(*image, recognizer, cancel);
    auto png = encode_png(*image);
    if (!png) return std::unexpected(png.error());
    out.png = std::move(*png);
    return out;
}

} // namespace qorva_cua
