// The first-run wizard: the environment scan, every step's keys, pastes, the live key check and
// the Ollama probe against loopback servers, what is written when, and each step drawn.

#include <qorva_cli/tui/surfaces/onboarding/onboarding.hpp>
#include <qorva_cli/tui/surfaces/onboarding/screens.hpp>
#include <qorva_cli/tui/surfaces/surfaces.hpp>

#include "../screen_testing.hpp"

#include <qorva_config/loader.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace qorva_cli::tui {
namespace {

using P = providers::ProviderId;
using qorva_term::Key;
using qorva_term::KeyCode;
using testing::expect_golden;
using testing::chr;
using testing::code;
using testing::read_file;
using testing::screen_text;

/// Services that never reach the network: every key is accepted unless it is "bad".
OnboardingServices offline(std::filesystem::path config) {
    OnboardingServices s;
    s.validate_key = [](P, const std::string& key, const std::optional<std::string>&) -> std::optional<std::string> {
        if (key.compare("sk-ant-bad") == 0) return std::string("key rejected (401)");
        return std::nullopt;
    };
    s.probe_ollama = [] { return OllamaAnswer{}; };
    s.config_path = [config = std::move(config)] { return config; };
    return s;
}

/// Draws until the wizard has taken up its running check (or a generous bound passes).
void settle(OnboardingSurface& w, App& app) {
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, 100, 40});
    for (int i = 0; i < 2000 && (w.validation_channel || w.ollama_channel); ++i) {
        qorva_term::Frame frame{buf, std::nullopt};
        w.draw(frame, buf.area(), app, testing::slot_theme());
        if (w.validation_channel || w.ollama_channel) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string render(OnboardingSurface& w, std::uint16_t width, std::uint16_t height) {
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, width, height});
    qorva_term::Frame frame{buf, std::nullopt};
    App app(SurfaceKind::Onboarding);
    draw_onboarding_step(w, frame, buf.area(), testing::slot_theme());
    return screen_text(buf);
}

