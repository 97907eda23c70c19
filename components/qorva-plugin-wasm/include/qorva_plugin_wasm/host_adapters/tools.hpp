#pragma once
// The secret-name and tool-invoke adapters of the host calls `secret-exists` and
// `tool-invoke`. The secret capability has a working and a refusing variant; the call's host
// state picks one from the plugin's permissions, so the host calls never test permissions.
// `tool-invoke` always refuses: `allow_tool_invoke` is warned about at load and refused by
// `plugin install`.
//
//     PermittedSecrets("notes", {"API_KEY"}).exists("API_KEY");    // true
//     DeniedToolInvoke().invoke("search", "{}");                  // error "permission denied: tool-invoke"
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_plugin_wasm::host_adapters {

inline constexpr std::string_view tools_target = "qorva_plugin_wasm::host_adapters::tools";

class SecretsAdapter {
public:
    virtual ~SecretsAdapter() = default;
    /// Whether the plugin may use the secret `name` (not whether a value is stored).
    [[nodiscard]] virtual bool exists(std::string_view name) const = 0;
};

/// Names compared byte for byte, case included.
class PermittedSecrets final : public SecretsAdapter {
public:
    PermittedSecrets(std::string plugin, std::vector<std::string> names)
        : m_plugin(std::move(plugin)), m_names(std::move(names)) {}
    [[nodiscard]] bool exists(std::string_view name) const override;

private:
    std::string m_plugin;
    std::vector<std::string> m_names;
};

class NoSecrets final : public SecretsAdapter {
public:
    [[nodiscard]] bool exists(std::string_view) const override { return false; }
};

class ToolsAdapter {
public:
    virtual ~ToolsAdapter() = default;
    /// Runs no tool: the host lets no plugin call its tools, whatever the manifest asks.
    [[nodiscard]] virtual std::expected<std::string, std::string> invoke(std::string_view alias,
                                                                         std::string_view input) const = 0;
};

/// Answers "permission denied: tool-invoke", logging nothing.
class DeniedToolInvoke final : public ToolsAdapter {
public:
    [[nodiscard]] std::expected<std::string, std::string> invoke(std::string_view, std::string_view) const override {
        return std::unexpected(std::string("permission denied: tool-invoke"));
    }
};

} // namespace qorva_plugin_wasm::host_adapters
