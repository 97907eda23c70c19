#pragma once
// Short model names of the form "<provider>:<alias>" ("bedrock:sonnet", "vertex:opus") and the
// full model ids they stand for.
//
//     auto id = qorva_types::resolve_model_alias("bedrock:sonnet");
//     // id == "anthropic.claude-sonnet-4-6-20251015-v1:0"
//     std::string model = id.value_or(std::string(name));  // keep a name that is no alias
//
//     for (const auto& alias : qorva_types::model_aliases_for("vertex")) { … }

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorva_types {

/// One row of the alias table.
struct ModelAlias {
    std::string_view short_form; ///< "anthropic:opus"
    std::string_view model_id;   ///< "claude-opus-4-8"

    /// The short form's part after the provider and its colon ("opus").
    [[nodiscard]] std::string_view alias() const;
    /// The short form's provider part ("anthropic").
    [[nodiscard]] std::string_view provider() const;

    friend bool operator==(const ModelAlias&, const ModelAlias&) = default;
};

/// The model id that the short form `name` stands for; nothing when `name` is not a known
/// short form. The provider part ("anthropic", "bedrock", "gemini", "openai", "vertex") and the
/// alias part must match byte for byte: no trimming, no case folding. A name without ":" is not
/// an alias; the name is split at its first ":" only, so "anthropic:opus:1" is not one either.
/// Besides the listed OpenAI aliases, "openai:gpt-4o", "openai:gpt-4o-mini" and
/// "openai:gpt-4.1-mini" are accepted as well.
[[nodiscard]] std::optional<std::string> resolve_model_alias(std::string_view name);

/// Every listed alias, grouped by provider (anthropic, bedrock, openai, vertex, gemini), each
/// group in the order of the provider's alias list.
[[nodiscard]] std::span<const ModelAlias> model_aliases();

/// The listed aliases of one provider, in table order; empty for a provider without aliases
/// (compared byte for byte). The extra hyphenated OpenAI spellings that `resolve_model_alias`
/// accepts are not listed.
[[nodiscard]] std::span<const ModelAlias> model_aliases_for(std::string_view provider);

} // namespace qorva_types
