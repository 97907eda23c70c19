#include "cli_process.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <qorva_cli/secret_arguments.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {
namespace secret_arguments_test {

/// The words after hiding, from writable copies of `words` laid out as a process's own.
std::vector<std::string> hidden(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    hide_secret_arguments(static_cast<int>(words.size()), argv.data());
    return words;
}

TEST(HideSecretArguments, EverySpellingOfTheKeyIsOverwritten) {
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases{
        {{"quorvel-core", "-k", "sk-ant-1", "run it"},
         {"quorvel-core", "-k", "xxxxxxxx", "run it"}},
        {{"quorvel-core", "-ksk-ant-1", "run it"}, {"quorvel-core", "-kxxxxxxxx", "run it"}},
        {{"quorvel-core", "--api-key", "sk-ant-1", "hi"},
         {"quorvel-core", "--api-key", "xxxxxxxx", "hi"}},
        {{"quorvel-core", "--api-key=sk-ant-1"}, {"quorvel-core", "--api-key=xxxxxxxx"}},
        {{"quorvel-core", "acp", "serve", "--bind", "127.0.0.1:9", "--api-key", "k1"},
         {"quorvel-core", "acp", "serve", "--bind", "127.0.0.1:9", "--api-key", "xx"}},
        // A flag at the end has no value to hide; after "--" every word is the prompt's.
        {{"quorvel-core", "-p", "anthropic", "-k"}, {"quorvel-core", "-p", "anthropic", "-k"}},
        {{"quorvel-core", "--", "-k", "keep"}, {"quorvel-core", "--", "-k", "keep"}},
        {{"quorvel-core", "--api-keys", "-m", "model"},
         {"quorvel-core", "--api-keys", "-m", "model"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hidden(c.given), c.shown) << c.given[1];
}

/// The command line of `pid` as other users read it, words joined by spaces.
std::string command_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

TEST(HideSecretArguments, ARunningProgramShowsNoKeyOnItsCommandLine) {
    for (const auto& spelling : {std::vector<std::string>{"-k", "sk-ant-hidden"},
                                 {"-ksk-ant-hidden"},
                                 {"--api-key", "sk-ant-hidden"},
                                 {"--api-key=sk-ant-hidden"}}) {
        qorva_testkit::TempHome home;
        qorva_testkit::LoopbackServer server;
        const auto gate = qorva_testkit::make_gate();
        server.enqueue(testing::text_answer("ok").with_gate(gate));
        std::vector<std::string> args{"--provider", "anthropic", "--base-url", server.url()};
        args.insert(args.end(), spelling.begin(), spelling.end());
        args.push_back("run it");
        auto child = testing::cli_builder(args, {.cwd = home.root()}).spawn();
        ASSERT_TRUE(child.has_value()) << child.error().display();
        // The request carries the key: by then the program has read its arguments.
        ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(30)));
        EXPECT_EQ(server.requests()[0].header("x-api-key"), "sk-ant-hidden");
        const std::string shown = command_line(child->pid());
        EXPECT_EQ(shown.find("sk-ant-hidden"), std::string::npos) << shown;
        EXPECT_NE(shown.find("xxxxxxxxxxxxx"), std::string::npos) << shown;
        gate->open();
        auto output = child->wait(qorva_runtime::CancelToken::never());
        ASSERT_TRUE(output.has_value());
        EXPECT_EQ(output->status.code().value_or(-1), 0) << output->err.bytes;
    }
}

} // namespace secret_arguments_test
} // namespace
} // namespace qorva_cli
