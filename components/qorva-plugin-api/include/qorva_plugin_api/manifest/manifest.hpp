#pragma once
// plugin.toml: the records one manifest reads into, and the single road from its text to a
// checked PluginSpec.
//
//     auto spec = qorva_plugin_api::validate_plugin_manifest(text);
//     if (!spec) log(spec.error().display());   // ManifestParse, ManifestSchema, UnknownRuntimeKind
//     else if (spec->runtime) start(spec->runtime->kind, *spec);
//
// Reading: every table refuses keys it does not know, keys are matched case-sensitively and
// taken in document order (so "the first unknown key" is the first one in the file, and an
// unknown key is reported before any missing one), values are kept exactly as written (no
// trimming, repeats kept, an empty text stays empty). A failed read yields one ManifestParse
// carrying the reader's message and no partial record.

#include <qorva_plugin_api/error/plugin_api_error.hpp>

#include <qorva_json/record.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_plugin_api {

/// [plugin]
struct PluginInfo {
    std::string name;
    std::string version;
    std::string description;
    /// Carried as written; it selects no file (the component or program comes from [runtime]).
    std::string entry;
    std::vector<std::string> authors;
    std::string license;
    bool deferred = false;

    friend bool operator==(const PluginInfo&, const PluginInfo&) = default;
    static const qorva_json::Record<PluginInfo>& record();
};

/// Warned when a plugin whose manifest sets `allow_tool_invoke` loads, and `plugin install`'s
/// refusal of it: this host lets no plugin call its tools.
inline constexpr std::string_view tool_invoke_unsupported_text =
    "allow_tool_invoke is not supported: plugins cannot call the host's tools (tool-invoke calls are refused)";

/// [permissions]; every key is optional and grants nothing when absent.
struct PluginPermissions {
    bool register_tools = false;
    bool register_hooks = false;
    bool register_providers = false;
    bool register_agents = false;
    bool register_skills = false;
    bool register_rules = false;
    bool register_mcp_server = false;
    bool register_user_models = false;
    /// The prefix of every tool the plugin registers: "{namespace}::{tool}".
    std::optional<std::string> tool_namespace;
    std::vector<std::string> memory_partitions_writable;
    std::vector<std::string> memory_partitions_readable;
    std::optional<std::string> mcp_servers_visible;
    bool allow_network = false;
    std::vector<std::string> http_allowlist;
    bool allow_workspace_read = false;
    bool allow_workspace_write = false;
    bool allow_tool_invoke = false;
    std::vector<std::string> permitted_secrets;

    friend bool operator==(const PluginPermissions&, const PluginPermissions&) = default;
    static const qorva_json::Record<PluginPermissions>& record();
};

/// [capabilities]: free-text names, order and repeats kept.
struct PluginCapabilities {
    std::vector<std::string> required;
    std::vector<std::string> optional;

    friend bool operator==(const PluginCapabilities&, const PluginCapabilities&) = default;
    static const qorva_json::Record<PluginCapabilities>& record();
};

/// [runtime.wasm]
struct PluginRuntimeWasm {
    /// Relative to the plugin's directory; the loader uses "plugin.wasm" only when absent.
    std::optional<std::string> component_path;
    /// The fuel of each tool call; absent: the runner's default.
    std::optional<std::uint64_t> fuel_per_call;

    friend bool operator==(const PluginRuntimeWasm&, const PluginRuntimeWasm&) = default;
    static const qorva_json::Record<PluginRuntimeWasm>& record();
};

/// [runtime.subprocess]: the program of kinds "subprocess" and "mcp-bridge".
struct PluginRuntimeSubprocess {
    std::optional<std::string> binary_path;
    std::vector<std::string> args;

    friend bool operator==(const PluginRuntimeSubprocess&, const PluginRuntimeSubprocess&) = default;
    static const qorva_json::Record<PluginRuntimeSubprocess>& record();
};

/// [runtime.mcp_bridge]
struct PluginRuntimeMcpBridge {
    std::optional<std::string> server_url;

    friend bool operator==(const PluginRuntimeMcpBridge&, const PluginRuntimeMcpBridge&) = default;
    static const qorva_json::Record<PluginRuntimeMcpBridge>& record();
};

/// [runtime]. `kind` is any text when read; validation accepts "static", "wasm", "subprocess"
/// and "mcp-bridge" (with a hyphen, while the settings table is `mcp_bridge`).
struct PluginRuntime {
    std::string kind = "static";
    std::optional<PluginRuntimeWasm> wasm;
    std::optional<PluginRuntimeSubprocess> subprocess;
    std::optional<PluginRuntimeMcpBridge> mcp_bridge;

    friend bool operator==(const PluginRuntime&, const PluginRuntime&) = default;
    static const qorva_json::Record<PluginRuntime>& record();
};

/// A read manifest.
struct PluginSpec {
    PluginInfo plugin;
    PluginPermissions permissions;
    PluginCapabilities capabilities;
    std::optional<std::string> plugin_api_version;
    /// Absent: the plugin has no runtime settings and validation checks no kind.
    std::optional<PluginRuntime> runtime;

    friend bool operator==(const PluginSpec&, const PluginSpec&) = default;
    static const qorva_json::Record<PluginSpec>& record();
};

/// Reads `text` as TOML into a PluginSpec, then checks, in this order and stopping at the
/// first failure: register_tools needs tool_namespace (an empty one passes); with
/// allow_network no http_allowlist entry that is empty or "*" once trimmed; each writable
/// partition named P1..P5 and not P5; each readable partition named P1..P5;
/// mcp_servers_visible "self_only" or "all"; a [runtime] kind of "static", "wasm",
/// "subprocess" or "mcp-bridge". Pure; any thread.
[[nodiscard]] std::expected<PluginSpec, PluginApiError> validate_plugin_manifest(std::string_view text);

/// Ok when `entry` is exactly "P1".."P5"; otherwise ManifestSchema "{plugin}:
/// memory_partitions_{which} contains invalid partition `{entry}` (valid: P1..=P5)". `which` is
/// "writable" or "readable".
[[nodiscard]] std::expected<void, PluginApiError> check_partition_name(std::string_view entry, std::string_view which,
                                                                       std::string_view plugin);

} // namespace qorva_plugin_api
