// The program installed as the README says, and as the README of earlier versions said (the
// program and its helper, the highlighter where earlier versions looked): the PDF module reads a
// PDF, a missing module is named as missing, and the doctor and the first diff say where a module
// goes.

#include "cli_process.hpp"
#include "tui/tmux_pane.hpp"

#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace qorva_cli {
namespace {
// Named, so that the fixtures of the test files batched with this one do not clash.
namespace installed_modules_test {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* highlighter = "libqorva-source-highlight.so";
constexpr const char* pdf_module = "libqorva-pdf-poppler.so";

/// `<prefix>/lib/quorvel-core/` of the build the tests run from.
fs::path built_modules() { return fs::path(testing::cli_exe()).parent_path().parent_path() / "lib" / "quorvel-core"; }

/// An installation under `prefix`: the program and its helper in `bin/` and, as `modules` says,
/// the modules copied as `install -m 0644` copies them, into `lib/quorvel-core/` (the README's
/// steps) or into `lib/` (where earlier versions looked for the highlighter).
struct Installation {
    enum class Modules { ModuleFolder, EarlierHighlighterPlace, None };
    fs::path prefix;
    fs::path program;

    Installation(const qorva_testkit::TempHome& home, Modules modules)
        : prefix(home.dir().make_dir("opt/q")), program(prefix / "bin" / "quorvel-core") {
        fs::create_directories(program.parent_path());
        link_or_copy(testing::cli_exe(), program);
        link_or_copy(fs::path(testing::cli_exe()).parent_path() / "quorvel-browser-helper",
                     prefix / "bin" / "quorvel-browser-helper");
        switch (modules) {
        case Modules::ModuleFolder:
            install(built_modules() / highlighter, module_dir() / highlighter);
            install(built_modules() / pdf_module, module_dir() / pdf_module);
            break;
        case Modules::EarlierHighlighterPlace: install(built_modules() / highlighter, prefix / "lib" / highlighter); break;
        case Modules::None: break;
        }
    }
    [[nodiscard]] fs::path module_dir() const { return prefix / "lib" / "quorvel-core"; }

