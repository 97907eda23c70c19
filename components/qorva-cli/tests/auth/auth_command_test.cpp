// `quorvel-core auth`: keys added, listed and removed in a temporary QUORVEL_HOME by the real
// program, and the refusals with their exact texts.

#include "../cli_process.hpp"

#include <qorva_cli/auth/auth_command.hpp>

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

namespace qorva_cli {
namespace {

using testing::run_cli;

TEST(AuthKeyProgram, AddListRemoveKeepsTheEntrysOtherKeys) {
    qorva_testkit::TempHome home;
    const auto config = home.quorvel_home() / "config.toml";

    auto listed = run_cli({"auth", "list"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "No providers configured. Add one with `quorvel-core auth add <provider> <key>`.\n");

    home.dir().write("quorvel/config.toml", "[default]\nprovider = \"groq\"\n\n[providers.groq]\nbase_url = \"http://h\"\n");
    auto added = run_cli({"auth", "add", "groq", "  gsk_0123456789abcd ", "--no-validate"});
    EXPECT_EQ(added.code, 0) << added.err;
    // The table had a base URL but no key: this key is new.
    EXPECT_EQ(added.out, "Added API key for Groq (groq).\n");
    added = run_cli({"auth", "add", "groq", "  gsk_0123456789abcd ", "--no-validate"});
    EXPECT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.out, "Updated API key for Groq (groq).\n");
    auto fresh = run_cli({"auth", "add", "AutoDetect", "sk-ant-api03-zzzz1234", "--no-validate"});
    EXPECT_EQ(fresh.code, 0) << fresh.err;
    EXPECT_EQ(fresh.out, "Added API key for Anthropic (anthropic).\n");
    struct stat st{};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    listed = run_cli({"auth", "list"});
    EXPECT_EQ(listed.code, 0) << listed.err;
    EXPECT_EQ(listed.out, "PROVIDER       API KEY\n"
                          "anthropic      sk-a••••••••1234\n"
                          "groq           gsk_••••••••abcd\n");

    auto removed = run_cli({"auth", "remove", "groq"});
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed API key for Groq (groq).\n");
    const std::string text = home.dir().read("quorvel/config.toml");
    EXPECT_EQ(text.find("base_url"), std::string::npos) << text;
    EXPECT_NE(text.find("provider = \"groq\""), std::string::npos) << text;

    auto again = run_cli({"auth", "remove", "gemini"});
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "quorvel-core auth: no API key configured for Google Gemini (gemini)\n");
}

TEST(AuthKeyProgram, KeepsEveryLineOfACommentedFileButTheKeysItChanges) {
    qorva_testkit::TempHome home;
    const auto config = home.quorvel_home() / "config.toml";
    auto made = run_cli({"--init-config"});
    ASSERT_EQ(made.code, 0) << made.err;
    const std::string before = home.dir().read("quorvel/config.toml");
    ASSERT_GT(std::count(before.begin(), before.end(), '#'), 100);
    ASSERT_EQ(::chmod(config.c_str(), 0644), 0);

    auto added = run_cli({"auth", "add", "openai", "sk-proj-abcdefgh1234", "--no-validate"});
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.out, "Added API key for OpenAI (openai).\n");
    std::string expected = before;
    const std::string header = "[providers.openai]\n";
    expected.insert(expected.find(header) + header.size(), "api_key = \"sk-proj-abcdefgh1234\"\n");
    EXPECT_EQ(home.dir().read("quorvel/config.toml"), expected);
    struct stat st{};
    ASSERT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u); // the old file's mode does not carry over to one that holds a key

    auto removed = run_cli({"auth", "remove", "openai"});
    ASSERT_EQ(removed.code, 0) << removed.err;
    std::string after_remove = before;
    after_remove.erase(after_remove.find(header), header.size());
    EXPECT_EQ(home.dir().read("quorvel/config.toml"), after_remove);
}

TEST(AuthKeyProgram, ValidatesAgainstTheProvidersModelList) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::json(401, R"({"error":"bad key"})"));
    server.enqueue(qorva_testkit::Response::json(200, R"({"data":[]})"));
    const testing::CliOptions options{.env = {{"GROQ_API_BASE", server.url()}}};

    auto rejected = run_cli({"auth", "add", "groq", "gsk_bad"}, options);
    EXPECT_EQ(rejected.code, 1);
    EXPECT_EQ(rejected.out, "Validating Groq key…\n");
    EXPECT_EQ(rejected.err, "quorvel-core auth: Groq rejected the key: key rejected (401). Re-run with "
                            "`--no-validate` to store it anyway.\n");
    EXPECT_FALSE(std::filesystem::exists(home.quorvel_home() / "config.toml"));

    auto accepted = run_cli({"auth", "add", "groq", "gsk_good"}, options);
    EXPECT_EQ(accepted.code, 0) << accepted.err;
    EXPECT_EQ(accepted.out, "Validating Groq key…\nKey accepted by Groq.\nAdded API key for Groq (groq).\n");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("authorization"), std::optional<std::string>("Bearer gsk_good"));
}

