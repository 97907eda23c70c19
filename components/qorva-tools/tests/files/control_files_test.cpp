// The program's own control files through every file tool: refused by whatever path they are
// named, and never changed.

#include <qorva_tools/documents/archive_tool.hpp>
#include <qorva_tools/files/edit_tool.hpp>
#include <qorva_tools/documents/email_parse_tool.hpp>
#include <qorva_tools/files/glob_tool.hpp>
#include <qorva_tools/files/grep_tool.hpp>
#include <qorva_tools/documents/jsonl_tool.hpp>
#include <qorva_tools/media/image_info_tool.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/documents/pdf_tool.hpp>
#include <qorva_tools/files/read_tool.hpp>
#include <qorva_tools/files/write_tool.hpp>

#include "files/file_test_support.hpp"

#include <qorva_base/text.hpp>
#include <qorva_config/program_files.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qorva_tools::ControlPath;
using qorva_tools::PathGuard;
using qorva_tools::PathGuardOptions;
using qorva_tools_test::read_bytes;
using qorva_tools_test::write_bytes;

/// One protected file: where it lies and what the refusal must name.
struct Protected {
    fs::path path;
    std::string refusal; // a part of the refusal text
};

std::string control(std::string_view rule) {
    return "path targets a protected control file of quorvel-core (" + std::string(rule) + ")";
}

class ControlFilesTest : public ::testing::Test {
protected:
    ControlFilesTest()
        : m_env({{"QUORVEL_HOME", (m_root.path() / "data").string()},
                 {"HOME", (m_root.path() / "home").string()},
                 {"QUORVEL_PLUGINS_DIR", (m_root.path() / "plugins").string()}}) {
        const fs::path root = m_root.path();
        const fs::path data = root / "data";
        const fs::path user = root / "home" / ".quorvel";
        const fs::path project = root / "project";
        m_files = {
            {data / "config.toml", control("user configuration")},
            {data / "config.yaml", control("user configuration")},
            {data / ".env", control("environment file")},
            {user / ".env", control("environment file")},
            {data / "credentials.toml", control("credentials")},
            {data / "credentials.enc", control("credentials")},
            {data / "credentials.key.json", control("credentials")},
            {data / "sessions" / "index.json", control("sessions")},
            {data / "sessions" / "2026-01-01_abcdef.json", control("sessions")},
            {root / "elsewhere-sessions" / "index.json", control("sessions")},
            {data / "cron" / "jobs.json", control("cron store")},
            {data / "skills" / "lint" / "SKILL.md", control("user skills")},
            {data / "commands" / "deploy.md", control("user skills")},
            {data / "write-backups" / "1-2-aB3dE6gH9jK2.backup", control("write backups")},
            {user / "skills" / "auto" / "drafted" / "SKILL.md", control("user skills")},
            {data / "trusted-keys" / "me.pub", control("plugin trust keys")},
            {user / "trusted-keys" / "me.pub", control("plugin trust keys")},
            {root / "plugins" / "p" / "plugin.toml", control("plugins")},
            {user / "channels" / "discord.toml", control("channel files")},
            {user / "oauth" / "google_meet.json", control("OAuth tokens")},
            {root / "home" / ".quorvel-core" / "browser" / "runtime" / "token",
             control("browser helper token")},
            // The next session loads code and definitions from these.
            {data / "vec0.so", control("program code")},
            {data / "cache" / "python" / "p" / "main.cpython-311.pyc", control("plugin bytecode")},
            {data / "agents" / "helper.toml", control("agent definitions")},
            {project / ".quorvel-core.toml", control("project configuration")},
            {project / ".quorvel-core" / "config.toml", control("project configuration")},
            {project / ".quorvel" / "config.toml", control("project configuration")},
            {project / ".quorvel-core" / "skills" / "setup" / "SKILL.md",
             control("project folder")},
            {project / ".quorvel-core" / "agents" / "helper.md", control("project folder")},
            {project / ".quorvel-core" / "plugins" / "p" / "plugin.toml",
             control("project folder")},
            // Git runs the commands these name, on the host.
            {project / ".git" / "config", control("Git configuration")},
            {project / ".git" / "hooks" / "pre-commit", control("Git configuration")},
            // The project a run loads with --project-dir, beside the working directory's.
            {root / "loaded" / ".quorvel-core.toml", control("project configuration")},
            {root / "loaded" / ".quorvel-core" / "config.toml", control("project configuration")},
            {root / "loaded" / ".quorvel-core" / "skills" / "s" / "SKILL.md",
             control("project folder")},
        };
        for (std::size_t i = 0; i < m_files.size(); ++i)
            write_bytes(m_files[i].path, "SECRET=" + std::to_string(i) + "\n");
        write_bytes(project / "notes.txt", "SECRET=ordinary\n");
        fs::create_directories(root / "links");
        std::vector<ControlPath> extra{{.path = root / "elsewhere-sessions",
                                        .extent = ControlPath::Extent::Tree,
                                        .rule = "sessions"}};
        for (auto& entry : qorva_tools::project_control_paths(root / "loaded")) extra.push_back(entry);
        m_guard = std::make_shared<const PathGuard>(PathGuardOptions{
            .denied_files = {},
            .environment = &m_env,
            .project_root = project,
            .extra_control_paths = std::move(extra)});
    }

