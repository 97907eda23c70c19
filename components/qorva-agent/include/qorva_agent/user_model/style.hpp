#pragma once
// The style fingerprint: how the user writes, as four scores from 0 to 1 (formality, energy,
// terseness, emoji_use), over a rolling window of the 10 latest user messages.
//
//     qorva_agent::user_model::RollingStyleWindow window;
//     window.measure_message_style("PLEASE FIX THIS NOW!!!");
//     auto f = window.compute_style_fingerprint();     // {0.4, 0.8, 1.0, 0.0}
//
// Ratios are taken over the window's sums, not averaged per message. Character classes come
// from the Unicode properties White_Space, Alphabetic and Uppercase (ICU); emoji are the code
// points U+2600..U+27BF, U+1F300..U+1F9FF and U+1FA70..U+1FAFF. Thread-safe: one short lock a call.

#include <qorva_agent/engine/services.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <string_view>

namespace qorva_agent::user_model {

struct StyleSample {
    float words = 0.0F;
    float long_words = 0.0F; ///< six or more characters, punctuation included
    float uppercase = 0.0F;
    float letters = 0.0F;
    float exclamations = 0.0F;
    float emoji = 0.0F;
    friend bool operator==(const StyleSample&, const StyleSample&) = default;
};

inline constexpr std::size_t style_window_size = 10;

[[nodiscard]] StyleSample measure_style_sample(std::string_view message);
/// 0.5, 0.5, 0.5, 0.0 for an empty window.
[[nodiscard]] engine::StyleFingerprint style_fingerprint_of(const std::deque<StyleSample>& samples);

class RollingStyleWindow final : public engine::StyleWindow {
public:
    void measure_message_style(std::string_view text) override;
    [[nodiscard]] engine::StyleFingerprint compute_style_fingerprint() const override;

private:
    mutable std::mutex m_mutex;
    std::deque<StyleSample> m_samples;
};

} // namespace qorva_agent::user_model
