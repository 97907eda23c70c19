/*
 * Builds plugin errors and turns them into text. Each factory packs its arguments, in parameter
 * order, into a list of strings beside a Kind, and the position is the only record of what a
 * string means. display() picks the strings out by index for a readable sentence, while debug()
 * pairs them with the labels from field_names(). A change to one kind's fields therefore has to
 * reach its factory, its display() case and its field_names() entry together.
 */
#include <qorva_plugin_api/error/plugin_api_error.hpp>

#include <qorva_base/error.hpp>

#include <cstddef>
#include <string_view>
#include <utility>

namespace qorva_plugin_api {

using Kind = PluginApiError::Kind;

// The single string has no label in field_names(), so debug() prints it as ManifestParse(…)
// instead of in braces.
PluginApiError PluginApiError::manifest_parse(std::string error) {
    return PluginApiError(Kind::ManifestParse, {std::move(error)});
}
// display() adds only a fixed prefix, so the reason must name the plugin itself, as
// validate_plugin_manifest() does with "web: register_tools=true requires tool_namespace".
PluginApiError PluginApiError::manifest_schema(std::string reason) {
    return PluginApiError(Kind::ManifestSchema, {std::move(reason)});
}
// `kind` is free text printed as given, such as "tool" or "hook", and is unrelated to the Kind
// enumeration.
PluginApiError PluginApiError::duplicate_registration(std::string plugin, std::string kind, std::string name) {
    return PluginApiError(Kind::DuplicateRegistration, {std::move(plugin), std::move(kind), std::move(name)});
}
// `surface` is the bare suffix, "tools" and not "register_tools", because display() puts
// "register_" in front of it.
PluginApiError PluginApiError::host_misconfiguration(std::string plugin, std::string surface) {
    return PluginApiError(Kind::HostMisconfiguration, {std::move(plugin), std::move(surface)});
}

PluginApiError PluginApiError::unknown_runtime_kind(std::string plugin, std::string kind) {
    return PluginApiError(Kind::UnknownRuntimeKind, {std::move(plugin), std::move(kind)});
}
PluginApiError PluginApiError::permission_denied(std::string plugin, std::string operation) {
    return PluginApiError(Kind::PermissionDenied, {std::move(plugin), std::move(operation)});
}
// Stored as plugin, namespace, name, though display() mentions the name before the namespace.
PluginApiError PluginApiError::tool_name_outside_namespace(std::string plugin, std::string name_space,
                                                           std::string name) {
    return PluginApiError(Kind::ToolNameOutsideNamespace, {std::move(plugin), std::move(name_space), std::move(name)});
}
PluginApiError PluginApiError::namespace_missing(std::string plugin, std::string name_space) {
    return PluginApiError(Kind::NamespaceMissing, {std::move(plugin), std::move(name_space)});
}
// Field 0 is the contested namespace here, not a plugin name as in most two- and three-field
// kinds; the two claimants follow it.
PluginApiError PluginApiError::namespace_collision(std::string name_space, std::string first, std::string second) {
    return PluginApiError(Kind::NamespaceCollision, {std::move(name_space), std::move(first), std::move(second)});
}
PluginApiError PluginApiError::initialize_failed(std::string plugin, std::string source) {
    return PluginApiError(Kind::InitializeFailed, {std::move(plugin), std::move(source)});
}
PluginApiError PluginApiError::shutdown_failed(std::string plugin, std::string source) {
    return PluginApiError(Kind::ShutdownFailed, {std::move(plugin), std::move(source)});
}
PluginApiError PluginApiError::signature_missing(std::string plugin, std::string sig_path) {
    return PluginApiError(Kind::SignatureMissing, {std::move(plugin), std::move(sig_path)});
}
PluginApiError PluginApiError::signature_verification_failed(std::string plugin) {
    return PluginApiError(Kind::SignatureVerificationFailed, {std::move(plugin)});
}
PluginApiError PluginApiError::manifest_signature_verification_failed(std::string plugin) {
    return PluginApiError(Kind::ManifestSignatureVerificationFailed, {std::move(plugin)});
}
// `files` is one ready-made string: a caller with several files joins them first, and display()
// sets the result in parentheses.
PluginApiError PluginApiError::folder_not_signed(std::string plugin, std::string files) {
    return PluginApiError(Kind::FolderNotSigned, {std::move(plugin), std::move(files)});
}
PluginApiError PluginApiError::folder_signature_verification_failed(std::string plugin) {
    return PluginApiError(Kind::FolderSignatureVerificationFailed, {std::move(plugin)});
}
PluginApiError PluginApiError::link_in_plugin_folder(std::string plugin, std::string path) {
    return PluginApiError(Kind::LinkInPluginFolder, {std::move(plugin), std::move(path)});
}
PluginApiError PluginApiError::config_error(std::string text) {
    return PluginApiError(Kind::ConfigError, {std::move(text)});
}
// The engine's version goes before the manifest's. Both are plain strings, so swapped arguments
// would compile and only turn the message round.
PluginApiError PluginApiError::version_mismatch(std::string plugin, std::string expected, std::string found) {
    return PluginApiError(Kind::VersionMismatch, {std::move(plugin), std::move(expected), std::move(found)});
}
PluginApiError PluginApiError::unknown_user_model_backend(std::string plugin, std::string backend) {
    return PluginApiError(Kind::UnknownUserModelBackend, {std::move(plugin), std::move(backend)});
}

namespace {

// The views point at string literals, so they stay valid after the call. With no default case, a
// compiler that warns about unhandled enumerators can point out a Kind added without a name.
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
    case Kind::ManifestSignatureVerificationFailed: return "ManifestSignatureVerificationFailed";
    case Kind::FolderNotSigned: return "FolderNotSigned";
    case Kind::FolderSignatureVerificationFailed: return "FolderSignatureVerificationFailed";
    case Kind::LinkInPluginFolder: return "LinkInPluginFolder";
    case Kind::ConfigError: return "ConfigError";
    case Kind::VersionMismatch: return "VersionMismatch";
    case Kind::UnknownRuntimeKind: return "UnknownRuntimeKind";
    case Kind::UnknownUserModelBackend: return "UnknownUserModelBackend";
    }
    // Reached only by a value that matches none of the cases above.
    return "Unknown";
}

