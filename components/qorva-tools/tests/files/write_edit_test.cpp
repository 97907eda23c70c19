/*
 * Runs the write and edit tools on real files in temporary directories and compares the full
 * answer text with the bytes, modes, directory listings and hook calls that result. The fixture's
 * read, write and edit tools share one cache, so what one tool records decides how the next
 * answers: a cached edit is refused until the same path has been read or written through that
 * cache. Plain execute covers most cases, while execute_with_context also reaches the before-write
 * hook and words some io failures differently. The fault tests install hooks through free
 * functions, outside the fixture's own objects, and so must reset them after each test.
 */
#include "files/file_test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_base/write_backup.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/files/edit_tool.hpp>
#include <qorva_tools/files/read_tool.hpp>
#include <qorva_tools/files/write_tool.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {
namespace write_edit_test {

using nlohmann::json;
using qorva_tools::FileCache;
using qorva_tools::ToolContext;
using qorva_tools::ToolOutput;
using qorva_tools::edit::EditTool;
using qorva_tools::read::ReadTool;
using qorva_tools::read::unchanged_notice;
using qorva_tools::write::WriteTool;
namespace fs = std::filesystem;

// Expected answers are built as whole ToolOutput values, so one comparison covers both the text
// and the error flag.
ToolOutput ok(std::string text) {
    return ToolOutput::success(std::move(text));
}
ToolOutput fail(std::string text) {
    return ToolOutput::error(std::move(text));
}

// A directory iterator gives entries in no fixed order, hence the sort before lists are compared.
// It skips only the dot and dot-dot entries, so a leftover temporary file with a leading dot would
// still show up in the list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
}

/// Records the paths the before-write hook was called with.
class RecordingHook final : public qorva_tools::BeforeWriteHook {
public:
    // The hook interface is const, which is why the list is mutable. The path is stored exactly as
    // received, so a test can tell whether it was normalised before the call.
    void before_write(const fs::path& path) const override { paths.push_back(path.string()); }
    mutable std::vector<std::string> paths;
};

// Each test gets a new fixture object, so no file and no cache record carries over from one test
// to the next.
class FileWritingTest : public ::testing::Test {
protected:
    json write_input(const fs::path& path, std::string content) const {
        return {{"file_path", path.string()}, {"content", std::move(content)}};
    }
    // Leaves replace_all out, so a call built here asks for a single replacement unless the test
    // adds the key itself.
    json edit_input(const fs::path& path, std::string old_text, std::string new_text) const {
        return {{"file_path", path.string()},
                {"old_string", std::move(old_text)},
                {"new_string", std::move(new_text)}};
    }
    json read_input(const fs::path& path) const { return {{"file_path", path.string()}}; }

    qorva_testkit::TempDir m_dir;
    // Must stay above the three tools: members are initialised in declaration order, and each tool
    // is constructed from this pointer.
    std::shared_ptr<FileCache> m_cache = std::make_shared<FileCache>(100, 26214400);
    ReadTool m_read{m_cache};
    WriteTool m_write{m_cache};
    EditTool m_edit{m_cache};
};

// ---- Write ----

TEST_F(FileWritingTest, WriteCatalogAnswersSchemaAndSummary) {
    EXPECT_EQ(m_write.name(), "Write");
    EXPECT_FALSE(m_write.is_read_only(json::object()));
    EXPECT_EQ(m_write.max_result_size(), 10000u);
    EXPECT_EQ(m_write.category(), qorva_tools::ToolCategory::Edit);
    // The JSON library keeps object keys sorted, so the dump lists content before file_path
    // whatever order the schema was built in. The required array keeps its own order, which is
    // therefore part of what is checked.
    EXPECT_EQ(
        m_write.input_schema().dump(),
        R"js({"properties":{"content":{"description":"The content to write to the file","type":"string"},)js"
        R"js("file_path":{"description":"The absolute path to the file to write","type":"string"}},)js"
        R"js("required":["file_path","content"],"type":"object"})js");
    EXPECT_EQ(m_write.tool_call_summary({{"file_path", "/x"}}), "Write to /x");
    // Without a file_path the summary falls back to a fixed word instead of failing.
    EXPECT_EQ(m_write.tool_call_summary(json::object()), "Write to unknown");
}

