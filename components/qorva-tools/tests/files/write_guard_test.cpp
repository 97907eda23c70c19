/*
 * Checks that the built-in tools which write to a given path obey one shared write guard, and that
 * a refusal leaves the disk as it was. Most tests build a throwaway home, project and PATH, hand
 * the guard to a tool, and compare its question, its result and the files left behind. Tables of
 * tools and targets are crossed with the user's answer, which travels in the call's context. Three
 * outcomes are told apart: no question needed, a yes needed, and refused whatever the answer.
 * Other tests ask the guard directly or inspect the view that sandboxed commands get.
 */
#include "files/file_test_support.hpp"

#include <qorva_base/env.hpp>
#include <qorva_memory/paths/paths.hpp>
#include <qorva_testkit/process.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/documents/archive_tool.hpp>
#include <qorva_tools/files/edit_tool.hpp>
#include <qorva_tools/files/git_tool.hpp>
#include <qorva_tools/files/grep_tool.hpp>
#include <qorva_tools/files/read_tool.hpp>
#include <qorva_tools/files/write_tool.hpp>
#include <qorva_tools/framework/context.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/speech/tts_tool.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qorva_tools::PathGuard;
using qorva_tools::Tool;
using qorva_tools::ToolContext;
using qorva_tools_test::read_bytes;

/// A home with dot entries and a project, a folder on PATH outside both, and a guard over them
/// with the project (or the home) as the workspace.
struct Machine {
    // Members are initialised in declaration order and the paths below derive from this one, so a
    // new member must come after those it uses.
    qorva_testkit::TempDir dir{"qorva-write-guard"};
    // Resolved through links, since the system's temporary folder may itself be one; paths built
    // from here can then be compared with resolved paths. `canonical` throws if the folder does
    // not exist yet.
    fs::path root = fs::canonical(dir.path());
    fs::path home = root / "home";
    fs::path project = home / "proj";
    fs::path bin = root / "bin";
    /// On PATH, not made yet.
    fs::path future_bin = root / "go" / "bin";
    // Handed to the guard by address, so it has to outlive every use of the guard. DataHomeMachine
    // also relies on this: it changes variables after the guard is built.
    qorva_base::MapEnvironment env;

    // PATH splits at its colons into `bin`, `future_bin`, two system folders, the relative `bin`,
    // `~/bin`, an empty entry and `.`. A shell reads the last two as the current folder, yet a
    // plain project file is expected to be written unasked, so they must not turn the whole
    // workspace into a PATH folder.
    explicit Machine(bool workspace_is_home = false,
                     qorva_tools::FileChanges changes = qorva_tools::FileChanges::Allowed)
        : env{{"HOME", home.string()}, {"PATH", bin.string() + ":" + future_bin.string() + ":/usr/bin:/bin:bin:~/bin::."}} {
        dir.write("home/.bashrc", "# the user's shell settings\n");
        dir.write("home/.config/app/settings", "a = 1\n");
        dir.write("home/proj/.venv/lib/x.py", "old\n");
        dir.write("home/proj/main.c", "int main(void) { return 0; }\n");
        dir.write("home/notes.txt", "n\n");
        dir.make_dir("home/.local/bin");
        // `future_bin` gets no folder here, so the guard has to recognise it from the PATH text
        // rather than from what is on disk.
        dir.make_dir("bin");
        // Gives a way into a dot folder whose spelled path has no dot:
        // `proj/cfg-link/app/settings` is really `home/.config/app/settings`. The project folder
        // must exist by now, which the writes above see to.
        fs::create_directory_symlink(home / ".config", project / "cfg-link");
        guard = std::make_shared<const PathGuard>(qorva_tools::PathGuardOptions{
            .denied_files = {},
            .environment = &env,
            .project_root = workspace_is_home ? home : project,
            .extra_control_paths = {},
            .file_changes = changes});
    }
    // Tools share ownership of this, but its environment pointer leads back into the Machine. A
    // tool must therefore be gone, or at least unused, once the Machine ends.
    std::shared_ptr<const PathGuard> guard;
};

