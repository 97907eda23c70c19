/*
 * Builds the per-provider record of request quirks and token prices, and adapts tool schemas for
 * providers that need a simpler form. A preset is picked from a catalog row or a family code, the
 * user's own entry is laid over it field by field, and a last step withdraws effort support from
 * OpenAI models that do not reason. Fields are optional throughout, so an unset one lets the layer
 * below show through. The schema part is independent of the presets and works on a copy of its
 * input.
 */
#include <qorva_config/compat.hpp>

#include <qorva_config/catalog.hpp>
#include <qorva_config/provider_type.hpp>

#include <nlohmann/json.hpp>

namespace qorva_config {

namespace compat {

namespace {

std::vector<std::string> effort_levels() { return {"low", "medium", "high"}; }

/// The three Anthropic-model families share one preset but their names.
ProviderCompat claude_family(std::string name) {
    ProviderCompat c;
    c.ensure_alternation = true;
    c.merge_same_role = true;
    c.auto_tool_id = true;
    c.supports_thinking = true;
    c.supports_effort = false;
    c.cache_message_breakpoints = true;
    c.provider_type = std::move(name);
    // Prices are per single token: 0.000015 is 15 per million input tokens. A cache read costs a
    // tenth of that and a cache write 1.25 times it, so a changed input price calls for changing
    // these two as well.
    c.cost_per_input_token = 0.000015;
    c.cost_per_output_token = 0.000075;
    c.cost_per_cache_read_token = 0.0000015;
    c.cost_per_cache_write_token = 0.00001875;
    return c;
}

} // namespace

ProviderCompat anthropic() { return claude_family("anthropic"); }

ProviderCompat vertex() { return claude_family("vertex"); }

ProviderCompat bedrock() {
    ProviderCompat c = claude_family("bedrock");
    // Apart from the name, this flag is what sets the preset apart from its two siblings.
    c.sanitize_schema = true;
    return c;
}

ProviderCompat openai() {
    ProviderCompat c;
    c.max_tokens_field = "max_tokens";
    c.merge_assistant_messages = true;
    c.clean_orphan_tool_calls = true;
    c.dedup_tool_results = true;
    c.supports_thinking = false;
    c.supports_effort = true;
    c.effort_levels = effort_levels();
    c.provider_type = "openai";
    c.cost_per_input_token = 0.0;
    c.cost_per_output_token = 0.0;
    return c;
}

ProviderCompat gemini() {
    ProviderCompat c;
    c.ensure_alternation = false;
    c.merge_same_role = true;
    c.auto_tool_id = false;
    c.supports_thinking = false;
    c.supports_effort = true;
    c.effort_levels = effort_levels();
    c.cache_message_breakpoints = false;
    c.provider_type = "gemini";
    // Per million tokens this is 1.25 in, 10 out and 0.3125 for a cache read, a quarter of the
    // input price. No cache write price is assigned.
    c.cost_per_input_token = 0.00000125;
    c.cost_per_output_token = 0.00001;
    c.cost_per_cache_read_token = 0.0000003125;
    return c;
}

ProviderCompat cohere() {
    ProviderCompat c;
    c.provider_type = "cohere";
    // As for the OpenAI family: the pricing catalog prices the vendor's models and a model it
    // does not know costs nothing, so the session's cost report is kept as for every family.
    c.cost_per_input_token = 0.0;
    c.cost_per_output_token = 0.0;
    return c;
}

ProviderCompat for_openai_compatible(std::string_view family_name) {
    ProviderCompat c = openai();
    c.provider_type = std::string(family_name);
    c.cost_per_input_token = 0.0;
    c.cost_per_output_token = 0.0;
    // openai() assigns no cache prices, so they are set to an explicit zero here; a present zero
    // differs from an unset field when records are merged.
    c.cost_per_cache_read_token = 0.0;
    c.cost_per_cache_write_token = 0.0;
    return c;
}

ProviderCompat for_catalog_entry(std::string_view id, const std::optional<std::string>& api_path) {
    ProviderCompat c = for_openai_compatible(id);
    // A row without a path leaves the field as the OpenAI preset has it.
    if (api_path) c.api_path = *api_path;
    return c;
}

ProviderCompat preset_for(std::uint8_t family_code) {
    using K = ProviderType::Kind;
    // Checked before the cast, so an unknown code yields a record without any preset instead of an
    // invalid kind. The bound names Cohere as the highest kind: an enumerator placed after it
    // would end up here too.
    if (family_code > static_cast<std::uint8_t>(K::Cohere)) return {};
    ProviderType type(static_cast<K>(family_code));
    switch (type.kind()) {
    case K::Anthropic: return anthropic();
    case K::OpenAi: return openai();
    case K::Bedrock: return bedrock();
    case K::Vertex: return vertex();
    case K::Gemini: return gemini();
    case K::Cohere: return cohere();
    // Kinds in range without a preset of their own are treated as OpenAI-compatible under their
    // own id.
    default: return for_openai_compatible(type.id());
    }
}

ProviderCompat merge(const ProviderCompat& base, const ProviderCompat& overlay) {
    ProviderCompat out = base;
    // Tests whether the overlay's optional is present, not what it holds. An overlay of false, 0.0
    // or an empty list therefore replaces the base value, and lists are replaced whole, not
    // joined.
    auto take = [](auto& target, const auto& value) {
        if (value) target = value;
    };
    // Fields are listed by hand; one added to ProviderCompat but not here would silently keep the
    // base value.
    take(out.max_tokens_field, overlay.max_tokens_field);
    take(out.merge_assistant_messages, overlay.merge_assistant_messages);
    take(out.clean_orphan_tool_calls, overlay.clean_orphan_tool_calls);
    take(out.dedup_tool_results, overlay.dedup_tool_results);
    take(out.ensure_alternation, overlay.ensure_alternation);
    take(out.merge_same_role, overlay.merge_same_role);
    take(out.sanitize_schema, overlay.sanitize_schema);
    take(out.strip_patterns, overlay.strip_patterns);
    take(out.auto_tool_id, overlay.auto_tool_id);
    take(out.api_path, overlay.api_path);
    take(out.supports_thinking, overlay.supports_thinking);
    take(out.supports_effort, overlay.supports_effort);
    take(out.effort_levels, overlay.effort_levels);
    take(out.cache_message_breakpoints, overlay.cache_message_breakpoints);
    take(out.provider_type, overlay.provider_type);
    take(out.cost_per_input_token, overlay.cost_per_input_token);
    take(out.cost_per_output_token, overlay.cost_per_output_token);
    take(out.cost_per_cache_read_token, overlay.cost_per_cache_read_token);
    take(out.cost_per_cache_write_token, overlay.cost_per_cache_write_token);
    return out;
}

} // namespace compat

bool is_reasoning_model(std::string_view model) {
    // Matching runs on an ASCII lower-case copy, so "O3-mini" and "o3-mini" are treated alike.
    std::string lower(model);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower.size() < 2) return false;
    // The pattern is anchored at the start: "o1" and "o3-mini" match, while "gpt-4o" does not,
    // because its "o" comes last.
    if (lower[0] == 'o' && lower[1] >= '0' && lower[1] <= '9') return true;
    return lower.size() >= 5 && lower.starts_with("gpt-5");
}