TEST_F(FileWritingTest, WriteCreatesDirectoriesAndReportsCreatedOrUpdated) {
    const auto path = m_dir.file("new/deeper/notes.txt");
    // A last line without a line feed still counts, and a final line feed adds no extra line:
    // "a\nb" and "a\nb\n" are both 2 lines, and empty content is 0.
    EXPECT_EQ(m_write.execute(write_input(path, "a\nb")),
              ok("Created " + path.string() + " (2 lines)"));
    EXPECT_EQ(qorva_tools_test::read_bytes(path), "a\nb");
    EXPECT_EQ(m_write.execute(write_input(path, "a\nb\n")),
              ok("Updated " + path.string() + " (2 lines)"));
    EXPECT_EQ(qorva_tools_test::read_bytes(path), "a\nb\n");
    EXPECT_EQ(m_write.execute(write_input(path, "")),
              ok("Updated " + path.string() + " (0 lines)"));
    EXPECT_EQ(qorva_tools_test::read_bytes(path), "");
    // The temporary files are gone: the directory holds the file alone.
    EXPECT_EQ(names_in(path.parent_path()), (std::vector<std::string>{"notes.txt"}));
}

TEST_F(FileWritingTest, WriteKeepsTheModeOfAnExistingFileAndLeavesOtherFilesAlone) {
    const auto script = m_dir.write("run.sh", "#!/bin/sh\n");
    // The writer works through a temporary file, so the mode of the old file has to be carried
    // over to the new one; 0750 would be lost if the new file simply kept a default mode.
    fs::permissions(script, fs::perms(0750));
    // A file named like the old fixed temporary name is never touched.
    const auto bystander = m_dir.write("run.tmp." + std::to_string(::getpid()), "mine");
    EXPECT_EQ(m_write.execute(write_input(script, "#!/bin/sh\necho hi\n")),
              ok("Updated " + script.string() + " (2 lines)"));
    struct stat info {};
    ASSERT_EQ(::stat(script.c_str(), &info), 0);
    // The mask drops the file type bits and keeps the permission bits together with setuid, setgid
    // and sticky, so a stray special bit would fail the comparison too.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    EXPECT_EQ(qorva_tools_test::read_bytes(bystander), "mine");
}

