// --skills-audit through the program on a project with real skill folders.

#include "cli_process.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_testkit/temp.hpp>
#include <fcntl.h>
#include <sys/stat.h>

namespace qorva_cli {
namespace {
namespace skills_audit_test {

namespace fs = std::filesystem;
using nlohmann::json;

// Builds the smallest skill folder the audit can read. `extra` lands inside the front matter, just
// before the closing `---`, so it must be whole lines that end in a newline. The ofstream is a
// temporary, so the text is flushed and the file closed when the statement ends, before age() or
// the program touches it.
void skill(const fs::path& root, const std::string& name, const std::string& description,
           const std::string& extra = "") {
    const auto dir = root / ".quorvel-core" / "skills" / name;
    fs::create_directories(dir);
    std::ofstream(dir / "SKILL.md") << "---\nname: " << name << "\ndescription: " << description << "\n"
                                    << extra << "---\nDo it.\n";
}

/// Sets the file's modification time `days` days back.
void age(const fs::path& file, int days) {
    struct timespec times[2];
    ::clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= static_cast<time_t>(days) * 86400;
    // utimensat takes the access time first and the modification time second; both get the same
    // past moment.
    times[1] = times[0];
    // A failed ASSERT returns from this helper alone: the failure is recorded and the calling test
    // goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SkillsAudit, WritesTheReportAndPrintsIt) {
    qorva_testkit::TempHome home;
    const auto project = home.root() / "project";
    fs::create_directories(project);
    skill(project, "deploy", "Deploy the app");
    // The two descriptions differ by one letter, and this pair is what the duplicate finding below
    // is expected from.
    skill(project, "deploy-all", "Deploy the apps");
    skill(project, "notes", "Keep notes", "artifacts:\n  - path: docs/../secret.md\n");
    // Must come after skill(), since writing the file sets its modification time to now.
    age(project / ".quorvel-core/skills/notes/SKILL.md", 400);

    const auto run = testing::run_cli({"--skills-audit"}, {.cwd = project});
    EXPECT_EQ(run.code, 0) << run.err;
    const auto stored = read_all(project / ".quorvel-core/skills-audit.json");
    ASSERT_FALSE(stored.empty());
    // The stored report has no final newline, while the printed output checked below ends in one.
    EXPECT_NE(stored.back(), '\n');
    const json report = json::parse(stored);
    // A lower bound, so skills beyond the three made here would not fail the test.
    EXPECT_GE(report.at("total_skills").get<int>(), 3);
    std::vector<std::string> kinds;
    const json findings = report.at("findings");
    for (const auto& finding : findings) kinds.push_back(finding.at("kind").get<std::string>());
    EXPECT_NE(std::ranges::find(kinds, "stale"), kinds.end()) << stored;
    EXPECT_NE(std::ranges::find(kinds, "duplicate"), kinds.end()) << stored;
    EXPECT_NE(run.out.find("notes"), std::string::npos) << run.out;
    EXPECT_TRUE(run.out.ends_with("\n"));
    // Keys in their fixed order.
    EXPECT_LT(stored.find("\"audited_at\""), stored.find("\"total_skills\""));
    EXPECT_LT(stored.find("\"total_skills\""), stored.find("\"findings\""));

    // A second run leaves one report, holding the second result: with 0 days every file is stale.
    const auto again = testing::run_cli({"--skills-audit", "--skills-audit-stale-days", "0"}, {.cwd = project});
    EXPECT_EQ(again.code, 0) << again.err;
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(project / ".quorvel-core"))
        names.push_back(entry.path().filename().string());
    // directory_iterator gives entries in no set order, so they are sorted before the comparison.
    // Comparing the whole list also catches a leftover temporary file or a second report.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"skills", "skills-audit.json"}));
    const json second = json::parse(read_all(project / ".quorvel-core/skills-audit.json"));
    std::size_t stale = 0;
    const json second_findings = second.at("findings");
    // Adds 1 for a stale finding and 0 for other kinds; the three skills made above must give at
    // least 3.
    for (const auto& finding : second_findings) stale += finding.at("kind") == "stale" ? 1 : 0;
    EXPECT_GE(stale, 3u);
}

TEST(SkillsAudit, AReportThatCannotBeStoredIsNotPrinted) {
    qorva_testkit::TempHome home;
    const auto project = home.root() / "blocked";
    fs::create_directories(project);
    // The data folder's name is taken by a file, so not even root can store the report.
    std::ofstream(project / ".quorvel-core") << "not a folder";
    const auto run = testing::run_cli({"--skills-audit"}, {.cwd = project});
    // With the report unwritable the run fails with code 1, leaves standard output empty and names
    // the blocked path in its error text.
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(".quorvel-core"), std::string::npos) << run.err;
    // The file in the way must keep its content: the program may not replace it to make room for
    // its folder.
    EXPECT_EQ(read_all(project / ".quorvel-core"), "not a folder");
}

} // namespace skills_audit_test
} // namespace
} // namespace qorva_cli
