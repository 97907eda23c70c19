// The plugins surface over a temporary plugin directory and the built-in registry: the list,
// the keys, the details box, load failures, and the "/plugins" command line.

#include "../screen_testing.hpp"

#include <qorva_cli/tui/surfaces/plugins/plugins.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace qorva_cli::tui {
namespace {
namespace plugins_test {

using plugins::PluginError;
using plugins::PluginManifest;
using qorva_term::KeyCode;
using testing::chr;
using testing::code;

// Listed with "zeta-tools" first on purpose: a surface that kept the registry's order would put it
// at index 0, so the tests that expect "alpha" there check the sorting by name.
std::vector<PluginManifest> two_plugins() {
    return {PluginManifest{"zeta-tools", "1.2.0", "Zeta helpers", {"git"}, true},
            PluginManifest{"alpha", "0.1.0", "Alpha helpers", {}, false}};
}

// A fresh plugin directory and registry for each test. A test changes `registry` in place to alter
// what the next load sees.
struct Fixture {
    qorva_testkit::TempDir dir;
    App app{SurfaceKind::Plugins};
    std::vector<PluginManifest> registry = two_plugins();
    // Both callbacks capture `this`, so the fixture has to outlive and stay put under every
    // surface or command that holds these sources. The registry is read when the callback runs,
    // not when the sources are made: clearing `registry` later reaches a surface that already
    // exists, at its next `on_enter`.
    PluginSources sources() {
        return PluginSources{[this]() -> std::expected<std::filesystem::path, std::string> { return dir.path() / "plugins"; },
                             [this]() -> std::expected<std::vector<PluginManifest>, PluginError> { return registry; }};
    }
};

// The "plugins" directory has not been created at this point, and entering the surface still lists
// the registry: a missing directory counts as nothing installed.
TEST(PluginsSurface, NothingInstalledListsTheRegistryInNameOrder) {
    Fixture f;
    PluginsSurface s(f.sources());
    s.on_enter(f.app);
    ASSERT_EQ(s.entries.size(), 2u);
    EXPECT_EQ(s.entries[0].manifest.name, "alpha");
    EXPECT_TRUE(s.entries[0].available);
    testing::expect_golden("plugins_available", testing::draw_screen(s, f.app, 90, 14));
}

TEST(PluginsSurface, InstallThroughTheCommandLineThenEverythingInstalled) {
    Fixture f;
    // `plugins_slash_command` takes only the arguments, `plugins_command_line` the whole line with
    // "/plugins" in front. "add" works as another word for "install", and the first install also
    // has to create the directory.
    EXPECT_EQ(plugins_slash_command("install alpha", f.sources()), "Installed plugin `alpha`.");
    EXPECT_EQ(plugins_command_line("/plugins add zeta-tools", f.sources()), "Installed plugin `zeta-tools`.");
    EXPECT_TRUE(std::filesystem::exists(f.dir.path() / "plugins" / "alpha.json"));
    PluginsSurface s(f.sources());
    s.on_enter(f.app);
    ASSERT_EQ(s.entries.size(), 2u); // installed ones are not listed again as available
    EXPECT_FALSE(s.entries[0].available);
    EXPECT_FALSE(s.entries[1].available);
    s.selected = 1;
    testing::expect_golden("plugins_installed", testing::draw_screen(s, f.app, 90, 14));
    // Enter only returns the command to run and removes nothing itself, which is why the next line
    // can still remove the plugin through the command line.
    EXPECT_EQ(s.handle_key(code(KeyCode::Enter), f.app), SurfaceOutcome{outcome::RunCommand{"/plugins remove zeta-tools"}});
    EXPECT_EQ(plugins_slash_command("rm zeta-tools", f.sources()), "Removed plugin `zeta-tools`.");
    EXPECT_EQ(plugins_slash_command("uninstall zeta-tools", f.sources()),
              "Could not remove `zeta-tools`: plugin zeta-tools is not installed");
    (void)s.handle_key(chr(U'r'), f.app);
    // "r" reads the directory again and keeps the index. "alpha" is still installed at 0 and
    // "zeta-tools" has moved to the available ones at 1, so Enter on the same row now offers to
    // install it.
    EXPECT_EQ(s.selected, 1u);
    EXPECT_EQ(s.handle_key(code(KeyCode::Enter), f.app), SurfaceOutcome{outcome::RunCommand{"/plugins install zeta-tools"}});
}

TEST(PluginsSurface, CommandLineTexts) {
    Fixture f;
    // The rows share one fixture and run in order: "install alpha extra words" ignores the extra
    // words and really installs, and the row after it fails because of that. Subcommands are
    // case-sensitive, and blank arguments give an empty answer.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"   ", ""},
        {"install", "usage: /plugins install <name>"},
        {"remove", "usage: /plugins remove <name>"},
        {"Install alpha", "unknown /plugins subcommand `Install` — use install|remove <name>"},
        {"list", "unknown /plugins subcommand `list` — use install|remove <name>"},
        {"install ../evil", "Could not install `../evil`: invalid plugin name: ../evil (must match ^[a-z][a-z0-9-]*$)"},
        {"install nothere", "Could not install `nothere`: plugin nothere is not in the registry"},
        {"install alpha extra words", "Installed plugin `alpha`."},
        {"install alpha", "Could not install `alpha`: plugin alpha is already installed; remove it first (quorvel-core plugin remove alpha)"},
    };
    for (const auto& [args, want] : cases) EXPECT_EQ(plugins_slash_command(args, f.sources()), want) << args;
    // The plugin directory is "plugins" below the temporary one, so "../evil" joined to it would
    // have landed here.
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "evil.json"));

    // The registry works here, so the message can only come from the directory callback. Below,
    // the roles are swapped: the directory resolves and the registry fails.
    PluginSources broken{[]() -> std::expected<std::filesystem::path, std::string> { return std::unexpected(std::string("no home")); },
                         [] { return plugins::builtin_plugin_registry(); }};
    EXPECT_EQ(plugins_slash_command("install alpha", broken), "could not locate the plugin directory: no home");
    EXPECT_EQ(plugins_slash_command("remove alpha", broken), "could not locate the plugin directory: no home");
    PluginSources no_registry = f.sources();
    no_registry.registry = []() -> std::expected<std::vector<PluginManifest>, PluginError> {
        return std::unexpected(PluginError(PluginError::Kind::Io, {}, "gone"));
    };
    EXPECT_EQ(plugins_slash_command("install alpha", no_registry), "could not load the plugin registry: io error: gone");
}