TEST_F(FileWritingTest, WriteFailures) {
    // A regular file that one case below uses as if it were a directory, which makes creating the
    // parent directories fail with error 20.
    m_dir.write("plain", "x");
    struct Case {
        json input;
        ToolOutput expected;
    };
    const Case cases[] = {
        {{{"content", "x"}}, fail("Missing required parameter: file_path")},
        {{{"file_path", "/tmp/x"}}, fail("Missing required parameter: content")},
        {{{"file_path", "rel/x"}, {"content", "x"}},
         fail(R"(Refused to write rel/x: path must be absolute: "rel/x")")},
        {write_input(m_dir.file("plain/below/x"), "x"),
         fail("Failed to create directories: Not a directory (os error 20)")},
        {write_input(m_dir.path(), "x"),
         fail("Failed to write file: Is a directory (os error 21); " + m_dir.path().string() +
              " is as it was")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        EXPECT_EQ(m_write.execute(c.input), c.expected);
    }
    // A refused path creates nothing, not even directories.
    const auto refused = m_dir.file("a/b/../c.txt");
    EXPECT_EQ(m_write.execute(write_input(refused, "x")).is_error, true);
    EXPECT_FALSE(fs::exists(m_dir.file("a")));
}

/// Faults injected into the one writer, and its backups in a folder of the test's own.
class FaultedWritingTest : public FileWritingTest {
protected:
    void SetUp() override {
        // The lambda holds its own copy of the path, taken here, and does not refer back to the
        // fixture.
        qorva_base::set_write_backup_dir_source([dir = m_backups.file("backups")] { return dir; });
    }
    // Runs even when an assertion ends the test early, so neither an injected fault nor the backup
    // folder leaks into a later test.
    void TearDown() override {
        qorva_base::set_write_fault_hook({});
        qorva_base::set_write_backup_dir_source({});
    }
    qorva_testkit::TempDir m_backups;
};

TEST_F(FaultedWritingTest, AFailedWriteSaysWhatTheFileNowIs) {
    // A new file: nothing is there afterwards, and the text says it was not made.
    const auto fresh = m_dir.file("new.txt");
    // The hook is asked at each named step and returns an errno value to make that step fail, or 0
    // to let it go on. Failing at the opening of the temporary file means that nothing has been
    // created yet.
    qorva_base::set_write_fault_hook(
        [](std::string_view step) { return step == "before open temp" ? ENOSPC : 0; });
    EXPECT_EQ(m_write.execute(write_input(fresh, "x")),
              fail("Failed to write file: No space left on device (os error 28); " +
                   fresh.string() + " was not created"));
    EXPECT_FALSE(fs::exists(fresh));

    // No one may write it: refused, root too, before anything changes.
    const auto locked = m_dir.write("locked.txt", "old\n");
    ::chmod(locked.c_str(), 0444);
    // The fault set above is still in force, yet the answer speaks of the mode: the mode is
    // checked before the temporary file is opened.
    EXPECT_EQ(m_write.execute(write_input(locked, "new\n")),
              fail("Failed to write file: read-only file (mode 0444); " + locked.string() +
                   " is as it was"));
    EXPECT_EQ(qorva_tools_test::read_bytes(locked), "old\n");

    // A hard-linked file whose disk fills half-way and stays full: its old content cannot be put
    // back, and the text says where it is; a Read of the file says it too.
    const auto linked = m_dir.write("linked.txt", "old content\n");
    // With a second name on the same file the writer has to overwrite it in place, because
    // renaming a new file over one name would leave the other name with the old content. Only such
    // a write can end half done.
    fs::create_hard_link(linked, m_dir.file("other-name.txt"));
    // The edit below goes through the shared cache, so without this read it would be refused
    // before reaching the writer.
    ASSERT_FALSE(m_read.execute(read_input(linked)).is_error);
    bool full = false;
    // The flag latches: steps before the half-way write return 0, then that step and each later
    // one return ENOSPC. This makes the attempt to put the old content back fail as well, which a
    // fault at a single step would not do.
    qorva_base::set_write_fault_hook([&full](std::string_view step) {
        full = full || step == "half pwrite file";
        return full ? ENOSPC : 0;
    });
    const auto written = m_edit.execute(edit_input(linked, "old", "new, and much longer,"));
    // Cleared before the file is read again, and while the local flag that the hook refers to
    // still exists.
    qorva_base::set_write_fault_hook({});
    // With an error code, a missing backup folder gives an empty loop, and the size check below
    // then reports the failure instead of an exception.
    std::error_code ec;
    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(m_backups.file("backups"), ec))
        if (entry.path().extension() == ".backup") backups.push_back(entry.path());
    // Has to stop the test on failure, since the first element is used right after.
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(qorva_tools_test::read_bytes(backups[0]), "old content\n");
    const std::string torn =
        linked.string() + " is partly written; its old content is in " + backups[0].string();
    // The same sentence is expected twice: once as the outcome of this failed write, and once in
    // the note added for a file left partly written.
    EXPECT_EQ(written, fail("Failed to write file: No space left on device (os error 28); " + torn +
                            "\n\nNote: " + torn + " (an earlier write was interrupted)"));
    const auto read = m_read.execute(read_input(linked));
    // Only the end of the answer is compared, because the text before it is whatever the
    // interrupted write left in the file.
    EXPECT_TRUE(read.output.ends_with("\n\nNote: " + torn + " (an earlier write was interrupted)"))
        << read.output;
}

