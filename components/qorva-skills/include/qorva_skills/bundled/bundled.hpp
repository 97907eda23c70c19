#pragma once
// Built-in skills: the process-wide list of skills defined in memory (the program's own
// `hello`, plugin skills, in-process drafts), their records, and the private per-process
// directory their supporting files are written to.
//
//     qorva_skills::init_bundled_skills();                  // empties the list, adds hello
//     qorva_skills::register_bundled_skill(plugin_skill);
//     auto records = qorva_skills::bundled_skill_records();  // one record per entry, in order
//     auto dir = qorva_skills::bundled_skill_dir("hello");   // <root>/hello
//
// The extraction root is "quorvel-core-bundled-skills-<pid>" under $XDG_RUNTIME_DIR when that
// is an existing directory, else the temporary directory ($TMPDIR, else /tmp). Other users can write there, so the root is only used when it
// is a real directory (not a link) owned by this user with no group or other access; it is
// created 0700 and removed by `remove_bundled_skills_temp_dir` only after the same check.

#include <qorva_base/env.hpp>
#include <qorva_skills/frontmatter/skill_file.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace qorva_skills {

/// An I/O failure with the text that reports it.
struct SkillIoError {
    std::error_code code;
    std::string text; ///< empty: the OS error's own text

    /// `text`, or "No such file or directory (os error 2)" and the like.
    [[nodiscard]] std::string display() const;
    [[nodiscard]] static SkillIoError invalid_input(std::string text);
    [[nodiscard]] static SkillIoError from_errno(int error);
    friend bool operator==(const SkillIoError&, const SkillIoError&) = default;
};

struct BundledSkill {
    std::optional<std::string> when_to_use;
    std::optional<std::string> argument_hint;
    std::optional<std::string> model;
    std::optional<std::string> context;
    std::optional<std::string> agent;
    std::string name;
    std::string description;
    std::vector<std::string> allowed_tools;
    std::vector<std::pair<std::string, std::string>> files; ///< relative path, content
    std::string body;
    bool hide_from_slash_command_tool = false;
    bool user_invocable = true;
};

/// Empties the list, then registers `hello`.
void init_bundled_skills();
/// Appends `skill` (names need not be unique).
void register_bundled_skill(BundledSkill skill);
/// A copy of the list.
[[nodiscard]] std::vector<BundledSkill> bundled_skills();
/// One record per entry, in list order (source and loaded-from `Bundled`, no base directory).
[[nodiscard]] std::vector<SkillRecord> bundled_skill_records();
/// The record of one entry.
[[nodiscard]] SkillRecord bundled_skill_record(const BundledSkill& skill);

/// This process's extraction root (computed, not created).
[[nodiscard]] std::filesystem::path
bundled_skills_root(const qorva_base::Environment& env = qorva_base::process_environment());
/// root / name; fails for a name that is not one plain component.
[[nodiscard]] std::expected<std::filesystem::path, SkillIoError>
bundled_skill_dir(std::string_view name,
                  const qorva_base::Environment& env = qorva_base::process_environment());
/// skill_dir / relative; fails for an absolute or rooted path or one with a ".." component.
[[nodiscard]] std::expected<std::filesystem::path, SkillIoError>
resolve_bundled_skill_file(const std::filesystem::path& skill_dir, std::string_view relative);
/// Removes the root with everything in it, when it passes the owner-only check; silent.
void remove_bundled_skills_temp_dir(
    const qorva_base::Environment& env = qorva_base::process_environment());

/// True when `path` is a directory (not a link) owned by this user with no group or other
/// permission bits.
[[nodiscard]] bool is_private_dir(const std::filesystem::path& path);
/// Creates `path` (and missing parents) with mode 0700; an existing directory must pass
/// `is_private_dir`, else EACCES with a text naming it.
[[nodiscard]] std::expected<void, SkillIoError> create_private_dir(const std::filesystem::path& path);
/// Opens a new file for writing, mode 0600, never through a link and never an existing file.
/// Returns the descriptor.
[[nodiscard]] std::expected<int, SkillIoError> create_private_file(const std::filesystem::path& path);

} // namespace qorva_skills
