// The bootstrap's plugin step end to end: the real program with a plugins root holding a broken,
// an unsigned and a linked plugin, and the built-in local-inference plugin's provider.

#include "cli_process.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;

std::size_t count(const std::string& text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

const std::string manifest =
    "[plugin]\nname = \"tools-plugin\"\nversion = \"0.1.0\"\ndescription = \"d\"\nentry = \"e\"\nlicense = \"MIT\"\n"
    "[runtime]\nkind = \"subprocess\"\n[runtime.subprocess]\nbinary_path = \"run.sh\"\n";

TEST(BootstrapPlugins, RefusedPluginsAreLoggedOnceAndTheTurnRuns) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir root{"plugins-root"};
    qorva_testkit::TempDir keys{"keys"};
    qorva_testkit::TempDir outside{"outside"};
    root.write("broken/plugin.toml", "[plugin\n");
    root.write("unsigned/plugin.toml", manifest);
    root.write("unsigned/run.sh", "#!/bin/sh\n");
    outside.write("real/plugin.toml", manifest);
    fs::create_directory_symlink(outside.file("real"), root.file("linked"));

    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::text_answer("Hello there.", 11, 5));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                 "--no-color", "say hi"},
                                {.env = {{"QUORVEL_PLUGINS_DIR", root.path().string()},
                                         {"QUORVEL_TRUSTED_KEYS_DIR", keys.path().string()}}});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("Hello there."));

    const std::string& log = run.err;
    EXPECT_EQ(count(log, "on-disk plugin load failed (continuing)"), 2u) << log;
    EXPECT_EQ(count(log, "parse manifest: plugin manifest parse error: "), 1u) << log;
    EXPECT_EQ(count(log, "signature verification: plugin tools-plugin: signature file not found at"), 1u) << log;
    EXPECT_EQ(count(log, "skipping symlink in plugins dir for security"), 1u) << log;
    EXPECT_EQ(count(log, "plugins: not available in this build"), 0u) << log;
}

TEST(BootstrapPlugins, TheOllamaModelIsServedByThePluginsProvider) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir root{"plugins-root"};
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::ndjson(
        {{"{\"message\":{\"content\":\"From llama.\"}}\n"}, {"{\"done\":true,\"prompt_eval_count\":3,\"eval_count\":2}\n"}}));
    // The key only satisfies the configuration's check; the local server takes none.
    auto run = testing::run_cli({"--api-key", "unused", "--model", "ollama:llama3", "--no-color", "say hi"},
                                {.env = {{"QUORVEL_PLUGINS_DIR", root.path().string()},
                                         {"OLLAMA_BASE_URL", server.url("/api/chat")}}});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.out, ::testing::HasSubstr("From llama."));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].target, "/api/chat");
    EXPECT_THAT(server.requests()[0].body, ::testing::HasSubstr("\"model\":\"llama3\""));
}

} // namespace
} // namespace qorva_cli
