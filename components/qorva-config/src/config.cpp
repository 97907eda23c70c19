// The whole configuration record and its reader.

#include <qorva_config/config.hpp>

#include <qorva_config/toml/source.hpp>

#include <qorva_config/toml/codecs.hpp>

namespace qorva_config {

const qorva_json::Record<Config>& Config::record() {
    // Built once, on the first call, and shared from then on. The strings are the TOML table
    // names; default_section differs from its key because `default` is a C++ keyword. The four
    // `optional` entries are sections whose absence is itself kept, which the writer relies on to
    // leave them out again.
    static const auto r = qorva_json::Record<Config>("Config")
                              .defaulted("default", &Config::default_section)
                              .defaulted("security", &Config::security)
                              .defaulted("providers", &Config::providers)
                              .defaulted("profiles", &Config::profiles)
                              .defaulted("tools", &Config::tools)
                              .defaulted("session", &Config::session)
                              .defaulted("compact", &Config::compact)
                              .defaulted("plan", &Config::plan)
                              .defaulted("file_cache", &Config::file_cache)
                              .defaulted("hooks", &Config::hooks)
                              .optional("bedrock", &Config::bedrock)
                              .optional("vertex", &Config::vertex)
                              .defaulted("mcp", &Config::mcp)
                              .defaulted("debug", &Config::debug)
                              .defaulted("observability", &Config::observability)
                              .defaulted("provider_chain", &Config::provider_chain)
                              .defaulted("budget", &Config::budget)
                              .defaulted("storage", &Config::storage)
                              .optional("memory", &Config::memory)
                              .defaulted("browser", &Config::browser)
                              .optional("session_cap", &Config::session_cap);
    return r;
}

Config default_config() { return Config{}; }

std::expected<Config, TomlError> config_deserialize(const TomlDocument& document) {
    auto config = read_toml<Config>(document);
    if (!config) return config;
    // The record's value cannot show whether the policy came from the file or from the default, so
    // the document itself is asked. The writer needs this flag to keep a policy the user set
    // explicitly, even when it equals the default.
    config->mcp.curation_configured = document.table_has_key("mcp", "curation");
    return config;
}

// Syntax errors and errors from reading the record share one error type, so a caller handles both
// the same way.
std::expected<Config, TomlError> parse_config_text(std::string_view text) {
    auto document = TomlDocument::parse(text);
    if (!document) return std::unexpected(std::move(document.error()));
    return config_deserialize(*document);
}

} // namespace qorva_config

// Stands outside the namespace, hence the qualified type name.
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::Config);
