// The examples of the docs/ pages, copied and run as a reader would: the plugin of
// docs/plugins.md signed with the README's recipe, the skill of docs/skills.md and the workflow of
// docs/workflows.md, each against a scripted model.

#include "cli_process.hpp"

#include <qorva_testkit/doc_examples.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {
namespace docs_examples_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string source_file(const std::string& relative) {
    return qorva_testkit::read_text_file(fs::path(QORVA_SOURCE_DIR) / relative);
}

/// Writes every file block of `page` below `dir`; the number written.
std::size_t write_doc_files(const std::string& page, const fs::path& dir) {
    std::size_t written = 0;
    for (const auto& file : qorva_testkit::doc_files(page)) {
        const fs::path path = dir / file.path;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << file.text;
        ++written;
    }
    return written;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

/// Runs `script` with bash -e in `dir`, `quorvel-core` meaning the program under test.
testing::CliRun run_script(const std::string& script, const fs::path& dir) {
    qorva_runtime::ProcessBuilder builder("bash");
    builder.args({"-e", "-c", replace_all(script, "quorvel-core ", testing::cli_exe() + " ")});
    builder.env("QUORVEL_LOG", "warn").cwd(dir).stdout_capture().stderr_capture().timeout(std::chrono::seconds(120));
    auto child = builder.spawn();
    if (!child) {
        ADD_FAILURE() << child.error().display();
        return {};
    }
    auto done = child->wait(qorva_runtime::CancelToken::never());
    if (!done) {
        ADD_FAILURE() << done.error().display();
        return {};
    }
    return {done->status.code().value_or(-1), done->out.bytes, done->err.bytes};
}

TEST(DocsExamples, ThePluginProgramSignedWithTheReadmesRecipeLoadsAndAnswersTheModel) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir work{"plugin-author"};
    const std::string page = source_file("docs/plugins.md");
    ASSERT_EQ(write_doc_files(page, work.path()), 2u) << "the page's plugin.toml and plugin.py";

    // The page's own steps, then the four steps of the README's recipe, in one shell.
    std::string script;
    for (const auto& block : qorva_testkit::doc_blocks(page, "sh")) script += block;
    const std::string recipe = qorva_testkit::doc_section(source_file("README.md"), "### Plugins and signing them");
    // The recipe is the block that signs the folder (the section has other blocks too).
    std::string signing;
    for (const auto& block : qorva_testkit::doc_blocks(recipe, "sh"))
        if (block.find("quorvel-folder.sig") != std::string::npos) signing = block;
    ASSERT_FALSE(signing.empty()) << recipe;
    script += signing;
    const auto signed_up = run_script(script, work.path());
    ASSERT_EQ(signed_up.code, 0) << signed_up.err;
    EXPECT_THAT(signed_up.out, HasSubstr("my-plugin"));
    EXPECT_THAT(signed_up.out, HasSubstr("signed: every file of the folder verified")) << signed_up.out;

    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::tool_answer("toolu_1", "shout", nlohmann::json{{"text", "ship it"}}));
    server.enqueue(testing::text_answer("Done."));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                 "--no-color", "--auto-approve", "shout it"},
                                {.cwd = work.path()});
    EXPECT_EQ(run.code, 0) << run.err;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << run.err;
    EXPECT_THAT(requests[0].json_body().at("tools").dump(), HasSubstr("\"name\":\"shout\""));
    EXPECT_THAT(requests[1].json_body().at("messages").dump(), HasSubstr("SHIP IT!"));
}

TEST(DocsExamples, TheSkillIsListedToTheModelAndRunsWithItsArgument) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir project{"project"};
    // In `skills/` of the data home, the first of the page's places.
    ASSERT_EQ(write_doc_files(source_file("docs/skills.md"), home.quorvel_home() / "skills"), 1u);

    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::tool_answer("toolu_1", "Skill", nlohmann::json{{"skill", "release-notes"}, {"args", "1.4.0"}}));
    server.enqueue(testing::text_answer("Done."));
    auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                 "--no-color", "--auto-approve", "write the release notes"},
                                {.cwd = project.path()});
    EXPECT_EQ(run.code, 0) << run.err;
    // The front matter was read whole: no retry, no hook it could not use.
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("frontmatter")));
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("[skill:release-notes]")));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << run.err;
    EXPECT_THAT(requests[0].json_body().dump(), HasSubstr("Draft release notes for a version from the git history"));
    EXPECT_THAT(requests[1].json_body().at("messages").dump(),
                HasSubstr("Write the release notes for version 1.4.0 into RELEASE_NOTES.md."));
}

TEST(DocsExamples, TheWorkflowValidatesAndRunsItsThreeAgents) {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir project{"project"};
    const std::string page = source_file("docs/workflows.md");
    ASSERT_EQ(write_doc_files(page, project.path()), 1u);
    const auto blocks = qorva_testkit::doc_blocks(page, "sh");
    ASSERT_EQ(blocks.size(), 1u);

    // The reviewers answer in prose; the one that weighs their notes answers with its JSON.
    qorva_testkit::LoopbackServer server([](const qorva_testkit::Request& request) {
        const std::string body = request.body;
        if (body.find("Weigh these review notes") != std::string::npos)
            return testing::text_answer(R"({"ship": true, "reasons": ["tests cover it", "docs are current"]})");
        return testing::text_answer("Nothing is missing.");
    });
    // As the page says, the run takes its endpoint from the configuration file.
    std::ofstream(home.quorvel_home() / "config.toml")
        << "[default]\nprovider = \"anthropic\"\n\n[providers.anthropic]\napi_key = \"sk-ant-test\"\nbase_url = \""
        << server.url() << "\"\n";
    const auto done = run_script(blocks[0], project.path());
    ASSERT_EQ(done.code, 0) << done.err;
    EXPECT_THAT(done.err, HasSubstr("running Weftline 'release-check'"));
    EXPECT_EQ(server.request_count(), 3u);
    const auto at = done.out.rfind("{\n  \"final_state\"");
    ASSERT_NE(at, std::string::npos) << done.out;
    const auto outcome = nlohmann::json::parse(done.out.substr(at));
    EXPECT_EQ(outcome.at("workflow"), "release-check");
    EXPECT_EQ(outcome.at("final_state").at("verdict").at("ship"), true) << outcome.dump(2);
    EXPECT_EQ(outcome.at("final_state").at("notes").size(), 2u) << outcome.dump(2);
    for (const auto& stage : outcome.at("stages")) EXPECT_FALSE(stage.at("is_error").get<bool>()) << stage.dump();
}

} // namespace docs_examples_test
} // namespace
} // namespace qorva_cli
