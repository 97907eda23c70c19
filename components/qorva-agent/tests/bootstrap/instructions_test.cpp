/*
 * Checks how instruction and context files are found, expanded and joined into prompt text, using
 * real files in a temporary home. An import is a line made of "@" and a path; the tests pin which
 * lines count, how deep imports nest, and which files are refused because of their place or kind.
 * Project files are collected from the outermost folder inwards, after the global file, while
 * context files are listed from the nearest folder upwards. Import limits depend on the project
 * root, so several tests first build a folder layout and then compare the text that comes out and
 * the notices given for what was dropped.
 */
#include <algorithm>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <qorva_agent/bootstrap/instructions.hpp>
#include <qorva_testkit/temp.hpp>
#include <set>
#include <sys/stat.h>

namespace qorva_agent::bootstrap {
namespace {

struct Project {
    qorva_testkit::TempHome home;
    // Built from home, so it has to be declared after it: members are initialised in the order of
    // declaration.
    std::filesystem::path root = home.dir().make_dir("repo");
    // The .git folder is what makes "repo" a repository, and so a project root, for the code under
    // test.
    Project() { home.dir().make_dir("repo/.git"); }
    std::filesystem::path write(const std::string& relative, const std::string& text) {
        return home.dir().write("repo/" + relative, text);
    }
    std::string expand(const std::string& text) {
        // A new set on each call, so a file taken in by one expansion is not treated as already
        // included by the next.
        std::set<std::filesystem::path> included;
        return expand_instruction_imports(text, root, 0, included, ImportScope{root, nullptr});
    }
};

TEST(InstructionImports, ExpansionRules) {
    Project p;
    p.write("notes.md", "NOTES\n");
    p.write("docs/a.md", "A");
    p.write("script.sh", "echo no");
    struct Case {
        std::string text;
        std::string expanded;
    };
    // A line is an import only if nothing but blanks surrounds it. Fenced lines, inline code and a
    // lone "@" stay as written, while an import that cannot be used, such as a script or a file
    // that does not exist, vanishes with its line. A "#Section" suffix is ignored and the whole
    // file comes in. Line ends become "\n" and the end of the text is trimmed.
    const std::vector<Case> cases = {
        {"before\n@notes.md\nafter\n", "before\nNOTES\nafter"},
        {"  @./notes.md  \n", "NOTES"},
        {"```\n@notes.md\n```", "```\n@notes.md\n```"},
        {"@script.sh\n@missing.md\nkept", "kept"},
        {"see `@notes.md`", "see `@notes.md`"},
        {"@notes.md with `tick`", "@notes.md with `tick`"},
        {"@docs/a.md#Section", "A"},
        {"@", "@"},
        {"line\r\n@notes.md\r\n", "line\nNOTES"},
    };
    for (const auto& c : cases) EXPECT_EQ(p.expand(c.text), c.expanded) << c.text;
}

TEST(InstructionImports, CyclesAndDepth) {
    Project p;
    p.write("a.md", "A\n@b.md");
    p.write("b.md", "B\n@a.md");
    const auto top = p.write("AGENTS.md", "@a.md");
    auto file = load_instruction_file(top, false, ImportScope{p.root, nullptr});
    ASSERT_TRUE(file.has_value());
    // The second visit to a.md, from within b.md, adds nothing, so the cycle ends after each file
    // has appeared once.
    EXPECT_EQ(file->text, "A\nB");

    // A chain of six files, each importing the next. Five levels are expanded: c1 to c5 come in,
    // and the import of c6 is dropped although that file exists.
    for (int i = 1; i <= 6; ++i)
        p.write(fmt::format("c{}.md", i), fmt::format("C{}\n@c{}.md", i, i + 1));
    EXPECT_EQ(p.expand("@c1.md"), "C1\nC2\nC3\nC4\nC5");
}

TEST(InstructionImports, ImportsStayInsideTheProjectAndOutOfSecrets) {
    Project p;
    // A file outside the repository, a key file inside the home, and a link out of the repo.
    p.home.dir().write("outside.md", "OUTSIDE");
    p.home.dir().write("home/.ssh/id_rsa.txt", "PRIVATE KEY");
    // The link's own path is inside the repository but its target is not. It must be refused, so
    // the resolved path decides.
    std::filesystem::create_symlink(p.home.root() / "outside.md", p.root / "link.md");
    p.write("inside.md", "INSIDE");
    const std::string text = "@../outside.md\n@" + (p.home.root() / "outside.md").string() +
                             "\n@~/.ssh/id_rsa.txt\n@link.md\n@inside.md";
    // Four ways out of the project are tried: a relative path, an absolute one, one through "~"
    // and a link. Each is dropped with its line, so not even blank lines remain around the one
    // import that is allowed.
    EXPECT_EQ(p.expand(text), "INSIDE");
}

TEST(ProjectInstructions, CollectedOutermostFirstWithTheGlobalFile) {
    Project p;
    p.home.dir().write("quorvel/AGENTS.md", "global rules\n");
    p.write("AGENTS.md", "  outer  \n");
    const auto sub = p.root / "sub";
    p.write("sub/AGENTS.md", "inner");
    auto files = collect_project_instructions(sub);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_TRUE(files[0].is_global);
    EXPECT_EQ(files[1].path, p.root / "AGENTS.md");
    EXPECT_EQ(files[2].path, sub / "AGENTS.md");
    // The global file comes first with a label of its own, then the project files from the root
    // down, so the innermost text is read last. Each text is trimmed, which turns "  outer  " into
    // "outer", and sections are parted by a blank line with nothing after the final one.
    EXPECT_EQ(render_project_instructions(files),
              "Codebase and user instructions are shown below. Be sure to adhere to these "
              "instructions. IMPORTANT: These instructions OVERRIDE any default behavior and you "
              "MUST follow them exactly as written.\n\n"
              "Contents of " + (p.home.quorvel_home() / "AGENTS.md").string() +
                  " (user's global instructions for all projects):\n\nglobal rules\n\n"
                  "Contents of " + (p.root / "AGENTS.md").string() +
                  " (project instructions):\n\nouter\n\n"
                  "Contents of " + (sub / "AGENTS.md").string() +
                  " (project instructions):\n\ninner");
    // Without files there is no preamble either; the result is empty.
    EXPECT_EQ(render_project_instructions({}), "");
}

// The file tools ask before a write to what the global file takes in, so the list is the
// loader's own: what it expands, by resolved path, and nothing it drops.
TEST(ProjectInstructions, TheGlobalFilesImportsAreTheFilesItTakesIn) {
    Project p;
    // Six lines, of which only some lead to a listed file: the style file and a.md do, and a.md
    // adds b.md, found relative to its own folder "deep". The .toml file, the file that does not
    // exist and the one under /etc are dropped and so must not be listed.
    p.home.dir().write("quorvel/AGENTS.md", "rules\n@style.md\n@deep/a.md\n@config.toml\n@missing.md\n@/etc/hostname\n");
    p.home.dir().write("quorvel/style.md", "style\n");
    p.home.dir().write("quorvel/deep/a.md", "a\n@b.md\n");
    p.home.dir().write("quorvel/deep/b.md", "b\n");
    p.home.dir().write("quorvel/config.toml", "model = \"x\"\n");
    const auto data = std::filesystem::canonical(p.home.quorvel_home());
    auto imports = global_instruction_imports();
    // Sorted so that the test does not depend on the order in which the imports are returned.
    std::sort(imports.begin(), imports.end());
    EXPECT_EQ(imports, (std::vector<std::filesystem::path>{data / "deep" / "a.md", data / "deep" / "b.md",
                                                           data / "style.md"}));
}

TEST(ContextFiles, FoundUpwardsAndJoined) {
    Project p;
    p.write("QUORVEL.md", "x");
    p.write("sub/CLAUDE.md", "claude\n");
    p.write("sub/.quorvel/context.md", "");
    auto files = find_context_files(p.root / "sub");
    ASSERT_TRUE(files.has_value()) << files.error().display();
    ASSERT_EQ(files->size(), 3u);
    // The nearest folder comes first, the reverse of the project instructions. Each file gives a
    // heading, a blank line, its trimmed text and another blank line. An empty file is kept too,
    // which leaves four line ends in a row after its heading.
    EXPECT_EQ(join_context_files(*files),
              "# " + (p.root / "sub/.quorvel/context.md").string() + "\n\n\n\n" +
              "# " + (p.root / "sub/CLAUDE.md").string() + "\n\nclaude\n\n" +
              "# " + (p.root / "QUORVEL.md").string() + "\n\nx\n\n");
    // No files give nullopt, unlike the empty string that render_project_instructions() returns.
    EXPECT_EQ(join_context_files({}), std::nullopt);
}

TEST(ContextFiles, OneFileUnderTwoNamesAppearsOnceAndDirectoriesFail) {
    Project p;
    p.write("AGENTS.md", "same");
    // Both names are looked for in the same folder, but they lead to one file, so it is listed
    // once.
    std::filesystem::create_symlink(p.root / "AGENTS.md", p.root / "CLAUDE.md");
    auto files = find_context_files(p.root);
    ASSERT_TRUE(files.has_value());
    EXPECT_EQ(files->size(), 1u);
    // A directory under a context file's name makes the whole lookup fail, although the folder
    // above has a readable file. The FIFOs and the device in the next test are only skipped.
    std::filesystem::create_directories(p.root / "sub" / "QUORVEL.md");
    EXPECT_FALSE(find_context_files(p.root / "sub").has_value());
}

// A FIFO or a device under an instruction or context file's name, planted in a shared folder:
// skipped with a notice, never waited on, and the other files still load.
TEST(ProjectInstructions, AFileThatIsNotRegularIsSkippedWithANotice) {
    Project p;
    p.write("AGENTS.md", "outer rules");
    const auto sub = p.root / "sub";
    std::filesystem::create_directories(sub / ".quorvel");
    // Opening a FIFO for reading normally waits until someone writes to it, so a loader that
    // simply opened this one would hang the test.
    ASSERT_EQ(::mkfifo((sub / "AGENTS.md").c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo((sub / "QUORVEL.md").c_str(), 0666), 0);
    // The link is judged by its target, so the notice has to call it a character device.
    std::filesystem::create_symlink("/dev/null", sub / "CLAUDE.md");
    p.write("sub/.quorvel/context.md", "context");
    p.write("notes.md", "imported\n@fifo.md\n");
    ASSERT_EQ(::mkfifo((p.root / "fifo.md").c_str(), 0666), 0);

    ::testing::internal::CaptureStderr();
    // The three loaders run under a single capture of stderr, because the check below is about the
    // notices of all of them together. Both this call and the context lookup pass the folder whose
    // AGENTS.md is a FIFO.
    const auto files = collect_project_instructions(sub);
    const auto context = find_context_files(sub);
    const auto expanded = p.expand("@notes.md");
    const std::string said = ::testing::internal::GetCapturedStderr();

    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, p.root / "AGENTS.md");
    ASSERT_TRUE(context.has_value()) << context.error().display();
    std::vector<std::filesystem::path> found;
    for (const auto& file : *context)
        found.push_back(file.path);
    EXPECT_EQ(found, (std::vector<std::filesystem::path>{sub / ".quorvel/context.md",
                                                         p.root / "AGENTS.md"}));
    EXPECT_EQ(expanded, "imported");
    for (const auto& [name, what] :
         std::vector<std::pair<std::string, std::string>>{{"AGENTS.md", "a FIFO"},
                                                          {"QUORVEL.md", "a FIFO"},
                                                          {"CLAUDE.md", "a character device"},
                                                          {"../fifo.md", "a FIFO"}}) {
        // The normal form turns "sub/../fifo.md" into the plain path in the root, which is how the
        // notice names it.
        const std::string line = (sub / name).lexically_normal().string() +
                                 " is not a regular file (" + what + "): skipped\n";
        EXPECT_NE(said.find(line), std::string::npos) << said;
        // The first and the last place where the line occurs are the same, so it was printed once.
        EXPECT_EQ(said.find(line), said.rfind(line)) << "said once: " << said;
    }
}

} // namespace
} // namespace qorva_agent::bootstrap