// Labels must stand in the order in which the factory stored the strings, since debug() matches
// the two by index alone. The label "namespace" belongs to the parameter `name_space`, as the
// plain word is reserved in C++.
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
    case Kind::SignatureVerificationFailed:
    case Kind::ManifestSignatureVerificationFailed:
    case Kind::FolderSignatureVerificationFailed: return {"plugin"};
    case Kind::FolderNotSigned: return {"plugin", "files"};
    case Kind::LinkInPluginFolder: return {"plugin", "path"};
    case Kind::VersionMismatch: return {"plugin", "expected", "found"};
    case Kind::UnknownRuntimeKind: return {"plugin", "kind"};
    case Kind::UnknownUserModelBackend: return {"plugin", "backend"};
    // Covers ManifestParse and ConfigError, whose one string is unlabelled. A new kind forgotten
    // above also lands here, and debug() would then show its first field only.
    default: return {};
    }
}

} // namespace

std::string PluginApiError::display() const {
    // A missing field reads as empty text instead of indexing past the end. The explicit reference
    // return avoids copying, and the static string gives that reference something that outlives
    // the lambda call.
    auto f = [this](std::size_t i) -> const std::string& {
        static const std::string empty;
        return i < m_fields.size() ? m_fields[i] : empty;
    };
    switch (m_kind) {
    case Kind::ManifestParse: return "plugin manifest parse error: " + f(0);
    case Kind::ManifestSchema: return "plugin manifest schema validation failed: " + f(0);
    case Kind::PermissionDenied: return "plugin " + f(0) + " permission denied: " + f(1);
    case Kind::ToolNameOutsideNamespace:
        // Indexes run 0, 2, 1: plugin "web-plugin", namespace "web" and name "a::b" give "plugin
        // web-plugin attempted to register a::b outside its tool_namespace `web`".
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
        // The surface is used twice, so "hooks" yields both "ctx.hooks" and "register_hooks=true".
        return "plugin " + f(0) + " loaded into a misconfigured host: ctx." + f(1) +
               " is None but manifest declares register_" + f(1) + "=true";
    case Kind::SignatureMissing:
        return "plugin " + f(0) + ": signature file not found at `" + f(1) +
               "` (plugin_signature_verification=true)";
    case Kind::SignatureVerificationFailed:
        return "plugin " + f(0) + ": signature verification failed \u2014 binary may be tampered";
    case Kind::ManifestSignatureVerificationFailed:
        return "plugin " + f(0) + ": manifest signature verification failed \u2014 manifest may be tampered";
    case Kind::FolderNotSigned:
        return "plugin " + f(0) + ": its folder holds files that no signature covers (" + f(1) +
               ") \u2014 sign the whole folder into quorvel-folder.sig, " + std::string(folder_signing_hint);
    case Kind::FolderSignatureVerificationFailed:
        return "plugin " + f(0) +
               ": folder signature verification failed \u2014 a file of the folder may be tampered; to sign it "
               "again, " +
               std::string(folder_signing_hint);
    case Kind::LinkInPluginFolder:
        return "plugin " + f(0) + ": symbolic link " + f(1) +
               " in the plugin folder \u2014 a signed plugin holds regular files only";
    case Kind::ConfigError: return "plugin loader configuration error: " + f(0);
    case Kind::VersionMismatch:
        // Found comes before expected: version_mismatch("web", "2", "1") reads "plugin web:
        // plugin_api_version `1` does not match engine `2`".
        return "plugin " + f(0) + ": plugin_api_version `" + f(2) + "` does not match engine `" + f(1) + "`";
    case Kind::UnknownRuntimeKind:
        // The list in the text repeats the kinds that validate_plugin_manifest() accepts, so a new
        // runtime kind has to be added in both places.
        return "plugin " + f(0) + ": unknown runtime kind `" + f(1) + "` (valid: static, wasm, subprocess, mcp-bridge)";
    case Kind::UnknownUserModelBackend:
        return "plugin " + f(0) + ": unknown user-model backend `" + f(1) + "` (known: honcho)";
    }
    return "plugin error";
}

// Produces one of two shapes, depending on whether the kind has labels: ConfigError(…) without
// them, PermissionDenied { plugin: …, operation: … } with them. Values pass through debug_quote(),
// names do not.
std::string PluginApiError::debug() const {
    std::string out(kind_name(m_kind));
    const auto names = field_names(m_kind);
    if (names.empty()) {
        // Only field 0 is printed, and with no fields at all the bare kind name remains.
        if (!m_fields.empty()) out += "(" + qorva_base::debug_quote(m_fields[0]) + ")";
        return out;
    }
    out += " { ";
    // The labels drive the loop, not the stored strings: a label without a string shows a quoted
    // empty value, and a string without a label is left out.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += std::string(names[i]) + ": " + qorva_base::debug_quote(i < m_fields.size() ? m_fields[i] : "");
    }
    out += " }";
    return out;
}

} // namespace qorva_plugin_api
