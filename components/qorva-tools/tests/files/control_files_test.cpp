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
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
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
            {data / "cron" / "jobs.json", "path targets a denied system location"},
            {data / "trusted-keys" / "me.pub", control("plugin trust keys")},
            {user / "trusted-keys" / "me.pub", control("plugin trust keys")},
            {root / "plugins" / "p" / "plugin.toml", control("plugins")},
            {user / "channels" / "discord.toml", control("channel files")},
            {user / "oauth" / "google_meet.json", control("OAuth tokens")},
            {project / ".quorvel-core.toml", control("project configuration")},
            {project / ".quorvel-core" / "config.toml", control("project configuration")},
            {project / ".quorvel" / "config.toml", control("project configuration")},
        };
        for (std::size_t i = 0; i < m_files.size(); ++i)
            write_bytes(m_files[i].path, "SECRET=" + std::to_string(i) + "\n");
        write_bytes(project / "notes.txt", "SECRET=ordinary\n");
        fs::create_directories(root / "links");
        m_guard = std::make_shared<const PathGuard>(PathGuardOptions{
            .denied_files = {},
            .environment = &m_env,
            .project_root = project,
            .extra_control_paths = {{.path = root / "elsewhere-sessions",
                                     .extent = ControlPath::Extent::Tree,
                                     .rule = "sessions"}}});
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
    std::vector<std::string> rows;
    for (const auto& entry : qorva_tools::control_paths(env, "/work/p")) {
        rows.push_back(entry.path.string() +
                       (entry.extent == ControlPath::Extent::Tree ? "/ " : " ") + entry.rule);
    }
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "/home/u/.data/quorvel-core/config.toml user configuration",
                        "/home/u/.data/quorvel-core/config.yaml user configuration",
                        "/home/u/.data/quorvel-core/.env environment file",
                        "/home/u/.data/quorvel-core/credentials.toml credentials",
                        "/home/u/.data/quorvel-core/credentials.enc credentials",
                        "/home/u/.data/quorvel-core/credentials.key.json credentials",
                        "/home/u/.data/quorvel-core/sessions/ sessions",
                        "/home/u/.quorvel/.env environment file",
                        "/home/u/.quorvel/credentials.toml credentials",
                        "/home/u/.quorvel/cron/ cron store",
                        "/home/u/.quorvel/trusted-keys/ plugin trust keys",
                        "/home/u/.quorvel/channels/ channel files",
                        "/home/u/.quorvel/oauth/ OAuth tokens",
                        "/keys/ plugin trust keys",
                        "/home/u/.data/quorvel-core/plugins/ plugins",
                        "/home/u/.data/quorvel/plugins/ plugins",
                        "/work/p/.quorvel-core.toml project configuration",
                        "/work/p/.quorvel-core/config.toml project configuration",
                        "/work/p/.quorvel/config.toml project configuration",
                    }));
}

} // namespace
