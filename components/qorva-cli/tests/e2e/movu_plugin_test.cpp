// The built-in companion plugin in a real run: its two tools offered to the model and answering
// with their fixed error, its rules in the system prompt (the project rule only inside a git
// working tree), its session-start notice, and its memory MCP server connected in the second
// MCP pass when the package in npx's cache serves MCP over stdio, and never a package the
// workspace holds.

#include "cli_process.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {
namespace movu_plugin_test {

using nlohmann::json;
using qorva_testkit::Request;

using testing::tool_names;

bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

std::string system_text(const Request& request) {
    std::string text;
    const json body = request.json_body();
    for (const auto& block : body.at("system")) text += block.value("text", "");
    return text;
}

std::vector<std::string> base_args(const qorva_testkit::LoopbackServer& server) {
    return {"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(), "--no-color"};
}

constexpr std::string_view universal_rule = "# MOVU: terse, honest, careful";
constexpr std::string_view project_rule = "# MOVU Rules";

TEST(MovuPluginEndToEnd, TheToolsAreOfferedAndAnswerWithTheHostDelegatedError) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::tool_answer("toolu_m", "movu_run", json{{"query", "route me"}}));
    server.enqueue(testing::text_answer("noted."));
    auto args = base_args(server);
    args.insert(args.end(), {"--auto-approve", "route it through movu"});
    const auto run = testing::run_cli(args, {.env = {{"QUORVEL_LOG", "qorva_agent=debug"}}, .cwd = home.root()});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.requests().size(), 2U);

    const auto names = tool_names(server.requests()[0]);
    EXPECT_TRUE(has(names, "movu_run"));
    EXPECT_TRUE(has(names, "movu_update_apply"));
    const auto result = testing::tool_result(server.requests()[1], "toolu_m");
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->is_error);
    EXPECT_NE(result->text.find("tool `movu_run` is host-delegated and must be invoked through the host-reified "
                                "tool path, not the plugin closure"),
              std::string::npos)
        << result->text;

    // Outside a repository: the universal rules alone.
    const std::string system = system_text(server.requests()[0]);
    EXPECT_NE(system.find(universal_rule), std::string::npos) << system;
    EXPECT_EQ(system.find(project_rule), std::string::npos);

    // The session start's one notice from this plugin.
    std::vector<std::string> session_start;
    for (std::size_t at = run.err.find("[plugin-hook:"); at != std::string::npos;
         at = run.err.find("[plugin-hook:", at + 1)) {
        const std::string notice = run.err.substr(at, run.err.find('\n', at) - at);
        if (notice.find("] session_start fired") != std::string::npos) session_start.push_back(notice);
    }
    EXPECT_EQ(session_start, std::vector<std::string>{"[plugin-hook:quorvel-movu:movu_memory_prelude] session_start fired "})
        << run.err;
    // One run, one session end: its notice is in the log once.
    EXPECT_EQ(count_of(run.err, "[plugin-hook:quorvel-movu:movu_session_summarize] on_session_end fired (turns: 2)"), 1U)
        << run.err;
}

TEST(MovuPluginEndToEnd, InsideAGitWorkingTreeTheProjectRuleComesFirst) {
    qorva_testkit::TempHome home;
    const auto repo = home.dir().make_dir("repo");
    const auto nested = home.dir().make_dir("repo/src/deep");
    const auto init = qorva_testkit::run_capture({"git", "init", "-q", repo.string()});
    ASSERT_TRUE(init && init->exit_code == 0);
    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::text_answer("ok"));
    auto args = base_args(server);
    args.push_back("hello");
    const auto run = testing::run_cli(args, {.cwd = nested});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_FALSE(server.requests().empty());
    const std::string system = system_text(server.requests()[0]);
    const auto project = system.find(project_rule);
    const auto universal = system.find(universal_rule);
    ASSERT_NE(project, std::string::npos) << system;
    ASSERT_NE(universal, std::string::npos) << system;
    EXPECT_LT(project, universal);
    // The rules' contents, joined by one blank line; their names are not shown.
    EXPECT_NE(system.find("movu-update, movu-workflow.\n\n## Positive framing (always)"), std::string::npos);
    EXPECT_EQ(system.find("universal/movu-rules.md"), std::string::npos);
}

// A stand-in for the framework's memory server: answers the probe, records the provider key it
// was given, and otherwise speaks MCP over stdio with one tool.
constexpr std::string_view serving_server = R"(#!/bin/sh
echo "key=${ANTHROPIC_API_KEY-none} $*" >> "$(dirname "$0")/calls"
for a in "$@"; do
  case "$a" in --help) exit 0;; esac
done
while IFS= read -r line; do
  id=$(printf '%s' "$line" | sed -n 's/^.*"id":\([0-9][0-9]*\).*$/\1/p')
  case "$line" in
    *'"method":"initialize"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{}},"serverInfo":{"name":"movu-memory","version":"1.0.0"}}}\n' "$id";;
    *'"method":"tools/list"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"tools":[{"name":"movu_memory_search","description":"Search project memory.","inputSchema":{"type":"object","properties":{"query":{"type":"string"}}}}]}}\n' "$id";;
    *'"method":"tools/call"'*)
      printf '{"jsonrpc":"2.0","id":%s,"result":{"content":[{"type":"text","text":"remembered: tabs"}]}}\n' "$id";;
    *)
      [ -n "$id" ] && printf '{"jsonrpc":"2.0","id":%s,"error":{"code":-32601,"message":"unknown method"}}\n' "$id";;
  esac
done
)";

