// The first-run wizard in a real terminal: an empty QUORVEL_HOME opens it, a pasted key is
// checked against a loopback model list, a name is typed, the configuration is written 0600 and
// the workspace follows, rebound to the new provider.

#include "tui/tmux_pane.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/ollama.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace qorva_cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace wizard_terminal_test {
/// The first line of the last message a chat request sends: the user's words, before any reminder
/// the program puts after them.
std::string user_words_of(const qorva_testkit::Request& request) {
    const std::string content = request.json_body()["messages"].back()["content"].get<std::string>();
    return content.substr(0, content.find('\n'));
}
} // namespace wizard_terminal_test
using wizard_terminal_test::user_words_of;

TEST(WizardTerminal, AnEmptyHomeOpensTheWizardAndAPastedKeyConnects) {
    if (auto why = testing::missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::json(200, R"({"data":[]})"));
    testing::Tmux t(home, {}, {{"ANTHROPIC_API_BASE", server.url()}});
    ASSERT_TRUE(t.started());
    t.wait_for("Connect a provider");
    t.keys({"Enter"});
    t.paste("sk-ant-pasted-key\n");
    auto screen = t.wait_for("Anthropic detected — press ⏎ to validate.");
    EXPECT_THAT(screen, Not(HasSubstr("sk-ant-pasted-key"))) << "the key is shown masked";
    t.keys({"Enter"});
    t.wait_for("Keys saved");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path(), "/v1/models");
    EXPECT_EQ(requests[0].header("x-api-key"), std::optional<std::string>("sk-ant-pasted-key"));
    t.keys({"Enter"});
    t.wait_for("What should I call you?");
    t.literal("Ada");
    t.keys({"Enter"});
    screen = t.wait_for("Welcome, Ada.");
    EXPECT_THAT(screen, HasSubstr("API key saved for Anthropic."));
    EXPECT_THAT(screen, HasSubstr("Saved to "));

    const auto config = home.quorvel_home() / "config.toml";
    struct stat st{};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::ifstream in(config);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[default]\nmodel = \"claude-sonnet-4-6\"\nprovider = \"anthropic\"\nuser = \"Ada\"\n\n"
                          "[providers.anthropic]\napi_key = \"sk-ant-pasted-key\"\n");

    // The workspace follows, its status row showing the model of the rebound session.
    t.keys({"Enter"});
    t.wait_for("claude-sonnet-4-6");
    t.keys({"C-c", "C-c"});
    screen = t.wait_for("extproc");
    EXPECT_THAT(screen, HasSubstr("EXIT=0"));
    testing::expect_terminal_restored(screen);
}

// A provider without a default model gets none from the wizard: the workspace that follows
// sends nothing until `/model` picks one, and then sends that one, never a blank model.
TEST(WizardTerminal, AProviderWithoutADefaultModelWaitsForOneAndSendsIt) {
    if (auto why = testing::missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::json(200, R"({"data":[]})"));
    server.enqueue(qorva_testkit::Response::sse(
        {{"data: " + nlohmann::json({{"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"content", "Hi there."}}},
                                                                          {"finish_reason", "stop"}}})},
                                     {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 2}}}})
                         .dump() +
          "\n\ndata: [DONE]\n\n"}}));
    testing::Tmux t(home, {}, {{"BASE_URL", server.url()}});
    ASSERT_TRUE(t.started());
    t.wait_for("Connect a provider");
    t.keys({"Enter"});
    t.paste("gsk_pasted-key\n");
    t.wait_for("Groq detected — press ⏎ to validate.");
    t.keys({"Enter"});
    t.wait_for("Keys saved");
    t.keys({"Enter"});
    t.wait_for("What should I call you?");
    t.keys({"Enter"});
    t.wait_for("Saved to ");
    t.keys({"Enter"});
    t.wait_for("groq has no default model.");
    t.literal("/model llama-3.3-70b-versatile");
    t.keys({"Enter"});
    t.wait_for("llama-3.3-70b-versatile │");
    EXPECT_EQ(server.request_count(), 1u) << "only the key check reached the endpoint";
    t.literal("hi");
    t.keys({"Enter"});
    t.wait_for("Hi there.");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].json_body().at("model"), "llama-3.3-70b-versatile");
    t.keys({"C-c", "C-c"});
    const auto screen = t.wait_for("extproc");
    EXPECT_THAT(screen, HasSubstr("EXIT=0"));
}