TEST_F(FaultedWritingTest, TheFirstWriteInAFolderClearsWhatKilledWritersLeftThere) {
    // Yields a process id that was real but no longer belongs to a running process, which is what
    // the cleanup looks for in the names of temporary files.
    const pid_t gone = ::fork();
    // Leaves the child at once, without exit handlers or flushing of stdio buffers, so it cannot
    // repeat output buffered by the parent or run any more of the tests.
    if (gone == 0) ::_exit(0);
    int status = 0;
    // Until it is waited for, an ended child remains a zombie and its id still counts as existing,
    // so the cleanup could take the writer for alive.
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    const auto folder = m_dir.make_dir("swept");
    const auto left =
        m_dir.write("swept/.tmp" + std::to_string(gone) + "-Ab3De6Gh9Jk2", "whole new content");
    // Carries the same dead process id as the file above, but its ending has 7 characters instead
    // of 12. The id alone is therefore not enough for removal; the whole name has to fit the
    // writer's pattern.
    const auto kept =
        m_dir.write("swept/.tmp" + std::to_string(gone) + "-notours", "a user's file");
    EXPECT_FALSE(m_write.execute(write_input(folder / "a.txt", "a")).is_error);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(kept));
    // Once per folder in a run: a file left later stays until the next run.
    const auto later = m_dir.write("swept/.tmp" + std::to_string(gone) + "-Zz3De6Gh9Jk2", "x");
    EXPECT_FALSE(m_write.execute(write_input(folder / "a.txt", "b")).is_error);
    EXPECT_TRUE(fs::exists(later));
}

TEST_F(FileWritingTest, WriteThroughTheContextCallsTheHookAndTheFileSystem) {
    auto context = ToolContext::detached();
    auto hook = std::make_shared<RecordingHook>();
    context.before_write = hook;
    // The doubled slash is deliberate: this spelling and the normal one below name the same file,
    // which is why the second write answers "Updated".
    const auto path = m_dir.file("ctx/x//y.txt");
    const auto normal = m_dir.file("ctx/x/y.txt");
    EXPECT_EQ(m_write.execute_with_context(write_input(path, "1\n2\n3"), context),
              ok("Created " + path.string() + " (3 lines)"));
    EXPECT_EQ(m_write.execute_with_context(write_input(normal, "1"), context),
              ok("Updated " + normal.string() + " (1 lines)"));
    // Both calls hand the hook the normalised path, whereas the answer to the first one repeats
    // the path as the caller spelled it.
    EXPECT_EQ(hook->paths, (std::vector<std::string>{normal.string(), normal.string()}));
    EXPECT_EQ(qorva_tools_test::read_bytes(normal), "1");
    // Through the context the system error gains an "io error: " prefix that the same failure
    // lacks when plain execute is used.
    EXPECT_EQ(m_write.execute_with_context(write_input(m_dir.path(), "x"), context),
              fail("Failed to write file: io error: Is a directory (os error 21); " +
                   m_dir.path().string() + " is as it was"));
}

TEST_F(FileWritingTest, ReadRightAfterWriteAnswersWithTheNotice) {
    const auto path = m_dir.file("w.txt");
    ASSERT_FALSE(m_write.execute(write_input(path, "a\nb\n")).is_error);
    // The write recorded the content in the shared cache, so the read finds nothing new and
    // answers with the notice instead of the text.
    EXPECT_EQ(m_read.execute(read_input(path)), qorva_tools_test::read_answer(std::string(unchanged_notice)));
}

// ---- Edit ----

TEST_F(FileWritingTest, EditCatalogAnswersSchemaAndSummary) {
    EXPECT_EQ(m_edit.name(), "Edit");
    EXPECT_FALSE(m_edit.is_read_only(json::object()));
    EXPECT_EQ(m_edit.max_result_size(), 10000u);
    EXPECT_EQ(
        m_edit.input_schema().dump(),
        R"js({"properties":{"file_path":{"description":"The absolute path to the file to modify","type":"string"},)js"
        R"js("new_string":{"description":"The replacement text","type":"string"},)js"
        R"js("old_string":{"description":"The text to replace","type":"string"},)js"
        R"js("replace_all":{"description":"Replace all occurrences (default false)","type":"boolean"}},)js"
        R"js("required":["file_path","old_string","new_string"],"type":"object"})js");
    EXPECT_EQ(m_edit.tool_call_summary({{"file_path", "/x"}}), "Edit /x");
    // A file_path that is not a string is treated like a missing one.
    EXPECT_EQ(m_edit.tool_call_summary({{"file_path", false}}), "Edit unknown");
}