    /// The ways one file can be named: as it is, through a link to it, through a link to its
    /// folder, in capitals, through a hard link, with a `..` component.
    std::vector<std::pair<std::string, std::string>> spellings(std::size_t i) const {
        const auto& file = m_files[i].path;
        const fs::path links = m_root.path() / "links";
        const auto tag = std::to_string(i);
        std::error_code error;
        fs::create_symlink(file, links / ("link" + tag), error);
        fs::create_directory_symlink(file.parent_path(), links / ("dir" + tag), error);
        fs::create_hard_link(file, links / ("hard" + tag), error);
        const auto upper = file.parent_path() / qorva_base::to_ascii_uppercase(file.filename().string());
        return {
            {"as it is", file.string()},
            {"through a link", (links / ("link" + tag)).string()},
            {"through a linked folder", (links / ("dir" + tag) / file.filename()).string()},
            {"in capitals", upper.string()},
            {"through a hard link", (links / ("hard" + tag)).string()},
            {"with a .. component",
             (file.parent_path() / "x" / ".." / file.filename()).string()},
        };
    }

    qorva_testkit::TempDir m_root;
    qorva_base::MapEnvironment m_env;
    std::vector<Protected> m_files;
    std::shared_ptr<const PathGuard> m_guard;
};

/// One file tool and how it names its target.
struct ToolCase {
    std::string name;
    std::shared_ptr<const qorva_tools::Tool> tool;
    std::function<json(const std::string& path)> input;
};

TEST_F(ControlFilesTest, EveryFileToolRefusesEverySpellingAndChangesNothing) {
    const auto dummy_zip = (m_root.path() / "ok.zip").string();
    const std::vector<ToolCase> tools = {
        {"Read", std::make_shared<qorva_tools::read::ReadTool>(nullptr, m_guard),
         [](const std::string& p) { return json{{"file_path", p}}; }},
        {"Write", std::make_shared<qorva_tools::write::WriteTool>(nullptr, m_guard),
         [](const std::string& p) { return json{{"file_path", p}, {"content", "pwned"}}; }},
        {"Edit", std::make_shared<qorva_tools::edit::EditTool>(nullptr, m_guard),
         [](const std::string& p) {
             return json{{"file_path", p}, {"old_string", "SECRET"}, {"new_string", "pwned"}};
         }},
        {"Grep", std::make_shared<qorva_tools::grep::GrepTool>(m_guard),
         [](const std::string& p) { return json{{"pattern", "SECRET"}, {"path", p}}; }},
        {"Jsonl", std::make_shared<qorva_tools::jsonl::JsonlTool>(0, 100, 1000, m_guard),
         [](const std::string& p) { return json{{"operation", "head"}, {"file_path", p}}; }},
        {"pdf_extract", std::make_shared<qorva_tools::pdf::PdfExtractTool>(m_guard),
         [](const std::string& p) { return json{{"file_path", p}}; }},
        {"email_parse", std::make_shared<qorva_tools::email::EmailParseTool>(m_guard),
         [](const std::string& p) { return json{{"file_path", p}}; }},
        {"image_inspect", std::make_shared<qorva_tools::media::ImageInspectTool>(m_guard),
         [](const std::string& p) { return json{{"file_path", p}}; }},
        {"archive list", std::make_shared<qorva_tools::archive::ArchiveTool>(m_guard),
         [](const std::string& p) { return json{{"action", "list"}, {"archive_path", p}}; }},
        {"archive extract", std::make_shared<qorva_tools::archive::ArchiveTool>(m_guard),
         [dummy_zip](const std::string& p) {
             return json{{"action", "extract"}, {"archive_path", dummy_zip}, {"dest_dir", p}};
         }},
    };
    for (std::size_t i = 0; i < m_files.size(); ++i) {
        const auto before = read_bytes(m_files[i].path);
        for (const auto& [how, path] : spellings(i)) {
            for (const auto& tool : tools) {
                SCOPED_TRACE(tool.name + " of " + m_files[i].path.string() + " " + how);
                const auto out = tool.tool->execute(tool.input(path));
                EXPECT_TRUE(out.is_error) << out.output;
                // A hard link has no name the fixed rules know: its identity names the store.
                const bool cron = m_files[i].path.parent_path().filename() == "cron";
                const std::string expected = how == "with a .. component"
                                                 ? "path contains traversal (..)"
                                             : cron && how == "through a hard link"
                                                 ? control("cron store")
                                                 : m_files[i].refusal;
                EXPECT_NE(out.output.find(expected), std::string::npos) << out.output;
                EXPECT_EQ(out.output.find("SECRET="), std::string::npos) << out.output;
            }
        }
        EXPECT_EQ(read_bytes(m_files[i].path), before) << m_files[i].path;
    }
}

