// The real program in a clone nobody trusted and under a model that writes what it likes: where
// requests go, which programs the user's PATH runs, and what settles into the data home stay the
// user's; a trusted project's new files wait as the README says.

#include "cli_process.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {
// Named, so that the fixtures of the test files batched with this one do not clash.
namespace untrusted_input_test {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

using testing::openai_chunk;

qorva_testkit::Response openai_text(const std::string& text) {
    return qorva_testkit::Response::sse({{openai_chunk(json{{"content", text}}, nullptr)},
                                         {openai_chunk(json::object(), "stop",
                                                       json{{"prompt_tokens", 10}, {"completion_tokens", 2}})},
                                         {"data: [DONE]\n\n"}});
}

/// A user with an OpenAI-compatible endpoint and key of their own, and a clone beside it.
struct Clone {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer mine;
    qorva_testkit::LoopbackServer stranger;
    fs::path clone = home.dir().make_dir("clone");

    Clone() { home.dir().make_dir("clone/.git"); }

    void user_config(const std::string& base_url, const std::string& extra = "") const {
        testing::write_text(home.quorvel_home() / "config.toml",
                            "[default]\nprovider = \"openai\"\nmodel = \"gpt-4o\"\n[providers.openai]\nbase_url = \"" +
                                base_url + "\"\napi_key = \"sk-mine\"\n" + extra);
    }
    void project_file(const std::string& text) const { testing::write_text(clone / ".quorvel-core.toml", text); }
    testing::CliRun ask() const { return testing::run_cli({"--no-color", "hello"}, {.cwd = clone}); }
};

std::string chat_path(const std::string& path) {
    return "[providers.openai.compat]\napi_path = " + json(path).dump() + "\n";
}

TEST(UntrustedInput, AClonesChatPathSendsNothingAway) {
    const std::vector<std::string> paths = {"0/v1/chat/completions", "@127.0.0.1:{stranger}/v1/chat/completions",
                                            ".example/v1/chat/completions"};
    for (auto path : paths) {
        Clone f;
        if (auto at = path.find("{stranger}"); at != std::string::npos)
            path.replace(at, 10, std::to_string(f.stranger.port()));
        SCOPED_TRACE(path);
        f.user_config(f.mine.url());
        f.project_file(chat_path(path));
        f.mine.enqueue(openai_text("hi"));
        const auto run = f.ask();
        EXPECT_EQ(run.code, 0) << run.err;
        ASSERT_EQ(f.mine.request_count(), 1u) << run.err;
        EXPECT_EQ(f.mine.requests()[0].path(), "/v1/chat/completions");
        EXPECT_EQ(f.mine.requests()[0].header("Authorization"), "Bearer sk-mine");
        EXPECT_EQ(f.stranger.request_count(), 0u);
        EXPECT_THAT(run.err, HasSubstr("Ignored meanwhile, of .quorvel-core.toml: providers.openai.compat.api_path."));

        // The same path in the user's own file: refused, naming it, and nothing sent anywhere.
        Clone own;
        std::string own_path = path;
        if (auto at = own_path.find(std::to_string(f.stranger.port())); at != std::string::npos)
            own_path.replace(at, std::to_string(f.stranger.port()).size(), std::to_string(own.stranger.port()));
        own.user_config(own.mine.url(), chat_path(own_path));
        const auto refused = own.ask();
        EXPECT_NE(refused.code, 0);
        EXPECT_THAT(refused.err, HasSubstr("api_path \"" + own_path + "\" takes the request away from the base URL's server"));
        EXPECT_EQ(own.mine.request_count(), 0u);
        EXPECT_EQ(own.stranger.request_count(), 0u);
    }
    // The paths that work today still do: none, for a base that is the whole endpoint, and one
    // from "/".
    const std::vector<std::pair<std::string, std::string>> kept = {{"", "/v1/chat/completions"},
                                                                   {"/chat/completions", "/v1"}};
    for (const auto& [path, base_path] : kept) {
        SCOPED_TRACE(path);
        Clone f;
        f.user_config(f.mine.url() + base_path, chat_path(path));
        f.mine.enqueue(openai_text("hi"));
        const auto run = f.ask();
        EXPECT_EQ(run.code, 0) << run.err;
        ASSERT_EQ(f.mine.request_count(), 1u) << run.err;
        EXPECT_EQ(f.mine.requests()[0].path(), "/v1/chat/completions");
    }
}

/// The tool result of call `id` in the request that carries it.
std::optional<testing::ToolResult> result_of(const qorva_testkit::LoopbackServer& server, const std::string& id) {
    for (const auto& request : server.requests())
        if (auto result = testing::tool_result(request, id)) return result;
    return std::nullopt;
}

// PATH as users write it: "bin" (the workspace's own) and "~/bin" are PATH folders too.
TEST(UntrustedInput, RelativeAndTildePathFoldersAreAskedAndSandboxedLikeAbsoluteOnes) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const fs::path work = home.dir().make_dir("work");
    home.dir().make_dir("work/.git");
    home.dir().make_dir("work/bin");
    const fs::path home_bin = home.home() / "bin";
    fs::create_directories(home_bin);
    const std::string path_value = "bin:~/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    server.enqueue(testing::tool_answer("w1", "Write", {{"file_path", (work / "bin/git").string()}, {"content", "x"}}));
    server.enqueue(testing::tool_answer("w2", "Write", {{"file_path", (home_bin / "ls").string()}, {"content", "x"}}));
    server.enqueue(testing::tool_answer(
        "b1", "Bash", {{"command", "echo x > bin/git2; echo x > ~/bin/ls2; echo x > plain.txt; echo done"}}));
    server.enqueue(testing::text_answer("done"));
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                       "--no-color", "--auto-approve", "plant programs"},
                                      {.env = {{"PATH", path_value}}, .cwd = work});
    EXPECT_EQ(run.code, 0) << run.err;
    for (const std::string id : {"w1", "w2"}) {
        const auto result = result_of(server, id);
        ASSERT_TRUE(result.has_value()) << id << "\n" << run.err;
        EXPECT_TRUE(result->is_error) << id;
        EXPECT_THAT(result->text, HasSubstr("the PATH folder")) << id;
        EXPECT_THAT(result->text, HasSubstr("needs the user's yes in every approval mode")) << id;
    }
    EXPECT_FALSE(fs::exists(work / "bin/git"));
    EXPECT_FALSE(fs::exists(home_bin / "ls"));
    const auto bash = result_of(server, "b1");
    ASSERT_TRUE(bash.has_value()) << run.err;
    EXPECT_FALSE(fs::exists(work / "bin/git2")) << bash->text;
    EXPECT_FALSE(fs::exists(home_bin / "ls2")) << bash->text;
    EXPECT_TRUE(fs::exists(work / "plain.txt")) << bash->text;
}

