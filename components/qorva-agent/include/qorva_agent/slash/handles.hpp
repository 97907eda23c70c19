#pragma once
// What the `plugin` and `skill` commands read of the session: the runtime handles of the plugins
// loaded from disk, and the skill catalog. The agent assembly fills them once per session and
// shares them read-only.
//
//     auto plugins = std::make_shared<qorva_agent::slash::PluginRegistry>(
//         std::vector<qorva_agent::slash::PluginRuntimeHandle>{
//             qorva_agent::slash::McpBridgePlugin{3}});
//     auto skills = std::make_shared<qorva_agent::slash::SkillRegistry>(entries);
//     skills->find("/review");   // the first entry named "review"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qorva_agent::slash {

/// A runtime handle that holds no plugin.
struct EmptyPlugin {
    friend bool operator==(const EmptyPlugin&, const EmptyPlugin&) = default;
};
/// A WebAssembly plugin; `label` is the text the plugin list shows for it.
struct WasmPlugin {
    std::string label;
    friend bool operator==(const WasmPlugin&, const WasmPlugin&) = default;
};
/// A plugin that runs as a child process.
struct SubprocessPlugin {
    friend bool operator==(const SubprocessPlugin&, const SubprocessPlugin&) = default;
};
/// A plugin that bridges an MCP server; `tool_count` tools were synthesised from it.
struct McpBridgePlugin {
    std::size_t tool_count = 0;
    friend bool operator==(const McpBridgePlugin&, const McpBridgePlugin&) = default;
};

using PluginRuntimeHandle =
    std::variant<EmptyPlugin, WasmPlugin, SubprocessPlugin, McpBridgePlugin>;

/// The plugins loaded from disk in this session, in load order.
class PluginRegistry {
public:
    PluginRegistry() = default;
    explicit PluginRegistry(std::vector<PluginRuntimeHandle> handles)
        : m_handles(std::move(handles)) {}

    [[nodiscard]] const std::vector<PluginRuntimeHandle>& runtime_handles() const {
        return m_handles;
    }

private:
    std::vector<PluginRuntimeHandle> m_handles;
};

/// Where a skill was found.
enum class SkillSource { User, Project, Managed, Bundled, Mcp, Legacy };
/// How a skill was loaded.
enum class SkillLoadedFrom { Skills, CommandsDeprecated, Managed, Bundled, Mcp };

/// "User", "Project", "Managed", "Bundled", "Mcp", "Legacy".
[[nodiscard]] std::string_view skill_source_name(SkillSource source);
/// "Skills", "CommandsDeprecated", "Managed", "Bundled", "Mcp".
[[nodiscard]] std::string_view skill_loaded_from_name(SkillLoadedFrom loaded_from);

/// One entry of the skill catalog.
struct SkillCatalogEntry {
    std::string name;
    std::optional<std::string> display_name;
    std::string description;
    std::optional<std::string> when_to_use;
    std::vector<std::string> paths;
    SkillSource source = SkillSource::User;
    SkillLoadedFrom loaded_from = SkillLoadedFrom::Skills;
    std::filesystem::path file_path;
    bool hidden_from_model = false;
    bool user_invocable = true;

    friend bool operator==(const SkillCatalogEntry&, const SkillCatalogEntry&) = default;
};

/// The session's skill catalog, in catalog order.
class SkillRegistry {
public:
    SkillRegistry() = default;
    explicit SkillRegistry(std::vector<SkillCatalogEntry> entries)
        : m_entries(std::move(entries)) {}

    [[nodiscard]] const std::vector<SkillCatalogEntry>& entries() const { return m_entries; }
    /// The first entry whose name equals `name` without its leading "/" characters; null when
    /// none does (a name of slashes only looks up the empty name).
    [[nodiscard]] const SkillCatalogEntry* find(std::string_view name) const;

private:
    std::vector<SkillCatalogEntry> m_entries;
};

} // namespace qorva_agent::slash