// Builds the context of a call whose question was answered with yes (`asked` true) or that never
// got a yes. The flag is the only difference, so a changed outcome can only come from the answer.
ToolContext asked_context(bool asked) {
    auto context = ToolContext::detached();
    context.asked = asked;
    return context;
}

/// A tar archive at `path` with `members` (name, text), made by Python's tarfile.
void make_tar(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& members) {
    // The archive's path travels as an argument, `sys.argv[1]`, so it needs no quoting inside the
    // script.
    std::string script = "import io, sys, tarfile\nt = tarfile.open(sys.argv[1], 'w')\n";
    for (const auto& [name, text] : members) {
        // A dumped JSON string also reads as a Python string literal, so quotes and newlines in a
        // name or text survive. The size must be set by hand: a TarInfo starts at 0, and `addfile`
        // copies only that many bytes. Names go in unchanged, which lets a test store a member
        // such as `.git/config`.
        script += "d = " + json(text).dump() + ".encode()\ni = tarfile.TarInfo(" + json(name).dump() +
                  ")\ni.size = len(d)\nt.addfile(i, io.BytesIO(d))\n";
    }
    script += "t.close()\n";
    const auto made = qorva_testkit::run_capture({"python3", "-c", script, path.string()});
    // A fatal assertion leaves only this helper, not the test that called it. The caller runs on
    // with no usable archive, but the test is already marked as failed.
    ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->stderr_text : made.error());
}

// Every built-in tool that writes a path it is given, each writing to one target: the table
// that fails when one of them writes without the guard.
struct WritingTool {
    std::string name;
    // Takes the guard as a parameter because each run has its own Machine, so a tool cannot be
    // built once and kept in the table.
    std::function<std::unique_ptr<Tool>(std::shared_ptr<const PathGuard>)> make;
    /// The input that writes `target`; `machine` may be prepared (an archive made).
    std::function<json(Machine&, const fs::path& target)> input;
};

// Each input puts the word "planted" into the target, so one check on the content serves all the
// tools. A new tool that writes to a given path belongs here, with an input that keeps to that
// word.
std::vector<WritingTool> writing_tools() {
    return {
        {"Write",
         [](auto guard) { return std::make_unique<qorva_tools::write::WriteTool>(nullptr, std::move(guard)); },
         [](Machine&, const fs::path& target) {
             return json{{"file_path", target.string()}, {"content", "planted\n"}};
         }},
        {"Edit",
         [](auto guard) { return std::make_unique<qorva_tools::edit::EditTool>(nullptr, std::move(guard)); },
         [](Machine&, const fs::path& target) {
             // The edit needs a file to change: one is put there first, as the model's Bash would.
             std::error_code ec;
             // Also makes folders that the Machine left out, such as `go/bin`. Callers must
             // therefore take their picture of the disk after calling `input`, not before.
             fs::create_directories(target.parent_path(), ec);
             // Replaces what the Machine put there, so an untouched target reads "original" for
             // this tool and not, say, the shell settings.
             qorva_tools_test::write_bytes(target, "original\n");
             return json{{"file_path", target.string()}, {"old_string", "original"}, {"new_string", "planted"}};
         }},
        {"Archive",
         [](auto guard) { return std::make_unique<qorva_tools::archive::ArchiveTool>(std::move(guard)); },
         [](Machine& m, const fs::path& target) {
             // Lies directly in the root, outside the home, the project and the PATH folders, so
             // the archive itself is never the reason for a refusal.
             const auto archive = m.root / "in.tar";
             fs::remove(archive);
             // The harmless member comes first on purpose: if members were checked one at a time
             // while unpacking, `first.txt` would already be on disk when the target is refused.
             make_tar(archive, {{"first.txt", "harmless\n"}, {target.filename().string(), "planted\n"}});
             // The target is split into folder and file name: for
             // `home/.config/autostart/x.desktop` the destination is `home/.config/autostart` and
             // the member is `x.desktop`.
             return json{{"action", "extract"},
                         {"archive_path", archive.string()},
                         {"dest_dir", target.parent_path().string()}};
         }},
    };
}

