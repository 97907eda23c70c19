/*
 * Builds and prints plugin errors, validates plugin manifests and keeps the lists of providers and
 * built-in plugins. An error is a kind plus a positional list of strings, so the factories,
 * field_names and display must agree on what each index holds. Manifest text is read into a
 * PluginSpec through the record tables and then checked rule by rule, where the first broken rule
 * ends validation. A provider passes through the plugin's scope first and then into the shared
 * registry. Both lists take their mutex for each access and give out copies, so callers iterate
 * without holding the lock.
 */
#include <qorva_plugin_api/plugin.hpp>

#include <qorva_base/error.hpp>
#include <qorva_base/text.hpp>
#include <qorva_config/toml/source.hpp>

#include <utility>

namespace qorva_plugin_api {

using Kind = PluginApiError::Kind;

// ---------------------------------------------------------------------------------------------
// Errors

PluginApiError PluginApiError::manifest_parse(std::string error) {
    return PluginApiError(Kind::ManifestParse, {std::move(error)});
}
PluginApiError PluginApiError::manifest_schema(std::string reason) {
    return PluginApiError(Kind::ManifestSchema, {std::move(reason)});
}
// The argument order is the storage order: plugin at 0, kind at 1, name at 2. Both display and
// debug read by index, so swapping two values here would still compile but would print them under
// the wrong labels.
PluginApiError PluginApiError::duplicate_registration(std::string plugin, std::string kind, std::string name) {
    return PluginApiError(Kind::DuplicateRegistration, {std::move(plugin), std::move(kind), std::move(name)});
}
PluginApiError PluginApiError::host_misconfiguration(std::string plugin, std::string surface) {
    return PluginApiError(Kind::HostMisconfiguration, {std::move(plugin), std::move(surface)});
}

PluginApiError PluginApiError::unknown_runtime_kind(std::string plugin, std::string kind) {
    return PluginApiError(Kind::UnknownRuntimeKind, {std::move(plugin), std::move(kind)});
}

namespace {

// The switch has no default, so a compiler with switch warnings on can point out an enumerator
// added without a name. The return after it covers values outside the enumeration.
std::string_view kind_name(Kind kind) {
    switch (kind) {
    case Kind::ManifestParse: return "ManifestParse";
    case Kind::ManifestSchema: return "ManifestSchema";
    case Kind::PermissionDenied: return "PermissionDenied";
    case Kind::ToolNameOutsideNamespace: return "ToolNameOutsideNamespace";
    case Kind::NamespaceMissing: return "NamespaceMissing";
    case Kind::NamespaceCollision: return "NamespaceCollision";
    case Kind::DuplicateRegistration: return "DuplicateRegistration";
    case Kind::InitializeFailed: return "InitializeFailed";
    case Kind::ShutdownFailed: return "ShutdownFailed";
    case Kind::HostMisconfiguration: return "HostMisconfiguration";
    case Kind::SignatureMissing: return "SignatureMissing";
    case Kind::SignatureVerificationFailed: return "SignatureVerificationFailed";
    case Kind::ConfigError: return "ConfigError";
    case Kind::VersionMismatch: return "VersionMismatch";
    case Kind::UnknownRuntimeKind: return "UnknownRuntimeKind";
    case Kind::UnknownUserModelBackend: return "UnknownUserModelBackend";
    }
    return "Unknown";
}

// Gives the labels that debug prints, in the same order in which the factories store the values.
// The result also selects the layout: a non-empty list gives the braced form, an empty one the
// tuple form. A new kind with named fields needs a case here, or debug prints just its first
// field.
std::vector<std::string_view> field_names(Kind kind) {
    switch (kind) {
    case Kind::ManifestSchema: return {"reason"};
    case Kind::PermissionDenied: return {"plugin", "operation"};
    case Kind::ToolNameOutsideNamespace: return {"plugin", "namespace", "name"};
    case Kind::NamespaceMissing: return {"plugin", "namespace"};
    case Kind::NamespaceCollision: return {"namespace", "first", "second"};
    case Kind::DuplicateRegistration: return {"plugin", "kind", "name"};
    case Kind::InitializeFailed:
    case Kind::ShutdownFailed: return {"plugin", "source"};
    case Kind::HostMisconfiguration: return {"plugin", "surface"};
    case Kind::SignatureMissing: return {"plugin", "sig_path"};
    case Kind::SignatureVerificationFailed: return {"plugin"};
    case Kind::VersionMismatch: return {"plugin", "expected", "found"};
    case Kind::UnknownRuntimeKind: return {"plugin", "kind"};
    case Kind::UnknownUserModelBackend: return {"plugin", "backend"};
    // ManifestParse and ConfigError land here; each has a single text that debug prints in
    // parentheses without a label.
    default: return {};
    }
}

} // namespace

// Builds the message for people by splicing the stored fields into a fixed sentence for each kind.
// Fields are fetched through f, so an error with fewer fields than its sentence uses prints a
// blank instead of reading past the end of the vector.
std::string PluginApiError::display() const {
    auto f = [this](std::size_t i) -> const std::string& {
        // The lambda returns a reference, so the fallback must outlive the call; a static string
        // does, where a temporary would leave the reference dangling.
        static const std::string empty;
        return i < m_fields.size() ? m_fields[i] : empty;
    };
    switch (m_kind) {
    case Kind::ManifestParse: return "plugin manifest parse error: " + f(0);
    case Kind::ManifestSchema: return "plugin manifest schema validation failed: " + f(0);
    case Kind::PermissionDenied: return "plugin " + f(0) + " permission denied: " + f(1);
    case Kind::ToolNameOutsideNamespace:
        // The sentence names the tool before the namespace while storage has them the other way
        // round, hence f(2) ahead of f(1).
        return "plugin " + f(0) + " attempted to register " + f(2) + " outside its tool_namespace `" + f(1) + "`";
    case Kind::NamespaceMissing:
        return "plugin " + f(0) + ": tool namespace `" + f(1) + "` is missing (register_tools=true requires it)";
    case Kind::NamespaceCollision:
        return "plugin namespace collision: `" + f(0) + "` claimed by both " + f(1) + " and " + f(2);
    case Kind::DuplicateRegistration:
        return "plugin " + f(0) + ": duplicate registration of " + f(1) + " `" + f(2) + "`";
    case Kind::InitializeFailed: return "plugin " + f(0) + " initialize failed: " + f(1);
    case Kind::ShutdownFailed: return "plugin " + f(0) + " shutdown failed: " + f(1);
    case Kind::HostMisconfiguration:
        // The surface name is used twice, so it must be the suffix of the manifest flag. With the
        // surface "providers" the text reads ctx.providers is None but manifest declares
        // register_providers=true.
        return "plugin " + f(0) + " loaded into a misconfigured host: ctx." + f(1) +
               " is None but manifest declares register_" + f(1) + "=true";
    case Kind::SignatureMissing:
        return "plugin " + f(0) + ": signature file not found at `" + f(1) +
               "` (plugin_signature_verification=true)";
    case Kind::SignatureVerificationFailed:
        return "plugin " + f(0) + ": signature verification failed \u2014 binary may be tampered";
    case Kind::ConfigError: return "plugin loader configuration error: " + f(0);
    case Kind::VersionMismatch:
        // Storage order is plugin, expected, found. The manifest's version is the found one at
        // index 2, and the engine's is the expected one at index 1.
        return "plugin " + f(0) + ": plugin_api_version `" + f(2) + "` does not match engine `" + f(1) + "`";
    case Kind::UnknownRuntimeKind:
        // The list of valid kinds is plain text here and must be kept in step with the comparison
        // in validate_plugin_manifest.
        return "plugin " + f(0) + ": unknown runtime kind `" + f(1) + "` (valid: static, wasm, subprocess, mcp-bridge)";
    case Kind::UnknownUserModelBackend:
        return "plugin " + f(0) + ": unknown user-model backend `" + f(1) + "` (known: honcho)";
    }
    return "plugin error";
}

// Prints the kind with its raw fields for diagnostics. A ManifestSchema error comes out as
// ManifestSchema { reason: ... }, a ManifestParse error as ManifestParse(...), and a kind with
// neither labels nor fields as the bare kind name.
std::string PluginApiError::debug() const {
    std::string out(kind_name(m_kind));
    const auto names = field_names(m_kind);
    if (names.empty()) {
        if (!m_fields.empty()) out += "(" + qorva_base::debug_quote(m_fields[0]) + ")";
        return out;
    }
    out += " { ";
    // The loop runs over the labels and not the stored fields, so a missing field still shows its
    // label with an empty value, and surplus fields are left out.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::string(names[i]) + ": " + qorva_base::debug_quote(i < m_fields.size() ? m_fields[i] : "");
    }
    out += " }";
    return out;
}

