// The settings surface: loading from the status, every page's keys, the turns editor, saving to
// config.toml with the rebind request, and each page and popup drawn.

#include <qorva_cli/tui/surfaces/settings/settings.hpp>
#include <qorva_cli/tui/surfaces/settings/pages.hpp>
#include <qorva_cli/tui/surfaces/settings/save.hpp>
#include <qorva_cli/tui/surfaces/surfaces.hpp>

#include "../screen_testing.hpp"

#include <qorva_config/paths.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qorva_cli::tui {
namespace {

using qorva_config::ApprovalMode;
using qorva_config::CompactionMode;
using qorva_term::Key;
using qorva_term::KeyCode;
using testing::expect_golden;
using testing::chr;
using testing::code;
using testing::read_file;
using testing::screen_text;

/// A surface whose saves are recorded (or fail with `failure`).
struct Recorded {
    std::vector<SettingsValues> saves;
    std::optional<std::string> failure;
    ConfigSurface surface() {
        SettingsServices s;
        s.save = [this](const SettingsValues& v, const SettingsValues&) {
            saves.push_back(v);
            return failure;
        };
        s.credentials.env = &env;
        s.credentials.home_dir = [] { return std::nullopt; };
        s.credentials.now_unix_secs = [] { return std::int64_t{0}; };
        return ConfigSurface(s);
    }
    qorva_base::MapEnvironment env;
};

StatusSnapshot status_of(std::string provider, std::string model, std::string approval, std::string compaction) {
    StatusSnapshot s;
    s.provider = std::move(provider);
    s.model = std::move(model);
    s.approval_label = std::move(approval);
    s.compaction = std::move(compaction);
    return s;
}

std::string render(ConfigSurface& s, App& app, std::uint16_t width, std::uint16_t height) {
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, width, height});
    qorva_term::Frame frame{buf, std::nullopt};
    s.draw(frame, buf.area(), app, testing::slot_theme());
    return screen_text(buf);
}

TEST(SettingsFromStatus, Table) {
    struct Case {
        StatusSnapshot status;
        SettingsValues want;
    };
    StatusSnapshot limited = status_of("groq", "llama", "auto_edit", "off");
    limited.max_turns = 40;
    limited.long_term_memory = true;
    limited.plan_first = true;
    const std::vector<Case> cases = {
        {status_of("", "", "", ""), SettingsValues{}},
        {StatusSnapshot{}, {"not connected", "—", 25, false, false, false, ApprovalMode::Default, CompactionMode::Off}},
        {status_of("anthropic", "claude", "yolo", "full"),
         {"anthropic", "claude", 25, true, false, false, ApprovalMode::Force, CompactionMode::Full}},
        {status_of("openai", "", "force", "weird"),
         {"openai", "—", 25, true, false, false, ApprovalMode::Force, CompactionMode::Safe}},
        {status_of("", "", "auto-edit", "safe"),
         {"not connected", "—", 25, false, false, false, ApprovalMode::AutoEdit, CompactionMode::Safe}},
        {limited, {"groq", "llama", 40, true, true, true, ApprovalMode::AutoEdit, CompactionMode::Off}},
        {status_of("x", "y", "Default", "off"), {"x", "y", 25, true, false, false, ApprovalMode::Default, CompactionMode::Off}},
    };
    for (const auto& c : cases) EXPECT_EQ(settings_from_status(c.status), c.want) << c.status.approval_label;
}

TEST(ConfigSurfaceKeys, AFreshSurfaceShowsNoProviderAndTheDefaults) {
    const ConfigSurface fresh;
    EXPECT_EQ(fresh.current, SettingsValues{});
    EXPECT_EQ(fresh.current.provider, "not connected");
    EXPECT_EQ(fresh.current.model, "—");
    EXPECT_EQ(fresh.current.max_turns, 25u);
    EXPECT_EQ(fresh.saved, fresh.current);
    EXPECT_EQ(fresh.page, SettingsPage::Overview);
}

