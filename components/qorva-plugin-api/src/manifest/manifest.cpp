/*
 * Describes how a plugin manifest maps from TOML onto structs, then checks the rules that the
 * mapping cannot express. The record() tables name each key and say whether it may be absent, and
 * PluginSpec's table ties the nested ones together. validate_plugin_manifest() reads the text
 * through those tables first and only then applies its own checks, stopping at the first failure.
 * Reading failures become ManifestParse; later ones become ManifestSchema or UnknownRuntimeKind.
 */
#include <qorva_plugin_api/manifest/manifest.hpp>

#include <qorva_base/error.hpp>
#include <qorva_base/text.hpp>
#include <qorva_config/toml/source.hpp>

#include <utility>

namespace qorva_plugin_api {

const qorva_json::Record<PluginInfo>& PluginInfo::record() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid; C++ makes this initialisation happen once even with several threads. The other
    // record() methods work the same way.
    static const auto r = qorva_json::Record<PluginInfo>("PluginInfo")
                              .required("name", &PluginInfo::name)
                              .required("version", &PluginInfo::version)
                              .required("description", &PluginInfo::description)
                              .required("entry", &PluginInfo::entry)
                              .defaulted("authors", &PluginInfo::authors)
                              .required("license", &PluginInfo::license)
                              .defaulted("deferred", &PluginInfo::deferred)
                              .refuse_unknown_fields();
    return r;
}

const qorva_json::Record<PluginPermissions>& PluginPermissions::record() {
    using P = PluginPermissions;
    // Unknown keys are refused, so a misspelt permission such as "register_tool" fails the read
    // instead of silently leaving the real flag at its default. The two optional keys keep
    // "absent" apart from a given value, which validate_plugin_manifest() relies on.
    static const auto r = qorva_json::Record<P>("PluginPermissions")
                              .defaulted("register_tools", &P::register_tools)
                              .defaulted("register_hooks", &P::register_hooks)
                              .defaulted("register_providers", &P::register_providers)
                              .defaulted("register_agents", &P::register_agents)
                              .defaulted("register_skills", &P::register_skills)
                              .defaulted("register_rules", &P::register_rules)
                              .defaulted("register_mcp_server", &P::register_mcp_server)
                              .defaulted("register_user_models", &P::register_user_models)
                              .optional("tool_namespace", &P::tool_namespace)
                              .defaulted("memory_partitions_writable", &P::memory_partitions_writable)
                              .defaulted("memory_partitions_readable", &P::memory_partitions_readable)
                              .optional("mcp_servers_visible", &P::mcp_servers_visible)
                              .defaulted("allow_network", &P::allow_network)
                              .defaulted("http_allowlist", &P::http_allowlist)
                              .defaulted("allow_workspace_read", &P::allow_workspace_read)
                              .defaulted("allow_workspace_write", &P::allow_workspace_write)
                              .defaulted("allow_tool_invoke", &P::allow_tool_invoke)
                              .defaulted("permitted_secrets", &P::permitted_secrets)
                              .refuse_unknown_fields();
    return r;
}

const qorva_json::Record<PluginCapabilities>& PluginCapabilities::record() {
    static const auto r = qorva_json::Record<PluginCapabilities>("PluginCapabilities")
                              .defaulted("required", &PluginCapabilities::required)
                              .defaulted("optional", &PluginCapabilities::optional)
                              .refuse_unknown_fields();
    return r;
}

const qorva_json::Record<PluginRuntimeWasm>& PluginRuntimeWasm::record() {
    static const auto r = qorva_json::Record<PluginRuntimeWasm>("PluginRuntimeWasm")
                              .optional("component_path", &PluginRuntimeWasm::component_path)
                              .optional("fuel_per_call", &PluginRuntimeWasm::fuel_per_call)
                              .refuse_unknown_fields();
    return r;
}

const qorva_json::Record<PluginRuntimeSubprocess>& PluginRuntimeSubprocess::record() {
    // binary_path may be absent and validate_plugin_manifest() does not ask for it, so code that
    // starts the plugin has to handle a missing path. The same holds for component_path and
    // server_url in the neighbouring tables.
    static const auto r = qorva_json::Record<PluginRuntimeSubprocess>("PluginRuntimeSubprocess")
                              .optional("binary_path", &PluginRuntimeSubprocess::binary_path)
                              .defaulted("args", &PluginRuntimeSubprocess::args)
                              .refuse_unknown_fields();
    return r;
}

const qorva_json::Record<PluginRuntimeMcpBridge>& PluginRuntimeMcpBridge::record() {
    static const auto r = qorva_json::Record<PluginRuntimeMcpBridge>("PluginRuntimeMcpBridge")
                              .optional("server_url", &PluginRuntimeMcpBridge::server_url)
                              .refuse_unknown_fields();
    return r;
}