TEST(ScanProviderKeys, TakesTrimmedKeysInOrderAndTheFirstOfEachProvider) {
    struct Case {
        std::string name;
        qorva_base::MapEnvironment env;
        std::vector<DetectedKey> want;
    };
    const std::vector<Case> cases = {
        {"none", {}, {}},
        {"google alone", {{"GOOGLE_API_KEY", "AIza1"}, {"GEMINI_API_KEY", "   "}}, {{"AIza1", "GOOGLE_API_KEY", P::Gemini}}},
        {"gemini wins", {{"GOOGLE_API_KEY", "AIza1"}, {"GEMINI_API_KEY", "AIza2"}}, {{"AIza2", "GEMINI_API_KEY", P::Gemini}}},
        {"trimmed, in scan order",
         {{"GROQ_API_KEY", " gsk_1 \n"}, {"ANTHROPIC_API_KEY", "sk-ant-1"}, {"PERPLEXITY_API_KEY", "pplx-1"}},
         {{"sk-ant-1", "ANTHROPIC_API_KEY", P::Anthropic}, {"gsk_1", "GROQ_API_KEY", P::Groq}, {"pplx-1", "PERPLEXITY_API_KEY", P::Perplexity}}},
        {"not UTF-8", {{"OPENAI_API_KEY", "sk-\xff"}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(scan_provider_keys(c.env), c.want) << c.name;
}

class Onboarding : public ::testing::Test {
protected:
    qorva_testkit::TempHome home;
    App app{SurfaceKind::Onboarding};
    std::filesystem::path config = qorva_config::user_config_path();

    OnboardingSurface wizard(std::vector<DetectedKey> detected = {}) { return OnboardingSurface(std::move(detected), offline(config)); }
};

TEST_F(Onboarding, ConnectChoicesWrapAndShortcutsLeadOn) {
    auto w = wizard();
    EXPECT_EQ(w.choice, ConnectChoice::ApiKey);
    (void)w.handle_key(code(KeyCode::Up), app);
    EXPECT_EQ(w.choice, ConnectChoice::Skip);
    (void)w.handle_key(chr(U'j'), app);
    EXPECT_EQ(w.choice, ConnectChoice::ApiKey);
    (void)w.handle_key(code(KeyCode::Down), app);
    EXPECT_EQ(w.choice, ConnectChoice::Ollama);
    (void)w.handle_key(chr(U'k'), app);
    EXPECT_EQ(w.choice, ConnectChoice::ApiKey);
    (void)w.handle_key(code(KeyCode::Enter), app);
    EXPECT_TRUE(w.editing_key);
    (void)w.handle_key(code(KeyCode::Esc), app);
    EXPECT_FALSE(w.editing_key);
    (void)w.handle_key(chr(U's'), app);
    EXPECT_EQ(w.step, OnboardingStep::Ready);
    EXPECT_EQ(w.mode, ConnectMode::Skipped);
    EXPECT_EQ(w.choice, ConnectChoice::Skip);
    EXPECT_FALSE(std::filesystem::exists(config)) << "skip writes nothing";
    (void)w.handle_key(code(KeyCode::Esc), app);
    EXPECT_EQ(w.step, OnboardingStep::Connect);
    EXPECT_EQ(w.mode, ConnectMode::Unset);
}

TEST_F(Onboarding, BlankKeyDoesNothingAndUnknownKeysGoToThePickList) {
    auto w = wizard();
    (void)w.handle_key(code(KeyCode::Enter), app);
    w.handle_paste("   ", app);
    (void)w.handle_key(code(KeyCode::Enter), app);
    EXPECT_EQ(w.step, OnboardingStep::Connect);
    EXPECT_TRUE(w.editing_key);
    for (const std::string key : {"sk-abc123", "zzz-unknown"}) {
        w.key_input = qorva_term::TextInput();
        w.editing_key = true;
        w.step = OnboardingStep::Connect;
        w.handle_paste(key, app);
        (void)w.handle_key(code(KeyCode::Enter), app);
        EXPECT_EQ(w.step, OnboardingStep::PickProvider) << key;
        EXPECT_EQ(w.picked_provider, P::Anthropic) << key;
        (void)w.handle_key(code(KeyCode::Up), app);
        EXPECT_EQ(w.picked_provider, P::Moonshot) << "Up on the first wraps to Moonshot";
        (void)w.handle_key(chr(U'j'), app);
        EXPECT_EQ(w.picked_provider, P::Anthropic) << "Down on the last wraps to Anthropic";
        (void)w.handle_key(code(KeyCode::Esc), app);
        EXPECT_EQ(w.step, OnboardingStep::Connect);
        EXPECT_TRUE(w.editing_key);
    }
}

TEST_F(Onboarding, PasteDropsLineBreaksAndGoesOnlyToTheFocusedField) {
    auto w = wizard();
    w.handle_paste("sk-ant-x", app); // the key field is not focused
    EXPECT_EQ(w.key_input.value(), "");
    (void)w.handle_key(code(KeyCode::Enter), app);
    w.handle_paste("sk-ant-\r\nab", app);
    w.handle_paste("\r\n", app);
    w.handle_paste("cd", app);
    EXPECT_EQ(w.key_input.value(), "sk-ant-abcd");
    EXPECT_EQ(w.key_input.cursor(), 11u);
}

TEST_F(Onboarding, AcceptedKeyIsSavedTrimmedAndTheNameStepWritesTheConfig) {
    auto w = wizard();
    (void)w.handle_key(code(KeyCode::Enter), app);
    w.handle_paste("  sk-ant-good  ", app);
    (void)w.handle_key(code(KeyCode::Enter), app);
    EXPECT_EQ(w.step, OnboardingStep::Validating);
    EXPECT_EQ(w.validating_provider, P::Anthropic);
    settle(w, app);
    ASSERT_EQ(w.step, OnboardingStep::KeysSaved);
    EXPECT_EQ(w.saved, (std::vector<SavedKey>{{P::Anthropic, "sk-ant-good", std::nullopt}}));
    EXPECT_EQ(w.key_input.value(), "");
    EXPECT_TRUE(w.continue_selected) << "nothing detected: every detected provider is saved";
    (void)w.handle_key(code(KeyCode::Enter), app);
    ASSERT_EQ(w.step, OnboardingStep::Name);
    for (char32_t c : std::u32string(U"Ada ")) (void)w.handle_key(chr(c), app);
    (void)w.handle_key(code(KeyCode::Esc), app);
    EXPECT_EQ(w.step, OnboardingStep::KeysSaved);
    (void)w.handle_key(chr(U' '), app);
    (void)w.handle_key(code(KeyCode::Enter), app);
    ASSERT_EQ(w.step, OnboardingStep::Ready);
    EXPECT_EQ(w.mode, ConnectMode::Keys);
    ASSERT_TRUE(w.save_result);
    EXPECT_FALSE(w.save_result->failed) << w.save_result->text;
    EXPECT_EQ(read_file(config), "[default]\nmodel = \"claude-sonnet-4-6\"\nprovider = \"anthropic\"\nuser = \"Ada\"\n\n"
                                 "[providers.anthropic]\napi_key = \"sk-ant-good\"\n");
    struct stat st{};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(w.handle_key(code(KeyCode::Enter), app), SurfaceOutcome{outcome::SwitchTo{SurfaceKind::Workspace}});
}

TEST_F(Onboarding, RejectedKeyShowsItsErrorUnderTheKeyField) {
    auto w = wizard();
    (void)w.handle_key(code(KeyCode::Enter), app);
    w.handle_paste("sk-ant-bad", app);
    (void)w.handle_key(code(KeyCode::Enter), app);
    settle(w, app);
    EXPECT_EQ(w.step, OnboardingStep::Connect);
    EXPECT_TRUE(w.editing_key);
    ASSERT_TRUE(w.validation_error);
    EXPECT_EQ(*w.validation_error, (std::pair<P, std::string>{P::Anthropic, "key rejected (401)"}));
    EXPECT_TRUE(w.saved.empty());
    expect_golden("onboarding_connect_rejected_90x30", render(w, 90, 30));
}

TEST_F(Onboarding, EscDuringACheckDropsItsResult) {
    auto services = offline(config);
    auto gate = std::make_shared<std::atomic<bool>>(false);
    services.validate_key = [gate](P, std::string, std::optional<std::string>) -> std::optional<std::string> {
        while (!gate->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return std::nullopt;
    };
    OnboardingSurface w({}, services);
    (void)w.handle_key(code(KeyCode::Enter), app);
    w.handle_paste("gsk_key", app);
    (void)w.handle_key(code(KeyCode::Enter), app);
    ASSERT_EQ(w.step, OnboardingStep::Validating);
    (void)w.handle_key(chr(U'x'), app);
    EXPECT_EQ(w.step, OnboardingStep::Validating) << "other keys are ignored";
    (void)w.handle_key(code(KeyCode::Esc), app);
    EXPECT_EQ(w.step, OnboardingStep::Connect);
    EXPECT_TRUE(w.editing_key);
    gate->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.take_up_results();
    EXPECT_TRUE(w.saved.empty());
    EXPECT_EQ(w.step, OnboardingStep::Connect);
}

TEST_F(Onboarding, DetectedKeysByNumberAndAll) {
    const std::vector<DetectedKey> detected = {{"sk-ant-1", "ANTHROPIC_API_KEY", P::Anthropic}, {"gsk_1", "GROQ_API_KEY", P::Groq}};
    auto w = wizard(detected);
    (void)w.handle_key(chr(U'7'), app);
    EXPECT_EQ(w.step, OnboardingStep::Connect) << "no seventh key";
    (void)w.handle_key(chr(U'2'), app);
    EXPECT_EQ(w.step, OnboardingStep::Validating);
    EXPECT_EQ(w.validating_provider, P::Groq);
    settle(w, app);
    ASSERT_EQ(w.step, OnboardingStep::KeysSaved);
    EXPECT_FALSE(w.continue_selected) << "Anthropic is still to be added";
    (void)w.handle_key(code(KeyCode::Enter), app); // Add another provider
    EXPECT_EQ(w.step, OnboardingStep::Connect);
    EXPECT_TRUE(w.editing_key);
    EXPECT_EQ(w.key_input.value(), "");
    (void)w.handle_key(code(KeyCode::Esc), app);
    (void)w.handle_key(chr(U'a'), app);
    EXPECT_EQ(w.step, OnboardingStep::Name);
    EXPECT_EQ(w.saved, (std::vector<SavedKey>{{P::Groq, "gsk_1", std::nullopt}, {P::Anthropic, "sk-ant-1", std::nullopt}})) << "Groq is not added twice";

    auto single = wizard({detected[0]});
    (void)single.handle_key(chr(U'a'), app);
    EXPECT_EQ(single.step, OnboardingStep::Connect) << "one detected key: \"a\" does nothing";
}

TEST_F(Onboarding, AnExistingConfigIsKeptOrOverwritten) {
    std::filesystem::create_directories(config.parent_path());
    std::ofstream(config) << "[default]\nprovider = \"openai\"\n";
    for (const bool overwrite : {false, true}) {
        auto w = wizard({{"sk-ant-1", "ANTHROPIC_API_KEY", P::Anthropic}, {"gsk_1", "GROQ_API_KEY", P::Groq}});
        (void)w.handle_key(chr(U'a'), app);
        (void)w.handle_key(code(KeyCode::Enter), app);
        ASSERT_EQ(w.step, OnboardingStep::Ready);
        ASSERT_TRUE(w.existing_config);
        EXPECT_TRUE(w.keep_existing);
        EXPECT_FALSE(w.save_result);
        if (!overwrite) {
            OnboardingSurface shown = wizard(w.detected);
            shown.step = w.step;
            shown.mode = w.mode;
            shown.saved = w.saved;
            shown.existing_config = "/home/ada/.local/share/quorvel-core/config.toml";
            expect_golden("onboarding_ready_existing_80x24", render(shown, 80, 24));
        }
        if (overwrite) (void)w.handle_key(chr(U'j'), app);
        EXPECT_EQ(w.handle_key(chr(U' '), app), SurfaceOutcome{outcome::SwitchTo{SurfaceKind::Workspace}});
        EXPECT_FALSE(w.existing_config);
        const std::string text = read_file(config);
        if (overwrite) {
            // The choices are set in the file where they stand; the rest of it stays.
            EXPECT_EQ(text, "[default]\nprovider = \"anthropic\"\nmodel = \"claude-sonnet-4-6\"\n\n"
                            "[providers.anthropic]\napi_key = \"sk-ant-1\"\n\n[providers.groq]\napi_key = \"gsk_1\"\n");
        } else {
            EXPECT_EQ(text, "[default]\nprovider = \"openai\"\n");
        }
    }
}

TEST_F(Onboarding, TheLiveCheckAsksTheProviderOverLoopback) {
    for (const int status : {200, 401}) {
        qorva_testkit::LoopbackServer server;
        server.enqueue(qorva_testkit::Response::json(status, R"({"data":[]})"));
        qorva_testkit::EnvScope env({{"GROQ_API_BASE", server.url() + "/"}});
        OnboardingSurface w({}, OnboardingServices::real());
        (void)w.handle_key(code(KeyCode::Enter), app);
        w.handle_paste("gsk_live", app);
        (void)w.handle_key(code(KeyCode::Enter), app);
        settle(w, app);
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].header("authorization"), std::optional<std::string>("Bearer gsk_live"));
        if (status == 200) {
            EXPECT_EQ(w.step, OnboardingStep::KeysSaved);
            EXPECT_EQ(w.saved, (std::vector<SavedKey>{{P::Groq, "gsk_live", std::nullopt}}));
        } else {
            EXPECT_EQ(w.step, OnboardingStep::Connect);
            ASSERT_TRUE(w.validation_error);
            EXPECT_EQ(w.validation_error->second, "key rejected (401)");
        }
    }
}

TEST_F(Onboarding, AKeyCheckedAtANamedEndpointIsSavedWithIt) {
    struct Case {
        std::string name;
        std::optional<std::string> given;  // --base-url
        std::optional<std::string> env;    // BASE_URL
    };
    const Case cases[] = {{"command line", "/v1", std::nullopt}, {"environment", std::nullopt, "/v1/"}};
    for (const auto& c : cases) {
        std::filesystem::remove(config);
        qorva_testkit::LoopbackServer server;
        server.enqueue(qorva_testkit::Response::json(200, R"({"data":[]})"));
        const std::string base = server.url() + c.given.value_or(c.env.value_or(""));
        std::optional<qorva_testkit::EnvScope> scope;
        if (c.env) scope.emplace(std::initializer_list<std::pair<std::string, std::optional<std::string>>>{{"BASE_URL", base}});
        App started(SurfaceKind::Onboarding);
        if (c.given) started.base_url_override = base;
        OnboardingSurface w({}, OnboardingServices::real());
        (void)w.handle_key(code(KeyCode::Enter), started);
        w.handle_paste("sk-proj-live", started);
        (void)w.handle_key(code(KeyCode::Enter), started);
        settle(w, started);
        ASSERT_EQ(server.requests().size(), 1u) << c.name;
        EXPECT_EQ(server.requests()[0].path(), "/v1/models") << c.name << ": one version segment";
        ASSERT_EQ(w.step, OnboardingStep::KeysSaved) << c.name;
        EXPECT_EQ(w.saved, (std::vector<SavedKey>{{P::OpenAi, "sk-proj-live", base}})) << c.name;
        (void)w.handle_key(code(KeyCode::Enter), started);
        (void)w.handle_key(code(KeyCode::Enter), started);
        ASSERT_EQ(w.step, OnboardingStep::Ready) << c.name;
        EXPECT_EQ(read_file(config), "[default]\nmodel = \"gpt-4o\"\nprovider = \"openai\"\n\n[providers.openai]\n"
                                     "api_key = \"sk-proj-live\"\nbase_url = \"" + base + "\"\n")
            << c.name;
        EXPECT_NE(render(w, 100, 40).find("OpenAI endpoint: " + base), std::string::npos) << c.name << "\n"
                                                                                          << render(w, 100, 40);
        // The next plain start (no --base-url, no BASE_URL) goes to the same endpoint.
        scope.reset();
        qorva_testkit::EnvScope plain({{"BASE_URL", std::nullopt}, {"OPENAI_API_KEY", std::nullopt}});
        auto loaded = qorva_config::load_config(qorva_config::ConfigOverrides{});
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_EQ(loaded->base_url, base) << c.name;
        EXPECT_EQ(loaded->api_key, "sk-proj-live") << c.name;
    }
}

TEST_F(Onboarding, OllamaAnswerWritesTheOllamaProviderOnlyWithoutAConfig) {
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::json(404, "{}"));
    qorva_testkit::EnvScope env({{"OLLAMA_BASE_URL", server.url() + "/v1/chat/completions"}});
    OnboardingSurface w({}, OnboardingServices::real());
    (void)w.handle_key(chr(U'o'), app);
    EXPECT_EQ(w.step, OnboardingStep::ProbingOllama);
    EXPECT_EQ(w.mode, ConnectMode::Ollama);
    settle(w, app);
    EXPECT_EQ(w.step, OnboardingStep::Ready);
    EXPECT_EQ(w.ollama_reachable, OllamaReachability::Reachable) << "any answer counts";
    EXPECT_EQ(read_file(config), "[default]\nprovider = \"ollama\"\n\n[providers.ollama]\napi_key = \"ollama\"\n");
    ASSERT_TRUE(w.save_result);
    EXPECT_EQ(w.save_result->text, config.string()) << "QUORVEL_HOME lies beside HOME, not inside it";

    // A second probe with the file present writes nothing and shows no save line.
    std::ofstream(config) << "# mine\n";
    server.enqueue(qorva_testkit::Response::json(200, "{}"));
    OnboardingSurface again({}, OnboardingServices::real());
    (void)again.handle_key(chr(U'o'), app);
    settle(again, app);
    EXPECT_EQ(again.step, OnboardingStep::Ready);
    EXPECT_FALSE(again.save_result);
    EXPECT_EQ(read_file(config), "# mine\n");
}

TEST_F(Onboarding, OllamaRecordsTheModelItFoundOrTheOnePicked) {
    struct Case {
        std::string tags;         // the server's /api/tags answer
        std::vector<KeyCode> keys; // pressed on the pick step
        std::string model;        // "" when none is written
    };
    const Case cases[] = {
        {R"({"models":[{"name":"qwen2:0.5b"}]})", {}, "qwen2:0.5b"},
        {R"({"models":[{"name":"llama3:8b"},{"name":"phi3"},{"name":"mistral"}]})", {KeyCode::Down, KeyCode::Enter}, "phi3"},
        {R"({"models":[{"name":"llama3:8b"},{"name":"phi3"}]})", {KeyCode::Up, KeyCode::Enter}, "phi3"},
        {R"({"models":[]})", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tags);
        std::filesystem::remove(config);
        qorva_testkit::LoopbackServer server;
        server.enqueue(qorva_testkit::Response::json(200, c.tags));
        qorva_testkit::EnvScope env({{"OLLAMA_BASE_URL", server.url() + "/api/chat"}});
        OnboardingSurface w({}, OnboardingServices::real());
        (void)w.handle_key(chr(U'o'), app);
        settle(w, app);
        if (!c.keys.empty()) {
            ASSERT_EQ(w.step, OnboardingStep::PickOllamaModel);
            EXPECT_FALSE(std::filesystem::exists(config)) << "nothing is written before the pick";
            for (KeyCode k : c.keys) (void)w.handle_key(code(k), app);
        }
        EXPECT_EQ(w.step, OnboardingStep::Ready);
        const std::string model = c.model.empty() ? "" : "model = \"" + c.model + "\"\n";
        EXPECT_EQ(read_file(config),
                  "[default]\n" + model + "provider = \"ollama\"\n\n[providers.ollama]\napi_key = \"ollama\"\n");
        ASSERT_EQ(server.requests().size(), 1u);
        EXPECT_EQ(server.requests()[0].path(), "/api/tags");
    }
}

TEST_F(Onboarding, OllamaWithoutAnswerStillSavesTheChoice) {
    auto w = wizard();
    (void)w.handle_key(code(KeyCode::Down), app);
    (void)w.handle_key(code(KeyCode::Enter), app);
    EXPECT_EQ(w.step, OnboardingStep::ProbingOllama);
    expect_golden("onboarding_probing_80x24", render(w, 80, 24));
    settle(w, app);
    EXPECT_EQ(w.step, OnboardingStep::Ready);
    EXPECT_EQ(w.ollama_reachable, OllamaReachability::Unreachable);
    EXPECT_TRUE(std::filesystem::exists(config));
    w.save_result = SaveResult{false, "~/q/config.toml"};
    expect_golden("onboarding_ready_ollama_unreachable_80x24", render(w, 80, 24));
}

TEST_F(Onboarding, StepsDrawn) {
    const std::vector<DetectedKey> detected = {{"sk-ant-1", "ANTHROPIC_API_KEY", P::Anthropic}, {"gsk_1", "GROQ_API_KEY", P::Groq}};
    auto w = wizard();
    expect_golden("onboarding_connect_100x30", render(w, 100, 30));
    auto d = wizard(detected);
    d.editing_key = true;
    d.handle_paste("sk-proj-abc", app);
    expect_golden("onboarding_connect_detected_100x34", render(d, 100, 34));
    d.key_input.set_value("sk-zzz");
    d.choice = ConnectChoice::Skip;
    d.editing_key = false;
    expect_golden("onboarding_connect_small_60x12", render(d, 60, 12));

    d.step = OnboardingStep::PickProvider;
    d.picked_provider = P::Perplexity;
    expect_golden("onboarding_pick_70x24", render(d, 70, 24));
    expect_golden("onboarding_pick_scrolled_70x12", render(d, 70, 12));
    d.step = OnboardingStep::Validating;
    d.validating_provider = P::Groq;
    expect_golden("onboarding_validating_70x14", render(d, 70, 14));
    d.step = OnboardingStep::KeysSaved;
    d.saved = {{P::Anthropic, "k", std::nullopt}, {P::OpenAi, "k", std::nullopt}};
    d.continue_selected = false;
    expect_golden("onboarding_keys_saved_70x16", render(d, 70, 16));
    d.step = OnboardingStep::Name;
    d.name_input.set_value("Ada 漢字");
    expect_golden("onboarding_name_70x14", render(d, 70, 14));
    d.step = OnboardingStep::Ready;
    d.mode = ConnectMode::Keys;
    d.save_result = SaveResult{true, "writing config to /x/config.toml: Permission denied"};
    expect_golden("onboarding_ready_keys_70x16", render(d, 70, 16));
}

TEST_F(Onboarding, FieldsShowMaskedKeysAndPlaceTheCursor) {
    auto w = wizard();
    qorva_term::Buffer buf(qorva_term::Rect{0, 0, 100, 30});
    qorva_term::Frame frame{buf, std::nullopt};
    const Theme theme = testing::slot_theme();
    draw_onboarding_step(w, frame, buf.area(), theme);
    EXPECT_FALSE(frame.cursor) << "no focused field";
    EXPECT_EQ(testing::colour_name(buf.at(11, 15).fg), "border_strong") << "unfocused field border";
    EXPECT_EQ(testing::colour_name(buf.at(10, 2).fg), "border_strong") << "card border";
    EXPECT_EQ(buf.at(12, 2).symbol, "C") << "the title on the top border";
    EXPECT_EQ(testing::colour_name(buf.at(12, 2).fg), "text_faint");
    EXPECT_TRUE(has(buf.at(12, 2).modifiers, qorva_term::Modifier::Bold));
    w.editing_key = true;
    w.handle_paste("sk-ant-secret", app);
    draw_onboarding_step(w, frame, buf.area(), theme);
    const std::string text = screen_text(buf);
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_NE(text.find("› •••••••••••••"), std::string::npos) << text;
    ASSERT_TRUE(frame.cursor);
    // The card (80 wide) starts at column 10; the field's inner line at 12, the text after "› ".
    EXPECT_EQ(frame.cursor->first, 12 + 2 + 13);
    const auto& border = buf.at(11, frame.cursor->second - 1);
    EXPECT_EQ(testing::colour_name(border.fg), "accent") << "focused field border";
    EXPECT_EQ(testing::colour_name(buf.at(0, 0).bg), "bg");
    EXPECT_EQ(testing::colour_name(buf.at(10, frame.cursor->second + 2).bg), "surface");
}

TEST(OnboardingDispatch, AFreshWizardScansTheEnvironmentAndDigitsReachIt) {
    qorva_testkit::TempHome home;
    qorva_testkit::EnvScope env({{"ANTHROPIC_API_KEY", " sk-ant-env "}, {"OPENAI_API_KEY", std::nullopt}});
    App app(SurfaceKind::Onboarding);
    Surfaces surfaces(app);
    auto* w = dynamic_cast<OnboardingSurface*>(&surfaces.active());
    ASSERT_NE(w, nullptr);
    ASSERT_FALSE(w->detected.empty());
    EXPECT_EQ(w->detected.front(), (DetectedKey{"sk-ant-env", "ANTHROPIC_API_KEY", P::Anthropic}));
    surfaces.handle_key(chr(U'9'), app);
    EXPECT_EQ(surfaces.active().kind(), SurfaceKind::Onboarding) << "digits are the wizard's";
}

} // namespace
} // namespace qorva_cli::tui
