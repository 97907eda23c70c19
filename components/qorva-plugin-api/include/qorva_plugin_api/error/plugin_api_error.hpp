#pragma once
// The error of the whole plugin layer: manifests, registration, trust and loading.
//
//     auto refused = qorva_plugin_api::PluginApiError::permission_denied("p", "register_hooks");
//     refused.display();   // "plugin p permission denied: register_hooks"
//     refused.debug();     // "PermissionDenied { plugin: \"p\", operation: \"register_hooks\" }"
//
// Every variant keeps its fields as texts in their declared order; an error value that a variant
// carries (the manifest reader's, a plugin's own) is kept as its display text.

#include <string>
#include <string_view>
#include <vector>

namespace qorva_plugin_api {

/// How a plugin folder's signature is made, in the words of the refusals: the digest of every
/// file but the signatures and `__pycache__/`, signed with the plugin signing key.
inline constexpr std::string_view folder_signing_hint =
    "from inside the plugin folder: find . -type f ! -name '*.sig' ! -path '*/__pycache__/*' -printf '%P\\0' | "
    "LC_ALL=C sort -z | xargs -0 sha256sum -- | head -c -1 > ../folder.digest && openssl pkeyutl -sign -rawin "
    "-inkey plugin-signing.pem -in ../folder.digest -out quorvel-folder.sig";

class PluginApiError {
public:
    enum class Kind {
        ManifestParse,            ///< the manifest is not TOML or does not fit PluginSpec
        ManifestSchema,           ///< a permission rule refused the manifest
        PermissionDenied,         ///< a surface the manifest does not grant
        ToolNameOutsideNamespace, ///< a tool that brings its own "::"
        NamespaceMissing,         ///< register_tools without a namespace
        NamespaceCollision,       ///< two plugins claim one namespace
        DuplicateRegistration,    ///< the same kind and name twice, or refused by the registry
        InitializeFailed,
        ShutdownFailed,
        HostMisconfiguration, ///< a surface the manifest grants is absent from the context
        SignatureMissing,
        SignatureVerificationFailed,
        ManifestSignatureVerificationFailed, ///< quorvel-manifest.sig does not verify over plugin.toml
        FolderNotSigned,                     ///< files beside the program and manifest, no quorvel-folder.sig
        FolderSignatureVerificationFailed,   ///< quorvel-folder.sig does not verify over the folder's digest
        LinkInPluginFolder,                  ///< a symbolic link inside a plugin folder that is checked
        ConfigError,
        VersionMismatch,
        UnknownRuntimeKind,
        UnknownUserModelBackend,
    };

    /// "plugin manifest parse error: {error}".
    [[nodiscard]] static PluginApiError manifest_parse(std::string error);
    /// "plugin manifest schema validation failed: {reason}".
    [[nodiscard]] static PluginApiError manifest_schema(std::string reason);
    /// "plugin {plugin} permission denied: {operation}".
    [[nodiscard]] static PluginApiError permission_denied(std::string plugin, std::string operation);
    /// "plugin {plugin} attempted to register {name} outside its tool_namespace `{namespace}`".
    [[nodiscard]] static PluginApiError tool_name_outside_namespace(std::string plugin, std::string name_space,
                                                                    std::string name);
    /// "plugin {plugin}: tool namespace `{namespace}` is missing (register_tools=true requires it)".
    [[nodiscard]] static PluginApiError namespace_missing(std::string plugin, std::string name_space);
    /// "plugin namespace collision: `{namespace}` claimed by both {first} and {second}".
    [[nodiscard]] static PluginApiError namespace_collision(std::string name_space, std::string first,
                                                            std::string second);
    /// "plugin {plugin}: duplicate registration of {kind} `{name}`".
    [[nodiscard]] static PluginApiError duplicate_registration(std::string plugin, std::string kind,
                                                               std::string name);
    /// "plugin {plugin} initialize failed: {source}".
    [[nodiscard]] static PluginApiError initialize_failed(std::string plugin, std::string source);
    /// "plugin {plugin} shutdown failed: {source}".
    [[nodiscard]] static PluginApiError shutdown_failed(std::string plugin, std::string source);
    /// "plugin {plugin} loaded into a misconfigured host: ctx.{surface} is None but manifest
    /// declares register_{surface}=true".
    [[nodiscard]] static PluginApiError host_misconfiguration(std::string plugin, std::string surface);
    /// "plugin {plugin}: signature file not found at `{sig_path}` (plugin_signature_verification=true)".
    [[nodiscard]] static PluginApiError signature_missing(std::string plugin, std::string sig_path);
    /// "plugin {plugin}: signature verification failed — binary may be tampered".
    [[nodiscard]] static PluginApiError signature_verification_failed(std::string plugin);
    /// "plugin {plugin}: manifest signature verification failed — manifest may be tampered".
    [[nodiscard]] static PluginApiError manifest_signature_verification_failed(std::string plugin);
    /// "plugin {plugin}: its folder holds files that no signature covers ({files}) — sign the
    /// whole folder into quorvel-folder.sig, " + `folder_signing_hint`.
    [[nodiscard]] static PluginApiError folder_not_signed(std::string plugin, std::string files);
    /// "plugin {plugin}: folder signature verification failed — a file of the folder may be
    /// tampered; to sign it again, " + `folder_signing_hint`.
    [[nodiscard]] static PluginApiError folder_signature_verification_failed(std::string plugin);
    /// "plugin {plugin}: symbolic link {path} in the plugin folder — a signed plugin holds
    /// regular files only".
    [[nodiscard]] static PluginApiError link_in_plugin_folder(std::string plugin, std::string path);
    /// "plugin loader configuration error: {text}".
    [[nodiscard]] static PluginApiError config_error(std::string text);
    /// "plugin {plugin}: plugin_api_version `{found}` does not match engine `{expected}`".
    [[nodiscard]] static PluginApiError version_mismatch(std::string plugin, std::string expected,
                                                         std::string found);
    /// "plugin {plugin}: unknown runtime kind `{kind}` (valid: static, wasm, subprocess, mcp-bridge)".
    [[nodiscard]] static PluginApiError unknown_runtime_kind(std::string plugin, std::string kind);
    /// "plugin {plugin}: unknown user-model backend `{backend}` (known: honcho)".
    [[nodiscard]] static PluginApiError unknown_user_model_backend(std::string plugin, std::string backend);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The variant's fields in their declared order.
    [[nodiscard]] const std::vector<std::string>& fields() const { return m_fields; }
    [[nodiscard]] std::string display() const;
    /// "HostMisconfiguration { plugin: \"x\", surface: \"providers\" }", "ConfigError(\"…\")".
    [[nodiscard]] std::string debug() const;

    friend bool operator==(const PluginApiError&, const PluginApiError&) = default;

private:
    PluginApiError(Kind kind, std::vector<std::string> fields) : m_kind(kind), m_fields(std::move(fields)) {}
    Kind m_kind;
    std::vector<std::string> m_fields;
};

} // namespace qorva_plugin_api
