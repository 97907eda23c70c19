/*
 * Builds the list of skills for the prompt and fits it to a budget counted in display columns, not
 * bytes. Each entry's text is first capped on its own; if the whole list still exceeds the budget,
 * bundled skills stay complete and the others share what is left. When that share is too small,
 * the others are listed by name alone.
 */
#include <qorva_skills/prompt/prompt.hpp>

#include <qorva_base/utf8.hpp>

#include <cmath>
#include <limits>
#include <utf8proc.h>

namespace qorva_skills {
namespace {

constexpr std::uint64_t default_budget = 8000;
constexpr std::size_t longest_entry = 250;
constexpr std::int64_t shortest_allowance = 20;
constexpr std::string_view ellipsis = "\u2026";

// Control characters count as zero columns; other characters outside ASCII take their width from
// utf8proc, so wide ones count as two.
std::size_t char_width(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return 1;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return 0;
    const int width = utf8proc_charwidth(static_cast<utf8proc_int32_t>(c));
    return width < 0 ? 0 : static_cast<std::size_t>(width);
}

// The longest prefix of whole characters whose width stays at most `max_width`.
std::string_view prefix_within(std::string_view text, std::size_t max_width) {
    std::size_t width = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) { // ASCII needs no decoding
            const std::size_t w = byte >= 0x20 && byte < 0x7F ? 1 : 0;
            if (width + w > max_width) break;
            width += w;
            ++i;
            continue;
        }
        const auto decoded = qorva_base::decode_utf8_char(text, i);
        const std::size_t w = char_width(decoded.code_point);
        if (width + w > max_width) break;
        width += w;
        i += decoded.length;
    }
    return text.substr(0, i);
}


std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    return out;
}

// One percent of the window at four columns per token: 200000 tokens give 8000, the same as the
// default. A window of zero gives zero.
std::uint64_t budget_for(std::optional<std::uint64_t> window) {
    if (!window) return default_budget;
    const double columns = static_cast<double>(*window) * 4.0 * 0.01;
    if (!(columns > 0)) return 0;
    // The literal rounds to 2^64 as a double, and converting a value that large to a 64-bit
    // integer would be undefined.
    if (columns >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(columns);
}

} // namespace

// Must count each character just as prefix_within does, or a cut text could miss the width it was
// cut for.
std::size_t display_width(std::string_view text) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            width += byte >= 0x20 && byte < 0x7F ? 1 : 0;
            ++i;
            continue;
        }
        const auto decoded = qorva_base::decode_utf8_char(text, i);
        width += char_width(decoded.code_point);
        i += decoded.length;
    }
    return width;
}

std::string skill_listing_text(const SkillSummary& entry) {
    std::string text = entry.description;
    if (entry.when_to_use && !entry.when_to_use->empty()) text += " - " + *entry.when_to_use;
    if (display_width(text) <= longest_entry) return text;
    // 249 columns of text plus one for the ellipsis make up the limit of 250.
    std::string cut(prefix_within(text, longest_entry - 1));
    cut += ellipsis;
    return cut;
}

std::string skills_prompt_section(const std::vector<SkillSummary>& entries,
                                  std::optional<std::uint64_t> context_window) {
    if (entries.empty()) return {};
    const std::uint64_t budget = budget_for(context_window);
    std::vector<std::string> texts;
    std::vector<std::string> full;
    std::vector<std::size_t> text_widths;
    std::vector<std::size_t> full_widths;
    // Starts with the line breaks between entries. The early return for an empty list keeps this
    // subtraction from wrapping.
    std::uint64_t total = entries.size() - 1;
    for (const auto& entry : entries) {
        texts.push_back(skill_listing_text(entry));
        text_widths.push_back(display_width(texts.back()));
        full.push_back("- " + entry.name + ": " + texts.back());
        // "- " and ": " are four columns
        full_widths.push_back(display_width(entry.name) + 4 + text_widths.back());
        total += full_widths.back();
    }
    if (total <= budget) return join_lines(full);

    // Signed from here on, because the subtractions below may go under zero; a budget beyond the
    // signed range is clamped.
    std::int64_t remaining = budget > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : static_cast<std::int64_t>(budget);
    std::int64_t others = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Each bundled line is charged in full, plus one for its line break.
        if (entries[i].source == SkillSource::Bundled)
            remaining -= static_cast<std::int64_t>(full_widths[i] + 1);
        else
            ++others;
    }
    // With bundled skills only, nothing may be shortened, so the list goes out over budget. This
    // also keeps the division below from dividing by zero.
    if (others == 0) return join_lines(full);
    if (remaining < 0) remaining = 0;
    remaining -= others - 1;
    for (const auto& entry : entries) {
        if (entry.source != SkillSource::Bundled)
            remaining -= static_cast<std::int64_t>(display_width(entry.name) + 4);
    }
    if (remaining < 0) remaining = 0;
    // Example: with a budget of 200, a bundled line of 79 columns leaves 120. Two others with
    // names of 6 columns cost 1 for the break between them and 2 * 10 for names and punctuation,
    // leaving 99, so each text may take 49.
    const std::int64_t allowance = remaining / others;

    std::vector<std::string> lines;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        if (entry.source == SkillSource::Bundled) {
            lines.push_back(full[i]);
        } else if (allowance < shortest_allowance) {
            // Under 20 columns a text would say too little. Names are never dropped, even if they
            // alone exceed the budget.
            lines.push_back("- " + entry.name);
        } else {
            std::string text = texts[i];
            if (text_widths[i] > static_cast<std::size_t>(allowance)) {
                // strictly below allowance − 1 columns, then the ellipsis
                std::string cut(prefix_within(text, static_cast<std::size_t>(allowance) - 2));
                // With an allowance of 49, the text is cut to at most 47 columns and ends at 48.
                // The allowance is at least 20 here, so subtracting 2 can't wrap.
                cut += ellipsis;
                text = std::move(cut);
            }
            lines.push_back("- " + entry.name + ": " + text);
        }
    }
    return join_lines(lines);
}

} // namespace qorva_skills
