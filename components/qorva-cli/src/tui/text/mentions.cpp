/*
 * Pulls the words that start with "@" out of a message, and turns plan text into steps, one for
 * each line that isn't blank.
 */
#include <qorva_cli/tui/text/mentions.hpp>

#include <qorva_base/text.hpp>

namespace qorva_cli::tui {

std::vector<std::string> at_mentions(std::string_view message) {
    std::vector<std::string> out;
    for (std::string_view word : qorva_base::split_whitespace(message)) {
        // A lone "@" is no mention, nor is a word with "@" further in, such as "a@b".
        if (word.size() < 2 || !word.starts_with('@')) continue;
        while (word.starts_with('@')) word.remove_prefix(1);
        out.emplace_back(word);
    }
    return out;
}

std::vector<PlanStep> plan_steps_from_text(std::string_view plan) {
    std::vector<PlanStep> out;
    std::size_t start = 0;
    while (start < plan.size()) {
        std::size_t end = plan.find('\n', start);
        if (end == std::string_view::npos) end = plan.size();
        std::string_view line = plan.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = qorva_base::trim(line);
        if (!line.empty()) out.push_back(PlanStep{std::string(line), "step", {}});
        // After a last line without a line feed, end is the text size, so start passes it and the
        // loop stops.
        start = end + 1;
    }
    return out;
}

} // namespace qorva_cli::tui