const qorva_json::Record<PluginRuntime>& PluginRuntime::record() {
    // The key of the bridge table is "mcp_bridge" with an underscore, while the matching value of
    // `kind` is "mcp-bridge" with a hyphen.
    static const auto r = qorva_json::Record<PluginRuntime>("PluginRuntime")
                              .defaulted("kind", &PluginRuntime::kind)
                              .optional("wasm", &PluginRuntime::wasm)
                              .optional("subprocess", &PluginRuntime::subprocess)
                              .optional("mcp_bridge", &PluginRuntime::mcp_bridge)
                              .refuse_unknown_fields();
    return r;
}

const qorva_json::Record<PluginSpec>& PluginSpec::record() {
    static const auto r = qorva_json::Record<PluginSpec>("PluginSpec")
                              .required("plugin", &PluginSpec::plugin)
                              .defaulted("permissions", &PluginSpec::permissions)
                              .defaulted("capabilities", &PluginSpec::capabilities)
                              .optional("plugin_api_version", &PluginSpec::plugin_api_version)
                              .optional("runtime", &PluginSpec::runtime)
                              .refuse_unknown_fields();
    return r;
}

// `which` is "writable" or "readable" and completes the key name in the message, so the reader
// learns which of the two lists holds the bad entry.
std::expected<void, PluginApiError> check_partition_name(std::string_view entry, std::string_view which,
                                                         std::string_view plugin) {
    // The length test comes first and keeps both index reads in range. The match is exact: "P3"
    // passes, while "p3", "P0", "P6" and "P10" are refused.
    if (entry.size() == 2 && entry[0] == 'P' && entry[1] >= '1' && entry[1] <= '5') return {};
    return std::unexpected(PluginApiError::manifest_schema(std::string(plugin) + ": memory_partitions_" +
                                                           std::string(which) + " contains invalid partition `" +
                                                           std::string(entry) + "` (valid: P1..=P5)"));
}

std::expected<PluginSpec, PluginApiError> validate_plugin_manifest(std::string_view text) {
    // toml++ keeps a table's keys sorted; the reading rules speak of the file's order.
    auto read = qorva_config::read_toml<PluginSpec>(text, qorva_config::TomlKeyOrder::Document);
    if (!read) return std::unexpected(PluginApiError::manifest_parse(read.error().display()));
    PluginSpec spec = std::move(*read);
    // These references point into the local `spec`, so they are taken after the move out of `read`
    // and must not be used once `spec` is returned.
    const std::string& name = spec.plugin.name;
    const PluginPermissions& p = spec.permissions;

    // Tools are filed as "{namespace}::{name}", so the flag is useless without a namespace.
    // Refusing it here reports the problem before open_tools_surface() would answer
    // NamespaceMissing.
    if (p.register_tools && !p.tool_namespace) {
        return std::unexpected(PluginApiError::manifest_schema(name + ": register_tools=true requires tool_namespace"));
    }
    // With allow_network=false the list is not examined, so even a "*" entry passes. An empty list
    // passes in either case.
    if (p.allow_network) {
        for (const auto& host : p.http_allowlist) {
            // Trimming first makes " * " count as "*" and a blank entry count as empty.
            const std::string_view trimmed = qorva_base::trim(host);
            if (trimmed.empty() || trimmed == "*") {
                return std::unexpected(PluginApiError::manifest_schema(
                    name + ": http_allowlist may not contain a wildcard \"*\" (or empty) host when allow_network=true; "
                           "list explicit hostnames/domains instead"));
            }
        }
    }
    for (const auto& entry : p.memory_partitions_writable) {
        // The name check runs before the P5 test, so "P6" is reported as an invalid partition, and
        // "P5", a valid name, gets the message that explains why it cannot be written.
        if (auto ok = check_partition_name(entry, "writable", name); !ok) return std::unexpected(ok.error());
        if (entry == "P5") {
            return std::unexpected(PluginApiError::manifest_schema(
                name + ": P5 (user model) is system-write-only; plugins cannot list it as writable"));
        }
    }
    for (const auto& entry : p.memory_partitions_readable) {
        // P5 is accepted here: the user model may be read, only not written.
        if (auto ok = check_partition_name(entry, "readable", name); !ok) return std::unexpected(ok.error());
    }
    // An absent key passes; a present one must match one of the two words exactly, so "All" is
    // refused.
    if (p.mcp_servers_visible && *p.mcp_servers_visible != "self_only" && *p.mcp_servers_visible != "all") {
        return std::unexpected(PluginApiError::manifest_schema(name + ": mcp_servers_visible must be \"self_only\" or \"all\" (got " +
                                                               qorva_base::debug_quote(*p.mcp_servers_visible) + ")"));
    }
    // A manifest without a runtime table skips this check. When the table is there but `kind` is
    // left out, the member's default is tested like a written value, so that default has to be one
    // of the four.
    if (spec.runtime) {
        const std::string& kind = spec.runtime->kind;
        // Only the word is checked, not whether the table that belongs to it is present: kind
        // "wasm" without a wasm table still passes.
        if (kind != "static" && kind != "wasm" && kind != "subprocess" && kind != "mcp-bridge") {
            return std::unexpected(PluginApiError::unknown_runtime_kind(name, kind));
        }
    }
    return spec;
}

} // namespace qorva_plugin_api
