#pragma once
// Reading skill and command directories into loaded skills (a record and the canonical path of
// the file it came from).
//
//     std::vector<qorva_skills::LoadedSkill> out;
//     qorva_skills::walk_skill_dir(dir, dir, SkillSource::Project, LoadedFrom::Skills, out);
//     // R/tools/lint/SKILL.md -> the skill "tools:lint"
//
// A skill directory holds one folder per skill with a file named exactly "SKILL.md"; a folder
// without one groups skills (searched further, its name part of theirs); a folder with one is
// not searched further. A command directory also takes flat "NAME.md" files, after the folder
// skills of the same level, unless a folder skill of that name is there. Entries are taken in
// byte order of their names. Unreadable entries and files that are not UTF-8 are skipped
// silently; a file over 1 MiB is skipped with the warning "skill file exceeds the size cap; not
// loaded" (fields `file`, `cap_bytes`) and remembered for the process, so that the Skill tool
// can say why such a skill is missing (`oversized_skill_file`). A directory reached twice (a
// link loop, or two links to one folder: same device and inode) is walked once. A directory link
// that resolves to the walk's root, a folder above it or "/" is not followed, with the warning
// "skill directory link refused: …" naming the link; a link to a skill folder elsewhere is. A
// walk goes at most 8 levels below its root and looks at most at 5000 entries ("skill
// directory walk stopped at its bound").

#include <qorva_base/fs.hpp>
#include <qorva_config/project_trust.hpp>
#include <qorva_skills/frontmatter/skill_file.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_skills {

struct LoadedSkill {
    SkillRecord record;
    std::filesystem::path source_path; ///< canonical when possible
};

/// Skill files larger than this are not skills.
inline constexpr std::size_t max_skill_file_bytes = 1024 * 1024;

/// The file of the skill `name` that a scan of this process skipped for its size (the latest
/// such scan); nothing when no scan skipped one of that name. Safe from any thread.
[[nodiscard]] std::optional<std::filesystem::path> oversized_skill_file(std::string_view name);

/// The content of a skill's file: with a project's list (`files`), the bytes the list read and
/// hashed, and an error for a file it does not name; without one, the file as it is now.
[[nodiscard]] std::expected<std::string, qorva_base::FileReadError>
read_skill_file(const std::filesystem::path& file, std::size_t max_bytes, const qorva_config::ProjectFiles* files);

/// With `files` (the list of the project folder the directory belongs to) only the files it
/// names load, from its bytes.
void walk_skill_dir(const std::filesystem::path& directory, const std::filesystem::path& root,
                    SkillSource source, LoadedFrom loaded_from, std::vector<LoadedSkill>& out,
                    const qorva_config::ProjectFiles* files = nullptr);

void walk_command_dir(const std::filesystem::path& directory, const std::filesystem::path& root,
                      SkillSource source, std::vector<LoadedSkill>& out,
                      const qorva_config::ProjectFiles* files = nullptr);

/// `directory`/`name` when that entry itself (not through a link) is a regular file.
[[nodiscard]] std::optional<std::filesystem::path> find_exact_entry(const std::filesystem::path& directory,
                                                                    std::string_view name);

/// The skill of `file`, named after `base_dir` below `root`; nothing when unreadable.
[[nodiscard]] std::optional<LoadedSkill>
load_skill_source_task(const std::filesystem::path& file, const std::filesystem::path& root,
                       const std::filesystem::path& base_dir, SkillSource source,
                       LoadedFrom loaded_from, const qorva_config::ProjectFiles* files = nullptr);

/// The components of `path` below `root` joined with ":"; the last component when `root` is no
/// prefix.
[[nodiscard]] std::string skill_name_from_path(const std::filesystem::path& root,
                                               const std::filesystem::path& path);

/// The first skill per source path, in order.
[[nodiscard]] std::vector<SkillRecord> dedupe_skills_by_source(std::vector<LoadedSkill> skills);

/// The first record per name (byte for byte), in order.
[[nodiscard]] std::vector<SkillRecord> index_skills_by_name(std::vector<SkillRecord> records);

/// `walk_skill_dir` of `directory` into a new list.
[[nodiscard]] std::vector<LoadedSkill> load_skill_dir(const std::filesystem::path& directory,
                                                      SkillSource source, LoadedFrom loaded_from,
                                                      const qorva_config::ProjectFiles* files = nullptr);
/// `walk_command_dir` of `directory` into a new list.
[[nodiscard]] std::vector<LoadedSkill> load_command_dir(const std::filesystem::path& directory,
                                                        SkillSource source,
                                                        const qorva_config::ProjectFiles* files = nullptr);

} // namespace qorva_skills
