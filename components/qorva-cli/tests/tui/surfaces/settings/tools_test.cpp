// The tools and providers page: row statuses from the environment and the Google Meet token
// file, the credential popup's store into ~/.quorvel/.env with its messages, and the drawing.

#include <qorva_cli/tui/surfaces/settings/tools.hpp>

#include "../../tui_testing.hpp"

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qorva_cli::tui {
namespace {

std::size_t row_index(std::string_view name) {
    const auto& rows = tool_provider_rows();
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].name == name) return i;
    ADD_FAILURE() << "no row " << name;
    return 0;
}

CredentialServices services_with(const qorva_base::MapEnvironment& env, std::optional<std::filesystem::path> home,
                                 std::int64_t now = 100) {
    CredentialServices s;
    s.env = &env;
    s.home_dir = [home] { return home; };
    s.now_unix_secs = [now] { return now; };
    return s;
}

TEST(ToolProviderRows, TheTableHasItsFixedShape) {
    const auto& rows = tool_provider_rows();
    ASSERT_EQ(rows.size(), 23u);
    EXPECT_EQ(rows[0].name, "web (tavily)");
    EXPECT_EQ(rows[10].name, "voice_mode");
    EXPECT_TRUE(rows[10].env_vars.empty());
    EXPECT_TRUE(rows[22].unavailable);
    for (std::size_t i = 0; i < 22; ++i) EXPECT_FALSE(rows[i].unavailable) << i;
    for (const auto& [a, b] : std::vector<std::pair<int, int>>{{0, 15}, {1, 16}, {2, 11}, {4, 5}, {6, 20}})
        EXPECT_EQ(rows[a].key_page, rows[b].key_page) << a << " and " << b;
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].key_page.empty(), i == 10) << i;
}

TEST(ToolRowStatus, FromTheEnvironment) {
    struct Case {
        std::string row;
        qorva_base::MapEnvironment env;
        ToolRowStatus want;
    };
    const std::vector<Case> cases = {
        {"homeassistant", {{"HASS_URL", "http://ha"}}, ToolRowStatus::NotConfigured},
        {"Home Assistant", {{"HASS_URL", "http://ha"}}, ToolRowStatus::Connected},
        {"homeassistant", {{"HASS_URL", "http://ha"}, {"HASS_TOKEN", "t"}}, ToolRowStatus::Connected},
        {"web (tavily)", {{"TAVILY_API_KEY", "   "}}, ToolRowStatus::NotConfigured},
        {"web (tavily)", {{"TAVILY_API_KEY", "tvly"}}, ToolRowStatus::Connected},
        {"vision_analyze", {{"GEMINI_API_KEY", "AIza"}}, ToolRowStatus::Connected},
        {"voice_mode", {}, ToolRowStatus::DeviceNotProbed},
        {"spotify", {{"SPOTIFY_CLIENT_ID", "x"}, {"SPOTIFY_CLIENT_SECRET", "y"}}, ToolRowStatus::NotYetAvailable},
        {"Discord", {{"DISCORD_BOT_TOKEN", "\xff"}}, ToolRowStatus::NotConfigured},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tool_row_status(tool_provider_rows()[row_index(c.row)], services_with(c.env, std::nullopt)), c.want) << c.row;
}

TEST(ToolRowStatus, GoogleMeetFromItsTokenFile) {
    qorva_testkit::TempDir dir;
    const auto oauth = dir.path() / ".quorvel" / "oauth";
    std::filesystem::create_directories(oauth);
    const auto& meet = tool_provider_rows()[row_index("google_meet")];
    const qorva_base::MapEnvironment env{{"GOOGLE_CLIENT_ID", "set"}};
    EXPECT_EQ(tool_row_status(meet, services_with(env, dir.path())), ToolRowStatus::NotConfigured) << "no file";
    EXPECT_EQ(tool_row_status(meet, services_with(env, std::nullopt)), ToolRowStatus::NotConfigured) << "no home";
    struct Case {
        std::string text;
        ToolRowStatus want;
    };
    const std::vector<Case> cases = {
        {R"({"expires_at_unix_secs": 1})", ToolRowStatus::OauthExpired},
        {R"({"expires_at_unix_secs": 100})", ToolRowStatus::OauthExpired},
        {R"({"expires_at_unix_secs": 101})", ToolRowStatus::OauthConnected},
        {R"({"expires_at_unix_secs": "1"})", ToolRowStatus::OauthConnected},
        {R"({"expires_at_unix_secs": -5})", ToolRowStatus::OauthConnected},
        {R"({"access_token": "t"})", ToolRowStatus::OauthConnected},
        {R"([1, 2])", ToolRowStatus::OauthConnected},
        {"not json", ToolRowStatus::NotConfigured},
    };
    for (const auto& c : cases) {
        std::ofstream(oauth / "google_meet.json", std::ios::trunc) << c.text;
        EXPECT_EQ(tool_row_status(meet, services_with(env, dir.path())), c.want) << c.text;
    }
}