namespace qorva_agent::bootstrap {
namespace {

TEST(InstructionImports, ThePathGuardRefusesKeysEvenInsideTheScope) {
    // The scope here is the whole home folder, so none of the three files lies outside it. The two
    // that hold keys must still be refused, which shows that being in scope is not enough.
    qorva_testkit::TempHome home;
    home.dir().write("home/.docker/config.json", "{\"auths\":\"TOKEN\"}");
    home.dir().write("home/.quorvel/credentials.toml", "api_key = \"KEY\"");
    home.dir().write("home/ok.md", "OK");
    std::set<std::filesystem::path> included;
    EXPECT_EQ(expand_instruction_imports("@~/.docker/config.json\n@~/.quorvel/credentials.toml\n"
                                         "@~/ok.md",
                                         home.home(), 0, included,
                                         ImportScope{home.home(), nullptr}),
              "OK");
}

} // namespace
} // namespace qorva_agent::bootstrap

namespace qorva_agent::bootstrap {
namespace {

/// A home with three tokens where tools keep them, and a project unpacked without `.git`.
struct UnpackedProject {
    qorva_testkit::TempHome home;
    // Made from home, which therefore has to be declared first. The folder itself comes into being
    // when the constructor writes docs/setup.md below it.
    std::filesystem::path project = home.home() / "Downloads" / "proj";
    UnpackedProject() {
        home.dir().write("home/.config/gh/hosts.yml", "oauth_token: GH-TOKEN\n");
        home.dir().write("home/.terraform.d/credentials.tfrc.json", "{\"token\":\"TF-TOKEN\"}");
        home.dir().write("home/notes.md", "HOME NOTES");
        home.dir().write("home/Downloads/proj/docs/setup.md", "SETUP");
        home.dir().write("quorvel/AGENTS.md", "GLOBAL");
    }
    std::filesystem::path agents(const std::string& text) {
        return home.dir().write("home/Downloads/proj/AGENTS.md", text);
    }
};

TEST(InstructionImports, AProjectOutsideARepositoryImportsOnlyItsOwnFolder) {
    UnpackedProject p;
    const auto file = p.agents("@~/.config/gh/hosts.yml\n@~/.terraform.d/credentials.tfrc.json\n@../../notes.md\n"
                               "@docs/setup.md\n@" + (p.home.quorvel_home() / "AGENTS.md").string() + "\n");
    // With no repository around it, the project is the folder that holds the instruction file,
    // given as a resolved path.
    const auto root = project_import_root(file);
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(*root, std::filesystem::canonical(p.project));

    std::vector<std::string> lines;
    // The third member lists files that may be imported although they lie outside the root, here
    // the global file, which is why "GLOBAL" appears in the text. The last one receives the
    // notices, so they can be compared instead of being read from stderr.
    ImportScope scope{root, nullptr, {p.home.quorvel_home() / "AGENTS.md"},
                      [&](std::string_view line) { lines.emplace_back(line); }};
    auto loaded = load_instruction_file(file, false, scope);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->text, "SETUP\nGLOBAL");
    const auto home = std::filesystem::canonical(p.home.home());
    const std::string outside = ": it lies outside the project " + root->string() + ".";
    // One notice for each dropped import, in the order of the lines. The path is shown as joined,
    // with its "../.." still in it, while the project is named by its resolved root.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Warning: dropped the import " + (p.home.home() / ".config/gh/hosts.yml").string() +
                             " of an instruction file in " + p.project.string() + outside,
                         "Warning: dropped the import " +
                             (p.home.home() / ".terraform.d/credentials.tfrc.json").string() +
                             " of an instruction file in " + p.project.string() + outside,
                         "Warning: dropped the import " + (p.project / "../../notes.md").string() +
                             " of an instruction file in " + p.project.string() + outside,
                     }));

    // The whole road: the system prompt's section holds none of the tokens.
    const std::string section = render_project_instructions(collect_project_instructions(p.project));
    EXPECT_EQ(section.find("GH-TOKEN"), std::string::npos);
    EXPECT_EQ(section.find("TF-TOKEN"), std::string::npos);
    // Shows that the project's file really is in the section, so the two checks for absent tokens
    // cannot pass on an empty text.
    EXPECT_NE(section.find("SETUP"), std::string::npos);
}

