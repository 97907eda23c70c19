/*
 * Checks how a memory directory is read for the prompt: MEMORY.md is trimmed and cut to 200 lines
 * and 25,000 bytes, topic files are listed with their front matter, and a user can opt out of
 * memorizing. Some tests work on text alone; those for the prompt section and the scan use a
 * temporary directory. File times are set by hand where the order of a scan depends on them.
 */
#include <qorva_memory/index/index.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace qorva_memory {
namespace {

namespace fs = std::filesystem;

// Must match the text added after a cut byte for byte; its length also serves to strip it off and
// get at the kept part.
std::string warning(std::string_view reason) {
    return fmt::format("\n\n> WARNING: MEMORY.md is {}. Only part of it was loaded. Keep index "
                       "entries to one line under ~200 chars; move detail into topic files.",
                       reason);
}

// The last line gets its end as well, so callers cut one or two bytes off to match the trimmed
// text.
std::string numbered_lines(int n, std::string_view end = "\n") {
    std::string out;
    for (int i = 1; i <= n; ++i) out += fmt::format("- line {}{}", i, end);
    return out;
}

// line_count and byte_length describe the trimmed text before a cut: 250 short lines report 250,
// though 200 remain. The warning's sizes are divided by 1024, so 25,000 bytes read 24.4 KB and
// 29,999 read 29.3 KB.
TEST(LoadMemoryIndex, LimitsTable) {
    // 10 lines of 2,999 characters and a line feed each: 30,000 bytes trimmed to 29,999.
    std::string long_lines;
    for (int i = 0; i < 10; ++i) long_lines += std::string(2999, static_cast<char>('a' + i)) + "\n";
    // Eight lines take 8 * 2,999 + 7 = 23,999 bytes. A ninth would end at 26,999, over the limit,
    // and is dropped whole.
    std::string cut_long_lines;
    for (int i = 0; i < 8; ++i) {
        if (i > 0) cut_long_lines += "\n";
        cut_long_lines += std::string(2999, static_cast<char>('a' + i));
    }
    // 199 lines of 124 + 1 bytes and a last one of 125 make 24,875 + 125 = 25,000. The last has no
    // line feed, since trimming would take it away and leave the text one byte short.
    std::string exact;
    for (int i = 0; i < 200; ++i) exact += std::string(i < 199 ? 124 : 125, 'x') + (i < 199 ? "\n" : "");
    ASSERT_EQ(exact.size(), 25000u);

    struct Case {
        const char* name;
        std::string text;
        MemoryIndex expected;
    };
    // A text within the limits keeps its carriage returns, while one cut by lines is joined again
    // with plain line feeds. The single line of 30,000 characters has no line feed to cut at, so
    // it is cut at byte 25,000 itself.
    const Case cases[] = {
        {"blank", " \n\t\n", {"", 0, 0, false}},
        {"small", "\n- a\r\n- b\n\n", {"- a\r\n- b", 2, 8, false}},
        {"250 short lines",
         numbered_lines(250),
         {numbered_lines(200).substr(0, numbered_lines(200).size() - 1) +
              warning("250 lines (limit: 200)"),
          250, numbered_lines(250).size() - 1, true}},
        {"carriage returns of the kept lines are dropped",
         numbered_lines(201, "\r\n"),
         {numbered_lines(200).substr(0, numbered_lines(200).size() - 1) +
              warning("201 lines (limit: 200)"),
          201, numbered_lines(201, "\r\n").size() - 2, true}},
        {"10 long lines",
         long_lines,
         {cut_long_lines + warning("29.3 KB (limit: 24.4 KB) — index entries are too long"), 10,
          29999, true}},
        {"one line of 30,000 characters",
         std::string(30000, 'z'),
         {std::string(25000, 'z') + warning("29.3 KB (limit: 24.4 KB) — index entries are too long"),
          1, 30000, true}},
        {"exactly 200 lines and 25,000 bytes", exact, {exact, 200, 25000, false}},
    };
    for (const auto& c : cases) {
        const MemoryIndex got = load_memory_index(c.text);
        EXPECT_EQ(got.line_count, c.expected.line_count) << c.name;
        EXPECT_EQ(got.byte_length, c.expected.byte_length) << c.name;
        EXPECT_EQ(got.truncated, c.expected.truncated) << c.name;
        EXPECT_EQ(got.content, c.expected.content) << c.name;
    }
}

// The first 200 lines are still too long, so the byte limit cuts again. With lines of 200 bytes
// the last usable line feed is at offset 24,999, which leaves 125 lines. The warning then names
// both sizes and no limits.
TEST(LoadMemoryIndex, BothLimitsAndACutInsideAMultiByteCharacter) {
    std::string both;
    for (int i = 0; i < 300; ++i) both += std::string(199, 'q') + "\n";
    const MemoryIndex got = load_memory_index(both);
    EXPECT_TRUE(got.truncated);
    EXPECT_TRUE(got.content.ends_with(warning("300 lines and 58.6 KB")));
    // 200 lines of 199 + 1 bytes are 40,000 bytes; cut at the last line feed below 25,000.
    EXPECT_EQ(got.content.substr(0, got.content.size() - warning("300 lines and 58.6 KB").size()),
              both.substr(0, 125 * 200 - 1));

    // The single a shifts the two-byte characters to odd offsets, so one of them fills offsets
    // 24,999 and 25,000. Keeping half of it would leave broken UTF-8.
    std::string accents = "a";
    for (int i = 0; i < 15000; ++i) accents += "\xc3\xa9";
    const MemoryIndex cut = load_memory_index(accents);
    const std::string body = cut.content.substr(0, cut.content.find("\n\n> WARNING"));
    EXPECT_EQ(body.size(), 24999u); // the character that straddles byte 25,000 is left out
}

TEST(AutoMemoryPromptSection, EmptyAndLoadedIndex) {
    qorva_testkit::TempDir dir;
    const std::string head =
        "# auto memory\n\nYou have a persistent, file-based memory system at `" + dir.path().string() +
        "`. This directory already exists — write to it directly with the Write tool (do not run "
        "mkdir or check for its existence).\n\nYou should build up this memory system over time "
        "so that future conversations can have a complete picture of who the user is, how they'd "
        "like to collaborate with you, what behaviors to avoid or repeat, and the context behind "
        "the work the user gives you.\n\nIf the user explicitly asks you to remember something, "
        "save it immediately. If they ask you to forget something, find and remove the relevant "
        "entry.\n\nMemory types: user, feedback, project, reference. Each memory is a Markdown "
        "file with YAML frontmatter (name, description, type). MEMORY.md is the index — one line "
        "per entry, never write content directly into it.\n\nBefore saving, read existing "
        "memories to avoid duplicates. Verify file/function names from memory still exist before "
        "recommending them.\n\n## MEMORY.md\n\n";
    const std::string empty = "Your MEMORY.md is currently empty. When you save new memories, "
                              "they will appear here.";
    EXPECT_EQ(auto_memory_prompt_section(dir.path()), head + empty);
    // A file of nothing but white space reads like a missing one.
    dir.write("MEMORY.md", "\n\n   \n");
    EXPECT_EQ(auto_memory_prompt_section(dir.path()), head + empty);
    dir.write("MEMORY.md", "\n- [Tabs](tabs.md) — prefers tabs\n");
    EXPECT_EQ(auto_memory_prompt_section(dir.path()), head + "- [Tabs](tabs.md) — prefers tabs");
    EXPECT_NE(auto_memory_prompt_section(dir.path() / "missing")
                  .find("`" + (dir.path() / "missing").string() + "`. This directory"),
              std::string::npos);
}

// nullopt stands for text that must be refused. Unknown keys are passed over and a null counts as
// absent, but a description must be a string: '123' in quotes passes, a bare 123 does not. Type
// names are matched with their case, and a repeated key is an error.
TEST(MemoryFrontmatter, StrictReading) {
    struct Case {
        const char* yaml;
        std::optional<MemoryFrontmatter> expected;
    };
    const Case cases[] = {
        {"", MemoryFrontmatter{}},
        {"type: feedback\ndescription: prefers tabs\n",
         MemoryFrontmatter{std::nullopt, "prefers tabs", MemoryType::Feedback}},
        {"name: n\nother: [1, 2]\ntype: reference\n",
         MemoryFrontmatter{"n", std::nullopt, MemoryType::Reference}},
        {"description: '123'\n", MemoryFrontmatter{std::nullopt, "123", std::nullopt}},
        {"description: ~\n", MemoryFrontmatter{}},
        {"type: Feedback\n", std::nullopt},
        {"type: user\ntype: user\n", std::nullopt},
        {"description: 123\n", std::nullopt},
        {"description: [a]\n", std::nullopt},
        {"- a\n- b\n", std::nullopt},
        {"description: [unclosed\n", std::nullopt},
        {"a: b: c\n", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_memory_frontmatter(c.yaml);
        if (c.expected) {
            ASSERT_TRUE(got) << c.yaml << ": " << got.error();
            EXPECT_EQ(*got, *c.expected) << c.yaml;
        } else {
            EXPECT_FALSE(got) << c.yaml;
        }
    }
}

void set_mtime(const fs::path& path, std::int64_t seconds) {
    // The file clock may count from another epoch than the system clock, so the seconds are
    // converted first.
    fs::last_write_time(path, fs::file_time_type::clock::from_sys(
                                  std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

TEST(ScanMemoryFiles, FrontMatterNamesAndOrder) {
    qorva_testkit::TempDir dir;
    // A directory that does not exist gives an empty list, not an error.
    EXPECT_EQ(scan_memory_files(dir.path() / "missing"), std::vector<MemoryFileEntry>{});
    dir.write("tabs.md", "\n---\ntype: feedback\ndescription: prefers tabs\n---\nbody\n");
    // Front matter that is refused costs the entry its description too, but the file stays in the
    // list.
    dir.write("capital.md", "---\ntype: Feedback\ndescription: x\n---\n");
    dir.write("twice.md", "---\ntype: user\ntype: user\n---\n");
    std::string late = "---\ndescription: late\n";
    for (int i = 0; i < 28; ++i) late += "# filler\n";
    late += "---\n"; // line 31
    dir.write("late.md", late);
    // None of these three is listed: the extension is matched with its case, a bare extension is
    // no name, and MEMORY.md is the index. The lower-case sub/memory.md is an ordinary topic.
    dir.write("notes.MD", "x");
    dir.write(".md", "x");
    dir.write("MEMORY.md", "x");
    dir.write("sub/memory.md", "---\ndescription: nested\n---\n");
    dir.write("sub/topic.md", "no front matter");
    // One byte that is not UTF-8, even after good front matter, keeps the file out of the list.
    dir.write("bad.md", "---\ndescription: ok\n---\n\xff\n");
    set_mtime(dir.path() / "tabs.md", 5000);
    set_mtime(dir.path() / "capital.md", 4000);
    set_mtime(dir.path() / "twice.md", 3000);
    set_mtime(dir.path() / "late.md", 2000);
    set_mtime(dir.path() / "sub" / "memory.md", 1000);
    set_mtime(dir.path() / "sub" / "topic.md", 6000);

    auto scanned = scan_memory_files(dir.path());
    ASSERT_TRUE(scanned) << scanned.error().display();
    std::vector<std::string> summary;
    for (const auto& e : *scanned) {
        summary.push_back(e.file_name + "|" + e.description.value_or("-") + "|" +
                          (e.memory_type ? std::string(memory_type_name(*e.memory_type)) : "-"));
    }
    EXPECT_EQ(summary, (std::vector<std::string>{"topic.md|-|-", "tabs.md|prefers tabs|feedback",
                                                 "capital.md|-|-", "twice.md|-|-", "late.md|-|-",
                                                 "memory.md|nested|-"}));
    EXPECT_EQ((*scanned)[1].path, dir.path() / "tabs.md");
    EXPECT_EQ((*scanned)[1].modified, qorva_base::SystemTime(std::chrono::seconds(5000)));
}

TEST(ScanMemoryFiles, KeepsTheTwoHundredNewestAndEndsALinkCycle) {
    qorva_testkit::TempDir dir;
    for (int i = 0; i < 250; ++i) {
        const auto path = dir.write(fmt::format("t{:03}.md", i), "x");
        set_mtime(path, 10000 + i);
    }
    // Were the files met again through the link, 200 entries with repeats would end before t050.
    fs::create_directory_symlink(dir.path(), dir.path() / "loop");
    auto scanned = scan_memory_files(dir.path());
    ASSERT_TRUE(scanned);
    ASSERT_EQ(scanned->size(), 200u);
    EXPECT_EQ(scanned->front().file_name, "t249.md");
    EXPECT_EQ(scanned->back().file_name, "t050.md");
}

TEST(ScanMemoryFiles, AnUnlistableDirectoryIsAnError) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop the superuser";
    qorva_testkit::TempDir dir;
    dir.write("locked/a.md", "x");
    fs::permissions(dir.path() / "locked", fs::perms::none);
    auto scanned = scan_memory_files(dir.path());
    // Undone before the assertions: a failing ASSERT leaves the test at once, and the temporary
    // directory could not be cleared while locked.
    fs::permissions(dir.path() / "locked", fs::perms::owner_all);
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().kind(), MemoryError::Kind::Io);
}

// Consent is the default. The variable decides only when it is "off", in either case and with no
// space around it; another value, even "false", leaves the choice to the file. The file is trimmed
// and its case ignored, and one without an opt-out word, or not in UTF-8, leaves consent in place.
TEST(AutoMemorizeConsent, Table) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> file;
        bool consented;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true},
        {"OFF", std::nullopt, false},
        {"off", "yes", false},
        {"false", std::nullopt, true},
        {"false", "no", false},
        {"0", std::nullopt, true},
        {"", std::nullopt, true},
        {" off", std::nullopt, true},
        {std::nullopt, "  Opt-Out  \n", false},
        {std::nullopt, "DISABLE", false},
        {std::nullopt, "yes", true},
        {std::nullopt, "", true},
        {std::nullopt, "\xff", true},
    };
    for (const auto& c : cases) {
        qorva_testkit::TempDir home;
        qorva_base::MapEnvironment env{{"QUORVEL_HOME", home.path().string()}};
        if (c.variable) env.set("QUORVEL_AUTO_MEMORIZE", *c.variable);
        if (c.file) home.write("auto-memorize.consent", *c.file);
        EXPECT_EQ(auto_memorize_consented(env), c.consented)
            << c.variable.value_or("<unset>") << " / " << c.file.value_or("<no file>");
    }
}

} // namespace
} // namespace qorva_memory