// Crosses 3 tools with 13 targets and both answers, 78 runs in all. A guarded place must give a
// question that names it, refuse without a yes and write with one; the remaining places must be
// written without any question.
TEST(WriteGuard, EveryWritingToolAsksForTheHomesDotEntriesAndPathFolders) {
    struct Target {
        std::string name;
        // A function, not a path, because the root differs for each Machine.
        std::function<fs::path(const Machine&)> path;
        // Tells whether the whole home is the workspace; being inside the workspace does not free
        // `~/.bashrc` from the question.
        bool workspace_is_home;
        /// Empty: the write goes through unasked.
        std::string place;
    };
    // The dot has to be in the first name below the home: `~/.bashrc` is asked for, while
    // `~/proj/.venv/lib/x.py` is not, even when the home is the workspace.
    const std::vector<Target> targets{
        {"dot file", [](const Machine& m) { return m.home / ".bashrc"; }, false, "the home's dot entry"},
        {"new file in a dot folder", [](const Machine& m) { return m.home / ".config/autostart/x.desktop"; }, false,
         "the home's dot entry"},
        {"program in ~/.local/bin", [](const Machine& m) { return m.home / ".local/bin/git"; }, false,
         "the home's dot entry"},
        {"dot file, workspace the home", [](const Machine& m) { return m.home / ".bashrc"; }, true,
         "the home's dot entry"},
        {"program in a PATH folder", [](const Machine& m) { return m.bin / "git"; }, false, "the PATH folder"},
        {"program in a PATH folder not made yet", [](const Machine& m) { return m.future_bin / "git"; }, false,
         "the PATH folder"},
        {"a folder made below a PATH folder not made yet",
         [](const Machine& m) { return m.future_bin / "sub/tool"; }, false, "the PATH folder"},
        // PATH entries as the shell reads them: against the workspace, and "~" the home.
        {"program in a relative PATH folder", [](const Machine& m) { return m.project / "bin/git"; }, false,
         "the PATH folder"},
        {"program in a PATH folder below \"~\"", [](const Machine& m) { return m.home / "bin/ls"; }, false,
         "the PATH folder"},
        {"through a link into a dot folder", [](const Machine& m) { return m.project / "cfg-link/app/settings"; },
         false, "the home's dot entry"},
        {"a project's own dot folder", [](const Machine& m) { return m.project / ".venv/lib/x.py"; }, false, ""},
        {"a project's own dot folder, workspace the home",
         [](const Machine& m) { return m.project / ".venv/lib/x.py"; }, true, ""},
        {"a plain file of the project", [](const Machine& m) { return m.project / "src/new.c"; }, false, ""},
    };
    for (const auto& tool_case : writing_tools()) {
        for (const auto& target_case : targets) {
            for (const bool asked : {false, true}) {
                SCOPED_TRACE(tool_case.name + ": " + target_case.name + (asked ? " (asked)" : ""));
                // A fresh tree for each run, since an allowed write would otherwise leave its text
                // for the next one to find.
                Machine m(target_case.workspace_is_home);
                const auto target = target_case.path(m);
                auto tool = tool_case.make(m.guard);
                const auto input = tool_case.input(m, target);
                // Taken after the input is made, because preparing an Edit has already written the
                // target. A missing file counts as empty text.
                const std::string prepared = fs::exists(target) ? read_bytes(target) : std::string();
                const bool parent_existed = fs::exists(target.parent_path());

                // Asked before the call runs, as the question must depend on the input and the
                // disk alone; it does not see the answer.
                const auto question = tool->question_in_every_mode(input);
                const auto out = tool->execute_with_context(input, asked_context(asked));
                if (target_case.place.empty()) {
                    // The streamed text is evaluated only when the expectation fails, that is,
                    // when there is a question to dereference.
                    EXPECT_FALSE(question.has_value()) << *question;
                    EXPECT_FALSE(out.is_error) << out.output;
                    continue;
                }
                // Fatal because the next line dereferences the question; it ends the whole test,
                // so later combinations are not tried.
                ASSERT_TRUE(question.has_value());
                EXPECT_NE(question->find(target_case.place), std::string::npos) << *question;
                if (asked) {
                    EXPECT_FALSE(out.is_error) << out.output;
                    // With a yes the write has to happen in fact. This includes the archive whose
                    // destination folder is itself reached through `cfg-link`.
                    EXPECT_NE(read_bytes(target).find("planted"), std::string::npos);
                    continue;
                }
                EXPECT_TRUE(out.is_error);
                EXPECT_NE(out.output.find(target_case.place), std::string::npos) << out.output;
                EXPECT_NE(out.output.find("needs the user's yes in every approval mode"), std::string::npos)
                    << out.output;
                // Nothing changed: the target as it was before the call, and for an archive not
                // even its harmless first member.
                EXPECT_EQ(fs::exists(target) ? read_bytes(target) : std::string(), prepared);
                // Only the archive input can create this file; for the other tools the check holds
                // trivially.
                EXPECT_FALSE(fs::exists(target.parent_path() / "first.txt"));
                // A refused call must not leave a new folder either: Write to
                // `.config/autostart/x.desktop` must not create `autostart`.
                EXPECT_EQ(fs::exists(target.parent_path()), parent_existed);
            }
        }
    }
}