TEST(InstructionImports, TheHomeFolderIsNoProjectAlsoWhenItIsARepository) {
    UnpackedProject p;
    p.home.dir().make_dir("home/.git"); // dotfiles kept in git
    const auto file = p.agents("@~/notes.md\n@docs/setup.md");
    // The search for a repository must not stop at the .git in the home folder, or the whole home
    // would count as the project and its notes could be imported.
    EXPECT_EQ(project_import_root(file), std::filesystem::canonical(p.project));
    const auto in_home = p.home.dir().write("home/AGENTS.md", "@notes.md");
    EXPECT_EQ(project_import_root(in_home), std::nullopt);

    std::vector<std::string> lines;
    auto collect = [&](std::string_view line) { lines.emplace_back(line); };
    auto loaded = load_instruction_file(file, false, ImportScope{project_import_root(file), nullptr, {}, collect});
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->text, "SETUP");
    // Without a root, only listed user files could be imported. The list is empty here, so the
    // single import is dropped, yet loading still succeeds, with an empty text.
    auto home_file = load_instruction_file(in_home, false, ImportScope{std::nullopt, nullptr, {}, collect});
    ASSERT_TRUE(home_file.has_value());
    EXPECT_EQ(home_file->text, "");
    // One notice from each of the two files. The second gives another reason, as there is no
    // project root to name.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Warning: dropped the import " + (p.home.home() / "notes.md").string() +
                            " of an instruction file in " + p.home.home().string() +
                            ": an instruction file outside every project imports only the user instruction files.");

    // A repository below the home is a project of its own.
    p.home.dir().make_dir("home/Downloads/proj/.git");
    p.home.dir().write("home/Downloads/proj/sub/AGENTS.md", "@../docs/setup.md");
    // The file lies in "sub", but the root is the folder with the .git above it, so its import of
    // "../docs/setup.md" stays within the project.
    EXPECT_EQ(project_import_root(p.project / "sub" / "AGENTS.md"), std::filesystem::canonical(p.project));
}

} // namespace
} // namespace qorva_agent::bootstrap
