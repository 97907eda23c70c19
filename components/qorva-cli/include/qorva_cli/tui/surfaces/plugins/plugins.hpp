#pragma once
// The plugins surface: the plugins installed in the plugin directory, then the registry's
// plugins not installed yet; Enter asks the command runner to install or remove the selected
// one ("/plugins install <name>", "/plugins remove <name>"), "i" explains it in a details box.
//
//     PluginsSurface plugins;               // the plugin directory of the data home
//     plugins.on_enter(app);                // loads the list
//     plugins.handle_key(Key{KeyCode::Enter}, app);   // RunCommand{"/plugins install quorvel-movu"}
//
// `plugins_slash_command` is the "/plugins <subcommand> <name>" handler the runner calls; it
// answers with the one line the transcript shows.

#include <qorva_cli/plugins/registry.hpp>
#include <qorva_cli/tui/surfaces/surface.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_cli::tui {

struct PluginEntry {
    plugins::PluginManifest manifest;
    bool available = false; ///< in the registry, not installed
    friend bool operator==(const PluginEntry&, const PluginEntry&) = default;
};

/// Where plugins are installed: "plugins" in the data home (the `plugin` command's directory).
[[nodiscard]] std::expected<std::filesystem::path, std::string> plugins_dir();

/// Where the plugins surface and the "/plugins" handler look.
struct PluginSources {
    std::function<std::expected<std::filesystem::path, std::string>()> directory = plugins_dir;
    std::function<std::expected<std::vector<plugins::PluginManifest>, plugins::PluginError>()> registry =
        plugins::builtin_plugin_registry;
};

class PluginsSurface final : public Surface {
public:
    explicit PluginsSurface(PluginSources sources = {}) : m_sources(std::move(sources)) {}

    [[nodiscard]] SurfaceKind kind() const override { return SurfaceKind::Plugins; }
    void draw(qorva_term::Frame& frame, qorva_term::Rect area, App& app, const Theme& theme) override;
    [[nodiscard]] SurfaceOutcome handle_key(const qorva_term::Key& key, App& app) override;
    void on_enter(App&) override { reload_plugin_list(); }

    /// Installed plugins first, then the registry's others in name order; a failure becomes the
    /// list's error text.
    void reload_plugin_list();

    std::vector<PluginEntry> entries;
    std::optional<std::string> error;
    std::size_t selected = 0;
    bool details = false;

private:
    PluginSources m_sources;
};

/// The "/plugins" command line after its first word: "install|add <name>", "remove|rm|uninstall
/// <name>"; returns the notice ("" for no subcommand).
[[nodiscard]] std::string plugins_slash_command(std::string_view args, const PluginSources& sources = {});

/// The same for a whole "/plugins …" line.
[[nodiscard]] std::string plugins_command_line(std::string_view line, const PluginSources& sources = {});

} // namespace qorva_cli::tui
