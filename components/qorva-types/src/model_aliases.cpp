#include <qorva_types/model_aliases.hpp>

#include <array>
#include <cstddef>

namespace qorva_types {
namespace {

// Grouped by provider; the resolver and the per-provider listing both read this one table.
constexpr std::array<ModelAlias, 16> listed_aliases{{
    {"anthropic:opus", "claude-opus-4-8"},
    {"anthropic:sonnet", "claude-sonnet-4-6"},
    {"anthropic:haiku", "claude-haiku-4-5-20251001"},
    {"bedrock:opus", "anthropic.claude-opus-4-6-20251015-v1:0"},
    {"bedrock:sonnet", "anthropic.claude-sonnet-4-6-20251015-v1:0"},
    {"bedrock:haiku", "anthropic.claude-haiku-4-5-20251001-v1:0"},
    {"openai:gpt4o", "gpt-4o"},
    {"openai:gpt4.1-mini", "gpt-4.1-mini"},
    {"openai:gpt4o-mini", "gpt-4o-mini"},
    {"vertex:opus", "claude-opus-4-6@20251015"},
    {"vertex:sonnet", "claude-sonnet-4-6@20251015"},
    {"vertex:haiku", "claude-haiku-4-5@20251001"},
    {"vertex:gemini-pro", "gemini-2.5-pro"},
    {"vertex:gemini-flash", "gemini-2.5-flash"},
    {"gemini:pro", "gemini-2.5-pro"},
    {"gemini:flash", "gemini-2.5-flash"},
}};

// Accepted by the resolver, never listed.
constexpr std::array<ModelAlias, 3> unlisted_aliases{{
    {"openai:gpt-4o", "gpt-4o"},
    {"openai:gpt-4o-mini", "gpt-4o-mini"},
    {"openai:gpt-4.1-mini", "gpt-4.1-mini"},
}};

} // namespace

std::string_view ModelAlias::alias() const {
    const auto colon = short_form.find(':');
    return colon == std::string_view::npos ? std::string_view{} : short_form.substr(colon + 1);
}

std::string_view ModelAlias::provider() const {
    return short_form.substr(0, short_form.find(':'));
}

std::optional<std::string> resolve_model_alias(std::string_view name) {
    // Provider and alias are compared whole, so a match of the full short form is exactly a
    // match of both parts after splitting at the first colon: no known alias contains a colon.
    if (name.find(':') == std::string_view::npos) {
        return std::nullopt;
    }
    for (const auto& row : listed_aliases) {
        if (row.short_form == name) {
            return std::string(row.model_id);
        }
    }
    for (const auto& row : unlisted_aliases) {
        if (row.short_form == name) {
            return std::string(row.model_id);
        }
    }
    return std::nullopt;
}

std::span<const ModelAlias> model_aliases() {
    return listed_aliases;
}

std::span<const ModelAlias> model_aliases_for(std::string_view provider) {
    std::size_t first = 0;
    while (first < listed_aliases.size() && listed_aliases[first].provider() != provider) {
        ++first;
    }
    std::size_t last = first;
    while (last < listed_aliases.size() && listed_aliases[last].provider() == provider) {
        ++last;
    }
    return std::span<const ModelAlias>(listed_aliases).subspan(first, last - first);
}

} // namespace qorva_types