TEST_F(FileWritingTest, EditNeedsAReadFirstAndThenReplaces) {
    const auto path = m_dir.write("e.txt", "alpha beta\n");
    // The file exists and contains the text, but the cache has no record of it, so the edit is
    // refused and the bytes must stay as they were.
    EXPECT_EQ(m_edit.execute(edit_input(path, "beta", "gamma")),
              fail("You must Read " + path.string() +
                   " before editing. Use the Read tool first so the file content is loaded into "
                   "context."));
    EXPECT_EQ(qorva_tools_test::read_bytes(path), "alpha beta\n");

    auto window = read_input(path);
    window.update({{"offset", 0}, {"limit", 1}}); // any window counts
    ASSERT_FALSE(m_read.execute(window).is_error);
    EXPECT_EQ(m_edit.execute(edit_input(path, "beta", "gamma")),
              ok("Edited " + path.string() + ": replaced 1 occurrence(s)"));
    EXPECT_EQ(qorva_tools_test::read_bytes(path), "alpha gamma\n");
    // The edit recorded the new content: a whole read is answered with the notice.
    EXPECT_EQ(m_read.execute(read_input(path)), qorva_tools_test::read_answer(std::string(unchanged_notice)));
    // A single name in the listing means that the edit left no temporary file behind.
    EXPECT_EQ(names_in(m_dir.path()), (std::vector<std::string>{"e.txt"}));
}

TEST_F(FileWritingTest, EditAfterWriteNeedsNoRead) {
    const auto path = m_dir.file("w.txt");
    ASSERT_FALSE(m_write.execute(write_input(path, "one two")).is_error);
    // The record made by the write is enough: whoever wrote the whole content already knows it, so
    // no read is asked for.
    EXPECT_EQ(m_edit.execute(edit_input(path, "two", "2")),
              ok("Edited " + path.string() + ": replaced 1 occurrence(s)"));
    EXPECT_EQ(qorva_tools_test::read_bytes(path), "one 2");
}

TEST_F(FileWritingTest, EditRefusesAFileChangedOnDisk) {
    const auto path = m_dir.write("c.txt", "x = 1\n");
    // Times are set by hand because two quick writes could get the same timestamp. Both contents
    // are 6 bytes long, so the size cannot give the change away; the 5 seconds between the two
    // times do.
    qorva_tools_test::set_mtime(path, 1700000000);
    ASSERT_FALSE(m_read.execute(read_input(path)).is_error);
    qorva_tools_test::write_bytes(path, "x = 2\n");
    qorva_tools_test::set_mtime(path, 1700000005);
    EXPECT_EQ(m_edit.execute(edit_input(path, "x", "y")),
              fail("File " + path.string() +
                   " has been modified externally since last read. Read the file again to see the "
                   "current content before editing."));
    EXPECT_EQ(qorva_tools_test::read_bytes(path), "x = 2\n");
    // Reading again renews the record, after which the same file can be edited.
    ASSERT_FALSE(m_read.execute(read_input(path)).is_error);
    EXPECT_EQ(m_edit.execute(edit_input(path, "2", "3")).is_error, false);
    EXPECT_EQ(qorva_tools_test::read_bytes(path), "x = 3\n");
}

