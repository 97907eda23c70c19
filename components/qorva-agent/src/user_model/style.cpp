/*
 * Estimates a user's writing style from recent messages. Each message is reduced to raw counts, a
 * mutex-guarded window keeps the latest samples, and a fingerprint of formality, energy, terseness
 * and emoji use is computed from the whole window on request. Since the samples hold counts and
 * not ratios, they can simply be added up before dividing.
 */
#include <qorva_agent/user_model/style.hpp>

#include <qorva_base/utf8.hpp>

#include <algorithm>
#include <unicode/uchar.h>

namespace qorva_agent::user_model {

namespace {

bool is_white_space(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE) != 0;
}

bool is_emoji(char32_t c) {
    return (c >= 0x2600 && c <= 0x27BF) || (c >= 0x1F300 && c <= 0x1F9FF) || (c >= 0x1FA70 && c <= 0x1FAFF);
}

} // namespace

StyleSample measure_style_sample(std::string_view message) {
    StyleSample sample;
    std::size_t word_chars = 0;
    // Does nothing without a pending word, so repeated or trailing spaces add none. Length is in
    // code points and includes punctuation: `hello!` has 6 and counts as long.
    auto end_word = [&] {
        if (word_chars == 0) return;
        sample.words += 1.0F;
        if (word_chars >= 6) sample.long_words += 1.0F;
        word_chars = 0;
    };
    for (std::size_t i = 0; i < message.size();) {
        const auto decoded = qorva_base::decode_utf8_char(message, i);
        // Moves on by at least one byte, or a decode of length 0 would loop forever. Invalid input
        // becomes U+FFFD, which counts as a word character but not as a letter.
        const std::size_t width = decoded.length == 0 ? 1 : decoded.length;
        const char32_t c = decoded.status == qorva_base::Utf8Status::Valid ? decoded.code_point : U'\uFFFD';
        i += width;
        if (is_white_space(c)) {
            end_word();
        } else {
            ++word_chars;
        }
        // ASCII is settled by range checks. U+00AA is the first alphabetic code point above ASCII,
        // so anything between needs no property lookup.
        if (c < 0x80) {
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) sample.letters += 1.0F;
            if (c >= 'A' && c <= 'Z') sample.uppercase += 1.0F;
        } else if (c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) {
            sample.letters += 1.0F;
            if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE)) sample.uppercase += 1.0F;
        }
        if (c == '!') sample.exclamations += 1.0F;
        if (is_emoji(c)) sample.emoji += 1.0F;
    }
    // The last word has no white space after it to close it.
    end_word();
    return sample;
}

engine::StyleFingerprint style_fingerprint_of(const std::deque<StyleSample>& samples) {
    if (samples.empty()) return {0.5F, 0.5F, 0.5F, 0.0F};
    StyleSample sum;
    for (const auto& s : samples) {
        sum.words += s.words;
        sum.long_words += s.long_words;
        sum.uppercase += s.uppercase;
        sum.letters += s.letters;
        sum.exclamations += s.exclamations;
        sum.emoji += s.emoji;
    }
    const auto n = static_cast<float>(samples.size());
    // Ratios of window totals, so long messages weigh more; exclamations and emoji below are
    // averaged per message instead.
    const float caps = sum.letters > 0.0F ? sum.uppercase / sum.letters : 0.0F;
    const float long_ratio = sum.words > 0.0F ? sum.long_words / sum.words * 0.8F : 0.0F;
    // With 5 long words of 10 and no capitals: 0.5 * 0.8 + 0.2 = 0.6.
    const float formality = long_ratio + (1.0F - caps) * 0.2F;
    const float energy = caps * 0.3F + std::min((sum.exclamations / n) / 3.0F, 1.0F) * 0.5F +
                         std::min((sum.emoji / n) / 5.0F, 1.0F) * 0.2F;
    // An average of up to 5 words gives 1, and 20 words give 0.25. The divisor is at least 1, so
    // no clamp is needed.
    const float terseness = 1.0F / std::max(std::max(sum.words / n, 1.0F) / 5.0F, 1.0F);
    const float emoji_use = std::max((sum.emoji / n) / 5.0F, 0.0F);
    auto clamp01 = [](float v) { return std::clamp(v, 0.0F, 1.0F); };
    return {clamp01(formality), clamp01(energy), terseness, clamp01(emoji_use)};
}

void RollingStyleWindow::measure_message_style(std::string_view text) {
    // Measured before taking the lock, which then covers only the window update.
    const StyleSample sample = measure_style_sample(text);
    std::lock_guard lock(m_mutex);
    m_samples.push_back(sample);
    if (m_samples.size() > style_window_size) m_samples.pop_front();
}

engine::StyleFingerprint RollingStyleWindow::compute_style_fingerprint() const {
    std::lock_guard lock(m_mutex);
    return style_fingerprint_of(m_samples);
}

} // namespace qorva_agent::user_model
