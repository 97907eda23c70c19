/*
 * Runs skill bodies through the executor with real shell commands inside a bubblewrap sandbox.
 * Inline and fenced markers are replaced by their command's output, and placeholders for
 * arguments, folder and session id are filled in both inside markers and in the surrounding text.
 * Many cases pass values that are themselves shell syntax and would create a file named T or m in
 * the working directory; that file's absence shows that the value stayed text. The final test only
 * lists markers and needs no sandbox.
 */
#include <qorva_skills/executor/executor.hpp>
#include <qorva_skills/substitute/substitute.hpp>

#include <qorva_sandbox/backends.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qs = qorva_skills;

class SkillExecutor : public testing::Test {
protected:
    // Skips instead of failing where bubblewrap cannot run, so on such a machine the fixture's
    // tests check nothing.
    void SetUp() override {
        if (!bwrap->is_available()) GTEST_SKIP() << "bubblewrap cannot make a sandbox here";
    }
    // Uses the temporary directory as working directory and passes no session id; a test that
    // needs one calls execute_skill itself.
    std::expected<std::string, qs::ShellError> run(const qs::SkillRecord& record,
                                                   std::optional<std::string_view> args) {
        return qs::execute_skill(record, dir.path(), args, std::nullopt,
                                 qorva_runtime::CancelToken::never(), bwrap);
    }
    // The names are the skill's declared arguments, matched by position: the first one stands for
    // the same value as $0.
    qs::SkillRecord skill(std::string body, std::vector<std::string> names = {}) {
        qs::SkillRecord r;
        r.name = "s";
        r.body = std::move(body);
        r.arguments = std::move(names);
        return r;
    }
    std::shared_ptr<const qorva_sandbox::BubblewrapBackend> bwrap =
        std::make_shared<qorva_sandbox::BubblewrapBackend>();
    qorva_testkit::TempDir dir;
};

TEST_F(SkillExecutor, MarkersAreReplacedInPlace) {
    // The sleep would let the first command finish last if they ran side by side, so this also
    // shows that output goes to its own marker. The newline that echo adds is trimmed, giving "a
    // one b".
    auto out = run(skill("a !`sleep 0.2; echo one` b\n!`echo two`\n```!\necho three\n```\nend $0"), "x");
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "a one b\ntwo\nthree\nend x");
    auto quiet = run(skill("before !`true` after"), std::nullopt);
    // A command without output leaves nothing behind, and the spaces on both sides remain.
    EXPECT_EQ(*quiet, "before  after");
    auto none = run(skill("plain"), "a b");
    EXPECT_EQ(*none, "plain\n\nARGUMENTS: a b");
    // A marker is not an argument placeholder, so the arguments are still appended, after the
    // command's output.
    auto only_marker = run(skill("!`echo m`"), "a b");
    EXPECT_EQ(*only_marker, "m\n\nARGUMENTS: a b");
}

TEST_F(SkillExecutor, FirstFailureInDocumentOrderNamesTheMarker) {
    // One failing command fails the whole call, even though the first marker succeeded. The
    // message quotes the whole marker and then the command inside it.
    auto out = run(skill("!`echo ok` then ```!\nexit 1\n```"), std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().display(),
              "Shell command failed for pattern \"```!\nexit 1\n```\": Shell command failed for "
              "pattern \"exit 1\": exit code 1");
}

TEST_F(SkillExecutor, ArgumentsNeverBecomeShellCode) {
    for (std::string_view args : {"x; touch T", "$(touch T)", "`touch T`", "!`touch T`"}) {
        auto out = run(skill("Value: !`echo \"$0|$ARGUMENTS\"` and $ARGUMENTS"), args);
        ASSERT_TRUE(out) << args << ": " << out.error().display();
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "T")) << args;
        // $0 is the first word after splitting, while $ARGUMENTS is the whole string as given.
        // Taking the expected word from the splitter keeps this check in step with its quoting
        // rules.
        const std::string first = qs::split_skill_args(args).at(0);
        EXPECT_EQ(*out, "Value: " + first + "|" + std::string(args) + " and " + std::string(args)) << args;
    }
    // The quotes group "a b" into one argument and are then dropped, so $file holds three
    // characters.
    auto named = run(skill("!`printf '%s' \"$file\"`", {"file"}), "'a b'");
    EXPECT_EQ(*named, "a b");
}