TEST(ConfigSurfaceKeys, RowsWrapAndSpaceCyclesTheSelectedSetting) {
    Recorded r;
    auto s = r.surface();
    App app(SurfaceKind::Config);
    s.on_enter(app);
    (void)s.handle_key(code(KeyCode::Up), app);
    EXPECT_EQ(s.overview_row, 5);
    (void)s.handle_key(chr(U'j'), app);
    EXPECT_EQ(s.overview_row, 0);
    const std::vector<ApprovalMode> cycle = {ApprovalMode::AutoEdit, ApprovalMode::Force, ApprovalMode::Default};
    for (const auto want : cycle) {
        (void)s.handle_key(chr(U' '), app);
        EXPECT_EQ(s.current.approval, want);
    }
    s.overview_row = 3;
    EXPECT_EQ(s.current.compaction, CompactionMode::Off);
    (void)s.handle_key(chr(U' '), app);
    EXPECT_EQ(s.current.compaction, CompactionMode::Safe);
    (void)s.handle_key(chr(U' '), app);
    EXPECT_EQ(s.current.compaction, CompactionMode::Full);
    (void)s.handle_key(chr(U' '), app);
    EXPECT_EQ(s.current.compaction, CompactionMode::Off);
    s.overview_row = 1;
    (void)s.handle_key(chr(U' '), app);
    EXPECT_TRUE(s.current.plan_first);
    s.overview_row = 4;
    (void)s.handle_key(chr(U' '), app);
    EXPECT_TRUE(s.current.long_term_memory);
    // Space on "Stop after" changes nothing but clears a shown error and the saved mark.
    s.overview_row = 2;
    s.save_error = "boom";
    s.saved_flag = true;
    const SettingsValues before = s.current;
    (void)s.handle_key(chr(U' '), app);
    EXPECT_EQ(s.current, before);
    EXPECT_FALSE(s.save_error);
    EXPECT_FALSE(s.saved_flag);
    EXPECT_TRUE(r.saves.empty());
}

TEST(ConfigSurfaceKeys, TurnsEditorParsesWholeNumbersOnly) {
    struct Case {
        std::string typed;
        std::uint32_t want;
    };
    const std::vector<Case> cases = {{"40", 40}, {"0", 25}, {"-5", 25}, {"+7", 7}, {"  12  ", 12}, {"+", 25},
                                     {"", 25},   {"x1", 25}, {"4294967295", 4294967295u}, {"4294967296", 25}};
    for (const auto& c : cases) {
        Recorded r;
        auto s = r.surface();
        App app(SurfaceKind::Config);
        s.on_enter(app);
        s.overview_row = 2;
        (void)s.handle_key(code(KeyCode::Enter), app);
        ASSERT_TRUE(s.turns_editor);
        EXPECT_EQ(s.turns_editor->value(), "25");
        EXPECT_TRUE(s.captures_digits(app));
        s.turns_editor->set_value("");
        for (char32_t ch : std::u32string(c.typed.begin(), c.typed.end())) (void)s.handle_key(chr(ch), app);
        (void)s.handle_key(code(KeyCode::Enter), app);
        EXPECT_FALSE(s.turns_editor);
        EXPECT_EQ(s.current.max_turns, c.want) << c.typed;
        EXPECT_TRUE(r.saves.empty()) << "the editor writes nothing";
    }
}

TEST(ConfigSurfaceKeys, EscRevertsFirstAndLeavesSecond) {
    Recorded r;
    auto s = r.surface();
    App app(SurfaceKind::Config);
    s.on_enter(app);
    s.overview_row = 2;
    (void)s.handle_key(code(KeyCode::Enter), app);
    s.turns_editor->set_value("40");
    (void)s.handle_key(code(KeyCode::Enter), app);
    EXPECT_TRUE(s.is_dirty());
    EXPECT_NE(render(s, app, 80, 30).find("● unsaved changes"), std::string::npos);
    EXPECT_EQ(s.handle_key(code(KeyCode::Esc), app), SurfaceOutcome{outcome::None{}});
    EXPECT_EQ(s.current.max_turns, 25u);
    EXPECT_EQ(s.handle_key(code(KeyCode::Esc), app), SurfaceOutcome{outcome::SwitchTo{SurfaceKind::Workspace}});
}