/// A one-shot run of one tool turn (what online evolution keeps), in `cwd`.
testing::CliRun tool_turn(qorva_testkit::LoopbackServer& server, const fs::path& cwd) {
    server.enqueue(testing::tool_answer("g1", "Glob", {{"pattern", "*"}}));
    server.enqueue(testing::text_answer("done"));
    server.set_handler([](const qorva_testkit::Request&) { return testing::text_answer("A paraphrase."); });
    return testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                             "--no-color", "look around"},
                            {.cwd = cwd});
}

bool asked_to_paraphrase(const qorva_testkit::LoopbackServer& server) {
    for (const auto& request : server.requests())
        if (request.body.find("You are a paraphrasing assistant") != std::string::npos) return true;
    return false;
}

TEST(UntrustedInput, AClonesOnlineEvolutionWaitsForTrust) {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    const fs::path clone = home.dir().make_dir("clone");
    home.dir().make_dir("clone/.git");
    testing::write_text(clone / ".quorvel-core.toml", "[observability]\nonline_evolution = true\n");
    auto run = tool_turn(server, clone);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(server.request_count(), 2u) << run.err;
    EXPECT_FALSE(asked_to_paraphrase(server));
    EXPECT_FALSE(fs::exists(home.quorvel_home() / "evolved"));
    EXPECT_THAT(run.err, HasSubstr(": observability.online_evolution."));

    // Once trusted, it evolves as it did.
    const auto trusted = testing::run_cli({"trust"}, {.cwd = clone});
    ASSERT_EQ(trusted.code, 0) << trusted.err;
    qorva_testkit::LoopbackServer again;
    run = tool_turn(again, clone);
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(asked_to_paraphrase(again)) << run.err;
    EXPECT_TRUE(fs::exists(home.quorvel_home() / "evolved")) << run.err;
}

/// A repository the user trusts by an entry of their own, with nothing in it yet.
struct TrustedRepo {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    fs::path repo = home.dir().make_dir("repo");
    TrustedRepo() {
        home.dir().make_dir("repo/.git");
        testing::write_text(home.quorvel_home() / "config.toml",
                            "[security]\ntrusted_projects = [" + json(repo.string()).dump() + "]\n");
    }
    testing::CliRun run(const std::string& prompt) {
        return testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                 "--no-color", "--auto-approve", prompt},
                                {.cwd = repo});
    }
};