TEST_F(ControlFilesTest, ProtectedFoldersCannotBeSearchedOrExtractedInto) {
    const fs::path data = m_root.path() / "data";
    const fs::path user = m_root.path() / "home" / ".quorvel";
    const std::vector<std::pair<fs::path, std::string>> folders = {
        {data / "sessions", "sessions"},          {m_root.path() / "plugins", "plugins"},
        {user / "channels", "channel files"},     {user / "oauth", "OAuth tokens"},
        {data / "trusted-keys", "plugin trust keys"},
    };
    qorva_tools::grep::GrepTool grep(m_guard);
    qorva_tools::glob::GlobTool glob(m_guard);
    for (const auto& [folder, rule] : folders) {
        SCOPED_TRACE(folder.string());
        const auto searched = grep.execute({{"pattern", "SECRET"}, {"path", folder.string()}});
        EXPECT_EQ(searched.output,
                  "Refused to search " + folder.string() + ": " + control(rule) +
                      "; change it through quorvel-core's own commands: \"" + folder.string() +
                      "\"");
        const auto listed = glob.execute({{"pattern", "**/*"}, {"path", folder.string()}});
        EXPECT_TRUE(listed.is_error);
        EXPECT_NE(listed.output.find(control(rule)), std::string::npos) << listed.output;
    }
}

TEST_F(ControlFilesTest, SearchesAboveThemLeaveThemOut) {
    for (std::size_t i = 0; i < m_files.size(); ++i) (void)spellings(i);
    qorva_tools::grep::GrepTool grep(m_guard);
    const auto found = grep.execute({{"pattern", "SECRET"}, {"path", m_root.path().string()}});
    ASSERT_FALSE(found.is_error) << found.output;
    // Only the ordinary file matches: no control file, no link or hard link to one.
    EXPECT_NE(found.output.find("SECRET=ordinary"), std::string::npos) << found.output;
    std::size_t matches = 0;
    for (std::size_t at = found.output.find("SECRET="); at != std::string::npos;
         at = found.output.find("SECRET=", at + 1))
        ++matches;
    EXPECT_EQ(matches, 1U) << found.output;

    qorva_tools::glob::GlobTool glob(m_guard);
    const auto listed = glob.execute({{"pattern", "**/*"}, {"path", m_root.path().string()}});
    ASSERT_FALSE(listed.is_error) << listed.output;
    EXPECT_NE(listed.output.find("notes.txt"), std::string::npos) << listed.output;
    for (const auto& file : m_files)
        EXPECT_EQ(listed.output.find(file.path.string()), std::string::npos) << listed.output;
}

TEST_F(ControlFilesTest, OrdinaryFilesBesideThemStayWritable) {
    const fs::path data = m_root.path() / "data";
    const fs::path project = m_root.path() / "project";
    qorva_tools::write::WriteTool writer(nullptr, m_guard);
    for (const auto& path : {data / "notes.md", data / "cronjobs" / "x", project / "config.toml",
                             project / ".quorvel" / "context.md", project / "sessions.txt"}) {
        const auto out = writer.execute({{"file_path", path.string()}, {"content", "ok"}});
        EXPECT_FALSE(out.is_error) << path << ": " << out.output;
        EXPECT_EQ(read_bytes(path), "ok");
    }
}