TEST_F(SkillExecutor, PlaceholdersInsideSingleQuotesYieldTheValuesAsWritten) {
    struct Case {
        std::string body;
        std::string args;
        std::string out;
    };
    // Indexes start at zero, so with "p q" the placeholder $ARGUMENTS[1] is q. In the cases with
    // touch, outer double quotes make the text a single argument; for example $0 becomes '; touch
    // T; ' with its apostrophes, which would end the surrounding single quotes if pasted in
    // unescaped.
    const std::vector<Case> cases{
        {"!`echo 'single=$first|$ARGUMENTS'`", "alpha beta", "single=alpha|alpha beta"},
        {"!`echo \"double=$first|$ARGUMENTS\"`", "alpha beta", "double=alpha|alpha beta"},
        {"!`echo 'a'$0'b' \"'$1'\"`", "x y", "axb 'y'"},
        {"!`echo 'it'\\''s $0'`", "x", "it's x"},
        {"!`printf '%s|' '$ARGUMENTS[1]' $0`", "p q", "q|p|"},
        // The values stay values: quotes, dollars and backticks inside them run nothing.
        {"!`echo '$0'`", "\"'; touch T; '\"", "'; touch T; '"},
        {"!`echo '$0'`", "\"$(touch T)\"", "$(touch T)"},
        {"!`echo '$ARGUMENTS'`", "`touch T` ${HOME}", "`touch T` ${HOME}"},
    };
    for (const auto& c : cases) {
        auto out = run(skill(c.body, {"first"}), c.args);
        ASSERT_TRUE(out) << c.body << ": " << out.error().display();
        EXPECT_EQ(*out, c.out) << c.body << " with " << c.args;
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "T")) << c.body << " with " << c.args;
    }
}

TEST_F(SkillExecutor, McpSkillsKeepTheirMarkers) {
    // Skills loaded over MCP have both marker forms left as text, yet $0 outside them still
    // becomes x.
    auto record = skill("Run !`touch T` ```!\ntouch T\n``` $0");
    record.loaded_from = qs::LoadedFrom::Mcp;
    auto out = run(record, "x");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "Run !`touch T` ```!\ntouch T\n``` x");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "T"));
}

TEST_F(SkillExecutor, AFolderNameNeverBecomesShellCode) {
    // Folder names that are shell syntax: as a marker of their own in the base-directory line,
    // and as values of the folder placeholder inside and outside a marker.
    for (std::string_view folder : {"notes !`touch T`", "$(touch T)", "a`touch T`b", "x'; touch T; '"}) {
        // Puts the folder in double quotes, in single quotes and under its second variable name;
        // printf repeats its format for each argument, so the value is expected three times, each
        // followed by a bar.
        auto record = skill("Dir: !`printf '%s|' \"${QORVA_SKILL_DIR}\" '${QORVA_SKILL_DIR}' \"${OSTREL_SKILL_DIR}\"` "
                            "and ${QORVA_SKILL_DIR}");
        // The folder is never created: the path only has to pass through as text.
        record.skill_dir = (dir.path() / std::string(folder)).string();
        auto out = run(record, std::nullopt);
        ASSERT_TRUE(out) << folder << ": " << out.error().display();
        EXPECT_FALSE(std::filesystem::exists(dir.path() / "T")) << folder;
        const std::string where = *record.skill_dir;
        EXPECT_EQ(*out, "Base directory for this skill: " + where + "\n\nDir: " + where + "|" + where + "|" + where +
                            "| and " + where)
            << folder;
    }
}

