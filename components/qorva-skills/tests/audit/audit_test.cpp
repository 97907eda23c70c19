/*
 * Checks the skill audit: its edit distance, the findings it reports, and their Markdown and JSON
 * forms. The audit tests build summaries by hand, set file times relative to a fake clock and
 * compare whole reports, so the order of findings is checked too. The last test compares the
 * bounded distance check with the full distance, on chosen texts and on random ones.
 */
#include <qorva_skills/audit/audit.hpp>

#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <random>
#include <sys/stat.h>
#include <utime.h>

namespace qs = qorva_skills;

namespace {

// The default path names no real file, so such a summary takes part in the description comparison
// without bringing a file age or artifacts to check.
qs::SkillSummary summary(std::string name, std::string description,
                         std::filesystem::path file = "<virtual:x>") {
    qs::SkillSummary s;
    s.name = std::move(name);
    s.description = std::move(description);
    s.file_path = std::move(file);
    return s;
}

// ASSERT_EQ returns from the enclosing function, so it needs a void helper; a failure ends this
// helper, not the calling test.
void set_mtime(const std::filesystem::path& path, std::time_t when) {
    utimbuf times{when, when};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

} // namespace

// Distances count characters, not bytes: the accented e takes two bytes, yet replacing it costs 1,
// and the five-byte last text is 3 away from the empty one.
TEST(Levenshtein, CountsCharacters) {
    EXPECT_EQ(qs::levenshtein_distance("kitten", "sitting"), 3U);
    EXPECT_EQ(qs::levenshtein_distance("caf\xC3\xA9", "cafe"), 1U);
    EXPECT_EQ(qs::levenshtein_distance("", "abc"), 3U);
    EXPECT_EQ(qs::levenshtein_distance("\xC3\xA9t\xC3\xA9", ""), 3U);
    EXPECT_EQ(qs::levenshtein_distance("Deploy the app", "Deploy the apps"), 1U);
}

TEST(SkillsAudit, EmptyCatalogRendersHeadings) {
    qorva_testkit::FakeClock clock;
    auto report = qs::audit_skills({}, {180, 5}, clock);
    EXPECT_EQ(report.total_skills, 0U);
    // The timestamp is taken from the report itself, so the expected text does not depend on the
    // clock's format or value.
    EXPECT_EQ(qs::render_audit_findings(report),
              "# Skills Audit (" + report.audited_at + ")\n\nTotal skills: 0\n\n## Findings (0)\n");
}

TEST(SkillsAudit, FindingsInOrderWithGoldens) {
    qorva_testkit::TempDir dir;
    const auto old_file = dir.write("old/SKILL.md", "---\ndescription: old\n---\n");
    // Four artifact paths, of which three must be reported: one with a parent step, one absolute,
    // and a..b, where the two dots are merely part of a name. The plain relative out/report.md
    // must give no finding.
    const auto art_file = dir.write(
        "art/SKILL.md",
        "---\nartifacts:\n  - path: docs/../secret.md\n    template: x\n  - path: /abs.txt\n"
        "    template: x\n  - path: a..b\n    template: x\n  - path: out/report.md\n    template: x\n---\n");
    qorva_testkit::FakeClock clock;
    const std::time_t now = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.now_system()));
    // Ten days and five seconds is reported as 10 whole days. The other file is one day old, under
    // the limit of 10, and must not appear as stale.
    set_mtime(old_file, now - 10 * 86400 - 5);
    set_mtime(art_file, now - 86400);

    auto art = summary("art", "zzzz unique text", art_file);
    // The flag is set by hand and the summary holds no paths, so the expected targets have to come
    // from the file on disk.
    art.has_artifacts = true;
    // The name old appears twice with the same description, yet no old/old pair is expected, so
    // entries sharing a name are not duplicates of each other. The empty description stands before
    // "abc", only 3 edits away, and gives no finding either.
    const std::vector<qs::SkillSummary> summaries{
        summary("old", "Deploy the app", old_file), summary("dup", "Deploy the apps"),
        summary("old", "Deploy the app"), art, summary("empty", ""),
        summary("short", "abc")};
    auto report = qs::audit_skills(summaries, {10, 5}, clock);
    ASSERT_EQ(report.total_skills, 6U);
    // Stale findings come first, then duplicates, then broken references. Each duplicate lists its
    // names in input order, which is why dup appears second in one pair and first in the other.
    const std::vector<qs::SkillAuditFinding> expected{
        qs::StaleFinding{"old", 10},
        qs::DuplicateFinding{{"old", "dup"}, "description Levenshtein distance = 1"},
        qs::DuplicateFinding{{"dup", "old"}, "description Levenshtein distance = 1"},
        qs::BrokenRefFinding{"art", "artifact_path", "docs/../secret.md"},
        qs::BrokenRefFinding{"art", "artifact_path", "/abs.txt"},
        qs::BrokenRefFinding{"art", "artifact_path", "a..b"},
    };
    EXPECT_EQ(report.findings, expected);
    EXPECT_EQ(qs::render_audit_findings(report),
              "# Skills Audit (" + report.audited_at + ")\n\nTotal skills: 6\n\n## Findings (6)\n"
              "- stale `old` (last modified 10d ago)\n"
              "- duplicate [\"old\", \"dup\"] (description Levenshtein distance = 1)\n"
              "- duplicate [\"dup\", \"old\"] (description Levenshtein distance = 1)\n"
              "- broken_ref `art` (artifact_path = docs/../secret.md)\n"
              "- broken_ref `art` (artifact_path = /abs.txt)\n"
              "- broken_ref `art` (artifact_path = a..b)\n");
    // One finding of each kind covers the three JSON shapes. The total is given as 2 although
    // there are three findings, since it is a field of its own and not derived from the list. The
    // JSON writes it before the findings, unlike the struct's order.
    qs::SkillAuditReport small{"2026-01-02T03:04:05+00:00",
                               {qs::StaleFinding{"a", 3}, expected[1], expected[3]}, 2};
    EXPECT_EQ(qs::audit_report_json(small), R"({
  "audited_at": "2026-01-02T03:04:05+00:00",
  "total_skills": 2,
  "findings": [
    {
      "kind": "stale",
      "name": "a",
      "last_modified_days_ago": 3
    },
    {
      "kind": "duplicate",
      "skills": [
        "old",
        "dup"
      ],
      "reason": "description Levenshtein distance = 1"
    },
    {
      "kind": "broken_ref",
      "name": "art",
      "ref_kind": "artifact_path",
      "target": "docs/../secret.md"
    }
  ]
})");
}

