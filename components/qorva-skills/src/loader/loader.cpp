/*
 * Finds skills on disk and turns each SKILL.md, or each plain .md file in a command folder, into a
 * LoadedSkill. The public walk functions make one Visited per call and pass it down a recursive
 * walk, so the bounds and the set of entered directories cover the whole tree under that call.
 * Files are read through read_skill_file, which takes the bytes from the project's list when one
 * is given and from disk otherwise. Results are appended in sorted order, and the two filters at
 * the end keep the first of several equals, so the order in which folders are loaded decides which
 * skill wins.
 */
#include <qorva_skills/loader/loader.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_skills/dirs/dirs.hpp>

#include <algorithm>
#include <dirent.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sys/stat.h>
#include <unordered_set>

namespace qorva_skills {
namespace {

using DirId = std::pair<dev_t, ino_t>;

/// Skills skipped for their size, by name: what the Skill tool tells the model instead of "not
/// found".
struct OversizedSkills {
    // Guards by_name; note_oversized and oversized_skill_file both take it, since a load and a
    // lookup may run on different threads.
    std::mutex mutex;
    // The transparent comparator lets a string_view be looked up without building a string.
    std::map<std::string, std::filesystem::path, std::less<>> by_name;
};

// One instance for the whole process, built on first use, so that loads and later lookups see the
// same map.
OversizedSkills& oversized_skills() {
    static OversizedSkills skills;
    return skills;
}

// A later file with the same skill name replaces the earlier path, so a lookup gives the most
// recently noted one.
void note_oversized(std::string name, const std::filesystem::path& file) {
    QLOG_WARN("qorva_skills::loader", "skill file exceeds the size cap; not loaded",
              {{"file", qorva_base::to_utf8_lossy(file.native())}, {"cap_bytes", max_skill_file_bytes}});
    auto& skills = oversized_skills();
    std::lock_guard lock(skills.mutex);
    skills.by_name.insert_or_assign(std::move(name), file);
}

constexpr std::string_view log_target = "qorva_skills::loader";

std::string lossy(const std::filesystem::path& path) { return qorva_base::to_utf8_lossy(path.native()); }

/// How deep below its root a scan goes, and how many entries it looks at in all: a link to a big
/// tree elsewhere costs a bounded walk, never one of the whole disk.
constexpr std::size_t max_walk_depth = 8;
constexpr std::size_t max_walk_entries = 5000;

// Resolves all links; canonical needs the path to exist, so a missing target or a broken link
// gives nullopt.
std::optional<std::filesystem::path> real_path_of(const std::filesystem::path& path) {
    std::error_code ec;
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return real;
}

// Compares whole components, not characters: /a/skills2 is not below /a/skills, though its text
// starts the same way. A path counts as below itself. Both paths should already be resolved,
// because ".." is not interpreted here.
bool is_at_or_below(const std::filesystem::path& path, const std::filesystem::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

// What one scan has entered and may still enter: the directories by identity (a link back to
// one ends there), the root's resolved path (a link to it or to a folder above it would pull in
// the files around the skills, or the whole disk), and the walk's bounds.
struct Visited {
    // Device and inode pairs, which stay the same whichever path or link leads to the directory.
    std::set<DirId> ids;
    std::optional<std::filesystem::path> real_root;
    // Counts every name looked at in the whole walk, plain files included, and not per directory.
    std::size_t entries = 0;
    // Keeps the bound warning to one per walk, since each level still unwinding fails the same
    // check.
    bool bound_logged = false;
    /// The project's list of what it loads, for a project folder: only what it names is read,
    /// and from the bytes it holds.
    const qorva_config::ProjectFiles* files = nullptr;

    // An unresolvable root leaves real_root empty; may_follow then still refuses links to the
    // file-system root.
    Visited(const std::filesystem::path& root, const qorva_config::ProjectFiles* project_files)
        : real_root(real_path_of(root)), files(project_files) {}

    // Records the directory and is true only the first time. A directory that can't be examined
    // counts as not enterable.
    bool enter(const std::filesystem::path& dir) {
        struct stat info {};
        // stat follows links, so a link and its target give the same identity; with lstat a cycle
        // would look like new directories.
        if (::stat(dir.c_str(), &info) != 0) return false;
        return ids.insert({info.st_dev, info.st_ino}).second;
    }

    /// False, with a warning naming the link, for a link that resolves to the root, a folder
    /// above it or the file-system root.
    bool may_follow(const std::filesystem::path& path) {
        struct stat info {};
        // Anything that isn't a link passes, since only a link can lead out of the tree being
        // walked.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return true;
        const auto target = real_path_of(path);
        // A link that can't be resolved is refused without a warning.
        if (!target) return false;
        // The question is whether the root lies at or below the target, not the reverse. With the
        // root /a/skills, links to /a/skills and /a are refused, while links to /a/skills/x or /b
        // pass and are left to enter and the bounds.
        const bool refused = *target == target->root_path() ||
                             (real_root && is_at_or_below(*real_root, *target));
        if (refused)
            QLOG_WARN(log_target, "skill directory link refused: it leads to the skills folder, a folder above it or /",
                      {{"link", lossy(path)}, {"target", lossy(*target)}});
        return !refused;
    }

    /// False once the walk has looked at its most entries, or `depth` is past the deepest.
    bool within_bounds(std::size_t depth, const std::filesystem::path& where) {
        // The starting directory has depth 0, so directories at depths 0 to 8 are read.
        if (depth <= max_walk_depth && entries < max_walk_entries) return true;
        if (!bound_logged) {
            bound_logged = true;
            QLOG_WARN(log_target, "skill directory walk stopped at its bound",
                      {{"dir", lossy(where)}, {"max_depth", max_walk_depth}, {"max_entries", max_walk_entries}});
        }
        return false;
    }
};

// Returns the names without "." and "..", or an empty list when the directory can't be opened.
std::vector<std::string> list_names(const std::filesystem::path& directory) {
    std::vector<std::string> names;
    DIR* handle = ::opendir(directory.c_str());
    if (handle == nullptr) return names;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(handle);
    // readdir promises no order. Sorting makes the load order repeatable, and with it the winner
    // among duplicates and the entries reached before the bound.
    std::sort(names.begin(), names.end());
    return names;
}

// Follows links, so a link to a regular file counts, unlike in find_exact_entry.
bool is_file(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

} // namespace

// With a project list, the disk is not touched here: the file must be in the list, and its bytes
// come from there. Without one, the file is read from disk up to max_bytes. An unlisted file is
// reported as permission denied, which callers treat as a file that doesn't load.
std::expected<std::string, qorva_base::FileReadError>
read_skill_file(const std::filesystem::path& file, std::size_t max_bytes, const qorva_config::ProjectFiles* files) {
    if (files == nullptr) return qorva_base::read_found_file_capped(file, max_bytes);
    const qorva_config::ProjectFile* entry = files->find(file);
    if (entry == nullptr) {
        QLOG_DEBUG(log_target, "project file not in the project's list; not loaded", {{"file", lossy(file)}});
        return std::unexpected(qorva_base::FileReadError::io(std::make_error_code(std::errc::permission_denied)));
    }
    // A listed file without held bytes is reported as too large as well, whatever its recorded
    // size, so load_skill_source_task also notes it among the oversized skills.
    if (entry->stamp.size > max_bytes || !entry->bytes)
        return std::unexpected(qorva_base::FileReadError::too_large(max_bytes));
    return *entry->bytes;
}

namespace {

/// A skill the drafter wrote from request texts stays out of the catalog until a person has
/// reviewed it and set "needs_review" to false in its manifest.json.
bool is_unreviewed_draft(const std::filesystem::path& dir, const qorva_config::ProjectFiles* files) {
    constexpr std::size_t max_manifest_bytes = 64 * 1024;
    const auto manifest = dir / "manifest.json";
    if (!is_file(manifest)) return false;
    auto text = read_skill_file(manifest, max_manifest_bytes, files);
    if (!text) return false;
    // The last argument turns exceptions off; a parse error comes back as a discarded value,
    // tested next.
    const auto value = nlohmann::json::parse(*text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return false;
    const auto flag = value.find("needs_review");
    // Once the flag is there, only the JSON value false clears it. The values true, null, 0 and
    // "false" all hold the skill back, while a manifest without the flag doesn't.
    return flag != value.end() && !(flag->is_boolean() && !flag->get<bool>());
}

// Looks only at subdirectories, so a SKILL.md lying directly in the starting directory is not
// loaded by this walk. A subdirectory with a SKILL.md is one skill and a leaf; one without is a
// grouping folder and is walked in turn.
void walk_skills(const std::filesystem::path& directory, const std::filesystem::path& root,
                 SkillSource source, LoadedFrom loaded_from, std::vector<LoadedSkill>& out,
                 Visited& visited, std::size_t depth) {
    // The bounds come first, so a directory that is too deep is not recorded as entered.
    if (!visited.within_bounds(depth, directory) || !visited.enter(directory)) return;
    for (const auto& name : list_names(directory)) {
        // Checked again for each name, because the nested walks below raise the same counter.
        if (!visited.within_bounds(depth, directory)) return;
        ++visited.entries;
        const auto path = directory / name;
        if (!is_directory_followed(path) || !visited.may_follow(path)) continue;
        if (auto file = find_exact_entry(path, "SKILL.md")) {
            if (is_unreviewed_draft(path, visited.files)) continue;
            if (auto skill = load_skill_source_task(*file, root, path, source, loaded_from, visited.files))
                out.push_back(std::move(*skill));
            // Ends the descent even if the skill was held back or failed to load, so files bundled
            // with a skill are not searched for further skills.
            continue;
        }
        walk_skills(path, root, source, loaded_from, out, visited, depth + 1);
    }
}

// Works in two passes over the same names. Subdirectories go first, because a skill folder takes
// precedence over a command file of the same name next to it, and taken must be complete before
// the files are looked at.
void walk_commands(const std::filesystem::path& directory, const std::filesystem::path& root,
                   SkillSource source, std::vector<LoadedSkill>& out, Visited& visited,
                   std::size_t depth) {
    if (!visited.within_bounds(depth, directory) || !visited.enter(directory)) return;
    const auto names = list_names(directory);
    std::unordered_set<std::string> taken;
    for (const auto& name : names) {
        if (!visited.within_bounds(depth, directory)) return;
        ++visited.entries;
        const auto path = directory / name;
        if (!is_directory_followed(path) || !visited.may_follow(path)) continue;
        if (auto file = find_exact_entry(path, "SKILL.md")) {
            if (auto skill = load_skill_source_task(*file, root, path, source,
                                                    LoadedFrom::CommandsDeprecated, visited.files)) {
                // Only a folder that really loaded claims its name. If deploy/SKILL.md fails to
                // load, deploy.md beside it can still provide the command.
                taken.insert(lossy(path.filename()));
                out.push_back(std::move(*skill));
            }
            continue;
        }
        walk_commands(path, root, source, out, visited, depth + 1);
    }
    for (const auto& name : names) {
        const auto path = directory / name;
        if (!is_file(path)) continue;
        const std::size_t dot = name.rfind('.');
        // Only the last dot counts and the extension is case-sensitive: "deploy.md" gives
        // "deploy", "a.b.md" gives "a.b", and ".md" and "notes.MD" are skipped.
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "md") continue;
        const std::string stem = qorva_base::to_utf8_lossy(name.substr(0, dot));
        if (taken.contains(stem)) continue;
        // The base directory is the path without its extension and need not exist. It gives the
        // name: git/push.md below the root becomes "git:push".
        if (auto skill = load_skill_source_task(path, root, directory / name.substr(0, dot),
                                                source, LoadedFrom::CommandsDeprecated, visited.files))
            out.push_back(std::move(*skill));
    }
}

} // namespace

// The name must be in the form skill_name_from_path builds, such as "git:push". The path is
// returned as a copy, so it stays valid after the lock is released.
std::optional<std::filesystem::path> oversized_skill_file(std::string_view name) {
    auto& skills = oversized_skills();
    std::lock_guard lock(skills.mutex);
    const auto found = skills.by_name.find(name);
    if (found == skills.by_name.end()) return std::nullopt;
    return found->second;
}

std::optional<std::filesystem::path> find_exact_entry(const std::filesystem::path& directory,
                                                      std::string_view name) {
    auto path = directory / name;
    struct stat info {};
    // lstat does not follow links, so a SKILL.md that is itself a link is not accepted, even when
    // its directory was reached through one.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return path;
}

// Gives nullopt for a file that can't be read, is too large or isn't valid UTF-8; only the size
// case is noted by name for later lookup. The name comes from base_dir relative to root, not from
// the file name.
std::optional<LoadedSkill> load_skill_source_task(const std::filesystem::path& file,
                                                  const std::filesystem::path& root,
                                                  const std::filesystem::path& base_dir,
                                                  SkillSource source, LoadedFrom loaded_from,
                                                  const qorva_config::ProjectFiles* files) {
    auto text = read_skill_file(file, max_skill_file_bytes, files);
    if (!text && text.error().kind() == qorva_base::FileReadError::Kind::TooLarge)
        note_oversized(skill_name_from_path(root, base_dir), file);
    if (!text || !qorva_base::is_valid_utf8(*text)) return std::nullopt;
    auto parsed = parse_skill_frontmatter(*text, lossy(file));
    LoadedSkill skill;
    skill.record = build_skill_from_frontmatter(parsed.front_matter, std::move(parsed.body),
                                                skill_name_from_path(root, base_dir), source,
                                                loaded_from, lossy(base_dir));
    std::error_code ec;
    // The resolved path is what dedupe_skills_by_source compares, so one file reached through two
    // links counts once. If resolving fails, the path as given has to do.
    skill.source_path = std::filesystem::canonical(file, ec);
    if (ec) skill.source_path = file;
    return skill;
}

// Joins the components below root with colons: root /s and path /s/git/push give "git:push". A
// path equal to root gives an empty name, and a path outside root gives just its last component.
std::string skill_name_from_path(const std::filesystem::path& root,
                                 const std::filesystem::path& path) {
    std::vector<std::filesystem::path> root_parts;
    for (const auto& part : root) {
        // Dropping empty and "." parts lets "./skills/" and "skills" match as the same root.
        if (!part.empty() && part != ".") root_parts.push_back(part);
    }
    std::vector<std::filesystem::path> parts;
    for (const auto& part : path) {
        if (!part.empty() && part != ".") parts.push_back(part);
    }
    const bool prefix = root.has_root_directory() == path.has_root_directory() &&
                        root_parts.size() <= parts.size() &&
                        std::equal(root_parts.begin(), root_parts.end(), parts.begin());
    if (!prefix) return parts.empty() ? std::string() : lossy(parts.back());
    std::string name;
    for (std::size_t i = root_parts.size(); i < parts.size(); ++i) {
        if (i > root_parts.size()) name += ':';
        name += lossy(parts[i]);
    }
    return name;
}

// Keeps the first skill for each source path and the order of the rest, so callers put the
// preferred source first.
std::vector<SkillRecord> dedupe_skills_by_source(std::vector<LoadedSkill> skills) {
    std::vector<SkillRecord> out;
    std::unordered_set<std::string> seen_text;
    for (auto& skill : skills) {
        // Canonical paths compare as text; the rest component by component.
        const std::string key = skill.source_path.lexically_normal().string();
        if (!seen_text.insert(key).second) continue;
        out.push_back(std::move(skill.record));
    }
    return out;
}

// Same first-wins rule, but by name: different files that yield one name collapse into the
// earliest record.
std::vector<SkillRecord> index_skills_by_name(std::vector<SkillRecord> records) {
    std::vector<SkillRecord> out;
    std::unordered_set<std::string> seen;
    for (auto& record : records) {
        if (!seen.insert(record.name).second) continue;
        out.push_back(std::move(record));
    }
    return out;
}

// Appends to out and leaves what is there. Each call starts with fresh bounds and an empty set of
// directories, so two calls may find the same skill twice.
void walk_skill_dir(const std::filesystem::path& directory, const std::filesystem::path& root,
                    SkillSource source, LoadedFrom loaded_from, std::vector<LoadedSkill>& out,
                    const qorva_config::ProjectFiles* files) {
    Visited visited(root, files);
    walk_skills(directory, root, source, loaded_from, out, visited, 0);
}

void walk_command_dir(const std::filesystem::path& directory, const std::filesystem::path& root,
                      SkillSource source, std::vector<LoadedSkill>& out, const qorva_config::ProjectFiles* files) {
    Visited visited(root, files);
    walk_commands(directory, root, source, out, visited, 0);
}

// The directory is its own root, so names are relative to it.
std::vector<LoadedSkill> load_skill_dir(const std::filesystem::path& directory, SkillSource source,
                                        LoadedFrom loaded_from, const qorva_config::ProjectFiles* files) {
    std::vector<LoadedSkill> out;
    walk_skill_dir(directory, directory, source, loaded_from, out, files);
    return out;
}

std::vector<LoadedSkill> load_command_dir(const std::filesystem::path& directory,
                                          SkillSource source, const qorva_config::ProjectFiles* files) {
    std::vector<LoadedSkill> out;
    walk_command_dir(directory, directory, source, out, files);
    return out;
}

} // namespace qorva_skills
