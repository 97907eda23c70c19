// Declarations of the sections with nested records: providers and profiles, hooks, MCP,
// storage, memory and browser.

#include <qorva_config/sections/browser.hpp>
#include <qorva_config/sections/hooks.hpp>
#include <qorva_config/sections/mcp.hpp>
#include <qorva_config/sections/memory.hpp>
#include <qorva_config/sections/providers.hpp>
#include <qorva_config/sections/storage.hpp>

#include <qorva_config/toml/codecs.hpp>

namespace qorva_config {

namespace {

using qorva_json::ReadError;
using qorva_json::Source;
using qorva_json::Status;

const std::vector<std::string>& transport_names() {
    static const std::vector<std::string> names{"stdio", "sse", "streamable-http"};
    return names;
}

const std::vector<std::string>& embedder_backend_names() {
    static const std::vector<std::string> names{"hashed", "open_ai", "voyage", "local_bge"};
    return names;
}

const std::vector<std::string>& browser_provider_names() {
    static const std::vector<std::string> names{"auto", "camoufox", "chromium", "browserbase"};
    return names;
}

const std::vector<std::string>& credentials_backend_names() {
    static const std::vector<std::string> names{"plaintext", "keyring", "encrypted_file"};
    return names;
}

const std::vector<std::string>& encrypted_file_keys() {
    static const std::vector<std::string> keys{"cipher_path", "key_params_path"};
    return keys;
}

const qorva_json::Tagged<McpCurationPolicy>& curation_schema() {
    static const auto t = qorva_json::Tagged<McpCurationPolicy>("McpCurationPolicy", "kind")
                              .variant<McpCurationOff>("off")
                              .variant<McpCurationTopK>("top_k");
    return t;
}

} // namespace

std::string_view spelling(McpTransportKind kind) { return transport_names()[static_cast<std::size_t>(kind)]; }

std::string_view spelling(EmbedderBackend backend) {
    return embedder_backend_names()[static_cast<std::size_t>(backend)];
}

std::string_view spelling(BrowserProvider provider) {
    return browser_provider_names()[static_cast<std::size_t>(provider)];
}

qorva_json::Result<EmbedderBackend> parse_embedder_backend(std::string_view name) {
    auto index = find_spelling(name, embedder_backend_names());
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<EmbedderBackend>(*index);
}

qorva_json::Result<BrowserProvider> parse_browser_provider(std::string_view name) {
    auto index = find_spelling(name, browser_provider_names());
    if (!index) return std::unexpected(std::move(index.error()));
    return static_cast<BrowserProvider>(*index);
}

// Providers and profiles ------------------------------------------------------------------------

const qorva_json::Record<ProviderCompat>& ProviderCompat::record() {
    using C = ProviderCompat;
    static const auto r = qorva_json::Record<C>("ProviderCompat")
                              .optional("max_tokens_field", &C::max_tokens_field)
                              .optional("merge_assistant_messages", &C::merge_assistant_messages)
                              .optional("clean_orphan_tool_calls", &C::clean_orphan_tool_calls)
                              .optional("dedup_tool_results", &C::dedup_tool_results)
                              .optional("ensure_alternation", &C::ensure_alternation)
                              .optional("merge_same_role", &C::merge_same_role)
                              .optional("sanitize_schema", &C::sanitize_schema)
                              .optional("strip_patterns", &C::strip_patterns)
                              .optional("auto_tool_id", &C::auto_tool_id)
                              .optional("api_path", &C::api_path)
                              .optional("supports_thinking", &C::supports_thinking)
                              .optional("supports_effort", &C::supports_effort)
                              .optional("effort_levels", &C::effort_levels)
                              .optional("cache_message_breakpoints", &C::cache_message_breakpoints)
                              .optional("provider_type", &C::provider_type)
                              .optional("cost_per_input_token", &C::cost_per_input_token)
                              .optional("cost_per_output_token", &C::cost_per_output_token)
                              .optional("cost_per_cache_read_token", &C::cost_per_cache_read_token)
                              .optional("cost_per_cache_write_token", &C::cost_per_cache_write_token);
    return r;
}

const qorva_json::Record<ProviderConfig>& ProviderConfig::record() {
    static const auto r = qorva_json::Record<ProviderConfig>("ProviderConfig")
                              .optional("provider", &ProviderConfig::provider)
                              .optional("model", &ProviderConfig::model)
                              .optional("api_key", &ProviderConfig::api_key)
                              .optional("base_url", &ProviderConfig::base_url)
                              .optional("prompt_caching", &ProviderConfig::prompt_caching)
                              .optional("compat", &ProviderConfig::compat);
    return r;
}

const qorva_json::Record<ProfileConfig>& ProfileConfig::record() {
    static const auto r = qorva_json::Record<ProfileConfig>("ProfileConfig")
                              .optional("provider", &ProfileConfig::provider)
                              .optional("model", &ProfileConfig::model)
                              .optional("api_key", &ProfileConfig::api_key)
                              .optional("base_url", &ProfileConfig::base_url)
                              .optional("max_tokens", &ProfileConfig::max_tokens)
                              .optional("max_turns", &ProfileConfig::max_turns, usize)
                              .optional("extends", &ProfileConfig::extends)
                              .optional("mcp_servers", &ProfileConfig::mcp_servers)
                              .optional("compat", &ProfileConfig::compat);
    return r;
}

// Hooks -----------------------------------------------------------------------------------------

const qorva_json::Record<HookDef>& HookDef::record() {
    static const auto r = qorva_json::Record<HookDef>("HookDef")
                              .required("name", &HookDef::name)
                              .defaulted("tool_match", &HookDef::tool_match)
                              .defaulted("file_match", &HookDef::file_match)
                              .required("command", &HookDef::command)
                              .defaulted("timeout_ms", &HookDef::timeout_ms);
    return r;
}

const qorva_json::Record<HooksConfig>& HooksConfig::record() {
    static const auto r = qorva_json::Record<HooksConfig>("HooksConfig")
                              .defaulted("pre_tool_use", &HooksConfig::pre_tool_use)
                              .defaulted("post_tool_use", &HooksConfig::post_tool_use)
                              .defaulted("stop", &HooksConfig::stop);
    return r;
}

// MCP -------------------------------------------------------------------------------------------

const qorva_json::Record<McpServerConfig>& McpServerConfig::record() {
    static const auto r = qorva_json::Record<McpServerConfig>("McpServerConfig")
                              .required("transport", &McpServerConfig::transport)
                              .optional("command", &McpServerConfig::command)
                              .optional("args", &McpServerConfig::args)
                              .optional("env", &McpServerConfig::env)
                              .optional("url", &McpServerConfig::url)
                              .optional("headers", &McpServerConfig::headers)
                              .optional("deferred", &McpServerConfig::deferred);
    return r;
}

const qorva_json::Record<McpCurationOff>& McpCurationOff::record() {
    static const auto r = qorva_json::Record<McpCurationOff>("McpCurationPolicy::Off");
    return r;
}

const qorva_json::Record<McpCurationTopK>& McpCurationTopK::record() {
    static const auto r =
        qorva_json::Record<McpCurationTopK>("McpCurationPolicy::TopK").required("k", &McpCurationTopK::k, usize);
    return r;
}

const qorva_json::Record<McpConfig>& McpConfig::record() {
    static const auto r = qorva_json::Record<McpConfig>("McpConfig")
                              .defaulted("servers", &McpConfig::servers)
                              .defaulted("curation", &McpConfig::curation);
    return r;
}

// Storage ---------------------------------------------------------------------------------------

const qorva_json::Record<EncryptedFileBackend>& EncryptedFileBackend::record() {
    // Named so that its texts read "struct variant CredentialsBackend::EncryptedFile".
    static const auto r =
        qorva_json::Record<EncryptedFileBackend>("variant CredentialsBackend::EncryptedFile")
            .required("cipher_path", &EncryptedFileBackend::cipher_path, PathCodec{})
            .required("key_params_path", &EncryptedFileBackend::key_params_path, PathCodec{});
    return r;
}

const qorva_json::Record<CredentialsStorageConfig>& CredentialsStorageConfig::record() {
    static const auto r = qorva_json::Record<CredentialsStorageConfig>("CredentialsStorageConfig")
                              .defaulted("backend", &CredentialsStorageConfig::backend)
                              .defaulted("service_name", &CredentialsStorageConfig::service_name);
    return r;
}

const qorva_json::Record<StorageConfig>& StorageConfig::record() {
    static const auto r =
        qorva_json::Record<StorageConfig>("StorageConfig").defaulted("credentials", &StorageConfig::credentials);
    return r;
}

namespace {

/// The data of the `encrypted_file` variant: a table of exactly its two keys, or an array.
Status read_encrypted_file(TomlSource& toml, CredentialsBackend& out) {
    if (toml.next_is_datetime()) return std::unexpected(toml.data_error("expected table, found datetime"));
    if (auto keys = toml.next_table_keys()) {
        std::vector<std::string_view> extra;
        for (std::string_view key : *keys) {
            if (key != "cipher_path" && key != "key_params_path") extra.push_back(key);
        }
        if (!extra.empty()) {
            std::string message = "unexpected keys in table: ";
            for (std::size_t i = 0; i < extra.size(); ++i) {
                if (i > 0) message += ", ";
                message += extra[i];
            }
            message += ", available keys: ";
            for (std::size_t i = 0; i < encrypted_file_keys().size(); ++i) {
                if (i > 0) message += ", ";
                message += encrypted_file_keys()[i];
            }
            return std::unexpected(toml.error_at_next_key(extra.front(), std::move(message)));
        }
    }
    EncryptedFileBackend data;
    if (auto s = qorva_json::Codec<EncryptedFileBackend>::read(toml, data); !s) return s;
    out = std::move(data);
    return toml.end_variant();
}

} // namespace

} // namespace qorva_config

