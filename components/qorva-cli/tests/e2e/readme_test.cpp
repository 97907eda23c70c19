// The README's quick start, run as written: every command of its shell blocks, in a fresh data
// home, against a scripted endpoint. The set-up scripts are left out (this test runs inside the
// build they make), and the program's path is the one under test.

#include "cli_process.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {

namespace fs = std::filesystem;

std::string readme_text() {
    const fs::path root = fs::path(QORVA_FIXTURES_DIR).parent_path().parent_path().parent_path().parent_path();
    std::ifstream in(root / "README.md", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

/// The lines of the ```sh blocks of the section headed `heading`.
std::vector<std::string> shell_lines(const std::string& readme, const std::string& heading) {
    std::vector<std::string> lines;
    const auto start = readme.find("\n## " + heading + "\n");
    if (start == std::string::npos) return lines;
    const auto end = readme.find("\n## ", start + 1);
    std::istringstream section(readme.substr(start, end == std::string::npos ? std::string::npos : end - start));
    bool in_block = false;
    for (std::string line; std::getline(section, line);) {
        if (line.starts_with("```")) {
            in_block = !in_block && line == "```sh";
            continue;
        }
        if (in_block && !line.empty()) lines.push_back(line);
    }
    return lines;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(Readme, TheQuickStartRunsAsWritten) {
    const std::vector<std::string> lines = shell_lines(readme_text(), "Quick start");
    std::string script = "set -e\n";
    int prompts = 0;
    for (const std::string& line : lines) {
        if (line.starts_with("scripts/")) continue;
        if (line.find("quorvel-core") != std::string::npos && line.find('"') != std::string::npos) ++prompts;
        script += replace_all(line, "build/dev/bin/quorvel-core", testing::cli_exe()) + "\n";
    }
    ASSERT_GE(prompts, 2) << "the quick start lost its prompts:\n" << script;

    qorva_testkit::TempHome home;
    qorva_testkit::TempDir project;
    qorva_testkit::LoopbackServer server;
    for (int i = 0; i < prompts; ++i) server.enqueue(testing::text_answer("Answer " + std::to_string(i + 1) + "."));

    qorva_runtime::ProcessBuilder builder("bash");
    builder.args({"-c", script});
    for (const char* name : {"PROVIDER", "API_KEY", "MODEL", "NO_COLOR", "ANTHROPIC_API_KEY", "OPENAI_API_KEY"})
        builder.env_remove(name);
    builder.env("BASE_URL", server.url()).env("QUORVEL_LOG", "warn").cwd(project.path());
    builder.stdout_capture().stderr_capture().timeout(std::chrono::seconds(120));
    auto child = builder.spawn();
    ASSERT_TRUE(child) << child.error().display();
    auto done = child->wait(qorva_runtime::CancelToken::never());
    ASSERT_TRUE(done) << done.error().display();
    EXPECT_EQ(done->status.code().value_or(-1), 0) << done->err.bytes;

    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(prompts));
    for (int i = 0; i < prompts; ++i)
        EXPECT_NE(done->out.bytes.find("Answer " + std::to_string(i + 1) + "."), std::string::npos) << done->out.bytes;
    // The second prompt went on with the first session, which the listing shows.
    if (server.request_count() >= 2) {
        EXPECT_NE(server.requests()[1].json_body().dump().find("Answer 1."), std::string::npos);
    }
    EXPECT_NE(done->out.bytes.find("Say hello in five words"), std::string::npos) << done->out.bytes;
}

} // namespace
} // namespace qorva_cli