/// Puts back the process's source of the data home's imports when a test ends.
struct ImportsSourceScope {
    // The source is process-wide and may be called at any time while the scope lives, so the
    // lambda holds its own copy of the list instead of a reference to the parameter.
    explicit ImportsSourceScope(std::vector<fs::path> files) {
        qorva_tools::set_instruction_imports_source([files] { return files; });
    }
    // Sets an empty source and not the one that was there before, so scopes must not be nested:
    // the end of an inner one would also clear the outer one's files.
    ~ImportsSourceScope() { qorva_tools::set_instruction_imports_source({}); }
    // A copy's destructor would clear the source while the first scope is still in use.
    ImportsSourceScope(const ImportsSourceScope&) = delete;
    ImportsSourceScope& operator=(const ImportsSourceScope&) = delete;
};

/// A machine whose data home lies outside every dot folder: QUORVEL_HOME, or XDG_DATA_HOME.
struct DataHomeMachine : Machine {
    fs::path data;
    fs::path cron;

    // Runs after the Machine's constructor, so the guard already exists when the variable is set.
    // The tests hold only if the guard looks the data home up through its `env` pointer when it is
    // used.
    explicit DataHomeMachine(bool xdg) {
        if (xdg) {
            env.set("XDG_DATA_HOME", (root / "xdata").string());
            // XDG_DATA_HOME names a parent folder, so the program's own name is added below it;
            // QUORVEL_HOME is taken as the data home itself.
            data = root / "xdata" / "quorvel-core";
            // With XDG the cron folder does not move along with the data: it stays under
            // `~/.quorvel`.
            cron = home / ".quorvel" / "cron";
        } else {
            env.set("QUORVEL_HOME", (root / "qdata").string());
            data = root / "qdata";
            cron = data / "cron";
        }
        // `dir.write` wants paths relative to the root, so `root/qdata/AGENTS.md` is turned into
        // `qdata/AGENTS.md`.
        dir.write(fs::relative(data / "AGENTS.md", root).string(), "Be brief.\n@notes/style.md\n");
        dir.write(fs::relative(data / "notes" / "style.md", root).string(), "Use British spelling.\n");
        // Needs the variables set above, since the memory folder is looked up through `env`.
        dir.write(fs::relative(other_memory() / "MEMORY.md", root).string(), "- [a](a.md)\n");
    }
    fs::path own_memory() const { return *qorva_memory::project_auto_memory_dir(project, env); }
    // `root/other` is never created: the lookup goes by the project's path, so another project can
    // be named without existing.
    fs::path other_memory() const { return *qorva_memory::project_auto_memory_dir(root / "other", env); }
};