TEST(ConfigSurfaceKeys, EnterInAChoiceSavesOnlyWhenDirtyAndRequestsARebind) {
    Recorded r;
    auto s = r.surface();
    App app(SurfaceKind::Config);
    app.status = status_of("anthropic", "claude", "default", "safe");
    s.on_enter(app);
    (void)s.handle_key(code(KeyCode::Enter), app);
    EXPECT_EQ(s.page, SettingsPage::Choice);
    (void)s.handle_key(code(KeyCode::Enter), app);
    EXPECT_EQ(s.page, SettingsPage::Overview);
    EXPECT_TRUE(r.saves.empty()) << "nothing changed, nothing written";
    EXPECT_FALSE(app.rebind_requested);

    (void)s.handle_key(code(KeyCode::Enter), app);
    (void)s.handle_key(chr(U'j'), app);
    EXPECT_EQ(s.current.approval, ApprovalMode::AutoEdit);
    (void)s.handle_key(code(KeyCode::Enter), app);
    ASSERT_EQ(r.saves.size(), 1u);
    EXPECT_EQ(r.saves[0].approval, ApprovalMode::AutoEdit);
    EXPECT_TRUE(s.saved_flag);
    EXPECT_EQ(s.saved, s.current);
    EXPECT_TRUE(app.rebind_requested) << "also without an engine";
    EXPECT_NE(render(s, app, 80, 30).find("✓ saved · now live"), std::string::npos);
    app.rebind_failed = true;
    EXPECT_NE(render(s, app, 100, 30).find("✓ saved to disk · live apply skipped - reopen /config or restart"),
              std::string::npos);

    // A failed save keeps the copy dirty and shows the message.
    app.rebind_requested = false;
    r.failure = "parsing /x/config.toml: bad";
    (void)s.handle_key(code(KeyCode::Enter), app);
    (void)s.handle_key(chr(U'k'), app);
    (void)s.handle_key(code(KeyCode::Enter), app);
    EXPECT_EQ(s.save_error, std::optional<std::string>("parsing /x/config.toml: bad"));
    EXPECT_TRUE(s.is_dirty());
    EXPECT_FALSE(app.rebind_requested);
    EXPECT_NE(render(s, app, 100, 30).find("global config · ⚠ save failed: parsing /x/config.toml: bad"), std::string::npos);
    // Esc in the popup reverts.
    (void)s.handle_key(code(KeyCode::Enter), app);
    (void)s.handle_key(code(KeyCode::Esc), app);
    EXPECT_EQ(s.page, SettingsPage::Overview);
    EXPECT_FALSE(s.is_dirty());
}

TEST(ConfigSurfaceKeys, ExpertAndToolsPagesWrap) {
    Recorded r;
    auto s = r.surface();
    App app(SurfaceKind::Config);
    s.on_enter(app);
    (void)s.handle_key(chr(U'x'), app);
    EXPECT_EQ(s.page, SettingsPage::Expert);
    (void)s.handle_key(code(KeyCode::Up), app);
    EXPECT_EQ(s.expert_row, 18);
    (void)s.handle_key(code(KeyCode::Down), app);
    EXPECT_EQ(s.expert_row, 0);
    (void)s.handle_key(code(KeyCode::Esc), app);
    EXPECT_EQ(s.page, SettingsPage::Overview);
    (void)s.handle_key(chr(U'p'), app);
    EXPECT_EQ(s.page, SettingsPage::ToolsAndProviders);
    (void)s.handle_key(chr(U'k'), app);
    EXPECT_EQ(s.tools_row, 22);
    (void)s.handle_key(code(KeyCode::Enter), app);
    EXPECT_FALSE(s.credential_entry) << "spotify is not yet available";
    (void)s.handle_key(chr(U'j'), app);
    EXPECT_EQ(s.tools_row, 0);
    (void)s.handle_key(chr(U' '), app);
    ASSERT_TRUE(s.credential_entry);
    EXPECT_TRUE(s.captures_digits(app));
    s.handle_paste("pasted", app);
    EXPECT_EQ(s.credential_entry->input.value(), "") << "pastes are discarded";
    (void)s.handle_key(code(KeyCode::Esc), app);
    EXPECT_FALSE(s.credential_entry);
    (void)s.handle_key(code(KeyCode::Esc), app);
    EXPECT_EQ(s.page, SettingsPage::Overview);
    s.overview_row = 5;
    (void)s.handle_key(code(KeyCode::Enter), app);
    EXPECT_EQ(s.page, SettingsPage::Expert);
}