qorva_json::Status qorva_json::Codec<qorva_config::CredentialsBackend>::read(Source& source,
                                                                           qorva_config::CredentialsBackend& out) {
    using namespace qorva_config;
    const auto& names = credentials_backend_names();
    auto* toml = dynamic_cast<TomlSource*>(&source);
    std::size_t index = 0;
    bool in_table = false;
    if (toml == nullptr) {
        auto text = source.read_string();
        if (!text) return std::unexpected(std::move(text.error()));
        auto found = qorva_config::find_spelling(*text, names);
        if (!found) return std::unexpected(qorva_json::unknown_variant(source, *text, names));
        index = *found;
    } else {
        auto variant = toml->begin_variant();
        if (!variant) return std::unexpected(std::move(variant.error()));
        auto found = qorva_config::find_spelling(variant->name, names);
        if (!found) {
            ReadError error = qorva_json::unknown_variant(source, variant->name, names);
            if (variant->in_table) toml->position_at_variant_key(error);
            return std::unexpected(std::move(error));
        }
        index = *found;
        in_table = variant->in_table;
    }
    if (index == 2) {
        if (!in_table) return std::unexpected(source.data_error("invalid type: unit variant, expected struct variant"));
        return read_encrypted_file(*toml, out);
    }
    if (in_table) {
        if (auto s = toml->end_unit_variant(); !s) return s;
    }
    if (index == 0) {
        out = PlaintextBackend{};
    } else {
        out = KeyringBackend{};
    }
    return {};
}