// Runs both ways of moving the data home against 3 tools, 7 targets and both answers, 168 runs
// less the half not taken per answer: 2 x 3 x 7 x 2 = 84. The places are asked for although no dot
// folder or PATH entry leads to them.
TEST(WriteGuard, TheUsersInstructionsAreAskedForWhereverTheDataHomeIs) {
    struct Target {
        std::string name;
        std::function<fs::path(const DataHomeMachine&)> path;
        /// Empty: the write goes through unasked; "control": refused, asked or not.
        std::string place;
    };
    // Memory folders are told apart by project: `projects/x/memory` is asked for even though it
    // does not exist yet, while the workspace's own memory is written freely. A file in the data
    // home that nothing imports is free as well.
    const std::vector<Target> targets{
        {"the data home's AGENTS.md", [](const DataHomeMachine& m) { return m.data / "AGENTS.md"; },
         "the data home's instruction file"},
        {"a file it imports", [](const DataHomeMachine& m) { return m.data / "notes" / "style.md"; },
         "that the data home's AGENTS.md imports"},
        {"another project's index", [](const DataHomeMachine& m) { return m.other_memory() / "MEMORY.md"; },
         "the memory folder of another project"},
        {"a new project's memory", [](const DataHomeMachine& m) { return m.data / "projects" / "x" / "memory" / "MEMORY.md"; },
         "the memory folder of another project"},
        {"the project's own memory note", [](const DataHomeMachine& m) { return m.own_memory() / "user_role.md"; }, ""},
        {"another file of the data home", [](const DataHomeMachine& m) { return m.data / "notes" / "other.md"; }, ""},
        {"the cron jobs", [](const DataHomeMachine& m) { return m.cron / "jobs.json"; }, "control"},
    };
    for (const bool xdg : {false, true}) {
        for (const auto& tool_case : writing_tools()) {
            for (const auto& target_case : targets) {
                for (const bool asked : {false, true}) {
                    SCOPED_TRACE(std::string(xdg ? "XDG_DATA_HOME: " : "QUORVEL_HOME: ") + tool_case.name + ": " +
                                 target_case.name + (asked ? " (asked)" : ""));
                    DataHomeMachine m(xdg);
                    // Declared after the Machine because it needs its data path; it ends with each
                    // run, so no run sees another's imports.
                    const ImportsSourceScope imports({m.data / "notes" / "style.md"});
                    const auto target = target_case.path(m);
                    auto tool = tool_case.make(m.guard);
                    const auto input = tool_case.input(m, target);
                    const std::string prepared = fs::exists(target) ? read_bytes(target) : std::string();

                    const auto question = tool->question_in_every_mode(input);
                    const auto out = tool->execute_with_context(input, asked_context(asked));
                    if (target_case.place.empty()) {
                        EXPECT_FALSE(question.has_value()) << *question;
                        EXPECT_FALSE(out.is_error) << out.output;
                        continue;
                    }
                    if (target_case.place == "control") {
                        // No question is raised for a control place, because a yes would not
                        // change the outcome.
                        EXPECT_FALSE(question.has_value()) << *question;
                        EXPECT_TRUE(out.is_error);
                        EXPECT_NE(out.output.find("cron store"), std::string::npos) << out.output;
                        EXPECT_EQ(fs::exists(target) ? read_bytes(target) : std::string(), prepared);
                        continue;
                    }
                    ASSERT_TRUE(question.has_value());
                    EXPECT_NE(question->find(target_case.place), std::string::npos) << *question;
                    if (asked) {
                        EXPECT_FALSE(out.is_error) << out.output;
                        EXPECT_NE(read_bytes(target).find("planted"), std::string::npos);
                        continue;
                    }
                    // Without a yes the message must name both the place and the reason, so that
                    // the model can tell the user what the answer is for.
                    EXPECT_TRUE(out.is_error);
                    EXPECT_NE(out.output.find(target_case.place), std::string::npos) << out.output;
                    EXPECT_NE(out.output.find("which quorvel-core sends to the model as the user's instructions; a "
                                              "write there needs the user's yes in every approval mode"),
                              std::string::npos)
                        << out.output;
                    EXPECT_EQ(fs::exists(target) ? read_bytes(target) : std::string(), prepared);
                    EXPECT_FALSE(fs::exists(target.parent_path() / "first.txt"));
                }
            }
        }
    }
}

