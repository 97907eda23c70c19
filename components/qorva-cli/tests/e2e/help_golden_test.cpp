// The help output of the program, byte for byte against golden files.

#include "cli_process.hpp"

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {

std::string golden(const std::string& name) {
    std::ifstream in(std::string(QORVA_FIXTURES_DIR) + "/help/" + name);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct HelpCase {
    std::vector<std::string> args;
    std::string file;
};

TEST(HelpGolden, TopLevelAndEverySubcommand) {
    const std::vector<HelpCase> cases = {
        {{"--help"}, "top.txt"},
        {{"-h"}, "top.txt"},
        {{"help"}, "top.txt"},
        {{"models", "--help"}, "models.txt"},
        {{"plugin", "--help"}, "plugin.txt"},
        {{"mcp-serve", "--help"}, "mcp-serve.txt"},
        {{"swarm", "--help"}, "swarm.txt"},
        {{"workflow", "--help"}, "workflow.txt"},
        {{"weftlines", "--help"}, "workflow.txt"},
        {{"project-context", "--help"}, "project-context.txt"},
        {{"init", "--help"}, "init.txt"},
        {{"acp", "--help"}, "acp.txt"},
        {{"agent", "--help"}, "agent.txt"},
        {{"cron", "--help"}, "cron.txt"},
        {{"self-update", "--help"}, "self-update.txt"},
        {{"setup", "--help"}, "setup.txt"},
        {{"auth", "--help"}, "auth.txt"},
        {{"help", "models", "list"}, "models-list.txt"},
        {{"models", "list", "-h"}, "models-list.txt"},
        {{"cron", "add", "--help"}, "cron-add.txt"},
        {{"help", "cron", "daemon"}, "cron-daemon.txt"},
        {{"acp", "serve", "--help"}, "acp-serve.txt"},
    };
    for (const auto& c : cases) {
        auto run = testing::run_cli(c.args);
        EXPECT_EQ(run.code, 0) << c.file;
        EXPECT_EQ(run.err, "") << c.file;
        EXPECT_EQ(run.out, golden(c.file)) << c.args.front() << " -> " << c.file;
    }
}

TEST(HelpGolden, ACommandWithoutItsSubcommandShowsItsHelpAsAUsageError) {
    for (const std::string name : {"models", "plugin", "workflow", "acp", "agent", "cron", "auth"}) {
        auto run = testing::run_cli({name});
        EXPECT_EQ(run.code, 2) << name;
        EXPECT_EQ(run.out, "") << name;
        EXPECT_EQ(run.err, golden(name + ".txt")) << name;
    }
}

TEST(HelpGolden, VersionAndTheShownEnvironmentValues) {
    // Alone (answered before the command tree is built) and among other options, both spellings.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--version"}, {"-V"}, {"--no-color", "--version"}, {"-V", "--no-color"}}) {
        auto version = testing::run_cli(args);
        EXPECT_EQ(version.code, 0) << args.front();
        EXPECT_EQ(version.out, "quorvel-core 0.10.0\n") << args.front();
        EXPECT_EQ(version.err, "") << args.front();
    }

    auto help = testing::run_cli({"--help"}, {.env = {{"MODEL", "opus-x"}, {"API_KEY", "sk-1"}}});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("Model name [env: MODEL=opus-x]"), std::string::npos);
    EXPECT_NE(help.out.find("keep it out of their sight [env: API_KEY]"), std::string::npos);
    EXPECT_EQ(help.out.find("sk-1"), std::string::npos);
}

TEST(HelpGolden, UsageLineNamesTheProgramAsStarted) {
    qorva_testkit::TempDir dir;
    const auto link = dir.file("qc");
    std::filesystem::create_symlink(testing::cli_exe(), link);
    qorva_runtime::ProcessBuilder builder(link.string());
    builder.arg("--bogus").stdout_capture().stderr_capture();
    auto child = builder.spawn();
    ASSERT_TRUE(child.has_value());
    auto output = child->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(output.has_value());
    EXPECT_EQ(output->status.code(), 2);
    EXPECT_EQ(output->err.bytes, "error: unexpected argument '--bogus' found\n\n"
                                 "Usage: qc [OPTIONS] [PROMPT]... [COMMAND]\n\n"
                                 "For more information, try '--help'.\n");
}

} // namespace
} // namespace qorva_cli
