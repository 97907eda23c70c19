#pragma once
// The whole configuration record and its reader.
//
//     auto config = qorva_config::parse_config_text(text);        // std::expected<Config, TomlError>
//     if (!config) std::cerr << config.error().display();           // line, marked source, message
//     else if (config->default_section.approval_mode == qorva_config::ApprovalMode::Force) ...
//
// Reading rules, shared by every section: table entries are visited in ascending byte order of
// their keys (so of several bad values the first in that order is reported); keys match exactly;
// unknown keys are skipped with their values; a missing key takes its field's default or, where
// the field is required, fails with "missing field `k`"; a record may be given as an array of
// its fields in declaration order; the first error ends the reading and nothing of the record
// survives. Every absent section takes the value default_config() holds for it.

#include <qorva_config/defaults.hpp>
#include <qorva_config/sections/browser.hpp>
#include <qorva_config/sections/budget.hpp>
#include <qorva_config/sections/cloud.hpp>
#include <qorva_config/sections/compact.hpp>
#include <qorva_config/sections/default.hpp>
#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/hooks.hpp>
#include <qorva_config/sections/mcp.hpp>
#include <qorva_config/sections/memory.hpp>
#include <qorva_config/sections/providers.hpp>
#include <qorva_config/sections/security.hpp>
#include <qorva_config/sections/session.hpp>
#include <qorva_config/sections/storage.hpp>
#include <qorva_config/sections/tools.hpp>
#include <qorva_config/toml/record.hpp>

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_config {

class TomlDocument;
class TomlError;

/// Twenty-one sections, one per top-level key, in this order. `default` is a C++ keyword, so
/// that section's member is `default_section`; its key in files stays "default".
struct Config {
    DefaultConfig default_section;
    SecurityConfig security;
    /// By provider id; entry order carries no meaning (kept sorted by id).
    std::map<std::string, ProviderConfig> providers;
    /// By profile name; entry order carries no meaning (kept sorted by name).
    std::map<std::string, ProfileConfig> profiles;
    ToolsConfig tools;
    SessionConfig session;
    CompactConfig compact;
    PlanConfig plan;
    FileCacheConfig file_cache;
    HooksConfig hooks;
    std::optional<BedrockConfig> bedrock;
    std::optional<VertexConfig> vertex;
    McpConfig mcp;
    DebugConfig debug;
    ObservabilityConfig observability;
    ProviderChainConfig provider_chain;
    /// Always present: an absent `[budget]` sets no limit.
    BudgetConfig budget;
    StorageConfig storage;
    std::optional<MemoryConfig> memory;
    BrowserConfig browser;
    /// Absent: no session cap. A present table, even an empty one, is a cap.
    std::optional<BudgetConfig> session_cap;

    friend bool operator==(const Config&, const Config&) = default;
    static const qorva_json::Record<Config>& record();
};

/// Parses `text` as TOML and reads its top-level table into a Config. A syntax error is the
/// parser's; a reading error carries its position, key path and the document.
[[nodiscard]] std::expected<Config, TomlError> parse_config_text(std::string_view text);

/// Reads the top-level table of a parsed document into a Config.
[[nodiscard]] std::expected<Config, TomlError> config_deserialize(const TomlDocument& document);

} // namespace qorva_config

QORVA_CONFIG_RECORD_CODEC(qorva_config::Config);
