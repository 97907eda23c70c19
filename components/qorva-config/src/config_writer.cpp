/*
 * Writes the configuration back to TOML in two ways. The usual path of write_config_toml edits
 * just the changed keys in the user's existing text. When the text cannot take those edits, the
 * settings are applied to the record read from the file and config_serialize writes the whole of
 * it, one helper per section into a shared TomlWriter. What the record does not carry, the list of
 * trusted projects, travels beside it in UserFileExtras. The disk is touched at the very end, so
 * an earlier error leaves the old file in place.
 */
#include <qorva_config/config_writer.hpp>

#include "credentials/secrets_document.hpp"

#include <qorva_config/paths.hpp>
#include <qorva_config/toml/edit.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/utf8.hpp>

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cerrno>

namespace qorva_config {

namespace {

using TableId = TomlWriter::TableId;

// 16 * 1024 * 1024 is 16,777,216 bytes, the cap handed to the read of the existing file.
constexpr std::size_t max_config_bytes = 16 * 1024 * 1024;

// An unset value writes no key at all, so it is still unset when the file is read again. A string
// that is set but empty is written. The helpers below follow the same rule for their types.
void opt_string(TomlWriter& doc, TableId table, std::string_view key, const std::optional<std::string>& value) {
    if (value) doc.write_string(table, key, *value);
}

void opt_bool(TomlWriter& doc, TableId table, std::string_view key, const std::optional<bool>& value) {
    if (value) doc.write_bool(table, key, *value);
}

// One template serves counters of different widths by widening them to 64 bits. It is meant for
// unsigned types: a negative value would wrap to a huge number in the cast.
template <class U>
void opt_uint(TomlWriter& doc, TableId table, std::string_view key, const std::optional<U>& value) {
    if (value) doc.write_uint(table, key, static_cast<std::uint64_t>(*value));
}

void opt_float(TomlWriter& doc, TableId table, std::string_view key, const std::optional<double>& value) {
    if (value) doc.write_float(table, key, *value);
}

// A list that is set but empty is written as such, which keeps "none" apart from "not stated". The
// distinction matters for fields such as effort_levels, where an empty list replaces the preset's
// list in a merge.
void opt_list(TomlWriter& doc, TableId table, std::string_view key, const std::optional<std::vector<std::string>>& value) {
    if (value) doc.write_string_list(table, key, *value);
}

// A map that is set but empty still opens its table. The names come out sorted, as std::map
// iterates in key order, so the output does not depend on insertion order.
void string_map(TomlWriter& doc, TableId parent, std::string_view key,
                const std::optional<std::map<std::string, std::string>>& map) {
    if (!map) return;
    TableId table = doc.open_table(parent, key);
    for (const auto& [name, value] : *map) doc.write_string(table, name, value);
}

// TOML text must be UTF-8, whereas a POSIX path may hold arbitrary bytes. Such a path is reported
// as an error, because an altered spelling would name a different file.
std::expected<std::string, ConfigWriteError> path_text(const std::filesystem::path& path) {
    const std::string& native = path.native();
    if (!qorva_base::is_valid_utf8(native)) return std::unexpected(ConfigWriteError("path contains invalid UTF-8 characters"));
    return native;
}

std::string io_text(std::error_code code) { return qorva_base::io_error_display(code); }

} // namespace

// Collects the trusted projects straight from the document, since write_security_section takes
// them from here and not from SecurityConfig. Without this step a full rewrite would drop the
// user's list. A missing or differently shaped section gives an empty result, and elements that
// are not strings are skipped.
UserFileExtras read_user_file_extras(const TomlDocument& document) {
    UserFileExtras extras;
    const qorva_json::Value root = document.to_value();
    auto security = root.find("security");
    if (security == root.end() || !security->is_object()) return extras;
    auto trusted = security->find("trusted_projects");
    if (trusted == security->end() || !trusted->is_array()) return extras;
    for (const auto& item : *trusted)
        if (item.is_string()) extras.trusted_projects.push_back(item.get<std::string>());
    return extras;
}

// Plain fields are written even when they equal the built-in default; optional ones appear only if
// set. A full rewrite therefore pins the current defaults in the file, which is one reason the
// in-place edit is tried first.
void write_default_section(TomlWriter& doc, const DefaultConfig& s) {
    TableId t = doc.open_table(TomlWriter::root, "default");
    doc.write_string(t, "provider", s.provider);
    opt_string(doc, t, "model", s.model);
    doc.write_uint(t, "max_tokens", s.max_tokens);
    opt_uint(doc, t, "max_turns", s.max_turns);
    doc.write_string(t, "approval_mode", spelling(s.approval_mode));
    opt_string(doc, t, "system_prompt", s.system_prompt);
    opt_string(doc, t, "user", s.user);
    doc.write_bool(t, "read_only", s.read_only);
}

void write_security_section(TomlWriter& doc, const SecurityConfig& s, const UserFileExtras& extras) {
    TableId t = doc.open_table(TomlWriter::root, "security");
    doc.write_bool(t, "enabled", s.enabled);
    doc.write_string_list(t, "egress_allow", s.egress_allow);
    // The key is left out when there is nothing to list, so a file without it does not gain one.
    if (!extras.trusted_projects.empty()) doc.write_string_list(t, "trusted_projects", extras.trusted_projects);
}

// Writes the entry's own overrides, not the merged result. Fields left unset get no key and so go
// on following the provider's preset after the next read. A record that is present with no field
// set still produces the table.
void write_compat_table(TomlWriter& doc, TableId entry, const std::optional<ProviderCompat>& compat) {
    if (!compat) return;
    const ProviderCompat& c = *compat;
    TableId t = doc.open_table(entry, "compat");
    // The fields are listed by hand, as in compat::merge. One added to ProviderCompat needs a line
    // here as well, or a full rewrite loses it.
    opt_string(doc, t, "max_tokens_field", c.max_tokens_field);
    opt_bool(doc, t, "merge_assistant_messages", c.merge_assistant_messages);
    opt_bool(doc, t, "clean_orphan_tool_calls", c.clean_orphan_tool_calls);
    opt_bool(doc, t, "dedup_tool_results", c.dedup_tool_results);
    opt_bool(doc, t, "ensure_alternation", c.ensure_alternation);
    opt_bool(doc, t, "merge_same_role", c.merge_same_role);
    opt_bool(doc, t, "sanitize_schema", c.sanitize_schema);
    opt_list(doc, t, "strip_patterns", c.strip_patterns);
    opt_bool(doc, t, "auto_tool_id", c.auto_tool_id);
    opt_string(doc, t, "api_path", c.api_path);
    opt_bool(doc, t, "supports_thinking", c.supports_thinking);
    opt_bool(doc, t, "supports_effort", c.supports_effort);
    opt_list(doc, t, "effort_levels", c.effort_levels);
    opt_bool(doc, t, "cache_message_breakpoints", c.cache_message_breakpoints);
    opt_string(doc, t, "provider_type", c.provider_type);
    opt_float(doc, t, "cost_per_input_token", c.cost_per_input_token);
    opt_float(doc, t, "cost_per_output_token", c.cost_per_output_token);
    opt_float(doc, t, "cost_per_cache_read_token", c.cost_per_cache_read_token);
    opt_float(doc, t, "cost_per_cache_write_token", c.cost_per_cache_write_token);
}

void write_providers_section(TomlWriter& doc, const std::map<std::string, ProviderConfig>& providers) {
    TableId map = doc.open_table(TomlWriter::root, "providers");
    for (const auto& [id, p] : providers) {
        // The map key becomes the table name, so an entry "x" is written as providers.x, with its
        // overrides in providers.x.compat.
        TableId t = doc.open_table(map, id);
        opt_string(doc, t, "provider", p.provider);
        opt_string(doc, t, "model", p.model);
        opt_string(doc, t, "api_key", p.api_key);
        opt_string(doc, t, "base_url", p.base_url);
        opt_bool(doc, t, "prompt_caching", p.prompt_caching);
        write_compat_table(doc, t, p.compat);
    }
}

void write_profiles_section(TomlWriter& doc, const std::map<std::string, ProfileConfig>& profiles) {
    TableId map = doc.open_table(TomlWriter::root, "profiles");
    for (const auto& [name, p] : profiles) {
        TableId t = doc.open_table(map, name);
        opt_string(doc, t, "provider", p.provider);
        opt_string(doc, t, "model", p.model);
        opt_string(doc, t, "api_key", p.api_key);
        opt_string(doc, t, "base_url", p.base_url);
        opt_uint(doc, t, "max_tokens", p.max_tokens);
        opt_uint(doc, t, "max_turns", p.max_turns);
        // The parent is written as the name it was given. Values are taken from this profile
        // alone, so settings of the parent are not copied into it.
        opt_string(doc, t, "extends", p.extends);
        opt_list(doc, t, "mcp_servers", p.mcp_servers);
        write_compat_table(doc, t, p.compat);
    }
}

void write_tools_section(TomlWriter& doc, const ToolsConfig& s) {
    TableId t = doc.open_table(TomlWriter::root, "tools");
    doc.write_bool(t, "auto_approve", s.auto_approve);
    doc.write_string_list(t, "allow_list", s.allow_list);
    TableId skills = doc.open_table(t, "skills");
    doc.write_string_list(skills, "deny", s.skills.deny);
    doc.write_string_list(skills, "allow", s.skills.allow);
    // This key belongs to the tools table although the skills table was opened in between. Writes
    // address a table by its id, not by the one opened last.
    doc.write_bool(t, "verify_edits", s.verify_edits);
}

void write_session_section(TomlWriter& doc, const SessionConfig& s) {
    TableId t = doc.open_table(TomlWriter::root, "session");
    doc.write_bool(t, "enabled", s.enabled);
    // Written as an explicit value even if the file had left it out. write_config_toml fills it
    // from the environment beforehand, so a full rewrite records that resolved directory.
    doc.write_string(t, "directory", s.directory);
    doc.write_uint(t, "max_sessions", s.max_sessions);
}

void write_compact_section(TomlWriter& doc, const CompactConfig& s) {
    TableId t = doc.open_table(TomlWriter::root, "compact");
    doc.write_uint(t, "context_window", s.context_window);
    doc.write_uint(t, "output_reserve", s.output_reserve);
    doc.write_uint(t, "autocompact_buffer", s.autocompact_buffer);
    doc.write_uint(t, "emergency_buffer", s.emergency_buffer);
    doc.write_uint(t, "max_failures", s.max_failures);
    doc.write_uint(t, "micro_keep_recent", s.micro_keep_recent);
    doc.write_uint(t, "micro_gap_seconds", s.micro_gap_seconds);
    doc.write_string_list(t, "compactable_tools", s.compactable_tools);
    doc.write_bool(t, "enabled", s.enabled);
    doc.write_bool(t, "cache_diagnostics", s.cache_diagnostics);
    // Enumerations are written through spelling(), so the file holds their text form and not a
    // number.
    doc.write_string(t, "compaction", spelling(s.compaction));
    doc.write_bool(t, "toon", s.toon);
}

void write_plan_section(TomlWriter& doc, const PlanConfig& s) {
    TableId t = doc.open_table(TomlWriter::root, "plan");
    doc.write_bool(t, "enabled", s.enabled);
    doc.write_string(t, "plan_directory", s.plan_directory);
    doc.write_bool(t, "plan_first", s.plan_first);
}

void write_file_cache_section(TomlWriter& doc, const FileCacheConfig& s) {
    TableId t = doc.open_table(TomlWriter::root, "file_cache");
    doc.write_uint(t, "max_entries", s.max_entries);
    doc.write_uint(t, "max_size_bytes", s.max_size_bytes);
    doc.write_bool(t, "enabled", s.enabled);
}

void write_hooks_section(TomlWriter& doc, const HooksConfig& s) {
    TableId t = doc.open_table(TomlWriter::root, "hooks");
    // Pairs each key with its list so that the three hook kinds share one loop. The pointers refer
    // into `s`, which outlives the array.
    const std::pair<const char*, const std::vector<HookDef>*> lists[] = {
        {"pre_tool_use", &s.pre_tool_use}, {"post_tool_use", &s.post_tool_use}, {"stop", &s.stop}};
    for (const auto& [key, list] : lists) {
        if (list->empty()) {
            // An array of tables exists in TOML only through its elements, so an empty list has
            // none to open. The literal keeps the key in the file.
            doc.write_raw(t, key, "[]");
            continue;
        }
        for (const HookDef& hook : *list) {
            // Each hook opens its own element, so two hooks under "stop" become two [[hooks.stop]]
            // tables, in list order.
            TableId e = doc.open_array_element(t, key);
            doc.write_string(e, "name", hook.name);
            doc.write_string_list(e, "tool_match", hook.tool_match);
            doc.write_string_list(e, "file_match", hook.file_match);
            doc.write_string(e, "command", hook.command);
            doc.write_uint(e, "timeout_ms", hook.timeout_ms);
        }
    }
}

void write_bedrock_section(TomlWriter& doc, const std::optional<BedrockConfig>& s) {
    // An absent section writes no table, so it reads back as absent and not as a section with
    // empty fields. Vertex, memory and the session cap are handled alike.
    if (!s) return;
    TableId t = doc.open_table(TomlWriter::root, "bedrock");
    opt_string(doc, t, "region", s->region);
    opt_string(doc, t, "access_key_id", s->access_key_id);
    opt_string(doc, t, "secret_access_key", s->secret_access_key);
    opt_string(doc, t, "session_token", s->session_token);
    opt_string(doc, t, "profile", s->profile);
}

void write_vertex_section(TomlWriter& doc, const std::optional<VertexConfig>& s) {
    if (!s) return;
    TableId t = doc.open_table(TomlWriter::root, "vertex");
    opt_string(doc, t, "project_id", s->project_id);
    opt_string(doc, t, "region", s->region);
    opt_string(doc, t, "credentials_file", s->credentials_file);
    opt_string(doc, t, "service_account_json", s->service_account_json);
}

void write_mcp_section(TomlWriter& doc, const McpConfig& s) {
    TableId mcp = doc.open_table(TomlWriter::root, "mcp");
    // Opened even when no server is configured; each server then becomes a table under it, named
    // by its map key.
    TableId servers = doc.open_table(mcp, "servers");
    for (const auto& [name, server] : s.servers) {
        TableId t = doc.open_table(servers, name);
        doc.write_string(t, "transport", spelling(server.transport));
        opt_string(doc, t, "command", server.command);
        opt_list(doc, t, "args", server.args);
        // The environment and the headers are subtables of the server, while the keys after them
        // still go to the server's own table.
        string_map(doc, t, "env", server.env);
        opt_string(doc, t, "url", server.url);
        string_map(doc, t, "headers", server.headers);
        opt_bool(doc, t, "deferred", server.deferred);
    }
    // A policy no file set stays unset: written as the default's value it would read back as
    // the user's own choice.
    if (!s.curation_configured && s.curation == McpConfig{}.curation) return;
    // Reached when the file set a policy itself, even one equal to the default, or when the
    // current value differs from the default.
    TableId curation = doc.open_table(mcp, "curation");
    // The variant is flattened into a "kind" key. Only top_k carries a number, so "k" is written
    // for that kind alone, and whatever is not top_k is written as "off".
    if (const auto* top_k = std::get_if<McpCurationTopK>(&s.curation)) {
        doc.write_string(curation, "kind", "top_k");
        doc.write_uint(curation, "k", top_k->k);
    } else {
        doc.write_string(curation, "kind", "off");
    }
}

void write_debug_section(TomlWriter& doc, const DebugConfig& s) {
    TableId t = doc.open_table(TomlWriter::root, "debug");
    opt_string(doc, t, "dump_request_path", s.dump_request_path);
    opt_string(doc, t, "dump_response_path", s.dump_response_path);
}

void write_observability_section(TomlWriter& doc, const ObservabilityConfig& s) {
    TableId t = doc.open_table(TomlWriter::root, "observability");
    doc.write_bool(t, "structured_traces", s.structured_traces);
    doc.write_bool(t, "skills_lifecycle", s.skills_lifecycle);
    doc.write_bool(t, "online_evolution", s.online_evolution);
    doc.write_bool(t, "workflow_detection_enabled", s.workflow_detection_enabled);
    doc.write_bool(t, "workflow_live_mode", s.workflow_live_mode);
}

void write_provider_chain_section(TomlWriter& doc, const ProviderChainConfig& s) {
    TableId t = doc.open_table(TomlWriter::root, "provider_chain");
    doc.write_bool(t, "enabled", s.enabled);
    doc.write_uint(t, "failure_threshold", s.failure_threshold);
    doc.write_uint(t, "recovery_timeout_secs", s.recovery_timeout_secs);
}

// Shared by the budget and session_cap sections, which have the same type. A limit that is not set
// gets no key, so it reads back as unset and not as a limit of zero.
void write_budget_limits(TomlWriter& doc, TableId t, const BudgetConfig& b) {
    opt_uint(doc, t, "max_wall_time_secs", b.max_wall_time_secs);
    opt_uint(doc, t, "max_tool_runtime_secs", b.max_tool_runtime_secs);
    opt_uint(doc, t, "max_processes", b.max_processes);
    opt_uint(doc, t, "max_agent_depth", b.max_agent_depth);
    opt_uint(doc, t, "max_tokens_in", b.max_tokens_in);
    opt_uint(doc, t, "max_tokens_out", b.max_tokens_out);
    opt_float(doc, t, "max_cost_usd", b.max_cost_usd);
}

void write_budget_section(TomlWriter& doc, const BudgetConfig& s) {
    // The table is opened even if no limit is set, unlike session_cap, which is left out when
    // absent.
    write_budget_limits(doc, doc.open_table(TomlWriter::root, "budget"), s);
}

// Unlike the other section writers this one can fail, because it stores file system paths and
// those may not be valid text.
std::expected<void, ConfigWriteError> write_storage_section(TomlWriter& doc, const StorageConfig& s) {
    TableId storage = doc.open_table(TomlWriter::root, "storage");
    TableId credentials = doc.open_table(storage, "credentials");
    const auto& backend = s.credentials.backend;
    if (std::holds_alternative<PlaintextBackend>(backend)) {
        doc.write_string(credentials, "backend", "plaintext");
    } else if (std::holds_alternative<KeyringBackend>(backend)) {
        doc.write_string(credentials, "backend", "keyring");
    } else {
        // The last alternative is assumed, not tested: std::get throws if the variant holds
        // something else, so a further backend type needs a branch of its own above.
        const auto& file = std::get<EncryptedFileBackend>(backend);
        auto cipher = path_text(file.cipher_path);
        if (!cipher) return std::unexpected(std::move(cipher.error()));
        auto params = path_text(file.key_params_path);
        if (!params) return std::unexpected(std::move(params.error()));
        // "backend" has two shapes. The simple kinds are a string, such as backend = "keyring",
        // while this one is a table backend.encrypted_file holding both paths.
        TableId outer = doc.open_table(credentials, "backend");
        TableId inner = doc.open_table(outer, "encrypted_file");
        doc.write_string(inner, "cipher_path", *cipher);
        doc.write_string(inner, "key_params_path", *params);
    }
    opt_string(doc, credentials, "service_name", s.credentials.service_name);
    return {};
}

void write_memory_section(TomlWriter& doc, const std::optional<MemoryConfig>& s) {
    if (!s) return;
    TableId t = doc.open_table(TomlWriter::root, "memory");
    doc.write_bool(t, "enabled", s->enabled);
    doc.write_uint(t, "dream_cycle_throttle_secs", s->dream_cycle_throttle_secs);
    doc.write_uint(t, "decay_interval_secs", s->decay_interval_secs);
    // The embedder is a subtable of memory and is written whenever the memory section is, since
    // its backend is a plain field.
    TableId embedder = doc.open_table(t, "embedder");
    doc.write_string(embedder, "backend", spelling(s->embedder.backend));
    opt_string(doc, embedder, "api_key_env", s->embedder.api_key_env);
    opt_string(doc, embedder, "model", s->embedder.model);
}

void write_browser_section(TomlWriter& doc, const BrowserConfig& s) {
    TableId t = doc.open_table(TomlWriter::root, "browser");
    TableId stealth = doc.open_table(t, "stealth");
    doc.write_string(stealth, "preferred_provider", spelling(s.stealth.preferred_provider));
    doc.write_bool(stealth, "allow_cloud_fallback", s.stealth.allow_cloud_fallback);
    TableId policy = doc.open_table(t, "policy");
    doc.write_string(policy, "default_action", s.policy.default_action);
    doc.write_string_list(policy, "allowed_origins", s.policy.allowed_origins);
    doc.write_string_list(policy, "denied_origins", s.policy.denied_origins);
    // Goes to the browser table itself, again by its id, although two subtables were opened in the
    // meantime.
    opt_string(doc, t, "download_dir", s.download_dir);
    doc.write_bool(t, "persist_profile", s.persist_profile);
}

void write_session_cap_section(TomlWriter& doc, const std::optional<BudgetConfig>& s) {
    if (!s) return;
    write_budget_limits(doc, doc.open_table(TomlWriter::root, "session_cap"), *s);
}

// Writes the sections in the order in which Config::record() lists them. A section added to the
// record needs a call here too, or a full rewrite would drop it from the user's file.
std::expected<std::string, ConfigWriteError> config_serialize(const Config& config, const UserFileExtras& extras) {
    TomlWriter doc;
    write_default_section(doc, config.default_section);
    write_security_section(doc, config.security, extras);
    write_providers_section(doc, config.providers);
    write_profiles_section(doc, config.profiles);
    write_tools_section(doc, config.tools);
    write_session_section(doc, config.session);
    write_compact_section(doc, config.compact);
    write_plan_section(doc, config.plan);
    write_file_cache_section(doc, config.file_cache);
    write_hooks_section(doc, config.hooks);
    write_bedrock_section(doc, config.bedrock);
    write_vertex_section(doc, config.vertex);
    write_mcp_section(doc, config.mcp);
    write_debug_section(doc, config.debug);
    write_observability_section(doc, config.observability);
    write_provider_chain_section(doc, config.provider_chain);
    write_budget_section(doc, config.budget);
    // A storage path that cannot be written ends the whole serialisation; the partly filled writer
    // is discarded and no text is returned.
    if (auto storage = write_storage_section(doc, config.storage); !storage) return std::unexpected(std::move(storage.error()));
    write_memory_section(doc, config.memory);
    write_browser_section(doc, config.browser);
    write_session_cap_section(doc, config.session_cap);
    return doc.render();
}

// Saves the settings that are present and leaves the others alone. Each failure is returned with
// the step it happened in and the path concerned.
std::expected<void, ConfigSaveError> write_config_toml(const ConfigSaveSettings& settings,
                                                       const qorva_base::Environment& env) {
    const std::filesystem::path path = user_config_path(env);
    const std::string shown = path.string();

    Config config;
    UserFileExtras extras;
    std::optional<std::string> existing;
    struct stat info {};
    // Only "no such file" and "a parent is not a directory" count as a missing file. Another
    // failure, such as denied access, goes on to the read below, so a file that exists but cannot
    // be inspected is not mistaken for a new one and replaced by defaults.
    if (::stat(path.c_str(), &info) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        config = default_config();
        config.session.directory = sessions_dir(env);
    } else {
        auto text = qorva_base::read_file_capped(path, max_config_bytes);
        if (!text) return std::unexpected(ConfigSaveError("reading " + shown, text.error().display()));
        // Checked before parsing so that bad bytes are reported as a read error and not as a
        // syntax error.
        if (!qorva_base::is_valid_utf8(*text)) {
            return std::unexpected(ConfigSaveError("reading " + shown, "stream did not contain valid UTF-8"));
        }
        auto document = TomlDocument::parse(*text);
        if (!document) return std::unexpected(ConfigSaveError("parsing " + shown, document.error().display()));
        // The record is read even if the in-place edit later makes it unnecessary. A file whose
        // content does not fit the record thus stops the save before anything is written.
        auto read = config_deserialize(*document);
        if (!read) return std::unexpected(ConfigSaveError("parsing " + shown, read.error().display()));
        config = std::move(*read);
        // The session directory a file leaves out follows the data home of `env`.
        if (!document->table_has_key("session", "directory")) config.session.directory = sessions_dir(env);
        // Needed by the full rewrite alone, which would otherwise lose the trusted projects.
        extras = read_user_file_extras(*document);
        existing = std::move(*text);
    }

    // Only the keys the user changed: every comment and line around them stays as the user
    // wrote it, and a key the user never touched keeps following the built-in default.
    std::vector<TomlEdit> edits;
    // One edit per setting that is present, addressed by table and key. A setting holding false
    // still counts as present, so plan_first can be switched off this way.
    if (settings.max_turns) edits.push_back(TomlEdit::set({"default"}, "max_turns", *settings.max_turns));
    if (settings.approval_mode)
        edits.push_back(TomlEdit::set({"default"}, "approval_mode", std::string(spelling(*settings.approval_mode))));
    if (settings.compaction)
        edits.push_back(TomlEdit::set({"compact"}, "compaction", std::string(spelling(*settings.compaction))));
    if (settings.plan_first) edits.push_back(TomlEdit::set({"plan"}, "plan_first", *settings.plan_first));
    if (settings.memory_enabled) edits.push_back(TomlEdit::set({"memory"}, "enabled", *settings.memory_enabled));
    std::optional<std::string> text;
    // A missing file is edited as empty text, so the defaults loaded above do not flow into a new
    // file. With just max_turns set, the edit list holds that single key. A failed edit leaves
    // `text` empty, which selects the fallback below.
    if (auto edited = edit_toml_text(existing.value_or(std::string()), edits)) text = std::move(*edited);
    if (!text) {
        // A layout that cannot take the keys in place (a table written inline): the whole
        // record, serialised.
        if (settings.max_turns) config.default_section.max_turns = *settings.max_turns;
        // These assignments mirror the edit list above. A setting added there must be added here
        // as well, or it would be lost when the whole record is written.
        if (settings.approval_mode) config.default_section.approval_mode = *settings.approval_mode;
        if (settings.compaction) config.compact.compaction = *settings.compaction;
        if (settings.plan_first) config.plan.plan_first = *settings.plan_first;
        if (settings.memory_enabled) {
            // The memory section may be absent; it is created with its defaults first so that the
            // flag has a place to go. The rewrite then writes the whole section, not just this
            // key.
            if (!config.memory) config.memory = MemoryConfig{};
            config.memory->enabled = *settings.memory_enabled;
        }
        auto serialised = config_serialize(config, extras);
        if (!serialised) return std::unexpected(ConfigSaveError("serialising config", serialised.error().display()));
        text = std::move(*serialised);
    }
    const std::filesystem::path directory = path.parent_path();
    // The directory has to exist before the file can be placed in it, as on a first save. Up to
    // this point the work was done in memory.
    if (auto made = detail::ensure_private_dir(directory); !made) {
        return std::unexpected(ConfigSaveError("creating config dir " + directory.string(), io_text(made.error())));
    }
    // Takes the complete new content in either case, be it the edited text or the serialised
    // record.
    if (auto written = detail::replace_private_file(path, *text); !written) {
        return std::unexpected(ConfigSaveError("writing " + shown, io_text(written.error())));
    }
    return {};
}

} // namespace qorva_config