ProviderCompat resolve_provider_compat(std::uint8_t family_code, const CatalogEntry* catalog_row,
                                       const std::optional<ProviderCompat>& entry_compat,
                                       const std::optional<std::string>& model) {
    // A catalog row takes precedence over the family code, which then plays no part in choosing
    // the preset.
    ProviderCompat preset = catalog_row != nullptr ? compat::for_catalog_entry(catalog_row->id, catalog_row->api_path)
                                                   : compat::preset_for(family_code);
    ProviderCompat merged = entry_compat ? compat::merge(preset, *entry_compat) : preset;
    // Presence is what counts: an entry that states supports_effort, even as true, keeps its value
    // whatever the model is.
    const bool entry_sets_effort = entry_compat && entry_compat->supports_effort.has_value();
    // For "gpt-4o" with no entry the preset's true becomes false and the level list is emptied;
    // "o3" keeps both. Without a model name there is nothing to judge by, so the preset stands.
    if (family_code == static_cast<std::uint8_t>(ProviderType::Kind::OpenAi) && !entry_sets_effort &&
        merged.supports_effort == true && model && !model->empty() && !is_reasoning_model(*model)) {
        merged.supports_effort = false;
        merged.effort_levels = std::vector<std::string>{};
    }
    return merged;
}

namespace {

void strip_additional_properties(qorva_json::Value& value) {
    if (value.is_object()) {
        // Erasing a key that is absent does nothing, so no lookup is needed first.
        value.erase("additionalProperties");
        for (auto& [key, item] : value.items()) strip_additional_properties(item);
    } else if (value.is_array()) {
        for (auto& item : value) strip_additional_properties(item);
    }
}

// Turns a type list such as ["string", "null"] into plain "string", at every depth. ["string",
// "integer", "null"] has two real types left and stays as it is, as does a list holding nothing
// but "null".
void collapse_nullable_type(qorva_json::Value& value) {
    if (value.is_array()) {
        for (auto& item : value) collapse_nullable_type(item);
        return;
    }
    if (!value.is_object()) return;
    auto type = value.find("type");
    if (type != value.end() && type->is_array()) {
        const qorva_json::Value* only = nullptr;
        std::size_t count = 0;
        for (const auto& item : *type) {
            if (item.is_string() && item.get_ref<const std::string&>() == "null") continue;
            only = &item;
            ++count;
        }
        if (count == 1) {
            // Copied out first because `only` points into the very array that the assignment
            // replaces.
            qorva_json::Value single = *only;
            *type = std::move(single);
        }
    }
    for (auto& [key, item] : value.items()) collapse_nullable_type(item);
}

} // namespace

qorva_json::Value sanitize_tool_schema(const qorva_json::Value& schema) {
    qorva_json::Value work;
    // The type is looked up only on an object; the later conditions repeat that test first, so the
    // iterator is not dereferenced for other input.
    auto type = schema.is_object() ? schema.find("type") : schema.end();
    if (schema.is_object() && type != schema.end() && type->is_string() &&
        type->get_ref<const std::string&>() == "object") {
        work = schema;
    } else {
        // Anything but a plain object schema is wrapped as one required property. {"type":
        // "string"} ends up under properties.value, with "value" in required. A type of ["object",
        // "null"] is wrapped as well, since this test runs before the list is collapsed.
        work = qorva_json::Value::object();
        work["type"] = "object";
        work["properties"] = qorva_json::Value::object();
        work["properties"]["value"] = schema;
        work["required"] = qorva_json::Value::array({"value"});
    }
    // Both passes run after the wrapping, so they reach the nested original too.
    strip_additional_properties(work);
    collapse_nullable_type(work);
    return work;
}

} // namespace qorva_config
