#pragma once
// The `[mcp]` section: MCP servers and the per-turn curation of their tools.

#include <qorva_config/toml/record.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_config {

/// Spelled "stdio", "sse", "streamable-http".
enum class McpTransportKind : std::uint8_t { Stdio, Sse, StreamableHttp };

[[nodiscard]] std::string_view spelling(McpTransportKind kind);

struct McpServerConfig {
    McpTransportKind transport = McpTransportKind::Stdio; ///< required
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::string> url;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<bool> deferred;

    friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
    /// Array form: all seven elements.
    static const qorva_json::Record<McpServerConfig>& record();
};

/// Every MCP tool is offered on every turn (tag "off").
struct McpCurationOff {
    friend bool operator==(const McpCurationOff&, const McpCurationOff&) = default;
    static const qorva_json::Record<McpCurationOff>& record();
};

/// At most `k` MCP tools are offered per turn (tag "top_k").
struct McpCurationTopK {
    std::uint64_t k = 0;
    friend bool operator==(const McpCurationTopK&, const McpCurationTopK&) = default;
    static const qorva_json::Record<McpCurationTopK>& record();
};

/// Internally tagged by "kind".
using McpCurationPolicy = std::variant<McpCurationOff, McpCurationTopK>;

struct McpConfig {
    /// Entry order carries no meaning (kept sorted by name).
    std::map<std::string, McpServerConfig> servers;
    /// The policy in force: the file's `[mcp.curation]`, else top-k 15.
    McpCurationPolicy curation = McpCurationTopK{15};
    /// Whether `curation` was written in a file (for a merged record: in the file whose value
    /// was taken), so that a reader can tell "not set" from an explicit top-k 15. Not a key of
    /// its own: the whole-configuration reader sets it when the table is present.
    bool curation_configured = false;

    friend bool operator==(const McpConfig&, const McpConfig&) = default;
    static const qorva_json::Record<McpConfig>& record();
};

} // namespace qorva_config

QORVA_CONFIG_ENUM_CODEC(qorva_config::McpTransportKind);
QORVA_CONFIG_RECORD_CODEC(qorva_config::McpServerConfig);
QORVA_CONFIG_RECORD_CODEC(qorva_config::McpCurationPolicy);
QORVA_CONFIG_RECORD_CODEC(qorva_config::McpConfig);
