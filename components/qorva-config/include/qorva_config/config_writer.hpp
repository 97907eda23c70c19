#pragma once
// The configuration record written back as TOML, and the save of the user configuration file.
//
//     auto text = qorva_config::config_serialize(config);         // std::expected<std::string, _>
//
//     qorva_config::ConfigSaveSettings settings{.max_turns = 40, .plan_first = true};
//     auto saved = qorva_config::write_config_toml(settings);      // sets those two keys
//     if (!saved) show(saved.error().display());                   // "parsing /…/config.toml: …"
//
// The sections come in the field order of Config: `[default]`, `[security]`, one table per
// provider and per profile, `[tools]`, `[session]`, `[compact]`, `[plan]`, `[file_cache]`,
// `[hooks]`, `[bedrock]` and `[vertex]` when present, `[mcp]`, `[debug]`, `[observability]`,
// `[provider_chain]`, `[budget]`, `[storage]`, `[memory]` when present, `[browser]`,
// `[session_cap]` when present. Keys follow each record's field order; absent optional values
// are left out, values equal to their defaults are written. Map entries (providers, profiles,
// MCP servers, their env and headers) come in key order. Comments and unknown keys of a file
// that was read are not kept.

#include <qorva_config/config.hpp>
#include <qorva_config/toml/writer.hpp>

#include <qorva_base/env.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qorva_config {

/// A value the TOML writer cannot write: a path that is not valid UTF-8.
class ConfigWriteError {
public:
    explicit ConfigWriteError(std::string message) : m_message(std::move(message)) {}
    /// "path contains invalid UTF-8 characters".
    [[nodiscard]] const std::string& display() const { return m_message; }

private:
    std::string m_message;
};

/// Settings of the user's own file that Config does not hold and a rewrite must keep.
struct UserFileExtras {
    /// `[security]` `trusted_projects`: project roots whose configuration the user trusts.
    std::vector<std::string> trusted_projects;
};

/// The extras of a user configuration document (absent or malformed keys give nothing).
[[nodiscard]] UserFileExtras read_user_file_extras(const TomlDocument& document);

/// The whole document.
[[nodiscard]] std::expected<std::string, ConfigWriteError> config_serialize(const Config& config,
                                                                            const UserFileExtras& extras = {});

// The section writers, in the order config_serialize calls them. Each opens its table(s)
// under the root of `doc`.
void write_default_section(TomlWriter& doc, const DefaultConfig& section);
void write_security_section(TomlWriter& doc, const SecurityConfig& section, const UserFileExtras& extras = {});
void write_providers_section(TomlWriter& doc, const std::map<std::string, ProviderConfig>& providers);
void write_profiles_section(TomlWriter& doc, const std::map<std::string, ProfileConfig>& profiles);
void write_tools_section(TomlWriter& doc, const ToolsConfig& section);
void write_session_section(TomlWriter& doc, const SessionConfig& section);
void write_compact_section(TomlWriter& doc, const CompactConfig& section);
void write_plan_section(TomlWriter& doc, const PlanConfig& section);
void write_file_cache_section(TomlWriter& doc, const FileCacheConfig& section);
void write_hooks_section(TomlWriter& doc, const HooksConfig& section);
void write_bedrock_section(TomlWriter& doc, const std::optional<BedrockConfig>& section);
void write_vertex_section(TomlWriter& doc, const std::optional<VertexConfig>& section);
void write_mcp_section(TomlWriter& doc, const McpConfig& section);
void write_debug_section(TomlWriter& doc, const DebugConfig& section);
void write_observability_section(TomlWriter& doc, const ObservabilityConfig& section);
void write_provider_chain_section(TomlWriter& doc, const ProviderChainConfig& section);
void write_budget_section(TomlWriter& doc, const BudgetConfig& section);
[[nodiscard]] std::expected<void, ConfigWriteError> write_storage_section(TomlWriter& doc, const StorageConfig& section);
void write_memory_section(TomlWriter& doc, const std::optional<MemoryConfig>& section);
void write_browser_section(TomlWriter& doc, const BrowserConfig& section);
void write_session_cap_section(TomlWriter& doc, const std::optional<BudgetConfig>& section);

/// The set limits of `budget` as lines of `table`.
void write_budget_limits(TomlWriter& doc, TomlWriter::TableId table, const BudgetConfig& budget);
/// The `compat` child table of a provider or profile entry, when it has one.
void write_compat_table(TomlWriter& doc, TomlWriter::TableId entry, const std::optional<ProviderCompat>& compat);

/// What the terminal UI's configuration screen changes in a save: only the values given are
/// written; an absent one leaves the file's key (or its absence) as it is, so that a save never
/// pins today's defaults into the user's file.
struct ConfigSaveSettings {
    std::optional<std::uint32_t> max_turns;        ///< `[default]` `max_turns`
    std::optional<ApprovalMode> approval_mode;     ///< `[default]` `approval_mode`
    std::optional<CompactionMode> compaction;      ///< `[compact]` `compaction`
    std::optional<bool> plan_first;                ///< `[plan]` `plan_first`
    std::optional<bool> memory_enabled;            ///< `[memory]` `enabled`
};

/// A failed save: the step's context and the cause, shown as "<context>: <cause>".
class ConfigSaveError {
public:
    ConfigSaveError(std::string context, std::string cause) : m_context(std::move(context)), m_cause(std::move(cause)) {}
    [[nodiscard]] const std::string& context() const { return m_context; }
    [[nodiscard]] std::string display() const { return m_cause.empty() ? m_context : m_context + ": " + m_cause; }

private:
    std::string m_context;
    std::string m_cause;
};

/// Reads `config.toml` of the data home, sets the keys of the settings given in place (a new
/// file holds just those keys), and writes the text back through a temporary file and a rename;
/// a file whose layout cannot take a key in place (a table written inline) is written whole.
/// Contexts: "reading <path>", "parsing <path>", "serialising config", "creating config dir
/// <dir>", "writing <path>". On any failure the old file stays as it was; a file
/// that does not parse is never overwritten. A new file is created 0600 (in a directory created
/// 0700), a replaced one keeps its mode.
[[nodiscard]] std::expected<void, ConfigSaveError>
write_config_toml(const ConfigSaveSettings& settings, const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_config