// The distance from "abcde" to the empty text is 5, equal to the limit, so the limit is inclusive.
// An empty description is compared when it comes second, in contrast to the empty one placed first
// in the golden test.
TEST(SkillsAudit, EmptySecondDescriptionIsADuplicateOfAShortFirst) {
    qorva_testkit::FakeClock clock;
    auto report = qs::audit_skills({summary("a", "abcde"), summary("b", "")}, {180, 5}, clock);
    ASSERT_EQ(report.findings.size(), 1U);
    EXPECT_EQ(report.findings[0],
              qs::SkillAuditFinding(qs::DuplicateFinding{{"a", "b"}, "description Levenshtein distance = 5"}));
}

TEST(SkillsAudit, ZeroStaleDaysMarksFilesOlderThanASecond) {
    qorva_testkit::TempDir dir;
    const auto file = dir.write("x/SKILL.md", "x");
    qorva_testkit::FakeClock clock;
    const std::time_t now = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(clock.now_system()));
    // Two seconds is past a limit of zero days, but the age is reported in whole days and so reads
    // 0.
    set_mtime(file, now - 2);
    auto report = qs::audit_skills({summary("x", "", file)}, {0, 5}, clock);
    ASSERT_EQ(report.findings.size(), 1U);
    EXPECT_EQ(report.findings[0], qs::SkillAuditFinding(qs::StaleFinding{"x", 0}));
}

namespace {

// The full distance acts as the reference: for every limit the bounded check must answer exactly
// whether the distance is within it.
TEST(WithinEditDistance, AgreesWithTheFullDistance) {
    // The texts mix empty, one-byte, two-byte and four-byte characters, with close pairs such as
    // the two cluster lines, which differ by one letter.
    const char* texts[] = {"",          "a",           "abc",          "abd",           "kitten",
                           "sitting",   "été",         "ete",          "flaw",          "lawn",
                           "deploy the staging cluster", "deploy the staging clusters", "run the linter",
                           "run linters", "\xF0\x9F\x91\x8D ok", "ok"};
    for (const char* a : texts) {
        // Both orders of each pair are tried, as well as each text against itself, so an answer
        // that depends on argument order would show.
        for (const char* b : texts) {
            const auto full = qorva_skills::levenshtein_distance(a, b);
            const auto ca = qorva_skills::text_code_points(a);
            const auto cb = qorva_skills::text_code_points(b);
            for (std::size_t limit = 0; limit <= 6; ++limit)
                EXPECT_EQ(qorva_skills::within_edit_distance(ca, cb, limit), full <= limit)
                    << '"' << a << "\" \"" << b << "\" limit " << limit << " distance " << full;
        }
    }
    // The fixed seed makes every run use the same sequence, so a failure can be reproduced.
    std::mt19937 rng(11);
    for (int round = 0; round < 2000; ++round) {
        std::string a;
        std::string b;
        // Lengths run from 0 to 11 over an alphabet of three letters, so chance matches are common
        // and distances fall on both sides of the limits, which run from 0 to 6.
        const auto la = rng() % 12;
        const auto lb = rng() % 12;
        for (unsigned i = 0; i < la; ++i) a += static_cast<char>('a' + rng() % 3);
        for (unsigned i = 0; i < lb; ++i) b += static_cast<char>('a' + rng() % 3);
        const auto full = qorva_skills::levenshtein_distance(a, b);
        const auto limit = rng() % 7;
        EXPECT_EQ(qorva_skills::within_edit_distance(qorva_skills::text_code_points(a),
                                                     qorva_skills::text_code_points(b), limit),
                  full <= limit)
            << a << " " << b << " " << limit;
    }
}

} // namespace