// ---------------------------------------------------------------------------------------------
// Manifest records

const qorva_json::Record<PluginInfo>& PluginInfo::record() {
    // The table is a function-local static: it is built on the first call, with initialisation
    // that C++ makes thread-safe, and the returned reference stays valid until static destruction.
    // The strings are the keys as written in the manifest, so renaming one changes the manifest
    // format even if the member keeps its name.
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
    // Of these entries, tool_namespace and mcp_servers_visible are optional members, so validation
    // can tell an absent key from a given one. The flags and lists are plain members, for which an
    // absent key and the default value look the same afterwards.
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

const qorva_json::Record<PluginSpec>& PluginSpec::record() {
    // The nested members plugin, permissions and capabilities have record tables of their own
    // above. The runtime value stays untyped JSON at this level, which is why
    // validate_plugin_manifest inspects its shape by hand.
    static const auto r = qorva_json::Record<PluginSpec>("PluginSpec")
                              .required("plugin", &PluginSpec::plugin)
                              .defaulted("permissions", &PluginSpec::permissions)
                              .defaulted("capabilities", &PluginSpec::capabilities)
                              .optional("plugin_api_version", &PluginSpec::plugin_api_version)
                              .optional("runtime", &PluginSpec::runtime)
                              .refuse_unknown_fields();
    return r;
}

namespace {

// Accepts exactly P1 to P5, in upper case and without surrounding blanks. P0 and P6 fail the digit
// range, and P10 fails the length test. The which argument completes the key name in the message,
// giving memory_partitions_writable or memory_partitions_readable.
std::expected<void, PluginApiError> check_partition_name(const std::string& entry, std::string_view which,
                                                         const std::string& plugin) {
    if (entry.size() == 2 && entry[0] == 'P' && entry[1] >= '1' && entry[1] <= '5') return {};
    return std::unexpected(PluginApiError::manifest_schema(plugin + ": memory_partitions_" + std::string(which) +
                                                           " contains invalid partition `" + entry +
                                                           "` (valid: P1..=P5)"));
}

} // namespace

// Turns manifest text into a PluginSpec or the first error met. A failure of the reader becomes
// ManifestParse, while the rules that tie fields together are checked afterwards and give
// ManifestSchema, or UnknownRuntimeKind for the runtime. The order of the checks decides which
// error is reported when several rules are broken.
std::expected<PluginSpec, PluginApiError> validate_plugin_manifest(std::string_view text) {
    auto read = qorva_config::read_toml<PluginSpec>(text);
    if (!read) return std::unexpected(PluginApiError::manifest_parse(read.error().display()));
    PluginSpec spec = std::move(*read);
    // Both references point into spec, so spec must not be moved from or reassigned before the
    // last check is done.
    const std::string& name = spec.plugin.name;
    const PluginPermissions& p = spec.permissions;

    if (p.register_tools && !p.tool_namespace) {
        return std::unexpected(PluginApiError::manifest_schema(name + ": register_tools=true requires tool_namespace"));
    }
    // The allowlist is examined just when network access is requested; with allow_network=false
    // its entries are not looked at. An empty list passes, because the loop has nothing to refuse.
    if (p.allow_network) {
        for (const auto& host : p.http_allowlist) {
            // Trimming comes first so that an entry such as " * " is recognised as the wildcard
            // and a blank entry as empty. The stored entry itself stays untrimmed.
            const std::string_view trimmed = qorva_base::trim(host);
            if (trimmed.empty() || trimmed == "*") {
                return std::unexpected(PluginApiError::manifest_schema(
                    name + ": http_allowlist may not contain a wildcard \"*\" (or empty) host when allow_network=true; "
                           "list explicit hostnames/domains instead"));
            }
        }
    }
    for (const auto& entry : p.memory_partitions_writable) {
        if (auto ok = check_partition_name(entry, "writable", name); !ok) return std::unexpected(ok.error());
        // P5 is a well-formed partition name and gets through check_partition_name, so the ban on
        // writing it needs a test of its own. The readable list below has no such test and may
        // name P5.
        if (entry == "P5") {
            return std::unexpected(PluginApiError::manifest_schema(
                name + ": P5 (user model) is system-write-only; plugins cannot list it as writable"));
        }
    }
    for (const auto& entry : p.memory_partitions_readable) {
        if (auto ok = check_partition_name(entry, "readable", name); !ok) return std::unexpected(ok.error());
    }
    // An absent value skips the check, and the comparison is case-sensitive. The has-value test
    // must stay first, since the dereferences after it depend on it.
    if (p.mcp_servers_visible && *p.mcp_servers_visible != "self_only" && *p.mcp_servers_visible != "all") {
        return std::unexpected(PluginApiError::manifest_schema(name + ": mcp_servers_visible must be \"self_only\" or \"all\" (got " +
                                                               qorva_base::debug_quote(*p.mcp_servers_visible) + ")"));
    }
    if (spec.runtime) {
        // The kind counts as static unless the runtime value is an object with a string under
        // "kind". A table without that key therefore passes, while kind = "docker" is refused with
        // UnknownRuntimeKind.
        std::string kind = "static";
        if (spec.runtime->is_object()) {
            const auto it = spec.runtime->find("kind");
            if (it != spec.runtime->end() && it->is_string()) kind = it->get<std::string>();
        }
        if (kind != "static" && kind != "wasm" && kind != "subprocess" && kind != "mcp-bridge") {
            return std::unexpected(PluginApiError::unknown_runtime_kind(name, kind));
        }
    }
    return spec;
}

// ---------------------------------------------------------------------------------------------
// Registries

std::expected<void, std::string> ProviderRegistry::add_provider(SharedProviderPlugin provider) {
    if (!provider) return std::unexpected(std::string("no provider object"));
    // The id is copied before the handle is moved into the list, and it is read before the mutex
    // is taken. The ids of the providers already held are queried with the mutex locked.
    const std::string id = provider->id();
    std::lock_guard lock(m_mutex);
    // The search and the push_back share one lock, so two threads that add the same id cannot both
    // find it free.
    for (const auto& existing : m_providers) {
        if (existing->id() == id) return std::unexpected("provider id `" + id + "` is already registered");
    }
    m_providers.push_back(std::move(provider));
    return {};
}

// The copy is made before the guard is released. The caller gets a snapshot in registration order,
// and providers added later do not show up in it.
std::vector<SharedProviderPlugin> ProviderRegistry::providers() const {
    std::lock_guard lock(m_mutex);
    return m_providers;
}

// Registers a provider on behalf of one plugin. The scope's own id list catches a repeat by the
// same plugin, and the shared registry then catches an id that is already taken there. The
// provider must not be null, because its id is read first.
std::expected<void, PluginApiError> register_provider(ScopedRegistry& scope, SharedProviderPlugin provider) {
    const std::string id = provider->id();
    for (const auto& known : scope.m_provider_ids) {
        if (known == id) return std::unexpected(PluginApiError::duplicate_registration(scope.m_plugin, "provider", id));
    }
    // A scope without a provider registry is a fault of the host and not of the plugin, so it gets
    // its own error kind.
    if (scope.m_providers == nullptr) {
        return std::unexpected(PluginApiError::host_misconfiguration(scope.m_plugin, "providers"));
    }
    // The registry's refusal is passed on as a duplicate registration with its message added to
    // the name, so for the id x the name field begins with x followed by the message in
    // parentheses.
    if (auto added = scope.m_providers->add_provider(std::move(provider)); !added) {
        return std::unexpected(
            PluginApiError::duplicate_registration(scope.m_plugin, "provider", id + " (" + added.error() + ")"));
    }
    // The id is noted after the registry has accepted it, so a refused attempt leaves no trace in
    // the scope and can be tried again.
    scope.m_provider_ids.push_back(id);
    return {};
}

// Returns false for a null entry or a name already listed; the earlier entry then stays in place.
// Since null never gets in, the other methods can dereference the entries without a test.
bool BuiltinPluginList::add(std::shared_ptr<const BuiltinPluginEntry> entry) {
    if (!entry) return false;
    std::lock_guard lock(m_mutex);
    for (const auto& existing : m_entries) {
        if (existing->name() == entry->name()) return false;
    }
    m_entries.push_back(std::move(entry));
    return true;
}

std::vector<std::shared_ptr<const BuiltinPluginEntry>> BuiltinPluginList::entries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

// Returns a shared handle, so the entry stays alive for the caller after the lock is gone. The
// result is null when no name matches exactly.
std::shared_ptr<const BuiltinPluginEntry> BuiltinPluginList::find(std::string_view name) const {
    std::lock_guard lock(m_mutex);
    for (const auto& entry : m_entries) {
        if (entry->name() == name) return entry;
    }
    return nullptr;
}

// The list is created on the first call, so code that runs during static initialisation in another
// translation unit can already add to it.
BuiltinPluginList& builtin_plugins() {
    static BuiltinPluginList list;
    return list;
}

} // namespace qorva_plugin_api
