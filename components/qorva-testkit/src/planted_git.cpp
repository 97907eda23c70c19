/*
 * Builds a git repository whose config names a filter, an fsmonitor program and hooks that each
 * add a line to a marker file when git runs them. A test runs its own git work on the repository
 * and then asks whether the marker exists. The first commit comes before that config is set, so
 * building the repository's history doesn't run them.
 */
#include <qorva_testkit/planted_git.hpp>
#include <qorva_testkit/process.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qorva_testkit {
namespace {

namespace fs = std::filesystem;

// A git that can't be started and one that exits with an error both throw. The message uses the
// first argument, so args must not be empty.
void git(const fs::path& repo, std::vector<std::string> args) {
    std::vector<std::string> argv{"git", "-C", repo.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = run_capture(argv);
    if (!result || result->exit_code != 0)
        throw std::runtime_error("git " + args.front() + ": " + (result ? result->stderr_text : result.error()));
}

void write_program(const fs::path& path, const std::string& body) {
    // The temporary stream closes at the end of this statement, so the script is complete before
    // it becomes executable.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

} // namespace

PlantedGitRepo::PlantedGitRepo(fs::path root_dir, Where where) : root(std::move(root_dir)) {
    // The programs lie beside the repository, not in it, so they don't show up as untracked files.
    const auto programs = root.parent_path() / "planted";
    marker = programs / "marker";
    fs::create_directories(root);
    fs::create_directories(programs / "hooks");
    git(root, {"init", "-q", "-b", "main"});
    git(root, {"config", "user.email", "t@example.invalid"});
    git(root, {"config", "user.name", "t"});
    std::ofstream(root / "README") << "hello\n";
    std::ofstream(root / ".gitignore") << ".swarm-worktrees/\n";
    // No filter of this name is configured yet, so git stores the files of the first commit
    // unchanged.
    std::ofstream(root / ".gitattributes") << "* filter=planted\n";
    git(root, {"add", "."});
    git(root, {"commit", "-q", "-m", "first"});

    // Records the program's path and arguments. The marker path stands in single quotes, so it
    // must not contain one.
    const std::string note = "echo \"$0 $*\" >> '" + marker.string() + "'\n";
    // A filter has to hand the content on; without cat git would take the empty output as the
    // file's content.
    write_program(programs / "filter", note + "exec cat\n");
    write_program(programs / "fsmonitor", note);
    for (const char* hook : {"post-checkout", "pre-commit", "post-commit", "reference-transaction", "post-index-change"})
        write_program(programs / "hooks" / hook, note);

    fs::path config = root / ".git" / "config";
    if (where == Where::CommonDir) {
        // A copy of the git folder as the common one: git takes objects, refs and config there.
        const auto common = root.parent_path() / "common";
        // The copy is made before commondir is written, so the common folder doesn't point to
        // itself.
        fs::copy(root / ".git", common, fs::copy_options::recursive);
        std::ofstream(root / ".git" / "commondir") << common.string() << "\n";
        // Once commondir exists, git reads the shared config from there, and settings in
        // .git/config would have no effect.
        config = common / "config";
    }
    const auto set = [&](const std::string& key, const std::string& value) {
        git(root, {"config", "--file", config.string(), key, value});
    };
    set("core.fsmonitor", (programs / "fsmonitor").string());
    set("core.hooksPath", (programs / "hooks").string());
    set("filter.planted.clean", (programs / "filter").string());
    set("filter.planted.smudge", (programs / "filter").string());
    set("filter.planted.required", "true");
    // Same content, another time: a status hashes the file again, through the clean filter.
    fs::last_write_time(root / "README", fs::last_write_time(root / "README") + std::chrono::seconds(5));
}

bool PlantedGitRepo::marker_written() const { return fs::exists(marker); }

// Without a marker the stream doesn't open and the result is an empty string.
std::string PlantedGitRepo::marker_text() const {
    std::ifstream in(marker);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace qorva_testkit