TEST(PluginsSurface, KeysDetailsAndNoWrap) {
    Fixture f;
    PluginsSurface s(f.sources());
    s.on_enter(f.app);
    (void)s.handle_key(code(KeyCode::Up), f.app);
    EXPECT_EQ(s.selected, 0u);
    (void)s.handle_key(chr(U'j'), f.app);
    (void)s.handle_key(code(KeyCode::Down), f.app);
    // With two entries, "j" goes from 0 to 1 and Down would go back to 0 if the selection wrapped;
    // it stays at 1.
    EXPECT_EQ(s.selected, 1u);
    (void)s.handle_key(chr(U'i'), f.app);
    EXPECT_TRUE(s.details);
    testing::expect_golden("plugins_details", testing::draw_screen(s, f.app, 90, 18));
    // With the box open the selection still moves, Enter does nothing and Esc closes only the box.
    (void)s.handle_key(chr(U'k'), f.app);
    EXPECT_EQ(s.selected, 0u);
    EXPECT_EQ(s.handle_key(code(KeyCode::Enter), f.app), SurfaceOutcome{outcome::None{}});
    EXPECT_EQ(s.handle_key(code(KeyCode::Esc), f.app), SurfaceOutcome{outcome::None{}});
    EXPECT_FALSE(s.details);
    // The first Esc was used up by the details box; only with the box closed does Esc ask to close
    // the surface.
    EXPECT_EQ(s.handle_key(code(KeyCode::Esc), f.app), SurfaceOutcome{outcome::CloseOverlay{}});
    EXPECT_EQ(s.handle_key(code(KeyCode::Enter), f.app), SurfaceOutcome{outcome::RunCommand{"/plugins install alpha"}});

    // No entries: Enter does nothing, "i" opens nothing, the hint names both actions.
    f.registry.clear();
    // Entering again loads the emptied registry, and with nothing installed there is no row left
    // to act on.
    s.on_enter(f.app);
    EXPECT_EQ(s.selected, 0u);
    EXPECT_EQ(s.handle_key(code(KeyCode::Enter), f.app), SurfaceOutcome{outcome::None{}});
    (void)s.handle_key(chr(U'i'), f.app);
    EXPECT_FALSE(s.details);
    const std::string screen = testing::screen_only(s, f.app, 90, 10);
    EXPECT_NE(screen.find("⏎ install/remove"), std::string::npos) << screen;
    EXPECT_NE(screen.find("nothing else in the registry"), std::string::npos) << screen;
}

TEST(PluginsSurface, LoadFailures) {
    Fixture f;
    // An output stream does not create missing directories: without this the write would fail
    // silently and the load would find nothing wrong.
    std::filesystem::create_directories(f.dir.path() / "plugins");
    std::ofstream(f.dir.path() / "plugins" / "bad.json") << "{not json";
    PluginsSurface s(f.sources());
    s.on_enter(f.app);
    ASSERT_TRUE(s.error.has_value());
    // Only the start is compared, so the test does not depend on the rest of the message.
    EXPECT_TRUE(s.error->starts_with("could not read installed plugins: manifest parse error in ")) << *s.error;
    // The registry's plugins still take part in the selection and the hint.
    EXPECT_EQ(s.entries.size(), 2u);
    const std::string screen = testing::screen_only(s, f.app, 90, 10);
    EXPECT_NE(screen.find("⏎ install"), std::string::npos) << screen;
    // The failed read replaces the list on screen, though `entries` still holds the two registry
    // plugins.
    EXPECT_EQ(screen.find("AVAILABLE"), std::string::npos) << screen;

    // The broken manifest has to go first, so that reading the installed plugins succeeds and the
    // registry's error is the one reported.
    std::filesystem::remove(f.dir.path() / "plugins" / "bad.json");
    f.registry.clear();
    PluginSources failing = f.sources();
    failing.registry = []() -> std::expected<std::vector<PluginManifest>, PluginError> {
        return std::unexpected(PluginError(PluginError::Kind::Io, {}, "unreadable"));
    };
    PluginsSurface t(failing);
    t.on_enter(f.app);
    EXPECT_EQ(t.error, "could not read plugin registry: io error: unreadable");
}

} // namespace plugins_test
} // namespace
} // namespace qorva_cli::tui
