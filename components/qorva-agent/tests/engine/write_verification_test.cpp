/*
 * Checks what the write-verification hook answers after a tool call, by comparing real files in a
 * temporary directory with the content that the call's input asked for. Most tests call the hook
 * directly through a small helper and compare the whole outcome, either "proceed" or an injected
 * user message with its exact text. One test goes through the post-tool runner instead, to see the
 * message arrive in its report, and the last builds an engine to see when the hook is installed.
 * The hook reads the disk at the moment it is called, so each test puts the file in its final
 * state first.
 */
#include "engine/test_support.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/approvals/approval_broker.hpp>
#include <qorva_agent/engine/hooks.hpp>
#include <qorva_agent/orchestration/tool_hooks.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/files/write_tool.hpp>

namespace {

namespace qe = qorva_agent::engine;
namespace qo = qorva_agent::orchestration;
using qorva_json::Value;
using qorva_types::Message;
using qorva_types::Role;

// The tests compare this text in full, so a change to the hook's wording has to be repeated here.
std::string mismatch_text(const std::string& path) {
    return "[verification] Write on `" + path +
           "` did not produce the expected content on disk. Re-read the file and reconcile "
           "before continuing.";
}

// Expected when there is no text to compare at all, as opposed to text that differs.
std::string unreadable_text(const std::string& path) {
    return "[verification] Write on `" + path +
           "` reported success but the file could not be re-read";
}

Value write_input(const std::string& path, const std::string& content) {
    return Value{{"file_path", path}, {"content", content}};
}

// Runs the hook on its own, without a tool or an engine. The call id "c1" and the output "ok" are
// fixed because no expected outcome depends on them; tool name, input and error flag are what the
// tests vary.
qe::HookOutcome verify(std::string_view tool, const Value& input, bool is_error = false) {
    const qe::VerifyWriteHook hook;
    return hook.post_tool_use(tool, "c1", input, "ok", is_error);
}

qe::HookOutcome injected(const std::string& text) {
    return qe::HookOutcome::inject(Message::text(Role::User, text));
}

TEST(VerifyWrite, FileChangedOnDiskAfterTheWriteInjectsTheCorrection) {
    qorva_testkit::TempDir dir;
    const std::string path = dir.write("notes.txt", "hello\n").string();
    // Someone (a formatter, another process) changes the file after the tool wrote it.
    dir.write("notes.txt", "hello, world\n");

    auto hooks = std::make_shared<qe::HookSet>();
    hooks->hooks.push_back(std::make_shared<qe::VerifyWriteHook>());
    // Takes the route through the runner rather than calling the hook directly: an injected
    // message must end up in the report's injected list and leave the notices empty.
    const auto report =
        qo::run_post_tool_use(qo::hooks_of(hooks), "Write", "c1", write_input(path, "hello\n"),
                              "Wrote 6 bytes", false, qorva_runtime::CancelToken::never());
    EXPECT_EQ(report.injected,
              (std::vector<Message>{Message::text(Role::User, mismatch_text(path))}));
    EXPECT_EQ(report.notices, std::vector<std::string>{});
}

TEST(VerifyWrite, OutcomesByFileState) {
    qorva_testkit::TempDir dir;
    const std::string exact = dir.write("exact.txt", "abc").string();
    const std::string longer = dir.write("longer.txt", "abcd").string();
    const std::string newline = dir.write("newline.txt", "abc\n").string();
    const std::string empty = dir.write("empty.txt", "").string();
    // Only the path is formed here; no file is created, so reading it back fails.
    const std::string missing = dir.file("missing.txt").string();
    // The byte 0xFF can't occur in valid UTF-8. The case below asks for exactly these bytes and
    // still expects the "could not be re-read" message, so equal bytes are not enough when the
    // file isn't text.
    const std::string binary = dir.write("binary.txt", "ab\xFF").string();
    const std::string directory = dir.path().string();

    struct Case {
        std::string path;
        std::string content;
        qe::HookOutcome outcome;
    };
    // The comparison is exact: "abcd" on disk for a requested "abc" is a mismatch although it
    // begins with it, and so is a single extra newline. An empty file matches empty content and is
    // not taken for an unreadable one.
    const Case cases[] = {
        {exact, "abc", qe::HookOutcome::proceed()},
        {empty, "", qe::HookOutcome::proceed()},
        {longer, "abc", injected(mismatch_text(longer))},
        {newline, "abc", injected(mismatch_text(newline))},
        {missing, "abc", injected(unreadable_text(missing))},
        {binary, "ab\xFF", injected(unreadable_text(binary))},
        {directory, "abc", injected(unreadable_text(directory))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verify("Write", write_input(c.path, c.content)), c.outcome) << c.path;
}

TEST(VerifyWrite, ThePathIsQuotedAsTheModelSentIt) {
    qorva_testkit::TempDir dir;
    dir.write("a.txt", "x");
    // Joining with "." does not normalise, so the path keeps its "/./" part. The hook must find
    // the file through it, since "x" against "y" is reported as a mismatch, and must quote the
    // path with that part still in it.
    const std::string unnormalised = (dir.path() / "." / "a.txt").string();
    EXPECT_EQ(verify("Write", write_input(unnormalised, "y")),
              injected(mismatch_text(unnormalised)));
}

TEST(VerifyWrite, ReadsBackTheFileTheToolWroteWhateverTheSpelling) {
    // The Write tool reads a name as its guard does: "\xNN" for a byte, a trailing "/". The
    // verification reads back that same file, and a write that worked stays unreported.
    qorva_testkit::TempDir dir;
    dir.write("Makefile", "old\n");
    std::filesystem::create_directory(dir.path() / "sub");
    const std::string root = dir.path().string();
    struct Case {
        std::string typed;
        std::filesystem::path written;
    };
    // The doubled backslash puts a literal backslash in the typed name, so the tool receives
    // "Mak\x65file" and decodes 0x65 to "e", giving "Makefile"; likewise 0x75 is "u", giving
    // "sub". In the last two cases the trailing "/" or "/." and the doubled slash are dropped.
    const Case cases[] = {
        {root + "/Mak\\x65file", dir.path() / "Makefile"},
        {root + "/s\\x75b/new.txt", dir.path() / "sub" / "new.txt"},
        {root + "/x.py/", dir.path() / "x.py"},
        {root + "//y.txt/.", dir.path() / "y.txt"},
    };
    const qorva_tools::write::WriteTool write(nullptr);
    for (const auto& c : cases) {
        // The content names its file, so it differs from case to case, and reading back another
        // case's file would show as a mismatch.
        const auto input = write_input(c.typed, "content of " + c.written.filename().string());
        const auto output = write.execute(input);
        // Both assertions come before the hook is asked: "proceed" means nothing unless the write
        // succeeded and landed in the expected file.
        ASSERT_FALSE(output.is_error) << c.typed << ": " << output.output;
        ASSERT_TRUE(std::filesystem::is_regular_file(c.written)) << c.typed;
        EXPECT_EQ(verify("Write", input), qe::HookOutcome::proceed()) << c.typed;
    }
    // A file changed after the write is still caught under the spelling, quoted as typed.
    const std::string typed = root + "/Mak\\x65file";
    dir.write("Makefile", "changed");
    EXPECT_EQ(verify("Write", write_input(typed, "content of Makefile")),
              injected(mismatch_text(typed)));
}

TEST(VerifyWrite, OnlySuccessfulWritesWithStringPathAndContentAreChecked) {
    qorva_testkit::TempDir dir;
    // The disk content differs from "wanted" on purpose. If the hook did check one of these cases
    // that names the file, it would inject a mismatch, so "proceed" shows that the case was
    // skipped.
    const std::string differs = dir.write("d.txt", "on disk").string();
    struct Case {
        std::string tool;
        Value input;
        bool is_error;
    };
    // A failed call is skipped, and the tool name is matched with its case, so "write" is not
    // "Write". A missing key, a number in place of a string or an array in place of an object must
    // end in "proceed", not in an exception.
    const Case cases[] = {
        {"Write", write_input(differs, "wanted"), true},
        {"write", write_input(differs, "wanted"), false},
        {"Edit", write_input(differs, "wanted"), false},
        {"Write", Value{{"content", "wanted"}}, false},
        {"Write", Value{{"file_path", differs}}, false},
        {"Write", Value{{"file_path", differs}, {"content", 7}}, false},
        {"Write", Value{{"file_path", 1}, {"content", "wanted"}}, false},
        {"Write", Value::array({differs, "wanted"}), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verify(c.tool, c.input, c.is_error), qe::HookOutcome::proceed())
            << c.input.dump();
}

TEST(VerifyWrite, AnswersContinueToEveryOtherEvent) {
    qe::VerifyWriteHook hook;
    EXPECT_EQ(hook.name(), "verify_write");
    // The path does not exist, yet nothing is injected: before the tool runs there is no result to
    // verify.
    EXPECT_EQ(hook.pre_tool_use("Write", write_input("/nonexistent/x", "y")),
              qe::HookOutcome::proceed());
    EXPECT_EQ(hook.on_turn_start(1, {"m", 1, 2}), qe::HookOutcome::proceed());
    EXPECT_EQ(hook.on_turn_end(1, {}), qe::HookOutcome::proceed());
    EXPECT_EQ(hook.on_session_end({}), qe::HookOutcome::proceed());
}

TEST(VerifyWrite, TheEngineListsTheHookOnlyWithVerifyEdits) {
    engine_test::TestEngine t;
    for (const bool verify_edits : {false, true}) {
        // Settings are made anew in each round because they are moved into the engine below.
        auto settings = engine_test::test_settings();
        settings.tools.verify_edits = verify_edits;
        qe::EngineState engine(t.provider, std::move(settings),
                          std::make_shared<qorva_tools::ToolRegistry>(), t.sink);
        std::vector<std::string> names;
        for (const auto& hook : engine.hooks->hooks)
            names.push_back(hook->name());
        // The whole list is compared, so with the setting off the engine must have no hooks at
        // all, and with it on no other hook beside this one.
        EXPECT_EQ(names, verify_edits ? std::vector<std::string>{"verify_write"}
                                      : std::vector<std::string>{});
        // The engine also has an approval broker of its own.
        ASSERT_NE(engine.approval_broker, nullptr);
        EXPECT_EQ(engine.approval_broker->timeout(),
                  std::chrono::nanoseconds(std::chrono::seconds(300)));
    }
}

} // namespace