TEST(ConfigSurfaceKeys, AStoredCredentialRequestsARebind) {
    qorva_testkit::TempHome home;
    SettingsServices services;
    services.save = [](const SettingsValues&, const SettingsValues&) { return std::optional<std::string>(); };
    const qorva_base::MapEnvironment no_keys;
    services.credentials.env = &no_keys;
    services.credentials.home_dir = [&] { return std::optional<std::filesystem::path>(home.home()); };
    ConfigSurface s(services);
    App app(SurfaceKind::Config);
    s.on_enter(app);
    (void)s.handle_key(chr(U'p'), app);
    for (int i = 0; i < 11; ++i) (void)s.handle_key(code(KeyCode::Down), app);
    (void)s.handle_key(code(KeyCode::Enter), app);
    ASSERT_TRUE(s.credential_entry);
    for (char32_t ch : std::u32string(U"sk-ant-9")) (void)s.handle_key(chr(ch), app);
    (void)s.handle_key(code(KeyCode::Enter), app);
    EXPECT_TRUE(s.credential_entry->ok) << s.credential_entry->message;
    EXPECT_EQ(s.credential_entry->message, "Saved ANTHROPIC_API_KEY to ~/.quorvel/.env · applying to this session");
    EXPECT_TRUE(app.rebind_requested);
    EXPECT_FALSE(s.credential_stored);
    EXPECT_NE(read_file(home.home() / ".quorvel" / ".env").find("ANTHROPIC_API_KEY=sk-ant-9"), std::string::npos);
    expect_golden("settings_credential_saved_90x30", render(s, app, 90, 30));
}

TEST(ConfigSurfaceDispatch, TabWithTheEditorOpenLeavesAndReturnReloads) {
    qorva_testkit::TempHome home;
    App app(SurfaceKind::Config);
    app.status = status_of("anthropic", "claude", "force", "full");
    Surfaces surfaces(app);
    surfaces.active().on_enter(app);
    auto* s = dynamic_cast<ConfigSurface*>(&surfaces.active());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->current.approval, ApprovalMode::Force);
    s->overview_row = 2;
    surfaces.handle_key(code(KeyCode::Enter), app);
    ASSERT_TRUE(s->turns_editor);
    surfaces.handle_key(chr(U'3'), app);
    EXPECT_EQ(surfaces.active().kind(), SurfaceKind::Config) << "digits go into the editor";
    EXPECT_EQ(s->turns_editor->value(), "253");
    surfaces.handle_key(code(KeyCode::Tab), app);
    EXPECT_EQ(surfaces.active().kind(), SurfaceKind::Plugins);
    app.status.approval_label = "default";
    surfaces.switch_to(app, SurfaceKind::Config);
    s = dynamic_cast<ConfigSurface*>(&surfaces.active());
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->turns_editor);
    EXPECT_EQ(s->current.approval, ApprovalMode::Default);
    EXPECT_EQ(s->current.max_turns, 25u);
}