TEST(WizardTerminal, SetupOpensTheWizardOverAnExistingConfig) {
    if (auto why = testing::missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    std::filesystem::create_directories(home.quorvel_home());
    const auto config = home.quorvel_home() / "config.toml";
    std::ofstream(config) << "[default]\nprovider = \"groq\"\n";
    testing::Tmux t(home, {"setup"});
    ASSERT_TRUE(t.started());
    t.wait_for("Connect a provider");
    t.keys({"s"});
    t.wait_for("Skip for now.");
    t.keys({"Enter"});
    t.keys({"C-c", "C-c"});
    const auto screen = t.wait_for("extproc");
    EXPECT_THAT(screen, HasSubstr("EXIT=0"));
    std::ifstream in(config);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "[default]\nprovider = \"groq\"\n") << "skipping writes nothing";
}

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void leave(testing::Tmux& t) {
    t.keys({"C-c", "C-c"});
    const auto screen = t.wait_for("extproc");
    EXPECT_THAT(screen, HasSubstr("EXIT=0"));
    testing::expect_terminal_restored(screen);
}

/// The chat requests the scripted Ollama server received, in order.
std::vector<qorva_testkit::Request> chats(const qorva_testkit::LoopbackServer& server) {
    std::vector<qorva_testkit::Request> out;
    for (const auto& r : server.requests())
        if (r.path() == "/api/chat") out.push_back(r);
    return out;
}

TEST(WizardTerminal, TheOllamaPathEndsInAWorkspaceThatAnswersAndSoDoesTheNextStart) {
    if (auto why = testing::missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server(qorva_testkit::ollama_server({"qwen2:0.5b"}, {"Local ", "answer."}));
    const std::vector<std::pair<std::string, std::string>> env{{"OLLAMA_BASE_URL", server.url() + "/api/chat"}};
    {
        testing::Tmux t(home, {}, env);
        ASSERT_TRUE(t.started());
        t.wait_for("Connect a provider");
        t.keys({"o"});
        t.wait_for("Connected to Ollama.");
        t.keys({"Enter"});
        t.wait_for("ollama:qwen2:0.5b");
        t.literal("hello local");
        t.keys({"Enter"});
        const auto screen = t.wait_for("Local answer.");
        EXPECT_THAT(screen, Not(HasSubstr("No API key")));
        leave(t);
    }
    EXPECT_EQ(file_text(home.quorvel_home() / "config.toml"),
              "[default]\nmodel = \"qwen2:0.5b\"\nprovider = \"ollama\"\n\n[providers.ollama]\napi_key = \"ollama\"\n");
    auto sent = chats(server);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json_body()["model"], "qwen2:0.5b");
    // The user's words lead the message; a turn's skill hint may follow on lines of its own.
    EXPECT_EQ(user_words_of(sent[0]), "hello local");
    EXPECT_EQ(sent[0].header("authorization"), std::nullopt) << "the local server gets no key";

    // The next start reads the saved file: no wizard, the same server answers.
    testing::Tmux again(home, {}, env);
    ASSERT_TRUE(again.started());
    again.wait_for("◆ QUORVEL");
    again.literal("and again");
    again.keys({"Enter"});
    const auto screen = again.wait_for("Local answer.");
    EXPECT_THAT(screen, Not(HasSubstr("Connect a provider")));
    leave(again);
    sent = chats(server);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].json_body()["model"], "qwen2:0.5b");
    // The user's words lead the message; a turn's skill hint may follow on lines of its own.
    EXPECT_EQ(user_words_of(sent[1]), "and again");
}

TEST(WizardTerminal, ADetectedKeyIsCheckedAtTheBaseUrlGiven) {
    if (auto why = testing::missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::json(200, R"({"data":[]})"));
    testing::Tmux t(home, {"--base-url", server.url()}, {{"ANTHROPIC_API_KEY", "sk-ant-detected"}});
    ASSERT_TRUE(t.started());
    t.wait_for("ANTHROPIC_API_KEY");
    t.keys({"1"});
    t.wait_for("Keys saved");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path(), "/v1/models");
    EXPECT_EQ(requests[0].header("x-api-key"), std::optional<std::string>("sk-ant-detected"));
    leave(t);
}

TEST(WizardTerminal, AKeyCheckThatReachesNobodySaysSo) {
    if (auto why = testing::missing_tmux(); !why.empty()) GTEST_SKIP() << why;
    qorva_testkit::TempHome home;
    std::string nobody;
    {
        qorva_testkit::LoopbackServer gone;
        nobody = gone.url();
    }
    testing::Tmux t(home, {"--base-url", nobody}, {{"ANTHROPIC_API_KEY", "sk-ant-detected"}});
    ASSERT_TRUE(t.started());
    t.wait_for("ANTHROPIC_API_KEY");
    t.keys({"1"});
    const auto screen = t.wait_for("could not reach");
    EXPECT_THAT(screen, Not(HasSubstr("network error")));
    EXPECT_THAT(screen, Not(HasSubstr("Keys saved")));
    leave(t);
}

} // namespace
} // namespace qorva_cli
