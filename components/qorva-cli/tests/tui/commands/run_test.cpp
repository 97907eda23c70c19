// Every slash command's notice without an engine, and the local effects that need none.

#include "../tui_testing.hpp"

#include <qorva_cli/tui/commands/run.hpp>
#include <qorva_cli/tui/rewind.hpp>
#include <qorva_cli/tui/surfaces/surfaces.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>

namespace qorva_cli::tui {
namespace {

struct Fixture {
    qorva_testkit::TempDir dir;
    App app{SurfaceKind::Workspace};
    std::optional<Surfaces> s;
    Fixture() {
        s.emplace(app, Surfaces::Options{false, dir.path() / "frecency.json"});
        s->list_profiles = [] { return std::vector<qorva_config::ProfileSummary>{{"fast", "openai", "gpt-4o"}}; };
        s->checkpoint_root = [this](App&) { return dir.path() / "rewind"; };
    }
    std::string run(std::string_view line) {
        const std::size_t before = app.transcript.size();
        (void)s->run_command(app, line);
        if (app.transcript.size() == before) return "";
        return join_text_blocks(app.transcript.back());
    }
};

TEST(SlashRun, NoticesWithoutAnEngine) {
    Fixture f;
    f.app.status.provider = "anthropic";
    f.app.status.model = "claude-sonnet-4-6";
    const std::pair<const char*, const char*> cases[] = {
        {"/cancel", ""},
        {"/exit-plan-mode", ""},
        {"/compact", "No engine attached."},
        {"/resume", "No engine attached. Listing and resuming saved sessions needs a live session."},
        {"/resume abc", "Reopening a session needs a live session."},
        {"/provider openai", "Switching providers needs a live session."},
        {"/provider mistral", "Unknown provider `mistral`. Known: anthropic, openai, bedrock, vertex, gemini. Type /provider to list them."},
        {"/profile fast", "Loading a profile needs a live session."},
        {"/repomap", "No engine attached — /repomap needs a live session."},
        {"/mcp add docs", "Usage: /mcp add <name> <url-or-command>  (e.g. /mcp add docs https://docs.example.com/sse)"},
        {"/mcp add docs npx -y server", "No engine attached. /mcp add needs a live session."},
        {"/mcp list", "No engine attached — MCP servers connect with a live session."},
        {"/skills", "No engine attached — skills load with a live session."},
        {"/hooks", "No engine attached — hooks load with a live session."},
        {"/voice", "Voice capture unavailable — no engine attached."},
        {"/cost", "Session cost: no cost recorded yet — spend appears here once a turn completes."},
        {"/mode bogus", "Unknown mode `bogus` — use default, auto-edit, or force."},
        {"/theme", "Theme switched to auto."},
        {"/theme AUTO", "Theme switched to auto."},
        {"/theme blue", "Theme switched to auto."},
        {"/theme Dark", "Theme switched to dark."},
        {"/mdoel", "Unknown command `/mdoel` — did you mean `/model`?"},
        {"/frobnicate", "Unknown command: /frobnicate"},
        {"/model opus", "Model → anthropic:opus (claude-opus-4-8). Takes effect on your next message."},
        {"/new", "Started a new conversation."},
        {"/rewind 1", "no checkpoint with id `1`. Run /rewind to list the checkpoints you can restore to."},
        {"/rewind ../x", "no checkpoint with id `../x`. Run /rewind to list the checkpoints you can restore to."},
        {"/replay", nullptr},
    };
    for (auto [line, want] : cases) {
        const std::string got = f.run(line);
        if (want != nullptr) {
            EXPECT_EQ(got, want) << line;
        }
    }
    EXPECT_EQ(f.s->model_override, std::nullopt); // /new cleared the override /model set
    EXPECT_EQ(f.app.status.model, "claude-opus-4-8");
    EXPECT_EQ(f.s->theme_mode, ThemeMode::Dark);
}

// `--no-color` reaches the UI as the colour option: the start's theme and every `/theme` build
// the colourless one, as NO_COLOR does.
TEST(SlashRun, TheNoColorOptionHoldsForEveryTheme) {
    qorva_testkit::TempDir dir;
    App app{SurfaceKind::Workspace};
    Surfaces s(app, Surfaces::Options{false, dir.path() / "frecency.json", ColourOption::Off});
    EXPECT_EQ(s.theme, Theme{});
    for (const char* line : {"/theme light", "/theme dark", "/theme auto"}) {
        (void)s.run_command(app, line);
        EXPECT_EQ(s.theme, Theme{}) << line;
    }
    EXPECT_EQ(s.theme_mode, ThemeMode::Auto);
}

TEST(SlashRun, LocalEffects) {
    Fixture f;
    f.app.approval_mode = qorva_config::ApprovalMode::Force;
    EXPECT_EQ(f.run("/mode"), "Mode → Default: asks before it writes or runs anything.");
    EXPECT_EQ(f.app.approval_mode, qorva_config::ApprovalMode::Default);
    EXPECT_EQ(f.run("/mode force"), "Mode → Force: never asks — applies and runs everything; use with care.");
    EXPECT_EQ(f.app.approval_mode, qorva_config::ApprovalMode::Force);
    EXPECT_TRUE(f.s->run_command(f.app, "/quit"));
    EXPECT_EQ(f.s->frecency.entries.count("/quit"), 1u);
    EXPECT_EQ(f.run("/review some text"), "Unknown command: /review");
    (void)f.run("/plan");
    EXPECT_EQ(f.app.surface, SurfaceKind::Plan);
    EXPECT_TRUE(f.app.pending_plan.has_value());
    (void)f.run("/exit-plan-mode");
    EXPECT_FALSE(f.app.pending_plan.has_value());
    (void)f.run("/doctor");
    EXPECT_EQ(f.app.surface, SurfaceKind::Diagnostics);
    (void)f.run("/config");
    EXPECT_EQ(f.app.surface, SurfaceKind::Config);
    EXPECT_EQ(f.run("/plugins install x"), "Installing and removing plugins is not available in this build.");
    EXPECT_EQ(f.app.surface, SurfaceKind::Plugins);
    EXPECT_EQ(f.run("/help").substr(0, 8), "SESSION\n");
    EXPECT_EQ(f.run("/profile"), profiles_panel({{"fast", "openai", "gpt-4o"}}));
    EXPECT_EQ(f.run("plain words"), "(no engine attached — message not sent)");
    EXPECT_EQ(f.run(""), "");
}

TEST(SlashRun, RewindListsAndRestores) {
    Fixture f;
    const auto file = f.dir.write("project/notes.txt", "first\n");
    const CheckpointStore store(f.dir.path() / "rewind", f.dir.path() / "project");
    auto made = store.create("turn end · 1 file(s)", {"notes.txt", "created-later.txt"});
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->id, "1");
    EXPECT_NE(f.run("/rewind").find("  1  turn end · 1 file(s)  (2 file(s), just now)"), std::string::npos);
    f.dir.write("project/notes.txt", "changed\n");
    f.dir.write("project/created-later.txt", "new\n");
    EXPECT_EQ(f.run("/rewind 1"),
              "Restored the workspace to checkpoint `1`. Files the agent touched are back to that snapshot.");
    EXPECT_EQ(f.dir.read("project/notes.txt"), "first\n");
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() / "project/created-later.txt"));
    // A record that cannot be read is a failure of its own.
    std::ofstream(f.dir.path() / "rewind/1/meta.json") << "{";
    EXPECT_EQ(f.run("/rewind 1"), "Restore failed: the checkpoint's record cannot be read");
    EXPECT_EQ(f.run("/rewind"), checkpoints_panel({}));
}

} // namespace
} // namespace qorva_cli::tui