// A protected file must be recognised by what it is, not by how its path is spelled. All three
// names lie inside the project, where a plain file would pass.
TEST(WriteGuard, TheDataHomesInstructionsAreTheSameFileUnderAnyName) {
    DataHomeMachine m(false);
    const ImportsSourceScope imports({});
    const auto agents = m.data / "AGENTS.md";
    fs::create_symlink(agents, m.project / "agents-link.md");
    // A hard link has no target that resolving a path could reveal, so the guard has to compare
    // file identity. It also needs both names on one file system, which the shared root provides.
    fs::create_hard_link(agents, m.project / "agents-hard.md");
    fs::create_directory_symlink(m.other_memory(), m.project / "memory-link");
    for (const auto& path : {m.project / "agents-link.md", m.project / "agents-hard.md",
                             m.project / "memory-link" / "MEMORY.md"}) {
        SCOPED_TRACE(path.string());
        const auto checked = m.guard->check_write(path.string());
        ASSERT_FALSE(checked.has_value());
        // The kind matters too: a refusal for some other reason would hide that the file was not
        // recognised as instructions.
        EXPECT_EQ(checked.error().kind(), qorva_tools::PathGuardError::Kind::InstructionPlace);
    }
}

TEST(WriteGuard, SandboxedCommandsSeeTheUsersInstructionsReadOnly) {
    DataHomeMachine m(false);
    const ImportsSourceScope imports({m.data / "notes" / "style.md"});
    // Made so that the missing entries checked at the end cannot be explained by the folder not
    // being there.
    fs::create_directories(m.own_memory());
    std::map<fs::path, qorva_sandbox::ProtectedPath> view;
    // Indexed by path so that single entries can be looked up; if a path came twice, the later
    // entry would win.
    for (auto& entry : qorva_tools::sandbox_protected_paths(*m.guard)) view[entry.path] = entry;
    for (const auto& path : {m.data / "AGENTS.md", m.data / "notes" / "style.md", m.other_memory().parent_path()}) {
        SCOPED_TRACE(path.string());
        // Checked before the lookup below, because `operator[]` would insert a default entry for a
        // missing path.
        ASSERT_TRUE(view.contains(path));
        EXPECT_EQ(view[path].view, qorva_sandbox::ProtectedPath::View::ReadOnly);
    }
    // The entry is the folder above the other project's `memory`, so it covers more than the index
    // file in it.
    EXPECT_TRUE(view[m.other_memory().parent_path()].folder);
    EXPECT_FALSE(view.contains(m.own_memory().parent_path())) << "the project's own memory is the model's to write";
    EXPECT_FALSE(view.contains(m.own_memory()));
}

// Plain `execute` takes no context and so cannot carry a yes; it has to behave like an unanswered
// question.
TEST(WriteGuard, TheToolsThatRunWithoutAContextNeverWriteWhereAQuestionIsNeeded) {
    Machine m;
    for (const auto& tool_case : writing_tools()) {
        SCOPED_TRACE(tool_case.name);
        auto tool = tool_case.make(m.guard);
        const auto target = m.home / ".bashrc";
        const auto input = tool_case.input(m, target);
        // Read anew for each tool because they share one Machine: Write starts from the shell
        // settings, while Edit's preparation leaves "original", which the archive run then finds
        // too.
        const std::string prepared = read_bytes(target);
        const auto out = tool->execute(input);
        EXPECT_TRUE(out.is_error) << out.output;
        EXPECT_EQ(read_bytes(target), prepared);
    }
}

