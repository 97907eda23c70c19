// The display and debug texts of every plugin-layer error.
#include <qorva_plugin_api/error/plugin_api_error.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace qorva_plugin_api {
namespace {

using Kind = PluginApiError::Kind;

// Each row pairs an error built by its factory with the kind and the exact text it must give. Both
// are checked, since a factory could set the right text under the wrong kind.
TEST(PluginApiError, DisplayTexts) {
    struct Case {
        PluginApiError error;
        Kind kind;
        std::string display;
    };
    // Argument order and text order can differ. version_mismatch takes the engine's version "2"
    // first and the plugin's "1" second, yet the text prints `1` before `2`;
    // tool_name_outside_namespace takes the namespace before the tool, but the text names the tool
    // first. Swapping two string arguments still compiles, so these rows use different values to
    // expose it.
    const std::vector<Case> cases = {
        {PluginApiError::manifest_parse("bad"), Kind::ManifestParse, "plugin manifest parse error: bad"},
        {PluginApiError::manifest_schema("x: why"), Kind::ManifestSchema,
         "plugin manifest schema validation failed: x: why"},
        {PluginApiError::permission_denied("x", "register_hooks"), Kind::PermissionDenied,
         "plugin x permission denied: register_hooks"},
        {PluginApiError::tool_name_outside_namespace("x", "web", "web::search"), Kind::ToolNameOutsideNamespace,
         "plugin x attempted to register web::search outside its tool_namespace `web`"},
        {PluginApiError::namespace_missing("x", ""), Kind::NamespaceMissing,
         "plugin x: tool namespace `` is missing (register_tools=true requires it)"},
        {PluginApiError::namespace_collision("web", "a", "b"), Kind::NamespaceCollision,
         "plugin namespace collision: `web` claimed by both a and b"},
        {PluginApiError::duplicate_registration("x", "tool", "web::search"), Kind::DuplicateRegistration,
         "plugin x: duplicate registration of tool `web::search`"},
        {PluginApiError::initialize_failed("x", "boom"), Kind::InitializeFailed, "plugin x initialize failed: boom"},
        {PluginApiError::shutdown_failed("x", "boom"), Kind::ShutdownFailed, "plugin x shutdown failed: boom"},
        {PluginApiError::host_misconfiguration("x", "skills"), Kind::HostMisconfiguration,
         "plugin x loaded into a misconfigured host: ctx.skills is None but manifest declares register_skills=true"},
        {PluginApiError::signature_missing("x", "/p/quorvel-plugin.sig"), Kind::SignatureMissing,
         "plugin x: signature file not found at `/p/quorvel-plugin.sig` (plugin_signature_verification=true)"},
        {PluginApiError::signature_verification_failed("x"), Kind::SignatureVerificationFailed,
         "plugin x: signature verification failed \u2014 binary may be tampered"},
        {PluginApiError::manifest_signature_verification_failed("x"), Kind::ManifestSignatureVerificationFailed,
         "plugin x: manifest signature verification failed \u2014 manifest may be tampered"},
        {PluginApiError::config_error("no keys"), Kind::ConfigError, "plugin loader configuration error: no keys"},
        {PluginApiError::version_mismatch("x", "2", "1"), Kind::VersionMismatch,
         "plugin x: plugin_api_version `1` does not match engine `2`"},
        {PluginApiError::unknown_runtime_kind("x", "WASM"), Kind::UnknownRuntimeKind,
         "plugin x: unknown runtime kind `WASM` (valid: static, wasm, subprocess, mcp-bridge)"},
        {PluginApiError::unknown_user_model_backend("x", "Honcho"), Kind::UnknownUserModelBackend,
         "plugin x: unknown user-model backend `Honcho` (known: honcho)"},
    };
    // A row added or removed has to change this number too, so a case cannot drop out of the table
    // unnoticed.
    ASSERT_EQ(cases.size(), 17u);
    for (const auto& c : cases) {
        // The expected text is streamed as the label, because a bare kind mismatch inside the loop
        // would not tell which row failed.
        EXPECT_EQ(c.error.kind(), c.kind) << c.display;
        EXPECT_EQ(c.error.display(), c.display);
    }
}

// Covers both debug shapes: named fields in braces, and a single unnamed value in parentheses.
TEST(PluginApiError, DebugForms) {
    EXPECT_EQ(PluginApiError::host_misconfiguration("q", "providers").debug(),
              "HostMisconfiguration { plugin: \"q\", surface: \"providers\" }");
    // Quotes inside a value are escaped: the input a"b is printed as "a\"b" within the
    // parentheses.
    EXPECT_EQ(PluginApiError::config_error("a\"b").debug(), "ConfigError(\"a\\\"b\")");
    // Here the fields keep the factory's order, expected before found, unlike the display text.
    EXPECT_EQ(PluginApiError::version_mismatch("p", "2", "1").debug(),
              "VersionMismatch { plugin: \"p\", expected: \"2\", found: \"1\" }");
}

} // namespace
} // namespace qorva_plugin_api