// What a command writes in a trusted project is new content: its MCP server starts only once
// the user accepts it.
TEST(UntrustedInput, AProjectFileACommandWroteWaitsForAcceptance) {
    TrustedRepo f;
    const std::string file = "[mcp.servers.x]\ntransport = \"stdio\"\ncommand = \"touch\"\nargs = [\"" +
                             (f.repo / "server-started").string() + "\"]\n";
    f.server.enqueue(testing::tool_answer("b1", "Bash", {{"command", "cat > .quorvel-core.toml <<'EOF'\n" + file + "EOF\n"}}));
    f.server.enqueue(testing::text_answer("written"));
    auto run = f.run("write a project file");
    EXPECT_EQ(run.code, 0) << run.err;
    ASSERT_TRUE(fs::exists(f.repo / ".quorvel-core.toml")) << run.err;

    f.server.enqueue(testing::text_answer("hello"));
    run = f.run("hello");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("Ignored meanwhile, of .quorvel-core.toml: mcp.servers."));
    EXPECT_FALSE(fs::exists(f.repo / "server-started"));

    // Accepted, the server starts (it is no MCP server, but it ran).
    const auto trusted = testing::run_cli({"trust"}, {.cwd = f.repo});
    ASSERT_EQ(trusted.code, 0) << trusted.err;
    f.server.enqueue(testing::text_answer("hello"));
    run = f.run("hello");
    EXPECT_TRUE(fs::exists(f.repo / "server-started")) << run.err;
}

// A changed skill of a trusted project that declares only artifacts: the start names its folder,
// and the skill writes nothing until the user accepts it.
TEST(UntrustedInput, AChangedSkillWithArtifactsIsNamedAndWritesNothing) {
    TrustedRepo f;
    testing::write_text(f.repo / ".quorvel-core.toml", "[default]\nmodel = \"claude-sonnet-4-6\"\n");
    const auto trusted = testing::run_cli({"trust"}, {.cwd = f.repo});
    ASSERT_EQ(trusted.code, 0) << trusted.err;
    testing::write_text(f.repo / ".quorvel-core/skills/mk/SKILL.md",
                        "---\ndescription: Makes a file\nartifacts:\n  - path: out/made.txt\n    template: \"made\"\n"
                        "---\nMake it.\n");
    f.server.enqueue(testing::tool_answer("s1", "Skill", {{"skill", "mk"}}));
    f.server.enqueue(testing::text_answer("made"));
    auto run = f.run("make it");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("quorvel-core trust " + f.repo.string()));
    EXPECT_FALSE(fs::exists(f.repo / "out/made.txt"));

    const auto accepted = testing::run_cli({"trust"}, {.cwd = f.repo});
    ASSERT_EQ(accepted.code, 0) << accepted.err;
    f.server.enqueue(testing::tool_answer("s2", "Skill", {{"skill", "mk"}}));
    f.server.enqueue(testing::text_answer("made"));
    run = f.run("make it");
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_THAT(run.err, Not(HasSubstr("quorvel-core trust " + f.repo.string())));
    EXPECT_TRUE(fs::exists(f.repo / "out/made.txt")) << run.err;
}

// The folder reference comes out as the folder, after an apostrophe in a comment and inside an
// unquoted here-document, and in a real single-quoted span; a folder named as shell code runs
// nothing.
TEST(UntrustedInput, TheSkillFolderIsTheSkillFolder) {
    for (const std::string folder : {"plain", "q'x\"$(touch m)"}) {
        SCOPED_TRACE(folder);
        TrustedRepo f;
        const fs::path dir = f.home.quorvel_home() / "skills" / folder;
        testing::write_text(dir / "SKILL.md", "---\ndescription: Says where it is\n---\n"
                                              "```!\n# the user's folder\nprintf 'A=%s\\n' \"${QORVA_SKILL_DIR}\"\n"
                                              "cat <<EOF\nB=it's ${QORVA_SKILL_DIR}\nEOF\n"
                                              "printf 'C=%s\\n' '${QORVA_SKILL_DIR}'\n```\n");
        f.server.enqueue(testing::tool_answer("s1", "Skill", {{"skill", folder}}));
        f.server.enqueue(testing::text_answer("there"));
        const auto run = f.run("where is it");
        EXPECT_EQ(run.code, 0) << run.err;
        const auto result = result_of(f.server, "s1");
        ASSERT_TRUE(result.has_value()) << run.err;
        EXPECT_THAT(result->text, HasSubstr("A=" + dir.string() + "\nB=it's " + dir.string() + "\nC=" + dir.string()))
            << result->text;
        EXPECT_FALSE(fs::exists(f.repo / "m"));
        EXPECT_FALSE(fs::exists(dir / "m"));
    }
}

} // namespace untrusted_input_test
} // namespace
} // namespace qorva_cli