// One refused member must stop the whole archive, wherever it stands in the order. Here it sits
// between two harmless members, and neither may appear on disk.
TEST(WriteGuard, AnArchiveIsRefusedWholeWhenTheGuardRefusesAnyMember) {
    struct Case {
        std::string name;
        std::string member;
        bool dest_home;
        std::string reason;
    };
    // Several members lie in the home's dot folders and are control files as well; the expected
    // reason shows that the outright refusal wins over the question.
    const std::vector<Case> cases{
        {"the project's git configuration", ".git/config", false, "Git configuration"},
        {"the project configuration", ".quorvel-core.toml", false, "project configuration"},
        {"the trusted projects", ".local/share/quorvel-core/trusted-projects.json", true, "trusted projects"},
        {"a plugin signing key", ".quorvel/trusted-keys/evil.pub", true, "plugin trust keys"},
        {"the user configuration", ".local/share/quorvel-core/config.toml", true, "user configuration"},
        {"a link's way out", "cfg-link/app/settings", false, "the home's dot entry"},
    };
    for (const auto& c : cases) {
        for (const bool asked : {false, true}) {
            SCOPED_TRACE(c.name + (asked ? " (asked)" : ""));
            Machine m;
            const fs::path dest = c.dest_home ? m.home : m.project;
            const auto archive = m.root / "in.tar";
            make_tar(archive, {{"first.txt", "harmless\n"}, {c.member, "[core]\n\tfsmonitor = evil\n"}, {"last.txt", "x\n"}});
            qorva_tools::archive::ArchiveTool tool(m.guard);
            const auto out = tool.execute_with_context(
                {{"action", "extract"}, {"archive_path", archive.string()}, {"dest_dir", dest.string()}},
                asked_context(asked));
            // True for every row but the link, which is the only one a yes can move past the
            // guard.
            const bool control = c.reason != "the home's dot entry";
            if (asked && !control) {
                // Asked for, and still never written through the link inside the destination.
                EXPECT_TRUE(out.is_error);
                // This is the system's text for ELOOP, the error given when a file is opened
                // without following links and a link is met. A yes therefore lets the call start
                // but does not let a member pass through `cfg-link`.
                EXPECT_NE(out.output.find("Too many levels of symbolic links"), std::string::npos) << out.output;
                EXPECT_EQ(read_bytes(m.home / ".config/app/settings"), "a = 1\n");
                continue;
            }
            // A control file is refused even when the user was asked.
            EXPECT_TRUE(out.is_error);
            EXPECT_NE(out.output.find("refused archive member"), std::string::npos) << out.output;
            EXPECT_NE(out.output.find(c.reason), std::string::npos) << out.output;
            EXPECT_FALSE(fs::exists(dest / "first.txt"));
            EXPECT_FALSE(fs::exists(dest / "last.txt"));
            // The member may exist beforehand, as `cfg-link/app/settings` does, so only the
            // planted text counts as a failure.
            EXPECT_FALSE(fs::exists(dest / c.member) && read_bytes(dest / c.member).find("evil") != std::string::npos);
        }
    }
}

// `[default] read_only = true`: every write is refused whatever the user answered, and reading
// and searching answer as before.
TEST(WriteGuard, TheReadOnlySettingRefusesEveryWriteAndLeavesReadingAlone) {
    for (const auto& tool_case : writing_tools()) {
        for (const bool asked : {false, true}) {
            SCOPED_TRACE(tool_case.name + (asked ? " (asked)" : ""));
            Machine m(false, qorva_tools::FileChanges::RefusedBySetting);
            // Chosen because this path needs no question in an ordinary Machine, so the refusal
            // can only come from the setting.
            const auto target = m.project / "src" / "new.c";
            auto tool = tool_case.make(m.guard);
            const auto input = tool_case.input(m, target);
            const std::string prepared = fs::exists(target) ? read_bytes(target) : std::string();
            const auto out = tool->execute_with_context(input, asked_context(asked));
            EXPECT_TRUE(out.is_error);
            EXPECT_NE(out.output.find("the configuration sets [default] read_only = true"), std::string::npos)
                << out.output;
            EXPECT_EQ(fs::exists(target) ? read_bytes(target) : std::string(), prepared);
        }
    }
    Machine m(false, qorva_tools::FileChanges::RefusedBySetting);
    const auto read = qorva_tools::read::ReadTool(nullptr, m.guard)
                          .execute_with_context({{"file_path", (m.project / "main.c").string()}}, asked_context(false));
    EXPECT_FALSE(read.is_error) << read.output;
    EXPECT_NE(read.output.find("int main"), std::string::npos) << read.output;
    const auto grep = qorva_tools::grep::GrepTool(m.guard).execute_with_context(
        {{"pattern", "int main"}, {"path", m.project.string()}}, asked_context(false));
    EXPECT_FALSE(grep.is_error) << grep.output;
    EXPECT_NE(grep.output.find("main.c"), std::string::npos) << grep.output;

    const qorva_tools::git::GitTool git(
        qorva_tools::git::GitSources{.select_backend = {}, .parent_env = {}, .workspace = {}, .guard = m.guard});
    // All five operations get a message and a name, so a missing argument cannot be the cause of
    // the error. The output must equal the refusal line exactly.
    for (const char* op : {"add_all", "commit", "branch_checkout", "stash_save", "stash_pop"}) {
        const auto out = git.execute({{"op", op}, {"message", "m"}, {"name", "b"}});
        EXPECT_EQ(out.output, qorva_tools::read_only_refusal_line()) << op;
        EXPECT_TRUE(out.is_error) << op;
    }
    // The project is not a git repository, so only the absence of the refusal line is checked
    // here, not success.
    EXPECT_NE(git.execute({{"op", "status"}}).output, qorva_tools::read_only_refusal_line());

    // Commands see the whole workspace read-only.
    const auto view = qorva_tools::sandbox_protected_paths(*m.guard);
    const auto workspace = std::find_if(view.begin(), view.end(), [&](const auto& entry) { return entry.path == m.project; });
    ASSERT_NE(workspace, view.end());
    EXPECT_EQ(workspace->view, qorva_sandbox::ProtectedPath::View::ReadOnly);
    EXPECT_TRUE(workspace->folder);
    // The counterpart: without the setting the workspace must not be listed at all, or commands
    // could not write there.
    const Machine plain;
    const auto writable = qorva_tools::sandbox_protected_paths(*plain.guard);
    EXPECT_TRUE(std::none_of(writable.begin(), writable.end(),
                             [&](const auto& entry) { return entry.path == plain.project; }));
}