// The folder placeholder is a variable reference placed for the quoting the shell reads it in:
// an apostrophe in a comment or in an unquoted here-document's body opens no quote, so only a
// real single-quoted span gets the closed-and-reopened form.
TEST_F(SkillExecutor, TheFolderReadsAsWrittenWhereverTheShellReadsIt) {
    struct Case {
        std::string name;
        std::string body;
        std::string out; // "<dir>" stands for the folder
    };
    // Each body places an apostrophe or hash where a simple quote counter would go wrong, then
    // usually uses the folder in real single quotes. Inside a here-document the double quotes are
    // ordinary text and stay in the output, and the <<- form strips the leading tabs.
    const std::vector<Case> cases{
        {"after a comment with an apostrophe", "```!\n# the user's folder\nprintf '%s' \"${QORVA_SKILL_DIR}\"\n```",
         "<dir>"},
        {"a comment after a command", "```!\nprintf '%s|' \"${QORVA_SKILL_DIR}\" # it's here\nprintf '%s' '${QORVA_SKILL_DIR}'\n```",
         "<dir>|<dir>"},
        {"an unquoted here-document", "```!\ncat <<EOF\nit's ${QORVA_SKILL_DIR}\nEOF\nprintf '%s' '${QORVA_SKILL_DIR}'\n```",
         "it's <dir>\n<dir>"},
        {"a here-document with tabs, opened beside a comment",
         "```!\ncat <<-END # don't\n\tit's \"${QORVA_SKILL_DIR}\"\n\tEND\nprintf '%s' '${QORVA_SKILL_DIR}'\n```",
         "it's \"<dir>\"\n<dir>"},
        {"a real single-quoted span", "!`printf '%s' '${QORVA_SKILL_DIR}'`", "<dir>"},
        {"a hash inside a word opens no comment", "!`printf '%s#%s' a#b '${QORVA_SKILL_DIR}'`", "a#b#<dir>"},
    };
    // The second name mixes an apostrophe, a double quote and a command substitution, so wrong
    // quoting in either style would change the output or create m.
    for (std::string_view folder : {"plain", "q'x\"$(touch m)"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " in " + std::string(folder));
            auto record = skill(c.body);
            record.skill_dir = (dir.path() / std::string(folder)).string();
            auto out = run(record, std::nullopt);
            ASSERT_TRUE(out) << out.error().display();
            std::string expected = c.out;
            // Moves past the inserted path before searching again, so replaced text is not scanned
            // a second time.
            for (auto at = expected.find("<dir>"); at != std::string::npos; at = expected.find("<dir>", at))
                expected.replace(at, 5, *record.skill_dir), at += record.skill_dir->size();
            EXPECT_EQ(*out, "Base directory for this skill: " + *record.skill_dir + "\n\n" + expected);
            EXPECT_FALSE(std::filesystem::exists(dir.path() / "m"));
        }
    }
}

TEST_F(SkillExecutor, TheSessionIdReachesCommandsAsAVariable) {
    auto record = skill("id: !`echo \"${QORVA_SESSION_ID}\"` also ${QORVA_SESSION_ID}");
    // The session id looks like a command substitution. It must come out literally both from the
    // marker and from the plain text after it.
    auto out = qs::execute_skill(record, dir.path(), std::nullopt, "$(touch T)", qorva_runtime::CancelToken::never(),
                                 bwrap);
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_EQ(*out, "id: $(touch T) also $(touch T)");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "T"));
}

TEST(SkillShellMarkers, ComeFromTheBodyAlone) {
    qs::SkillRecord record;
    record.name = "notes !`touch T`";
    // Marker text in the name and folder must not be picked up, even though the body refers to the
    // folder.
    record.skill_dir = "/p/skills/notes !`touch T`";
    record.body = "plain text about ${QORVA_SKILL_DIR}";
    EXPECT_TRUE(qs::skill_shell_markers(record).empty());
    record.body = "see !`ls`";
    ASSERT_EQ(qs::skill_shell_markers(record).size(), 1u);
    EXPECT_EQ(qs::skill_shell_markers(record)[0].command, "ls");
    // The same body now yields no markers, in line with the executor leaving them unrun for MCP
    // skills.
    record.loaded_from = qs::LoadedFrom::Mcp;
    EXPECT_TRUE(qs::skill_shell_markers(record).empty());
}
