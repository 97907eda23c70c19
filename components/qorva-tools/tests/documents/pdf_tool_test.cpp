/*
 * Tests PDF text extraction on real documents that are generated when first needed. The first call
 * of doc builds the whole set with python3 and qpdf, so both programs have to be installed, and
 * later calls only join a name to the directory. The page helpers rebuild the text expected from
 * the generated pages, and the tests compare it with what execute returns for page ranges, locked
 * or invalid files and overlong text. The size limit is also tested directly, without a PDF.
 */
#include "files/file_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/documents/pdf_tool.hpp>

#include <memory>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qorva_tools::ToolOutput;
using qorva_tools::pdf::limit_pdf_text;
using qorva_tools::pdf::PdfExtractTool;

/// Runs a fixture-making program; its failure fails the test with what it printed.
void run_program(const std::string& program, const std::vector<std::string>& args) {
    // The program's own name goes first, as argv requires.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = qorva_testkit::run_capture(argv);
    // ASSERT_TRUE works only in a function returning void and leaves just this one, so the caller
    // goes on to its next step. The error of the result is read only when there is no result to
    // take stderr from.
    ASSERT_TRUE(result && result->exit_code == 0)
        << program << ": " << (result ? result->stderr_text : result.error());
}

/// The documents of the suite, made once: ten pages, the same encrypted with an empty user
/// password and with a real one, forty long pages, and a text file named as a PDF.
const fs::path& documents() {
    // Made at the first use, removed when the test program exits.
    static const auto dir = [] {
        auto made = std::make_unique<qorva_testkit::TempDir>("qorva-pdfs");
        const std::string script = std::string(QORVA_FIXTURES_DIR) + "/make_pdf.py";
        const auto at = [&](const char* name) { return (made->path() / name).string(); };
        run_program("python3", {script, at("ten.pdf"), "10"});
        run_program("python3", {script, at("long.pdf"), "40", "60"});
        // qpdf takes the user password first and the owner password second. Both encrypted files
        // are made from ten.pdf, which must therefore exist by now; the empty user password lets a
        // reader open this one without being given any.
        run_program("qpdf", {"--encrypt", "", "owner-secret", "256", "--", at("ten.pdf"),
                             at("empty-password.pdf")});
        // Here the user password is not empty, so opening the file without one has to fail.
        run_program("qpdf", {"--encrypt", "user-secret", "owner-secret", "256", "--", at("ten.pdf"),
                             at("locked.pdf")});
        made->write("text.pdf", "just some text, no PDF\n");
        made->make_dir("folder.pdf");
        return made;
    }();
    return dir->path();
}

// Does not check that the file exists, which lets the tests ask for none.pdf and get a path to a
// missing file.
std::string doc(const char* name) {
    return (documents() / name).string();
}

/// What one page of the generated documents reads as.
std::string page(int n) {
    return fmt::format("Page {}\n\n", n);
}

// Pages are joined by one more line feed, with none before the first: pages(2, 3) is "Page 2",
// three line feeds, "Page 3" and two line feeds.
std::string pages(int from, int to) {
    std::string out;
    for (int n = from; n <= to; ++n)
        out += (n > from ? "\n" : "") + page(n);
    return out;
}

