#pragma once
// Provider entries (`[providers.<id>]`), profiles (`[profiles.<name>]`) and the compatibility
// switches (`compat`) both may carry. Every field is optional: unset is kept apart from false,
// an empty text, an empty list and zero, so that entries can be laid over one another.

#include <qorva_config/toml/record.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qorva_config {

struct ProviderCompat {
    std::optional<std::string> max_tokens_field;
    std::optional<bool> merge_assistant_messages;
    std::optional<bool> clean_orphan_tool_calls;
    std::optional<bool> dedup_tool_results;
    std::optional<bool> ensure_alternation;
    std::optional<bool> merge_same_role;
    std::optional<bool> sanitize_schema;
    std::optional<std::vector<std::string>> strip_patterns;
    std::optional<bool> auto_tool_id;
    std::optional<std::string> api_path;
    std::optional<bool> supports_thinking;
    std::optional<bool> supports_effort;
    std::optional<std::vector<std::string>> effort_levels;
    std::optional<bool> cache_message_breakpoints;
    std::optional<std::string> provider_type;
    std::optional<double> cost_per_input_token;
    std::optional<double> cost_per_output_token;
    std::optional<double> cost_per_cache_read_token;
    std::optional<double> cost_per_cache_write_token;

    friend bool operator==(const ProviderCompat&, const ProviderCompat&) = default;
    /// Array form: all nineteen elements.
    static const qorva_json::Record<ProviderCompat>& record();
};

struct ProviderConfig {
    std::optional<std::string> provider; ///< the built-in type an alias maps to
    std::optional<std::string> model;
    std::optional<std::string> api_key;  ///< literal secret text
    std::optional<std::string> base_url;
    std::optional<bool> prompt_caching;
    std::optional<ProviderCompat> compat;

    friend bool operator==(const ProviderConfig&, const ProviderConfig&) = default;
    /// Array form: all six elements.
    static const qorva_json::Record<ProviderConfig>& record();
};

struct ProfileConfig {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    std::optional<std::string> api_key;
    std::optional<std::string> base_url;
    std::optional<std::uint32_t> max_tokens;
    std::optional<std::uint64_t> max_turns;
    std::optional<std::string> extends; ///< another profile's name, not checked here
    std::optional<std::vector<std::string>> mcp_servers;
    std::optional<ProviderCompat> compat;

    friend bool operator==(const ProfileConfig&, const ProfileConfig&) = default;
    /// Array form: all nine elements.
    static const qorva_json::Record<ProfileConfig>& record();
};

} // namespace qorva_config

QORVA_CONFIG_RECORD_CODEC(qorva_config::ProviderCompat);
QORVA_CONFIG_RECORD_CODEC(qorva_config::ProviderConfig);
QORVA_CONFIG_RECORD_CODEC(qorva_config::ProfileConfig);