TEST(SaveSettings, WritesTheFiveValuesIntoConfigToml) {
    qorva_testkit::TempHome home;
    const auto path = qorva_config::user_config_path();
    SettingsValues v;
    v.max_turns = 40;
    v.approval = ApprovalMode::AutoEdit;
    v.compaction = CompactionMode::Full;
    v.plan_first = true;
    v.long_term_memory = false;
    SettingsValues saved;
    saved.long_term_memory = true;
    ASSERT_EQ(save_settings(v, saved), std::nullopt);
    const std::string text = read_file(path);
    for (const char* want : {"max_turns = 40", "approval_mode = \"auto-edit\"", "compaction = \"full\"", "plan_first = true",
                             "[memory]\nenabled = false"})
        EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;

    std::ofstream(path) << "[default\nbroken";
    const std::string before = read_file(path);
    auto failed = save_settings(v, saved);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->starts_with("parsing " + path.string())) << *failed;
    EXPECT_EQ(read_file(path), before);
}

TEST(SettingsPages, Drawn) {
    Recorded r;
    auto s = r.surface();
    App app(SurfaceKind::Config);
    app.status = status_of("anthropic", "claude-sonnet-4-6", "auto-edit", "safe");
    app.status.plan_first = true;
    s.on_enter(app);
    expect_golden("settings_overview_90x30", render(s, app, 90, 30));
    s.overview_row = 5;
    expect_golden("settings_overview_expert_link_60x30", render(s, app, 60, 30));
    expect_golden("settings_overview_short_90x8", render(s, app, 90, 8));
    s.overview_row = 2;
    (void)s.handle_key(code(KeyCode::Enter), app);
    expect_golden("settings_turns_editor_90x30", render(s, app, 90, 30));
    (void)s.handle_key(code(KeyCode::Esc), app);
    for (const std::uint8_t row : {0, 1, 3, 4}) {
        s.overview_row = row;
        s.page = SettingsPage::Choice;
        expect_golden("settings_choice_" + std::to_string(row) + "_90x30", render(s, app, 90, 30));
    }
    s.overview_row = 3;
    expect_golden("settings_choice_narrow_40x16", render(s, app, 40, 16));
    s.page = SettingsPage::Expert;
    s.expert_row = 9;
    expect_golden("settings_expert_90x60", render(s, app, 90, 60));
}

TEST(SettingsPages, ColoursOfTheOverview) {
    Recorded r;
    auto s = r.surface();
    App app(SurfaceKind::Config);
    s.on_enter(app);
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, 80, 30});
    qorva_term::Frame frame{buf, std::nullopt};
    s.draw(frame, buf.area(), app, testing::slot_theme());
    const auto at = [&](std::uint16_t x, std::uint16_t y) { return buf.at(x, y); };
    EXPECT_EQ(testing::colour_name(at(2, 1).fg), "text_faint") << "plain status line";
    // Row 7 is "▸ Approval": marker and label in accent, bold.
    ASSERT_EQ(at(2, 7).symbol, "▸");
    EXPECT_EQ(testing::colour_name(at(4, 7).fg), "accent");
    EXPECT_TRUE(has(at(4, 7).modifiers, qorva_term::Modifier::Bold));
    EXPECT_EQ(at(4, 9).symbol, "P");
    EXPECT_EQ(testing::colour_name(at(4, 9).fg), "text") << "unselected label";
    EXPECT_EQ(testing::colour_name(at(4, 7).bg), "bg");
}

TEST(SettingsPages, TheRuleIsOneColumnShorterThanTheRows) {
    Recorded r;
    auto s = r.surface();
    App app(SurfaceKind::Config);
    s.on_enter(app);
    // 30 columns: panel borders and padding leave 26 for the rows.
    const std::string text = render(s, app, 30, 40);
    EXPECT_NE(text.find("│ " + [] { std::string rule; for (int i = 0; i < 25; ++i) rule += "─"; return rule; }() + "  │"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("▸ Approval"), std::string::npos);
}

} // namespace
} // namespace qorva_cli::tui