TEST(AuthKeyProgram, ChecksTheKeyWhereRunsWouldGoAndSaysWhenNobodyAnswered) {
    struct Case {
        bool in_config; // the endpoint is the provider's base_url in config.toml, else BASE_URL
        bool listening;
    };
    for (const Case c : {Case{true, true}, Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(std::string(c.in_config ? "base_url" : "BASE_URL") + (c.listening ? "" : ", nobody listening"));
        qorva_testkit::TempHome home;
        std::optional<qorva_testkit::LoopbackServer> server(std::in_place);
        server->enqueue(qorva_testkit::Response::json(200, R"({"data":[]})"));
        const std::string url = server->url();
        if (!c.listening) server.reset();
        testing::CliOptions options;
        if (c.in_config) {
            std::filesystem::create_directories(home.quorvel_home());
            home.dir().write("quorvel/config.toml", "[providers.openai]\nbase_url = \"" + url + "\"\n");
        } else {
            options.env = {{"BASE_URL", url}};
        }
        auto run = run_cli({"auth", "add", "openai", "sk-proj-test"}, options);
        if (c.listening) {
            EXPECT_EQ(run.code, 0) << run.err;
            ASSERT_EQ(server->requests().size(), 1u);
            EXPECT_EQ(server->requests()[0].path(), "/v1/models");
            EXPECT_EQ(server->requests()[0].header("authorization"), std::optional<std::string>("Bearer sk-proj-test"));
        } else {
            EXPECT_EQ(run.code, 1);
            EXPECT_EQ(run.err, "quorvel-core auth: the OpenAI key was not checked: could not reach " + url +
                                   "/v1/models. Re-run with `--no-validate` to store it anyway.\n");
        }
    }
}

TEST(AuthKeyCommand, RefusalsLeaveTheFileAlone) {
    qorva_testkit::TempDir dir;
    const auto path = dir.file("config.toml");
    std::string printed;
    const auto out = [&](std::string_view text) { printed += text; };
    struct Case {
        AuthCommand command;
        std::string error;
    };
    const std::string slugs = "anthropic, openai, openrouter, gemini, groq, xai, mistral, deepseek, fireworks, "
                              "together, cerebras, perplexity, moonshot";
    const Case cases[] = {
        {AuthAdd{"openai", "   ", false}, "the API key is empty"},
        {AuthAdd{"OpenAI", "sk-x", true},
         "unknown provider 'OpenAI'. Known providers: " + slugs + ". Or pass `autodetect` to infer it from the key."},
        {AuthAdd{"autodetect", "sk-123", true},
         "could not autodetect the provider — this key shape is shared by several providers. Re-run with an "
         "explicit provider, e.g. `quorvel-core auth add openai <key>`"},
        {AuthAdd{"AUTODETECT", "plainkey", true},
         "could not autodetect the provider from this key. Re-run with an explicit provider, e.g. `quorvel-core auth "
         "add anthropic <key>`"},
        {AuthRemove{"autodetect"}, "unknown provider 'autodetect'. Known providers: " + slugs},
    };
    for (const auto& c : cases) {
        auto done = run_auth_command(c.command, path, out, qorva_base::MapEnvironment{});
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().display_chain(), c.error);
    }
    EXPECT_EQ(printed, "");
    EXPECT_FALSE(std::filesystem::exists(path));

    dir.write("config.toml", "providers = 3\n");
    auto not_table = run_auth_command(AuthAdd{"groq", "k", true}, path, out, qorva_base::MapEnvironment{});
    ASSERT_FALSE(not_table);
    EXPECT_EQ(not_table.error().display(), "`providers` in config is not a table");
    dir.write("config.toml", "[providers]\ngroq = 1\n");
    auto entry = run_auth_command(AuthAdd{"groq", "k", true}, path, out, qorva_base::MapEnvironment{});
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().display(), "`providers.groq` in config is not a table");
    EXPECT_EQ(dir.read("config.toml"), "[providers]\ngroq = 1\n");
}

} // namespace
} // namespace qorva_cli
