#include <qorva_skills/draft/draft.hpp>

#include <qorva_base/text.hpp>
#include <qorva_json/writer.hpp>

#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <utility>

namespace qorva_skills {
namespace {

using Signature = std::pair<std::vector<std::string>, std::vector<std::vector<std::string>>>;

std::vector<std::string> key_list(const nlohmann::json& input) {
    std::vector<std::string> keys;
    if (!input.is_object()) return keys;
    for (const auto& [key, value] : input.items()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += separator;
        out += items[i];
    }
    return out;
}

std::string json_string(std::string_view text) {
    std::string out;
    qorva_json::Writer(out).write_string(text);
    return out;
}

// YAML would read a plain scalar differently from its text (or fail) when it is empty, starts
// with an indicator or white space, holds ": " or " #", ends in a colon or blank, or reads as
// null, boolean or a number; such a value is written double-quoted.
bool needs_yaml_quotes(std::string_view value) {
    if (value.empty()) return true;
    constexpr std::string_view leading = "-?:,[]{}#&*!|>'\"%@`~ \t";
    if (leading.find(value.front()) != std::string_view::npos) return true;
    if (value.back() == ' ' || value.back() == '\t' || value.back() == ':') return true;
    if (value.find(": ") != std::string_view::npos || value.find(" #") != std::string_view::npos)
        return true;
    for (char c : value) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    const std::string lowered = qorva_base::to_ascii_lowercase(value);
    if (lowered == "null" || lowered == "true" || lowered == "false" || lowered == "yes" ||
        lowered == "no" || lowered == "on" || lowered == "off")
        return true;
    return std::all_of(value.begin(), value.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '+' || c == '-' ||
               c == 'e' || c == 'E' || c == 'x' || c == 'o' || c == '_';
    });
}

std::string yaml_scalar(std::string_view value) {
    return needs_yaml_quotes(value) ? json_string(value) : std::string(value);
}

} // namespace

qorva_base::Uuid skill_draft_namespace() {
    return *qorva_base::Uuid::parse("f10af10a-f10a-f10a-7c0d-e517c0f1e10d");
}

std::vector<SkillDraft> draft_skill(const SkillDraftConfig& config,
                                    const std::vector<RecordedTurn>& turns) {
    std::map<Signature, std::uint64_t> counts;
    for (const auto& turn : turns) {
        if (turn.tool_calls.size() < config.min_tool_calls) continue;
        Signature signature;
        for (const auto& call : turn.tool_calls) {
            signature.first.push_back(call.name);
            signature.second.push_back(key_list(call.input));
        }
        ++counts[std::move(signature)];
    }
    std::vector<SkillDraft> drafts;
    for (const auto& [signature, count] : counts) {
        if (count < config.min_repeats) continue;
        SkillDraft draft;
        draft.tool_sequence = signature.first;
        draft.input_shape = signature.second;
        draft.name = "auto-";
        for (std::size_t i = 0; i < signature.first.size(); ++i) {
            if (i > 0) draft.name += '-';
            draft.name += qorva_base::to_lowercase(signature.first[i]);
        }
        draft.description = fmt::format("Auto-drafted from {} repeated turns: {}", count,
                                        joined(signature.first, " \u2192 "));
        draft.repeat_count = count;
        drafts.push_back(std::move(draft));
    }
    return drafts;
}

qorva_base::Uuid skill_draft_id(const SkillDraft& draft) {
    std::string bytes = joined(draft.tool_sequence, "\x1f");
    bytes += '\x1e';
    for (const auto& keys : draft.input_shape) {
        bytes += joined(keys, ",");
        bytes += '\x1f';
    }
    return qorva_base::Uuid::new_v5(skill_draft_namespace(), bytes);
}

std::string render_skill_draft(const SkillDraft& draft) {
    std::string shape = "[";
    for (std::size_t i = 0; i < draft.input_shape.size(); ++i) {
        if (i > 0) shape += ", ";
        shape += '[';
        for (std::size_t j = 0; j < draft.input_shape[i].size(); ++j) {
            if (j > 0) shape += ", ";
            shape += json_string(draft.input_shape[i][j]);
        }
        shape += ']';
    }
    shape += ']';
    std::string out;
    out += "---\n";
    out += "name: " + yaml_scalar(draft.name) + "\n";
    out += "description: " + yaml_scalar(draft.description) + "\n";
    out += "status: staged\n";
    out += "allowed-tools: " + yaml_scalar(joined(draft.tool_sequence, ", ")) + "\n";
    out += "---\n\n";
    out += "# " + draft.name + "\n\n";
    out += draft.description + "\n\n";
    out += "Observed tool sequence: " + joined(draft.tool_sequence, " \u2192 ") + ".\n";
    out += "Observed input shape: " + shape + ".\n";
    out += fmt::format("Observed repeats: {}.\n", draft.repeat_count);
    return out;
}

nlohmann::json skill_drafted_event(const SkillDraft& draft) {
    return nlohmann::json{{"kind", "skill_drafted"},
                          {"name", draft.name},
                          {"description", draft.description},
                          {"tool_sequence", draft.tool_sequence},
                          {"repeat_count", draft.repeat_count}};
}

} // namespace qorva_skills
