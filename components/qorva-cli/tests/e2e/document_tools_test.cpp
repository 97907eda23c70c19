// The document tools end to end: the real program in one-shot mode against a scripted Anthropic
// server on 127.0.0.1 calls each tool once, and the next request carries the tool's result.

#include "cli_process.hpp"

#include <algorithm>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {
namespace document_tools_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::text_answer;
using testing::tool_answer;
using testing::tool_result;
using testing::ToolResult;

std::string tools_fixture(const char* name) {
    return std::string(QORVA_FIXTURES_DIR) + "/../../../qorva-tools/tests/fixtures/" + name;
}

/// Runs a fixture-making program; its failure fails the test with what it printed.
void run_program(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = qorva_testkit::run_capture(argv);
    ASSERT_TRUE(result && result->exit_code == 0)
        << program << ": " << (result ? result->stderr_text : result.error());
}

struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;

    /// One turn in which the model calls `tool` with `input`, then answers "done."; returns the
    /// call's result as the second request carried it.
    std::optional<ToolResult> call(const std::string& tool, const json& input) {
        server.enqueue(tool_answer("toolu_doc", tool, input));
        server.enqueue(text_answer("done."));
        auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url",
                                     server.url(), "--no-color", "--auto-approve", "use the tool"},
                                    {.cwd = home.root()});
        EXPECT_EQ(run.code, 0) << run.err;
        if (server.requests().size() != 2) {
            ADD_FAILURE() << "requests: " << server.requests().size() << "\n" << run.err;
            return std::nullopt;
        }
        auto result = tool_result(server.requests()[1], "toolu_doc");
        if (!result) ADD_FAILURE() << "no result in " << server.requests()[1].json_body().dump();
        return result;
    }
};

TEST(DocumentTools, TheFirstRequestOffersAllFive) {
    Fixture f;
    ASSERT_TRUE(f.call("markdown_table", {{"operation", "lint"}, {"text", ""}}));
    std::vector<std::string> names;
    const json first = f.server.requests()[0].json_body();
    for (const auto& tool : first.at("tools"))
        names.push_back(tool.at("name").get<std::string>());
    EXPECT_THAT(names, ::testing::IsSupersetOf(
                           {"Jsonl", "pdf_extract", "email_parse", "Archive", "markdown_table"}));
    // In catalog order.
    const auto at = [&](const char* name) {
        return std::find(names.begin(), names.end(), name) - names.begin();
    };
    EXPECT_LT(at("Jsonl"), at("pdf_extract"));
    EXPECT_LT(at("pdf_extract"), at("Archive"));
    EXPECT_LT(at("Archive"), at("markdown_table"));
    EXPECT_LT(at("markdown_table"), at("email_parse"));
}

TEST(DocumentTools, ArchiveExtractRefusesATraversalAndWritesNothing) {
    Fixture f;
    const auto tar = f.home.root() / "evil.tar";
    run_program("python3", {"-c",
                            "import io, sys, tarfile\n"
                            "with tarfile.open(sys.argv[1], 'w') as t:\n"
                            "    for name, data in (('ok.txt', b'fine'), ('../evil', b'bad')):\n"
                            "        info = tarfile.TarInfo(name); info.size = len(data)\n"
                            "        t.addfile(info, io.BytesIO(data))\n",
                            tar.string()});
    const auto dest = f.home.root() / "out" / "dest";
    const auto result = f.call(
        "Archive",
        {{"action", "extract"}, {"archive_path", tar.string()}, {"dest_dir", dest.string()}});
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_error);
    EXPECT_EQ(result->text, "Failed to extract " + tar.string() +
                                ": refused archive entry with `..` traversal: \"../evil\"");
    // Every member is checked before anything is written: not even the destination is made.
    EXPECT_FALSE(fs::exists(dest.parent_path()));
}

TEST(DocumentTools, PdfExtractReadsAPageRange) {
    Fixture f;
    const auto pdf = f.home.root() / "ten.pdf";
    run_program("python3", {tools_fixture("make_pdf.py"), pdf.string(), "10"});
    const auto result =
        f.call("pdf_extract", {{"file_path", pdf.string()}, {"start_page", 2}, {"end_page", 3}});
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->is_error) << result->text;
    // The engine's output compaction folds the blank lines between pages, so the pages are
    // checked, not the exact spacing (the tool's own text is pinned by its unit tests).
    EXPECT_THAT(result->text, ::testing::StartsWith("Page 2\n"));
    EXPECT_THAT(result->text, ::testing::HasSubstr("\nPage 3\n"));
    EXPECT_THAT(result->text, ::testing::Not(::testing::HasSubstr("Page 1")));
    EXPECT_THAT(result->text, ::testing::Not(::testing::HasSubstr("Page 4")));
}

TEST(DocumentTools, EmailParseSummarisesAMailbox) {
    Fixture f;
    std::string mbox;
    for (int i = 0; i < 3; ++i)
        mbox +=
            fmt::format("From m{0}@example.com Mon Jul  1 10:00:00 2025\nFrom: m{0}@example.com\n"
                        "Subject: note {0}\nDate: Tue, 1 Jul 2025 10:0{0}:00 -0500\n\nbody {0}\n",
                        i);
    const auto path = f.home.root() / "box.mbox";
    std::ofstream(path) << mbox;
    const auto result = f.call("email_parse", {{"file_path", path.string()}});
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->is_error) << result->text;
    std::string expected = "Mailbox: 3 message(s)";
    for (int i = 0; i < 3; ++i)
        expected +=
            fmt::format("\n\n[{0}] From: m{0}@example.com\n     Subject: note {0}\n"
                        "     Date: 2025-07-01T10:0{0}:00-05:00\n     Attachments:\n  (none)",
                        i);
    EXPECT_EQ(result->text, expected);
}

TEST(DocumentTools, JsonlFiltersLines) {
    Fixture f;
    const auto path = f.home.root() / "events.jsonl";
    std::ofstream(path)
        << "{\"k\":\"v\",\"n\":1}\n{\"k\":\"w\"}\nnot json\n{\"k\":\"v\",\"n\":2}\n";
    const auto result = f.call(
        "Jsonl",
        {{"file_path", path.string()}, {"operation", "filter"}, {"key", "k"}, {"value", "v"}});
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->is_error) << result->text;
    EXPECT_EQ(result->text, "{\"k\":\"v\",\"n\":1}\n{\"k\":\"v\",\"n\":2}");
}

TEST(DocumentTools, MarkdownTableFormats) {
    Fixture f;
    const auto result =
        f.call("markdown_table", {{"operation", "format"},
                                  {"text", "| Name | Qty |\n| :-- | --: |\n| apple | 3 |\n"}});
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->is_error) << result->text;
    EXPECT_EQ(result->text, "| Name  |  Qty |\n| :---- | ---: |\n| apple |    3 |\n");
}

} // namespace document_tools_test
} // namespace
} // namespace qorva_cli