TEST_F(FileWritingTest, EditMatchRules) {
    struct Case {
        std::string content;
        std::string old_text;
        std::string new_text;
        bool replace_all;
        ToolOutput expected; // with {path} standing for the file
        std::string after;
    };
    const std::string edited = "Edited {path}: replaced ";
    // Matches are counted from left to right without overlap: "aaa" holds "aa" once and becomes
    // "ba". An empty old text matches before each character and at the end, so "ab" and "aé" both
    // give 3, and an empty file gives 1, which lets an edit fill it. When all line ends are CR LF,
    // a pattern with bare line feeds matches and the new text's line feeds become CR LF; in the
    // file with mixed line ends it finds nothing.
    const Case cases[] = {
        {"a b a", "a", "c", false,
         fail("Multiple matches found (2). Use replace_all or provide more context."), "a b a"},
        {"a b a a", "a", "c", true, ok(edited + "3 occurrence(s)"), "c b c c"},
        {"aaa", "aa", "b", false, ok(edited + "1 occurrence(s)"), "ba"},
        {"abc", "zz", "y", false, fail("old_string not found in file"), "abc"},
        // Read shows a CR LF file without its CRs: a piece copied from it matches.
        {"one\r\ntwo\r\n", "one\ntwo", "x\ny", false, ok(edited + "1 occurrence(s)"),
         "x\r\ny\r\n"},
        {"one\r\ntwo\n", "one\ntwo", "x", false, fail("old_string not found in file"),
         "one\r\ntwo\n"},
        {"one\r\ntwo\r\n", "one\r\ntwo", "1\r\n2", false, ok(edited + "1 occurrence(s)"),
         "1\r\n2\r\n"},
        {"same", "same", "same", false, ok(edited + "1 occurrence(s)"), "same"},
        {"ab", "", "-", false,
         fail("Multiple matches found (3). Use replace_all or provide more context."), "ab"},
        {"aé", "", "-", true, ok(edited + "3 occurrence(s)"), "-a-é-"},
        {"", "", "fresh", false, ok(edited + "1 occurrence(s)"), "fresh"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content + " / " + c.old_text);
        const auto path = m_dir.write("m.txt", c.content);
        // Each case rewrites the same file behind the cache's back, so without a new read the edit
        // could be refused as changed on disk.
        ASSERT_FALSE(m_read.execute(read_input(path)).is_error);
        auto call = edit_input(path, c.old_text, c.new_text);
        call["replace_all"] = c.replace_all;
        auto expected = c.expected;
        // The number 6 is the length of "{path}". Failure texts in the table do not contain it and
        // are compared unchanged.
        if (auto at = expected.output.find("{path}"); at != std::string::npos) {
            expected.output.replace(at, 6, path.string());
        }
        EXPECT_EQ(m_edit.execute(call), expected);
        // Checked for refused edits too, where the expected content equals the original.
        EXPECT_EQ(qorva_tools_test::read_bytes(path), c.after);
    }
}

TEST_F(FileWritingTest, EditInputsAndFailures) {
    // The byte 0xff cannot occur in valid UTF-8. Reading such a file succeeds, so the edit gets
    // past the demand for a read and fails only when it needs the content as text.
    const auto bad = m_dir.write("bad.txt", "ok \xff\n");
    ASSERT_FALSE(m_read.execute(read_input(bad)).is_error);
    struct Case {
        json input;
        ToolOutput expected;
    };
    // The order of checks shows here: "/x" and the system file were never read, yet the answers
    // name the missing parameter or the refused path, not the missing read. A number given as
    // new_string counts as missing.
    const Case cases[] = {
        {{{"old_string", "a"}, {"new_string", "b"}}, fail("Missing required parameter: file_path")},
        {{{"file_path", "/x"}, {"new_string", "b"}},
         fail("Missing required parameter: old_string")},
        {{{"file_path", "/x"}, {"old_string", "a"}, {"new_string", 1}},
         fail("Missing required parameter: new_string")},
        {edit_input("/etc/sudoers", "a", "b"),
         fail(
             R"(Refused to edit /etc/sudoers: path targets a denied system location: "/etc/sudoers")")},
        {edit_input(bad, "ok", "fine"),
         fail("Failed to read file " + bad.string() + ": stream did not contain valid UTF-8")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.dump());
        EXPECT_EQ(m_edit.execute(c.input), c.expected);
    }
    // replace_all is set only by the JSON value true.
    const auto path = m_dir.write("r.txt", "x x");
    ASSERT_FALSE(m_read.execute(read_input(path)).is_error);
    auto call = edit_input(path, "x", "y");
    call["replace_all"] = "true";
    EXPECT_EQ(m_edit.execute(call),
              fail("Multiple matches found (2). Use replace_all or provide more context."));
}