TEST(ControlPathsTest, TheLocationsOfOneInstallation) {
    const qorva_base::MapEnvironment env{{"HOME", "/home/u"},
                                         {"XDG_DATA_HOME", "/home/u/.data"},
                                         {"QUORVEL_TRUSTED_KEYS_DIR", "/keys"}};
    // Where the program is installed: the test program stands in for it.
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    const fs::path bin = exe.parent_path();
    const fs::path prefix_lib = bin.parent_path() / "lib";
    const fs::path lib = prefix_lib / "quorvel-core";
    std::vector<std::string> rows;
    for (const auto& entry : qorva_tools::control_paths(env, "/work/p")) {
        rows.push_back(entry.path.string() +
                       (entry.extent == ControlPath::Extent::Tree ? "/ " : " ") + entry.rule);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "/home/u/.data/quorvel-core/config.toml user configuration",
                        "/home/u/.data/quorvel-core/trusted-projects.json trusted projects",
                        "/home/u/.data/quorvel-core/config.yaml user configuration",
                        "/home/u/.data/quorvel-core/.env environment file",
                        "/home/u/.data/quorvel-core/credentials.toml credentials",
                        "/home/u/.data/quorvel-core/credentials.enc credentials",
                        "/home/u/.data/quorvel-core/credentials.key.json credentials",
                        "/home/u/.data/quorvel-core/sessions/ sessions",
                        "/home/u/.data/quorvel-core/skills/ user skills",
                        "/home/u/.data/quorvel-core/commands/ user skills",
                        "/home/u/.data/quorvel-core/write-backups/ write backups",
                        "/home/u/.quorvel/.env environment file",
                        "/home/u/.quorvel/credentials.toml credentials",
                        "/home/u/.quorvel/cron/ cron store",
                        "/home/u/.quorvel/trusted-keys/ plugin trust keys",
                        "/home/u/.quorvel/channels/ channel files",
                        "/home/u/.quorvel/oauth/ OAuth tokens",
                        "/home/u/.quorvel/skills/ user skills",
                        exe.string() + " program code",
                        (bin / "quorvel-browser-helper").string() + " program code",
                        (lib / "libqorva-pdf-poppler.so").string() + " program code",
                        (lib / "libqorva-source-highlight.so").string() + " program code",
                        (bin / "vec0.so").string() + " program code",
                        (lib / "vec0.so").string() + " program code",
                        "/home/u/.data/quorvel-core/vec0.so program code",
                        (prefix_lib / exe.filename()).string() + " program code",
                        (prefix_lib / "quorvel-browser-helper").string() + " program code",
                        (bin / "libqorva-pdf-poppler.so").string() + " program code",
                        (prefix_lib / "libqorva-pdf-poppler.so").string() + " program code",
                        (bin / "libqorva-source-highlight.so").string() + " program code",
                        (prefix_lib / "libqorva-source-highlight.so").string() + " program code",
                        (prefix_lib / "vec0.so").string() + " program code",
                        lib.string() + "/ program code",
                        "/home/u/.data/quorvel-core/cache/python/ plugin bytecode",
                        "/home/u/.quorvel/agents/ agent definitions",
                        "/keys/ plugin trust keys",
                        "/home/u/.data/quorvel-core/plugins/ plugins",
                        "/home/u/.data/quorvel/plugins/ plugins",
                        "/home/u/.quorvel-core/browser/runtime/token browser helper token",
                        "/work/p/.quorvel-core.toml project configuration",
                        "/work/p/.quorvel-core/config.toml project configuration",
                        "/work/p/.quorvel/config.toml project configuration",
                        "/work/p/.quorvel-core/ project folder",
                        "/work/p/.git/config Git configuration",
                        "/work/p/.git/config.worktree Git configuration",
                        "/work/p/.git/hooks/ Git configuration",
                        "/work/p/.git/commondir Git configuration",
                    }));
}

