#pragma once
// Compatibility switches of a provider: the built-in presets by provider family or catalog
// row, the overlay of the user's `compat` table, and the effort correction of OpenAI models
// that take no reasoning effort.
//
//     qorva_config::ProviderCompat effective = qorva_config::resolve_provider_compat(
//         /*family_code=*/1, /*catalog_row=*/nullptr, entry.compat, std::string("gpt-4o"));
//     // the openai preset, with supports_effort false and effort_levels present and empty
//
// ProviderCompat is the record of sections/providers.hpp; its nineteen fields are all
// optional, and an absent field overrides nothing.

#include <qorva_config/sections/providers.hpp>

#include <qorva_json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_config {

struct CatalogEntry;

namespace compat {

/// The family presets.
[[nodiscard]] ProviderCompat anthropic();
[[nodiscard]] ProviderCompat openai();
[[nodiscard]] ProviderCompat bedrock();
[[nodiscard]] ProviderCompat vertex();
[[nodiscard]] ProviderCompat gemini();
/// Sets nothing but `provider_type` "cohere".
[[nodiscard]] ProviderCompat cohere();
/// The openai preset named `family_name`, with all four costs 0.0.
[[nodiscard]] ProviderCompat for_openai_compatible(std::string_view family_name);
/// The OpenAI-compatible preset named after the row's id, with the row's `api_path` when it has
/// one (an empty one counts).
[[nodiscard]] ProviderCompat for_catalog_entry(std::string_view id, const std::optional<std::string>& api_path);
/// The preset of a family code (0..19, as ProviderType numbers them); codes 5 to 18 are
/// OpenAI-compatible families named by their canonical id. An unknown code gives an empty record.
[[nodiscard]] ProviderCompat preset_for(std::uint8_t family_code);

/// Field by field: the overlay's value when it has one, else the base's. Lists and texts are
/// replaced whole.
[[nodiscard]] ProviderCompat merge(const ProviderCompat& base, const ProviderCompat& overlay);

} // namespace compat

/// "o" and a digit, or "gpt-5", at the start of the ASCII-lower-cased name.
[[nodiscard]] bool is_reasoning_model(std::string_view model);

/// The record a provider runs with: the catalog row's preset (when the provider came from the
/// catalog) or the family's, overlaid by `entry_compat`; then, for the openai family (code 1)
/// only, when `entry_compat` does not set `supports_effort`, the merged record supports effort
/// and a non-empty `model` is not a reasoning model: `supports_effort` false and
/// `effort_levels` present and empty.
[[nodiscard]] ProviderCompat resolve_provider_compat(std::uint8_t family_code, const CatalogEntry* catalog_row,
                                                     const std::optional<ProviderCompat>& entry_compat,
                                                     const std::optional<std::string>& model);

/// The Bedrock tool-schema fix: a schema that is not an object of "type" "object" is wrapped as
/// the single required property "value"; every "additionalProperties" key is removed at every
/// depth; a "type" array with exactly one entry other than "null" becomes that entry. Needs
/// <nlohmann/json.hpp> at the call site.
[[nodiscard]] qorva_json::Value sanitize_tool_schema(const qorva_json::Value& schema);

} // namespace qorva_config