TEST(PdfExtract, PageRangesAndWholeDocuments) {
    const PdfExtractTool tool;
    const auto ten = doc("ten.pdf");
    // Range errors share this prefix, so the cases below give only the reason.
    const auto invalid = [&](const std::string& reason) {
        return ToolOutput::error("Invalid page range for " + ten + ": " + reason);
    };
    struct Case {
        std::string name;
        json input;
        ToolOutput expected;
    };
    // Both ends of a range are 1-based and inclusive. An end past the last page is lowered to it,
    // so 2 to 20 gives pages 2 to 10, but a start of 11 in a ten-page document is an error. Page 0
    // is refused for either end, and a start given as a string counts as absent, which means the
    // whole document.
    const std::vector<Case> cases = {
        {"whole document", {{"file_path", ten}}, ToolOutput::success(pages(1, 10))},
        {"from page 3", {{"file_path", ten}, {"start_page", 3}}, ToolOutput::success(pages(3, 10))},
        {"pages 2 and 3",
         {{"file_path", ten}, {"start_page", 2}, {"end_page", 3}},
         ToolOutput::success(pages(2, 3))},
        {"an end past the last page",
         {{"file_path", ten}, {"start_page", 2}, {"end_page", 20}},
         ToolOutput::success(pages(2, 10))},
        {"only an end", {{"file_path", ten}, {"end_page", 2}}, ToolOutput::success(pages(1, 2))},
        {"start as a string is absent",
         {{"file_path", ten}, {"start_page", "3"}},
         ToolOutput::success(pages(1, 10))},
        {"start past the end",
         {{"file_path", ten}, {"start_page", 11}},
         invalid("start_page (11) exceeds document page count (10)")},
        {"start after end",
         {{"file_path", ten}, {"start_page", 5}, {"end_page", 4}},
         invalid("start_page (5) must not exceed end_page (4)")},
        {"page 0",
         {{"file_path", ten}, {"start_page", 0}},
         invalid("page numbers are 1-based; start_page/end_page must be >= 1")},
        {"end 0",
         {{"file_path", ten}, {"end_page", 0}},
         invalid("page numbers are 1-based; start_page/end_page must be >= 1")},
        {"empty user password",
         {{"file_path", doc("empty-password.pdf")}, {"start_page", 2}, {"end_page", 3}},
         ToolOutput::success(pages(2, 3))},
        {"a directory",
         {{"file_path", doc("folder.pdf")}},
         ToolOutput::error("PDF not found or not a file: " + doc("folder.pdf"))},
        {"a missing file",
         {{"file_path", doc("none.pdf")}},
         ToolOutput::error("PDF not found or not a file: " + doc("none.pdf"))},
        {"missing path", json::object(),
         ToolOutput::error("Missing required parameter: file_path")},
        {"relative path",
         {{"file_path", "a.pdf"}},
         ToolOutput::error("Refused to read a.pdf: path must be absolute: \"a.pdf\"")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tool.execute(c.input), c.expected) << c.name;
}

TEST(PdfExtract, UnreadableDocumentsFailWithTheLibrarysReason) {
    const PdfExtractTool tool;
    // Both files exist and pass the path checks, so the failure comes from the extraction itself.
    // Only the prefix is compared, as the rest is the library's own wording.
    for (const char* name : {"text.pdf", "locked.pdf"}) {
        const auto out = tool.execute({{"file_path", doc(name)}});
        EXPECT_TRUE(out.is_error) << name;
        EXPECT_TRUE(out.output.starts_with("Failed to extract text from " + doc(name) + ": "))
            << out.output;
    }
    // For the locked file the reason must also say that an empty password was tried.
    EXPECT_TRUE(tool.execute({{"file_path", doc("locked.pdf")}}).output.find("empty password") !=
                std::string::npos);
}

TEST(PdfExtract, LongTextIsCutAndMarked) {
    const auto out = PdfExtractTool().execute({{"file_path", doc("long.pdf")}});
    ASSERT_FALSE(out.is_error) << out.output;
    // The limit applies to the text alone and the mark is added on top: 50000 + 26 = 50026 bytes.
    EXPECT_EQ(out.output.size(), 50000u + std::string_view("\n\n... [PDF text truncated]").size());
    EXPECT_TRUE(out.output.starts_with("Page 1\nline 0 of page 1 with some filler words\n"));
    EXPECT_TRUE(out.output.ends_with("\n\n... [PDF text truncated]"));
}

TEST(PdfExtract, TheSizeLimitCutsOnACharacterBoundary) {
    const std::string exact(50000, 'x');
    // Exactly 50000 bytes pass without a mark, and one byte more brings the cut.
    EXPECT_EQ(limit_pdf_text(exact), exact);
    EXPECT_EQ(limit_pdf_text(exact + "y"), exact + "\n\n... [PDF text truncated]");
    // Byte 50000 falls inside the two-byte "é": the cut goes before it.
    const std::string split = std::string(49999, 'x') + "\u00e9";
    EXPECT_EQ(limit_pdf_text(split), std::string(49999, 'x') + "\n\n... [PDF text truncated]");
}

TEST(PdfExtract, SummaryAndCatalogAnswers) {
    const PdfExtractTool tool;
    EXPECT_EQ(tool.name(), "pdf_extract");
    // Leaves room for the longest marked text, 50026 bytes, so the mark is not lost to a second
    // cut at this size.
    EXPECT_EQ(tool.max_result_size(), 50090u);
    EXPECT_TRUE(tool.is_read_only(json::object()));
    EXPECT_EQ(tool.tool_call_summary({{"file_path", "/a.pdf"}}), "Extract text from /a.pdf");
    // An end without a start adds no range to the summary, although execute does apply it. A start
    // without an end is shown as running to "end".
    EXPECT_EQ(tool.tool_call_summary({{"file_path", "/a.pdf"}, {"end_page", 4}}),
              "Extract text from /a.pdf");
    EXPECT_EQ(tool.tool_call_summary({{"file_path", "/a.pdf"}, {"start_page", 2}}),
              "Extract text from /a.pdf (pages 2-end)");
    EXPECT_EQ(tool.tool_call_summary({{"start_page", 2}, {"end_page", 3}}),
              "Extract text from unknown (pages 2-3)");
    // The comparison covers the whole schema, including the minimum of 1 that matches the refusal
    // of page 0 in execute.
    EXPECT_EQ(
        tool.input_schema().dump(),
        R"JSON({"additionalProperties":false,"properties":{"end_page":{"description":"Last page to extract (1-based, inclusive). Defaults to the last page.","minimum":1,"type":"integer"},"file_path":{"description":"Absolute path to the PDF file to read","type":"string"},"start_page":{"description":"First page to extract (1-based, inclusive). Omit for whole document.","minimum":1,"type":"integer"}},"required":["file_path"],"type":"object"})JSON");
}

} // namespace
