#include <qorva_plugin_subprocess/runtimes.hpp>

#include <qorva_plugin_subprocess/mcp_bridge.hpp>
#include <qorva_plugin_subprocess/runner.hpp>

namespace qorva_plugin_subprocess {
namespace {

namespace fs = std::filesystem;
using qorva_plugin_api::LoadedPluginRuntime;
using qorva_plugin_api::RuntimeStart;

class LoadedSubprocess final : public LoadedPluginRuntime {
public:
    explicit LoadedSubprocess(std::shared_ptr<SubprocessPluginRunner> runner) : m_runner(std::move(runner)) {}
    std::vector<qorva_plugin_api::PluginTool> tools() const override { return subprocess_plugin_tools(m_runner); }

private:
    std::shared_ptr<SubprocessPluginRunner> m_runner;
};

/// Holds only the tool records: their handlers hold the client, so the server lives as long as
/// a tool does.
class LoadedBridge final : public LoadedPluginRuntime {
public:
    explicit LoadedBridge(std::vector<qorva_plugin_api::PluginTool> tools) : m_tools(std::move(tools)) {}
    std::vector<qorva_plugin_api::PluginTool> tools() const override { return m_tools; }

private:
    std::vector<qorva_plugin_api::PluginTool> m_tools;
};

} // namespace

RuntimeStart ProcessPluginRuntimes::start_subprocess(const qorva_plugin_api::PluginSpec& manifest,
                                                     const fs::path& manifest_path,
                                                     const std::optional<fs::path>& verified) const {
    auto runner = SubprocessPluginRunner::load(manifest, manifest_path, verified);
    if (!runner) return std::unexpected(runner.error().display());
    return std::make_shared<LoadedSubprocess>(std::move(*runner));
}

RuntimeStart ProcessPluginRuntimes::start_mcp_bridge(const qorva_plugin_api::PluginSpec& manifest,
                                                     const fs::path& manifest_path,
                                                     const std::optional<fs::path>& verified) const {
    auto bridge = McpBridgePluginRunner::load(manifest, manifest_path, verified);
    if (!bridge) return std::unexpected(bridge.error().display());
    return std::make_shared<LoadedBridge>(std::move(bridge->tools));
}

} // namespace qorva_plugin_subprocess