void qorva_json::Codec<qorva_config::CredentialsBackend>::write(Writer& writer,
                                                               const qorva_config::CredentialsBackend& value) {
    using namespace qorva_config;
    if (const auto* file = std::get_if<EncryptedFileBackend>(&value)) {
        writer.begin_object();
        writer.key("encrypted_file");
        Codec<EncryptedFileBackend>::write(writer, *file);
        writer.end_object();
        return;
    }
    writer.write_string(credentials_backend_names()[value.index()]);
}

qorva_json::Status qorva_json::Codec<qorva_config::McpCurationPolicy>::read(Source& source,
                                                                          qorva_config::McpCurationPolicy& out) {
    return qorva_config::curation_schema().read(source, out);
}

void qorva_json::Codec<qorva_config::McpCurationPolicy>::write(Writer& writer,
                                                              const qorva_config::McpCurationPolicy& value) {
    qorva_config::curation_schema().write(writer, value);
}

// Memory and browser ----------------------------------------------------------------------------

namespace qorva_config {

const qorva_json::Record<EmbedderConfig>& EmbedderConfig::record() {
    static const auto r = qorva_json::Record<EmbedderConfig>("EmbedderConfig")
                              .defaulted("backend", &EmbedderConfig::backend)
                              .defaulted("api_key_env", &EmbedderConfig::api_key_env)
                              .defaulted("model", &EmbedderConfig::model);
    return r;
}

const qorva_json::Record<MemoryConfig>& MemoryConfig::record() {
    static const auto r = qorva_json::Record<MemoryConfig>("MemoryConfig")
                              .defaulted("enabled", &MemoryConfig::enabled)
                              .defaulted("dream_cycle_throttle_secs", &MemoryConfig::dream_cycle_throttle_secs)
                              .defaulted("decay_interval_secs", &MemoryConfig::decay_interval_secs)
                              .defaulted("embedder", &MemoryConfig::embedder);
    return r;
}

const qorva_json::Record<StealthConfig>& StealthConfig::record() {
    static const auto r = qorva_json::Record<StealthConfig>("StealthConfig")
                              .defaulted("preferred_provider", &StealthConfig::preferred_provider)
                              .defaulted("allow_cloud_fallback", &StealthConfig::allow_cloud_fallback);
    return r;
}

const qorva_json::Record<BrowserPolicyConfig>& BrowserPolicyConfig::record() {
    static const auto r = qorva_json::Record<BrowserPolicyConfig>("BrowserPolicyConfig")
                              .defaulted("default_action", &BrowserPolicyConfig::default_action)
                              .defaulted("allowed_origins", &BrowserPolicyConfig::allowed_origins)
                              .defaulted("denied_origins", &BrowserPolicyConfig::denied_origins);
    return r;
}

const qorva_json::Record<BrowserConfig>& BrowserConfig::record() {
    static const auto r = qorva_json::Record<BrowserConfig>("BrowserConfig")
                              .defaulted("stealth", &BrowserConfig::stealth)
                              .defaulted("policy", &BrowserConfig::policy)
                              .defaulted("download_dir", &BrowserConfig::download_dir)
                              .defaulted("persist_profile", &BrowserConfig::persist_profile);
    return r;
}

} // namespace qorva_config

QORVA_CONFIG_ENUM_CODEC_DEFINE(qorva_config::McpTransportKind, qorva_config::transport_names());
QORVA_CONFIG_ENUM_CODEC_DEFINE(qorva_config::EmbedderBackend, qorva_config::embedder_backend_names());
QORVA_CONFIG_ENUM_CODEC_DEFINE(qorva_config::BrowserProvider, qorva_config::browser_provider_names());
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::ProviderCompat);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::ProviderConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::ProfileConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::HookDef);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::HooksConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::McpServerConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::McpConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::EncryptedFileBackend);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::CredentialsStorageConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::StorageConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::EmbedderConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::MemoryConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::StealthConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::BrowserPolicyConfig);
QORVA_CONFIG_RECORD_CODEC_DEFINE(qorva_config::BrowserConfig);
