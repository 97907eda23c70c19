// The configuration onboarding writes and how its path is shown.

#include <qorva_cli/tui/surfaces/onboarding/save.hpp>

#include <qorva_cli/tui/surfaces/onboarding/onboarding.hpp>

#include "../../tui_testing.hpp"

#include <qorva_config/loader.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace qorva_cli::tui {
namespace {

using testing::read_file;

TEST(WriteOnboardingConfig, SortedTablesAndTheRefusalOfASecondWrite) {
    qorva_testkit::TempHome home;
    const auto path = qorva_config::user_config_path();
    struct Case {
        std::string name;
        std::vector<OnboardingProviderEntry> entries;
        std::optional<std::string_view> user;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"nothing", {}, std::nullopt, "[default]\n"},
        {"blank user", {}, "   ", "[default]\n"},
        {"no default model for groq",
         {{"groq", "gsk_1"}, {"anthropic", "sk-ant-1"}},
         " Ada ",
         "[default]\nprovider = \"groq\"\nuser = \"Ada\"\n\n[providers.anthropic]\napi_key = \"sk-ant-1\"\n\n"
         "[providers.groq]\napi_key = \"gsk_1\"\n"},
        {"later entry of a name wins",
         {{"gemini", "AIza1"}, {"gemini", "AIza2"}},
         std::nullopt,
         "[default]\nmodel = \"gemini-2.5-pro\"\nprovider = \"gemini\"\n\n[providers.gemini]\napi_key = \"AIza2\"\n"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(path);
        auto written = write_onboarding_config(c.entries, c.user, /*overwrite=*/true);
        ASSERT_TRUE(written) << c.name << ": " << written.error().display_chain();
        EXPECT_EQ(*written, path) << c.name;
        EXPECT_EQ(read_file(path), c.want) << c.name;
        struct stat st{};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
    auto refused = write_onboarding_config({{"openai", "sk-proj-1"}}, std::nullopt, /*overwrite=*/false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display_chain(),
              "config already exists at " + path.string() + " — edit it directly or via /config");
    EXPECT_EQ(read_file(path), cases.back().want) << "a refused write changes nothing";
}

TEST(WriteOnboardingConfig, AnOverwriteSetsTheChoicesWhereTheyStandAndKeepsTheRest) {
    qorva_testkit::TempHome home;
    const auto path = qorva_config::user_config_path();
    std::filesystem::create_directories(path.parent_path());
    const std::string before = "# my settings\n[default]\nprovider = \"openai\"  # for now\nmax_turns = 9\n\n"
                               "# keys\n[providers.openai]\napi_key = \"sk-proj-1\"\n";
    std::ofstream(path) << before;
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    auto written = write_onboarding_config({{"gemini", "AIza1"}}, "Ada", /*overwrite=*/true);
    ASSERT_TRUE(written) << written.error().display_chain();
    EXPECT_EQ(read_file(path), "# my settings\n[default]\nprovider = \"gemini\"  # for now\nmax_turns = 9\n"
                               "model = \"gemini-2.5-pro\"\nuser = \"Ada\"\n\n"
                               "# keys\n[providers.openai]\napi_key = \"sk-proj-1\"\n\n[providers.gemini]\napi_key = \"AIza1\"\n");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WriteOnboardingConfig, TheWrittenFileLoadsWithItsKey) {
    qorva_testkit::TempHome home;
    ASSERT_TRUE(write_onboarding_config({{"anthropic", "sk-ant-loaded"}}, "Ada", false));
    auto loaded = qorva_config::load_config(qorva_config::ConfigOverrides{});
    ASSERT_TRUE(loaded) << loaded.error().display();
    EXPECT_EQ(loaded->provider_name, "anthropic");
    EXPECT_EQ(loaded->api_key, "sk-ant-loaded");
    EXPECT_EQ(loaded->model, "claude-sonnet-4-6");
    EXPECT_EQ(qorva_config::configured_user_name(), std::optional<std::string>("Ada"));
}

TEST(WriteOnboardingConfig, ADirectoryThatCannotBeMadeIsReported) {
    qorva_testkit::TempHome home;
    const auto blocker = home.root() / "blocker";
    std::ofstream(blocker) << "a file";
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", (blocker / "sub").string()}};
    auto failed = write_onboarding_config({{"groq", "gsk"}}, std::nullopt, false, env);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().display_chain().starts_with("creating config dir " + (blocker / "sub").string() + ": "))
        << failed.error().display_chain();
}

TEST(SaveOnboardingChoices, KeepsThePathOrTheErrorAsTheSaveResult) {
    qorva_testkit::TempHome home;
    OnboardingServices services;
    services.config_path = [] { return qorva_config::user_config_path(); };
    OnboardingSurface w({}, services);
    w.saved = {{providers::ProviderId::Groq, "gsk_1", std::nullopt}};
    w.name_input.set_value("   ");
    save_onboarding_choices(w, false);
    ASSERT_TRUE(w.save_result);
    EXPECT_EQ(*w.save_result, (SaveResult{false, qorva_config::user_config_path().string()}));
    EXPECT_EQ(read_file(qorva_config::user_config_path()), "[default]\nprovider = \"groq\"\n\n[providers.groq]\napi_key = \"gsk_1\"\n");
    save_onboarding_choices(w, false);
    ASSERT_TRUE(w.save_result);
    EXPECT_TRUE(w.save_result->failed);
    EXPECT_TRUE(w.save_result->text.starts_with("config already exists at ")) << w.save_result->text;
}

TEST(ShortenHomePath, Table) {
    struct Case {
        std::string path;
        std::optional<std::string> home;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"/home/ada/.local/share/q/config.toml", "/home/ada", "~/.local/share/q/config.toml"},
        {"/home/ada", "/home/ada", "~"},
        {"/srv/q/config.toml", "/home/ada", "/srv/q/config.toml"},
        {"/home/ada2/x", "/home/ada", "~2/x"},
        {"/home/ada/x", std::nullopt, "/home/ada/x"},
        {"/home/ada/x", "", "/home/ada/x"},
    };
    for (const auto& c : cases) {
        qorva_base::MapEnvironment env;
        if (c.home) env = qorva_base::MapEnvironment{{"HOME", *c.home}};
        EXPECT_EQ(shorten_home_path(c.path, env), c.want) << c.path;
    }
}

} // namespace
} // namespace qorva_cli::tui