TEST(StoreCredential, MessagesAndTheEnvFile) {
    qorva_testkit::TempDir dir;
    const qorva_base::MapEnvironment env;
    const auto services = services_with(env, dir.path());
    EXPECT_FALSE(open_credential_entry(row_index("voice_mode")));
    EXPECT_FALSE(open_credential_entry(row_index("spotify")));

    auto entry = *open_credential_entry(row_index("postgres_schema"));
    entry.input.set_value("   ");
    EXPECT_FALSE(store_credential(entry, services));
    EXPECT_EQ(entry.message, "Value is empty — type a credential or press esc to cancel.");
    EXPECT_FALSE(entry.ok);
    entry.input.set_value("  postgres://db  ");
    EXPECT_TRUE(store_credential(entry, services));
    EXPECT_EQ(entry.message, "Saved DATABASE_URL to ~/.quorvel/.env · applying to this session");
    EXPECT_TRUE(entry.ok);
    std::ifstream in(dir.path() / ".quorvel" / ".env");
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_NE(ss.str().find("DATABASE_URL=\"  postgres://db  \""), std::string::npos) << "stored untrimmed:\n" << ss.str();

    entry.variable = 3;
    EXPECT_FALSE(store_credential(entry, services));
    EXPECT_EQ(entry.message, "This provider has no env-var-based credentials.");

    auto homeless = *open_credential_entry(row_index("Groq"));
    homeless.input.set_value("gsk");
    EXPECT_FALSE(store_credential(homeless, services_with(env, std::nullopt)));
    EXPECT_EQ(homeless.message, "Cannot find home directory; aborting save.");

    const auto blocker = dir.path() / "file";
    std::ofstream(blocker) << "x";
    auto failing = *open_credential_entry(row_index("Groq"));
    failing.input.set_value("gsk");
    EXPECT_FALSE(store_credential(failing, services_with(env, blocker)));
    EXPECT_TRUE(failing.message.starts_with("Save failed: ")) << failing.message;
}

TEST(ToolsPage, DrawnWithThePopup) {
    const qorva_base::MapEnvironment env{{"TAVILY_API_KEY", "tvly"}, {"HASS_URL", "http://ha"}};
    const auto services = services_with(env, std::nullopt);
    const Theme theme = testing::slot_theme();
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, 90, 80});
    draw_tools_page(buf, buf.area(), 2, services, theme);
    testing::expect_golden("settings_tools_90x80", testing::screen_text(buf));
    auto entry = *open_credential_entry(2);
    entry.input.set_value(std::string(40, 'k'));
    draw_credential_popup(buf, qorva_term::Rect{0, 0, 90, 30}, entry, theme);
    const std::string text = testing::screen_text(buf);
    EXPECT_NE(text.find(std::string(40, '*') + "_"), std::string::npos);
    EXPECT_EQ(text.find("kkkk"), std::string::npos) << "the typed text is never shown";
    qorva_term::Buffer small(qorva_term::Rect{0, 0, 60, 14});
    draw_tools_page(small, small.area(), 0, services, theme);
    draw_credential_popup(small, small.area(), entry, theme);
    testing::expect_golden("settings_credential_popup_60x14", testing::screen_text(small));
}

} // namespace
} // namespace qorva_cli::tui
