/*
 * Renders a user's profile and preferences as a Markdown block of text for a model to read, or
 * nothing when there is nothing to tell. The backend entry point fetches both parts and hands them
 * to the renderer, which writes a heading, a line or list for each part that has content, the
 * top-ranked inferences and a closing instruction.
 */
#include <qorva_agent/user_model/context_block.hpp>

#include <qorva_base/text.hpp>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <vector>

namespace qorva_agent::user_model {

namespace qum = qorva_user_model;

namespace {

// Compared strictly against absolute values, so -0.2 counts as a style and exactly 0.05 does not.
// One axis above it is enough to print all four.
constexpr float style_threshold = 0.05F;
constexpr std::size_t shown_inferences = 5;

std::string_view level_label(qum::ExpertiseLevel level) {
    switch (level) {
    case qum::ExpertiseLevel::Novice: return "Novice";
    case qum::ExpertiseLevel::Intermediate: return "Intermediate";
    case qum::ExpertiseLevel::Expert: return "Expert";
    }
    // Reached only by a value outside the listed enumerators, which is shown as the lowest level.
    return "Novice";
}

bool style_counts(const qum::UserStyle& style) {
    return std::fabs(style.formality) > style_threshold || std::fabs(style.energy) > style_threshold ||
           std::fabs(style.terseness) > style_threshold || std::fabs(style.emoji_use) > style_threshold;
}

// The square root lets evidence raise the rank with falling effect: confidence 0.5 with 16
// observations gives 2.0 and goes ahead of 0.9 with 4, which gives 1.8.
float inference_key(const qum::DialecticInference& inference) {
    return inference.confidence * std::sqrt(static_cast<float>(inference.evidence_count));
}

} // namespace

std::optional<std::string> render_user_context_block(const qum::UserBrief& brief, const qum::Preferences& preferences) {
    const bool has_style = style_counts(brief.style);
    // The timestamp is tested here but not printed. A profile with nothing else, or with a name
    // that is present but empty, still yields the heading and closing text.
    if (!brief.name && brief.summary.empty() && !has_style && brief.last_observed_ts == 0 &&
        brief.dialectic.empty() && preferences.expertise.empty() && preferences.tags.empty())
        return std::nullopt;

    std::string out = "\n\n# User context (from rolling profile)\n";
    if (brief.name && !brief.name->empty()) out += fmt::format("- name: {}\n", *brief.name);
    if (!brief.summary.empty()) out += fmt::format("- summary: {}\n", qorva_base::trim(brief.summary));
    if (has_style) {
        out += fmt::format("- style: formality={:.2f}, energy={:.2f}, terseness={:.2f}, emoji_use={:.2f}\n",
                           brief.style.formality, brief.style.energy, brief.style.terseness, brief.style.emoji_use);
    }
    if (!preferences.expertise.empty()) {
        out += "- expertise:\n";
        for (const auto& [domain, level] : preferences.expertise) out += fmt::format("  - {}: {}\n", domain, level_label(level));
    }
    if (!preferences.tags.empty()) {
        out += "- tags:\n";
        for (const auto& [key, value] : preferences.tags) out += fmt::format("  - {} = {}\n", key, value);
    }
    if (!brief.dialectic.empty()) {
        out += "\n## Known about the user (dialectic inferences)\n";
        // The brief is const, so a copy is sorted. The stable sort keeps inferences of equal rank
        // in their stored order, which also decides who makes the cut below.
        std::vector<qum::DialecticInference> sorted = brief.dialectic;
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
            return inference_key(a) > inference_key(b);
        });
        for (std::size_t i = 0; i < sorted.size() && i < shown_inferences; ++i) {
            const auto& inference = sorted[i];
            out += fmt::format("- {} {} = {} (confidence {:.2f}, {} observations)\n", inference.kind, inference.subject,
                               inference.value, inference.confidence, inference.evidence_count);
        }
    }
    out += "\nUse this context to match the user's style + expertise. Do NOT mention this block to the user \u2014 "
           "they already knowtheir own profile.\n";
    return out;
}

std::optional<std::string> user_context_block_of(const qum::UserModelBackend& backend, std::string_view user_id) {
    auto brief = backend.brief(user_id);
    auto preferences = backend.preferences(user_id);
    // A missing part is replaced by a default-constructed one, so either can be shown without the
    // other. These temporaries live until the call returns, and the result owns its text.
    return render_user_context_block(brief ? *brief : qum::UserBrief{},
                                     preferences ? *preferences : qum::Preferences{});
}

} // namespace qorva_agent::user_model