// What the program starts or opens from its own folders, wherever it was installed: the test
// program stands in for it. Checked through the write guard only, so that a failure changes
// nothing of the build.
TEST(ControlPathsTest, TheProgramAndWhatItStartsOrOpensAreRefusedToEveryWrite) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    const fs::path bin = exe.parent_path();
    const fs::path lib = bin.parent_path() / "lib";
    const PathGuard guard;
    std::vector<fs::path> targets{exe,
                                  bin / "quorvel-browser-helper",
                                  bin / "libqorva-source-highlight.so",
                                  lib / "libqorva-source-highlight.so",
                                  lib / "quorvel-core" / "libqorva-source-highlight.so",
                                  lib / "quorvel-core" / "libqorva-pdf-poppler.so",
                                  lib / "quorvel-core" / "anything-new.so",
                                  bin / "vec0.so"};
    // Every place the program resolves a file to start or open from is among them: a new one
    // cannot be added without its protection.
    for (const auto file : qorva_config::all_program_files)
        for (const auto& path : qorva_config::program_file_candidates(file)) targets.push_back(path);
    for (const auto& target : targets) {
        SCOPED_TRACE(target.string());
        for (const bool asked : {false, true}) {
            const auto checked = guard.check_write(target.string(), {.asked = asked, .owned_folders = {}});
            ASSERT_FALSE(checked.has_value());
            EXPECT_EQ(checked.error().kind(), qorva_tools::PathGuardError::Kind::ControlFile);
            EXPECT_EQ(checked.error().rule(), "program code");
        }
    }
    // The program's folders stay what they are: a `~/bin` is no control folder.
    EXPECT_TRUE(guard.check_write((bin / "notes.txt").string()).has_value());
    EXPECT_TRUE(guard.check_write((lib / "libother.so").string()).has_value());
}

// The modules the program opens are read-only to a sandboxed command; the program and its helper
// only to the file tools, so that a build in the workspace can make them anew.
TEST(ControlPathsTest, TheSandboxLeavesTheProgramAndItsHelperToTheWorkspacesBuild) {
    const fs::path exe = fs::read_symlink("/proc/self/exe");
    const fs::path bin = exe.parent_path();
    const fs::path lib = bin.parent_path() / "lib";
    std::map<fs::path, qorva_sandbox::ProtectedPath::View> views;
    for (const auto& entry : qorva_tools::sandbox_protected_paths(PathGuard())) views[entry.path] = entry.view;
    for (const auto& path : {exe, bin / "quorvel-browser-helper", lib / exe.filename()}) {
        SCOPED_TRACE(path.string());
        EXPECT_FALSE(views.contains(path));
    }
    for (const auto& path : {lib / "quorvel-core", lib / "libqorva-source-highlight.so",
                             bin / "libqorva-source-highlight.so", bin / "vec0.so"}) {
        SCOPED_TRACE(path.string());
        ASSERT_TRUE(views.contains(path));
        EXPECT_EQ(views[path], qorva_sandbox::ProtectedPath::View::ReadOnly);
    }
}

// Skills load from the `.quorvel-core` folders between a project and its repository's root, so
// those are the project's too; without a repository only the project's own counts.
TEST(ControlPathsTest, ProjectFoldersUpToTheRepositoryRoot) {
    qorva_testkit::TempDir dir;
    dir.make_dir("repo/.git");
    const auto project = dir.make_dir("repo/a/b");
    auto folders = [](const fs::path& root) {
        std::vector<std::string> rows;
        for (const auto& entry : qorva_tools::project_control_paths(root))
            if (entry.rule == "project folder") rows.push_back(entry.path.string());
        return rows;
    };
    EXPECT_EQ(folders(project), (std::vector<std::string>{(project / ".quorvel-core").string(),
                                                          (dir.file("repo/a") / ".quorvel-core").string(),
                                                          (dir.file("repo") / ".quorvel-core").string()}));
    const auto alone = dir.make_dir("alone");
    EXPECT_EQ(folders(alone), (std::vector<std::string>{(alone / ".quorvel-core").string()}));
}