    static void link_or_copy(const fs::path& from, const fs::path& to) {
        std::error_code ec;
        fs::create_hard_link(from, to, ec);
        if (ec) fs::copy_file(from, to);
    }
    static void install(const fs::path& from, const fs::path& to) {
        fs::create_directories(to.parent_path());
        fs::copy_file(from, to);
        fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
};

/// A one-page PDF that reads "The heron waits at dawn.".
std::string heron_pdf() {
    const std::string stream = "BT /F1 18 Tf 20 80 Td (The heron waits at dawn.) Tj ET";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 144] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const auto offset : offsets) {
        std::string number = std::to_string(offset);
        out += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

/// The result of one `pdf_extract` call the installed program makes on `pdf`.
testing::ToolResult extract(const qorva_testkit::TempHome& home, const Installation& installed, const fs::path& pdf) {
    qorva_testkit::LoopbackServer server;
    server.enqueue(testing::tool_answer("p1", "pdf_extract", {{"file_path", pdf.string()}}));
    server.enqueue(testing::text_answer("read"));
    const auto run = testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", server.url(),
                                       "--no-color", "--auto-approve", "read the pdf"},
                                      {.cwd = home.root(), .program = installed.program});
    EXPECT_EQ(run.code, 0) << run.err;
    for (const auto& request : server.requests())
        if (auto result = testing::tool_result(request, "p1")) return *result;
    ADD_FAILURE() << "no result of pdf_extract:\n" << run.err;
    return {};
}

TEST(InstalledModules, TheReadmesStepsReadAPdfAndAMissingModuleIsNamed) {
    qorva_testkit::TempHome home;
    if (!fs::exists(built_modules() / pdf_module)) GTEST_SKIP() << "no PDF module was built";
    const Installation installed(home, Installation::Modules::ModuleFolder);
    const fs::path pdf = home.root() / "note.pdf";
    testing::write_text(pdf, heron_pdf());
    auto result = extract(home, installed, pdf);
    EXPECT_FALSE(result.is_error) << result.text;
    EXPECT_THAT(result.text, HasSubstr("The heron waits at dawn."));

    fs::remove(installed.module_dir() / pdf_module);
    result = extract(home, installed, pdf);
    EXPECT_TRUE(result.is_error);
    EXPECT_THAT(result.text, HasSubstr((installed.module_dir() / pdf_module).string() +
                                       " is not there: copy it from build/<preset>/lib/quorvel-core/"));
    EXPECT_THAT(result.text, Not(HasSubstr("Debian package")));
}

TEST(InstalledModules, TheDoctorSaysWhereEachModuleGoes) {
    {
        qorva_testkit::TempHome home;
        const Installation installed(home, Installation::Modules::EarlierHighlighterPlace);
        const auto run = testing::run_cli({"--doctor"}, {.program = installed.program});
        const std::string missing_here = (installed.module_dir() / highlighter).string() +
                                         " is not there: copy it from build/<preset>/lib/quorvel-core/\n";
        EXPECT_THAT(run.out, HasSubstr("[WARN] highlighter            " + missing_here));
        EXPECT_THAT(run.out, HasSubstr("       Hint: found at " + (installed.prefix / "lib" / highlighter).string() +
                                       ", where earlier versions looked: move it to " +
                                       installed.module_dir().string() + "/\n"));
        EXPECT_THAT(run.out, HasSubstr("[WARN] PDF module             " + (installed.module_dir() / pdf_module).string() +
                                       " is not there: copy it from build/<preset>/lib/quorvel-core/\n"));
    }
    {
        qorva_testkit::TempHome home;
        const Installation installed(home, Installation::Modules::None);
        const auto run = testing::run_cli({"--doctor"}, {.program = installed.program});
        EXPECT_THAT(run.out, HasSubstr("[WARN] highlighter            " + (installed.module_dir() / highlighter).string() +
                                       " is not there"));
        EXPECT_THAT(run.out, Not(HasSubstr("found at")));
    }
    {
        qorva_testkit::TempHome home;
        const Installation installed(home, Installation::Modules::ModuleFolder);
        const auto run = testing::run_cli({"--doctor"}, {.program = installed.program});
        EXPECT_THAT(run.out, HasSubstr("[PASS] highlighter            " + (installed.module_dir() / highlighter).string()));
        EXPECT_THAT(run.out, HasSubstr("[PASS] PDF module             " + (installed.module_dir() / pdf_module).string()));
    }
}

std::size_t count(const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// The first diff the full-screen UI draws looks for the highlighter: one left where earlier
// versions looked is named once, with where it goes now.
TEST(InstalledModules, TheFirstDiffSaysOnceWhereAnEarlierHighlighterGoes) {
    if (auto missing = testing::missing_tmux(); !missing.empty()) GTEST_SKIP() << missing;
    testing::AnthropicUser f;
    const Installation installed(f.home, Installation::Modules::EarlierHighlighterPlace);
    const fs::path file = f.home.root() / "project" / "main.c";
    testing::write_text(file, "int main(void) { return 0; }\n");
    f.server.enqueue(testing::tool_answer("r1", "Read", {{"file_path", file.string()}}));
    for (const std::string value : {"1", "2"}) {
        f.server.enqueue(testing::tool_answer("e" + value, "Edit",
                                              {{"file_path", file.string()},
                                               {"old_string", value == "1" ? "return 0" : "return 1"},
                                               {"new_string", "return " + value}}));
        f.server.enqueue(testing::text_answer("Edited " + value + "."));
    }
    // The approval prompt of each edit draws its diff.
    testing::Tmux t(f.home, {}, {}, testing::PaneSize{200, 50}, testing::PaneShell::Plain, installed.program);
    ASSERT_TRUE(t.started());
    t.wait_for("◆ QUORVEL");
    std::size_t answered = 0;
    for (const std::string prompt : {"edit it", "again"}) {
        t.literal(prompt);
        t.keys({"Enter"});
        t.wait_for("press [y] approve");
        testing::Tmux::let_prompt_settle();
        t.keys({"y"});
        answered += prompt == "edit it" ? 3 : 2;
        ASSERT_TRUE(f.server.wait_for_requests(answered, std::chrono::seconds(20)));
        t.keys({"End"});
        t.wait_for(prompt == "edit it" ? "Edited 1." : "Edited 2.");
    }
    const auto screen = t.screen();
    EXPECT_EQ(count(screen, "is where earlier versions looked"), 1u) << screen;
    t.keys({"C-c", "C-c"});
    (void)t.wait_for("EXIT=");
}

} // namespace installed_modules_test
} // namespace
} // namespace qorva_cli