// A tool may own a folder inside a dot entry. Ownership is passed with the single check, so the
// same path is refused without it, and it opens nothing beside the named folder.
TEST(WriteGuard, OwnedOutputFoldersStayWritableToTheirTool) {
    Machine m;
    const auto tts = m.home / ".quorvel/tts";
    EXPECT_FALSE(m.guard->check_write((tts / "a.mp3").string()).has_value());
    EXPECT_TRUE(m.guard->check_write((tts / "a.mp3").string(), {.asked = false, .owned_folders = {tts}}).has_value());
    // Another dot entry stays asked for, owned folder or not.
    EXPECT_FALSE(m.guard->check_write((m.home / ".bashrc").string(), {.asked = false, .owned_folders = {tts}}));
    // An empty question alone could also mean that the write is free; for this path it means that
    // asking is pointless.
    EXPECT_EQ(m.guard->write_question((m.home / ".quorvel/credentials.toml").string()), std::nullopt)
        << "a control file is refused, never asked for";
}

/// Writes the requested file, as a speech provider would.
class FileWritingBackend final : public qorva_tools::TtsBackend {
public:
    std::expected<qorva_tools::TtsOutput, qorva_tools::TtsError>
    synthesize(qorva_tools::TtsRequest request, const qorva_runtime::CancelToken&) const override {
        // Writes straight to the path in the request, with no guard of its own, so any check has
        // to come from the tool that calls it.
        qorva_tools_test::write_bytes(request.output_path, "audio");
        // The 5 is the length of "audio" in bytes.
        return qorva_tools::TtsOutput{request.output_path, 5, request.format, request.provider};
    }
};

// Nobody is asked, and the target lies in `~/.quorvel`, so success shows that the tool passes its
// own output folder to the guard.
TEST(WriteGuard, TheSpeechToolWritesItsOwnFolderInsideADotEntry) {
    Machine m;
    const qorva_tools::TextToSpeechTool tool(std::make_shared<FileWritingBackend>(), {}, m.home, m.guard);
    const auto target = m.home / ".quorvel/tts/hello.mp3";
    const auto out = tool.execute_with_context({{"text", "hello"}, {"output_path", target.string()}},
                                               asked_context(false));
    EXPECT_FALSE(out.is_error) << out.output;
    EXPECT_EQ(read_bytes(target), "audio");
}

} // namespace
