/*
 * Works out where skills and commands are kept for the user, the program and the project, and
 * prints those places as a listing. Project folders are found by walking up from a starting
 * directory to the repository root, or to the home directory when there is no repository. Path
 * comparison is done on the text of the paths, while the existence checks ask the file system.
 * Nothing is created or changed.
 */
#include <qorva_skills/dirs/dirs.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_config/project_trust.hpp>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qorva_skills {
namespace {


// stat follows links, so a symlink whose target is gone counts as not existing.
bool exists_at_all(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

// Drops empty parts and ".", so "a/./b/" gives a and b. A ".." is kept, because resolving it
// correctly would need the file system.
std::vector<std::filesystem::path> components(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : path) {
        if (part.empty() || part == ".") continue;
        out.push_back(part);
    }
    return out;
}

// "a/b/" stands for the directory "a/b".
std::filesystem::path without_trailing_separator(std::filesystem::path path) {
    while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
    // The root has an empty filename too, and its parent is itself; the has_relative_path test
    // keeps the loop from running forever on it.
    return path;
}

// Gives no parent for "/", for an empty path, or for a single relative name such as "a", and this
// is what ends the upward walk in project_data_subdir.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& dir) {
    if (!dir.has_relative_path()) return std::nullopt; // the root, or empty
    std::filesystem::path parent = without_trailing_separator(dir.parent_path());
    if (parent.empty() || same_path(parent, dir)) return std::nullopt;
    return parent;
}

} // namespace

// A non-empty HOME wins over the user database. The strings in entry point into buffer, so the
// path is built from them before the function returns.
std::optional<std::filesystem::path> home_dir(const qorva_base::Environment& env) {
    if (auto home = env.get("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0')
        return std::nullopt;
    return std::filesystem::path(found->pw_dir);
}

// A symlink to a directory counts as a directory here.
bool is_directory_followed(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Compares the text only: "/a/b/" equals "/a/./b", but "/a/../b" differs from "/b", and two links
// to one folder count as different.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.has_root_directory() == b.has_root_directory() && components(a) == components(b);
}

std::optional<std::filesystem::path> find_project_root(const std::filesystem::path& start) {
    return qorva_config::find_repository_root(start);
}

std::optional<std::filesystem::path> find_project_root_or_home(const std::filesystem::path& start,
                                                               const qorva_base::Environment& env) {
    if (auto root = find_project_root(start)) return root;
    return home_dir(env);
}

// The nearest folder comes first in the result. From /w/app/src with the repository root /w/app,
// it tests /w/app/src/.quorvel-core/name, then /w/app/.quorvel-core/name, and stops.
std::vector<std::filesystem::path> project_data_subdir(const std::filesystem::path& start,
                                                       std::string_view name,
                                                       const qorva_base::Environment& env) {
    const auto boundary = find_project_root_or_home(start, env);
    std::vector<std::filesystem::path> found;
    std::filesystem::path current = without_trailing_separator(start);
    while (true) {
        const auto candidate = current / ".quorvel-core" / name;
        if (is_directory_followed(candidate)) found.push_back(candidate);
        // The boundary is tested after the folder, so the boundary's own folder is included. If
        // start does not lie below the boundary, the walk ends where parent_of has nothing more to
        // give.
        if (boundary && same_path(current, *boundary)) break;
        auto parent = parent_of(current);
        if (!parent) break;
        current = std::move(*parent);
    }
    return found;
}

// Unlike project_data_subdir this does not walk upwards: each given root is tested once, and the
// results keep the order of the roots.
std::vector<std::filesystem::path> project_skills_dir(const std::vector<std::filesystem::path>& roots) {
    std::vector<std::filesystem::path> found;
    for (const auto& root : roots) {
        auto candidate = root / ".quorvel-core" / "skills";
        if (is_directory_followed(candidate)) found.push_back(std::move(candidate));
    }
    return found;
}

// Returns the path whether or not the folder exists; callers have to check that themselves.
std::optional<std::filesystem::path> user_skills_dir(const qorva_base::Environment& env) {
    return qorva_config::config_home_dir(env) / "skills";
}

std::optional<std::filesystem::path> user_commands_dir(const qorva_base::Environment& env) {
    return qorva_config::config_home_dir(env) / "commands";
}

// A QUORVEL_HOME that is not valid UTF-8 is ignored in favour of the home directory. For the home
// /home/u the result is /home/u/.quorvel/skills/auto and then /home/u/.quorvel/skills. With
// neither source the list is empty.
std::vector<std::filesystem::path> auto_skills_dir(const qorva_base::Environment& env) {
    std::filesystem::path base;
    if (auto home = env.get("QUORVEL_HOME"); home && qorva_base::is_valid_utf8(*home)) {
        base = *home;
    } else if (auto user_home = home_dir(env)) {
        base = *user_home / ".quorvel";
    } else {
        return {};
    }
    return {base / "skills" / "auto", base / "skills"};
}

// Without a cwd the project lines are left out altogether, while a cwd with no matching folders is
// shown as none found. Paths are converted for display only, so bytes that are not UTF-8 do not
// affect the checks.
std::string skills_path_listing(const std::optional<std::filesystem::path>& cwd,
                                const qorva_base::Environment& env) {
    auto status = [](const std::filesystem::path& path) {
        return exists_at_all(path) ? "exists" : "not found";
    };
    auto show = [](const std::filesystem::path& path) {
        return qorva_base::to_utf8_lossy(path.native());
    };
    std::string out;
    const auto user = user_skills_dir(env);
    if (user)
        out += "User:    " + show(*user) + "  (" + status(*user) + ")\n";
    else
        out += "User:    <unable to determine config directory>\n";
    // The program folder's drafted and own skills, read right after the user's: a folder that is
    // the user's too (QUORVEL_HOME names both) is listed once.
    for (const auto& dir : auto_skills_dir(env)) {
        if (user && same_path(dir, *user)) continue;
        out += "Program: " + show(dir) + "  (" + status(dir) + ")\n";
    }
    if (cwd) {
        const auto project = project_data_subdir(*cwd, "skills", env);
        for (const auto& dir : project) out += "Project: " + show(dir) + "  (" + status(dir) + ")\n";
        if (project.empty()) out += "Project: <none found>\n";
    }
    bool any_legacy = false;
    if (auto commands = user_commands_dir(env)) {
        struct stat info {};
        // lstat is used, so a commands folder that is itself a symlink is not listed; a missing
        // one is left out rather than shown as not found.
        if (::lstat(commands->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
            out += "Legacy:  " + show(*commands) + "  (" + status(*commands) + ")\n";
            any_legacy = true;
        }
    }
    if (cwd) {
        for (const auto& dir : project_data_subdir(*cwd, "commands", env)) {
            out += "Legacy:  " + show(dir) + "  (" + status(dir) + ")\n";
            any_legacy = true;
        }
    }
    // Printed only when neither the user's folder nor a project's produced a legacy line.
    if (!any_legacy) out += "Legacy:  <none found>\n";
    return out;
}

} // namespace qorva_skills