TEST_F(FileWritingTest, EditWithoutCacheOrWithABrokenOneNeedsNoRead) {
    const auto path = m_dir.write("n.txt", "old");
    // With no cache there is nowhere to look up an earlier read, so the edit goes straight to the
    // file.
    EditTool uncached(nullptr);
    EXPECT_EQ(uncached.execute(edit_input(path, "old", "new")),
              ok("Edited " + path.string() + ": replaced 1 occurrence(s)"));
    // The exception escapes from the callback while it works on the entries, reaches the caller
    // and leaves the cache broken. The edit that follows uses this cache, which has no record of
    // the path, and still goes through.
    EXPECT_THROW((void)m_cache->with_entries(
                     [](qorva_tools::FileCacheEntries&) -> int { throw std::logic_error("x"); }),
                 std::logic_error);
    EXPECT_EQ(m_edit.execute(edit_input(path, "new", "newer")),
              ok("Edited " + path.string() + ": replaced 1 occurrence(s)"));
    EXPECT_EQ(qorva_tools_test::read_bytes(path), "newer");
}

TEST_F(FileWritingTest, EditKeepsTheModeAndRefusesSpecialFiles) {
    const auto script = m_dir.write("s.sh", "echo a\n");
    fs::permissions(script, fs::perms(0700));
    EditTool uncached(nullptr);
    ASSERT_FALSE(uncached.execute(edit_input(script, "a", "b")).is_error);
    struct stat info {};
    ASSERT_EQ(::stat(script.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);

    // Opening a named pipe for reading normally blocks until someone opens it for writing, and
    // nobody does here. The tool must therefore recognise the file type and answer, or the test
    // would hang.
    const auto fifo = m_dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(uncached.execute(edit_input(fifo, "a", "b")),
              fail("Failed to read file " + fifo.string() + ": not a regular file but a named pipe (FIFO)"));
    EXPECT_EQ(uncached.execute_with_context(edit_input(fifo, "a", "b"), ToolContext::detached()),
              fail("Failed to read file " + fifo.string() +
                   ": io error: not a regular file but a named pipe (FIFO)"));
}

TEST_F(FileWritingTest, EditThroughTheContextCallsTheHook) {
    auto context = ToolContext::detached();
    auto hook = std::make_shared<RecordingHook>();
    context.before_write = hook;
    const auto path = m_dir.write("h.txt", "keep\r\nme\r\n");
    ASSERT_FALSE(m_read.execute_with_context(read_input(path), context).is_error);
    EXPECT_EQ(m_edit.execute_with_context(edit_input(path, "me", "you"), context),
              ok("Edited " + path.string() + ": replaced 1 occurrence(s)"));
    // Only the matched word changes; the CR LF line ends around it stay as they were.
    EXPECT_EQ(qorva_tools_test::read_bytes(path), "keep\r\nyou\r\n");
    EXPECT_EQ(hook->paths, (std::vector<std::string>{path.string()}));
    // A failure before the write calls no hook.
    EXPECT_EQ(m_edit.execute_with_context(edit_input(path, "absent", "x"), context),
              fail("old_string not found in file"));
    EXPECT_EQ(hook->paths.size(), 1u);
}

TEST(EditHelpersTest, CountAndReplace) {
    using qorva_tools::edit::count_occurrences;
    using qorva_tools::edit::replace_occurrences;
    // Matches start at positions 0 and 2; overlapping ones would give 3.
    EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
    // Five characters have six places for an empty match. The accented letter takes two bytes, so
    // counting by bytes would give 7 and could split it.
    EXPECT_EQ(count_occurrences("héllo", ""), 6u);
    EXPECT_EQ(replace_occurrences("aaaa", "aa", "b", true), "bb");
    // Without the flag only the first match is replaced, and the second dot stays.
    EXPECT_EQ(replace_occurrences("x.y.z", ".", "::", false), "x::y.z");
}

} // namespace write_edit_test
} // namespace