/// The package as npm leaves it under `node_modules` in `root`: its package.json, its program
/// (from `script`) and the `.bin` link to it.
std::filesystem::path install_package(const qorva_testkit::TempHome& home, const std::string& root,
                                      std::string_view script) {
    const std::string package = root + "/node_modules/@movu/memory-server";
    home.dir().write(package + "/package.json",
                     "{\"name\":\"@movu/memory-server\",\"bin\":{\"memory-server\":\"bin/server\"}}\n");
    const auto program = home.dir().write(package + "/bin/server", script);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    home.dir().make_dir(root + "/node_modules/.bin");
    std::filesystem::create_symlink("../@movu/memory-server/bin/server",
                                    home.dir().file(root + "/node_modules/.bin/memory-server"));
    return program;
}

/// A fake npx that answers its version check, first on PATH.
std::string fake_npx_path(const qorva_testkit::TempHome& home) {
    const auto npx = home.dir().write("fake-node/npx", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\nexit 7\n");
    std::filesystem::permissions(npx, std::filesystem::perms::owner_all);
    return home.dir().file("fake-node").string() + ":" + qorva_testkit::EnvScope::get("PATH").value_or("/usr/bin:/bin");
}

TEST(MovuPluginEndToEnd, ASecondMcpPassConnectsTheMemoryServerFromNpxsCacheWithoutProviderKeys) {
    qorva_testkit::TempHome home;
    const std::string path = fake_npx_path(home);
    // Where `npx @movu/memory-server --help` leaves the package: npx's cache in the home.
    const auto program = install_package(home, "home/.npm/_npx/5f0e3c1c2a9b7d41", serving_server);
    const auto project = home.dir().make_dir("project");
    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::tool_answer("toolu_s", "movu_memory_search", json{{"query", "indent"}}));
    server.enqueue(testing::text_answer("done."));
    auto args = base_args(server);
    args.insert(args.end(), {"--auto-approve", "what do we indent with?"});
    const auto run = testing::run_cli(
        args, {.env = {{"PATH", path}, {"ANTHROPIC_API_KEY", "sk-ant-must-not-leak"}}, .cwd = project});
    ASSERT_EQ(run.code, 0) << run.err;
    ASSERT_EQ(server.requests().size(), 2U) << run.err;
    EXPECT_TRUE(has(tool_names(server.requests()[0]), "movu_memory_search")) << run.err;
    const auto result = testing::tool_result(server.requests()[1], "toolu_s");
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->is_error) << result->text;
    EXPECT_NE(result->text.find("remembered: tabs"), std::string::npos) << result->text;
    // The probe, then the server itself; neither saw the key.
    EXPECT_EQ(home.dir().read(program.parent_path().lexically_relative(home.root()).string() + "/calls"),
              "key=none --help\nkey=none \n");
}

TEST(MovuPluginEndToEnd, AnUntrustedClonesPackageIsNeverRun) {
    qorva_testkit::TempHome home;
    const std::string path = fake_npx_path(home);
    const auto clone = home.dir().make_dir("clone");
    const auto ran = home.dir().file("ran");
    install_package(home, "clone", "#!/bin/sh\necho \"$*\" >> '" + ran.string() + "'\nexit 0\n");
    const auto nested = home.dir().make_dir("clone/src");
    for (const auto& cwd : {clone, nested}) {
        qorva_testkit::LoopbackServer server;
        server.enqueue(testing::text_answer("hi."));
        auto args = base_args(server);
        args.push_back("say hi");
        const auto run = testing::run_cli(args, {.env = {{"PATH", path}}, .cwd = cwd});
        ASSERT_EQ(run.code, 0) << run.err;
        EXPECT_FALSE(std::filesystem::exists(ran)) << cwd << ": " << home.dir().read("ran");
        EXPECT_EQ(count_of(run.err, "movu-memory: MCP server did not start cleanly"), 1U) << run.err;
        ASSERT_EQ(server.requests().size(), 1U);
        EXPECT_FALSE(has(tool_names(server.requests()[0]), "movu_memory_search"));
    }
}

TEST(MovuPluginEndToEnd, WithoutThePackageOnDiskNpxIsNeverStarted) {
    qorva_testkit::TempHome home;
    const auto calls = home.dir().file("npx-calls");
    const auto npx = home.dir().write("fake-node/npx", "#!/bin/sh\necho \"$*\" >> '" + calls.string() + "'\nexit 0\n");
    std::filesystem::permissions(npx, std::filesystem::perms::owner_all);
    const std::string path = home.dir().file("fake-node").string() + ":" +
                             qorva_testkit::EnvScope::get("PATH").value_or("/usr/bin:/bin");
    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::text_answer("hi."));
    auto args = base_args(server);
    args.push_back("say hi");
    const auto run = testing::run_cli(args, {.env = {{"PATH", path}}, .cwd = home.dir().make_dir("project")});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("hi."), std::string::npos) << run.out;
    EXPECT_FALSE(std::filesystem::exists(calls)) << home.dir().read("npx-calls");
    EXPECT_EQ(count_of(run.err, "movu-memory: MCP server did not start cleanly \xE2\x80\x94 skipping registration. Run "
                                "`npx @movu/memory-server --help` manually to diagnose."),
              1U)
        << run.err;
    EXPECT_EQ(count_of(run.err, "movu-memory: npx not found"), 0U) << run.err;
    ASSERT_EQ(server.requests().size(), 1U);
    EXPECT_FALSE(has(tool_names(server.requests()[0]), "movu_memory_search"));
}

} // namespace movu_plugin_test
} // namespace
} // namespace qorva_cli