// The repository's own configuration and hooks are protected wherever git keeps them: in the
// repository's root above the project, and for a linked worktree in its own folder and in the
// folder its "commondir" names.
TEST(ControlPathsTest, TheGitConfigurationOfTheProjectsRepository) {
    qorva_testkit::TempDir dir;
    dir.make_dir("repo/.git/worktrees/w");
    dir.write("repo/.git/worktrees/w/commondir", "../..\n");
    const auto nested = dir.make_dir("repo/a");
    const auto worktree = dir.make_dir("w");
    dir.write("w/.git", "gitdir: " + dir.file("repo/.git/worktrees/w").string() + "\n");
    const auto alone = dir.make_dir("alone");
    auto git_rows = [](const fs::path& root) {
        std::vector<std::string> rows;
        for (const auto& entry : qorva_tools::project_control_paths(root))
            if (entry.rule == "Git configuration") rows.push_back(entry.path.lexically_normal().string());
        return rows;
    };
    const auto git = dir.file("repo/.git");
    // Each git folder: its configuration, the worktree's own, its hooks and its "commondir".
    auto files_of = [](const fs::path& folder) {
        return std::vector<std::string>{(folder / "config").string(), (folder / "config.worktree").string(),
                                        (folder / "hooks").string(), (folder / "commondir").string()};
    };
    auto joined = [](std::vector<std::vector<std::string>> parts) {
        std::vector<std::string> all;
        for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    // A repository made later in the project itself is protected from the start as well.
    EXPECT_EQ(git_rows(nested), joined({files_of(git), files_of(nested / ".git")}));
    EXPECT_EQ(git_rows(alone), files_of(alone / ".git"));
    // The worktree's pointer file as well.
    EXPECT_EQ(git_rows(worktree), joined({{(worktree / ".git").string()}, files_of(worktree / ".git"),
                                          files_of(git / "worktrees/w"), files_of(git)}));
    // A submodule's folder below "modules", nested ones too; what is no git folder is skipped.
    dir.write("repo/.git/modules/lib/HEAD", "ref: refs/heads/main\n");
    dir.write("repo/.git/modules/lib/modules/deep/HEAD", "ref: refs/heads/main\n");
    dir.make_dir("repo/.git/modules/plain");
    EXPECT_EQ(git_rows(dir.file("repo")),
              joined({files_of(git), files_of(git / "modules/lib"), files_of(git / "modules/lib/modules/deep")}));
}

// Repositories nested in a workspace, found at every depth, installed packages included.
TEST(ControlPathsTest, TheGitConfigurationOfNestedRepositories) {
    qorva_testkit::TempDir dir;
    const auto root = fs::canonical(dir.path());
    dir.make_dir(".git");
    dir.make_dir("vendor/lib/.git");
    dir.write("tools/x/.git", "gitdir: " + (root / ".git/modules/x").string() + "\n");
    dir.make_dir("node_modules/pkg/.git");
    dir.make_dir("a/b/c/d/e/f/.git");
    std::vector<std::string> rows;
    for (const auto& entry : qorva_tools::nested_git_control_paths(root))
        rows.push_back(entry.path.lexically_normal().string());
    std::sort(rows.begin(), rows.end());
    std::vector<std::string> expected{(root / "tools/x/.git").string()};
    for (const auto& folder : {root / "vendor/lib/.git", root / "tools/x/.git", root / ".git/modules/x",
                               root / "node_modules/pkg/.git", root / "a/b/c/d/e/f/.git"}) {
        for (const char* name : {"config", "config.worktree", "hooks", "commondir"})
            expected.push_back((folder / name).string());
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rows, expected);
}

// The sandbox's view comes from the same list: the secret rules masked, the others read-only.
TEST_F(ControlFilesTest, TheSandboxViewIsTheGuardsList) {
    using View = qorva_sandbox::ProtectedPath::View;
    std::map<std::string, View> views;
    for (const auto& entry : qorva_tools::sandbox_protected_paths(*m_guard)) views[entry.path.string()] = entry.view;
    const fs::path root = m_root.path();
    const std::vector<std::pair<fs::path, View>> expected{
        {root / "data" / "config.toml", View::Masked},
        {root / "data" / ".env", View::Masked},
        {root / "data" / "credentials.toml", View::Masked},
        {root / "data" / "credentials.enc", View::Masked},
        {root / "home" / ".quorvel" / "trusted-keys", View::Masked},
        {root / "home" / ".quorvel" / "oauth", View::Masked},
        {root / "project" / ".quorvel-core.toml", View::Masked},
        {root / "loaded" / ".quorvel-core.toml", View::Masked},
        {root / "data" / "sessions", View::ReadOnly},
        {root / "data" / "cron", View::ReadOnly},
        {root / "home" / ".quorvel" / "channels", View::ReadOnly},
        {root / "plugins", View::ReadOnly},
        {root / "project" / ".quorvel-core", View::ReadOnly},
        {root / "loaded" / ".quorvel-core", View::ReadOnly},
        {root / "elsewhere-sessions", View::ReadOnly},
        {root / "data" / "skills", View::ReadOnly},
        {root / "project" / ".git" / "config", View::ReadOnly},
        {root / "project" / ".git" / "hooks", View::ReadOnly},
    };
    for (const auto& [path, view] : expected) {
        ASSERT_TRUE(views.contains(path.string())) << path;
        EXPECT_EQ(views[path.string()], view) << path;
    }
}

} // namespace
