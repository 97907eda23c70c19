/*
 * Keeps the process-wide list of bundled skills, converts its entries to skill records, and
 * supplies the path checks and private directories and files used to put their files on disk. The
 * list sits behind one mutex and is handed out only as a copy. init_bundled_skills empties it, so
 * other skills must be registered afterwards. The extraction root depends on the environment and
 * the process id, so cleanup finds it only from the same process with the same settings. Failures
 * travel as SkillIoError values.
 */
#include <qorva_skills/bundled/bundled.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/utf8.hpp>

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace qorva_skills {
namespace {

struct BundledList {
    std::mutex mutex;
    std::vector<BundledSkill> skills;
};

// A function-local static is built on first use, so the list exists even if another static
// initializer registers a skill, and C++ makes that construction thread-safe.
BundledList& bundled_list() {
    static BundledList list;
    return list;
}

BundledSkill hello_skill() {
    BundledSkill hello;
    hello.name = "hello";
    hello.description = "A simple greeting skill for testing the bundled skill framework.";
    // No placeholder: a call without arguments reads as written, and one with arguments gets
    // them after "ARGUMENTS: ".
    hello.body = "Hello! I'm a bundled skill. How can I help you today?";
    return hello;
}

} // namespace

// An explicit text wins; errors made by from_errno carry none and are described through their
// code.
std::string SkillIoError::display() const {
    return text.empty() ? qorva_base::io_error_display(code) : text;
}

SkillIoError SkillIoError::invalid_input(std::string text) {
    return {std::make_error_code(std::errc::invalid_argument), std::move(text)};
}

SkillIoError SkillIoError::from_errno(int error) {
    return {std::error_code(error, std::generic_category()), {}};
}

void init_bundled_skills() {
    {
        // The inner block releases the mutex before register_bundled_skill locks it again;
        // std::mutex is not recursive, so holding it across that call would be undefined
        // behaviour. Clearing first means that repeated calls leave a single hello entry.
        std::lock_guard lock(bundled_list().mutex);
        bundled_list().skills.clear();
    }
    register_bundled_skill(hello_skill());
}

// Entries are appended without a check on the name, so registering a skill twice lists it twice.
void register_bundled_skill(BundledSkill skill) {
    std::lock_guard lock(bundled_list().mutex);
    bundled_list().skills.push_back(std::move(skill));
}

// The copy is made while the lock is still held, so callers can go through their result while
// other threads register skills.
std::vector<BundledSkill> bundled_skills() {
    std::lock_guard lock(bundled_list().mutex);
    return bundled_list().skills;
}

// Fills the record from memory alone and sets no skill_dir; extract_bundled_skills adds that once
// the files are on disk.
SkillRecord bundled_skill_record(const BundledSkill& skill) {
    SkillRecord record;
    record.name = skill.name;
    record.description = skill.description;
    record.description_from_front_matter = true;
    record.allowed_tools = skill.allowed_tools;
    record.body = skill.body;
    record.body_len = skill.body.size();
    record.argument_hint = skill.argument_hint;
    record.when_to_use = skill.when_to_use;
    record.agent = skill.agent;
    record.model = skill.model;
    // Only the exact text "fork" turns this on; an absent or different context leaves it false.
    record.context_fork = skill.context && *skill.context == "fork";
    record.hide_from_slash_command_tool = skill.hide_from_slash_command_tool;
    record.user_invocable = skill.user_invocable;
    record.source = SkillSource::Bundled;
    record.loaded_from = LoadedFrom::Bundled;
    return record;
}

std::vector<SkillRecord> bundled_skill_records() {
    std::vector<SkillRecord> records;
    for (const auto& skill : bundled_skills()) records.push_back(bundled_skill_record(skill));
    return records;
}

// XDG_RUNTIME_DIR is used only if it names an existing directory, TMPDIR is taken unchecked when
// not empty, and /tmp is the last resort. Process 4321 with XDG_RUNTIME_DIR=/run/user/1000 gets
// /run/user/1000/quorvel-core-bundled-skills-4321. Nothing is created here.
std::filesystem::path bundled_skills_root(const qorva_base::Environment& env) {
    std::filesystem::path base;
    struct stat info {};
    if (auto runtime = env.get("XDG_RUNTIME_DIR");
        runtime && !runtime->empty() && ::stat(runtime->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        base = *runtime;
    } else if (auto tmp = env.get("TMPDIR"); tmp && !tmp->empty()) {
        base = *tmp;
    } else {
        base = "/tmp";
    }
    return base / fmt::format("quorvel-core-bundled-skills-{}", ::getpid());
}

std::expected<std::filesystem::path, SkillIoError>
bundled_skill_dir(std::string_view name, const qorva_base::Environment& env) {
    // The name must be a single path component, since it is appended to the root: "a/b" or ".."
    // would point somewhere other than a direct child.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\:") != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return std::unexpected(SkillIoError::invalid_input(
            fmt::format("bundled skill name cannot be a directory name: {}", name)));
    return bundled_skills_root(env) / std::string(name);
}

std::expected<std::filesystem::path, SkillIoError>
resolve_bundled_skill_file(const std::filesystem::path& skill_dir, std::string_view relative) {
    // A prefix such as "C:" is refused on every platform, along with a leading slash or backslash.
    const bool drive_prefix = relative.size() >= 2 && relative[1] == ':' &&
                              std::isalpha(static_cast<unsigned char>(relative[0]));
    if (relative.starts_with('/') || relative.starts_with('\\') || drive_prefix)
        return std::unexpected(SkillIoError::invalid_input(
            fmt::format("bundled skill file path must be relative: {}", relative)));
    std::size_t start = 0;
    // Looks at each segment between slashes or backslashes. For "a/../b" the segments are "a" and
    // then "..", which is refused, while "..notes" passes because the whole segment is compared.
    // The bound includes size() so that an empty last segment, as in "a/", ends the loop normally.
    while (start <= relative.size()) {
        std::size_t end = relative.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative.size();
        if (relative.substr(start, end - start) == "..")
            return std::unexpected(SkillIoError::invalid_input(
                fmt::format("bundled skill file path escapes skill dir: {}", relative)));
        start = end + 1;
    }
    return skill_dir / std::string(relative);
}

// lstat does not follow links, so a symlink to a directory is refused. The mask 077 covers every
// group and other permission: mode 0750 leaves 050 and fails.
bool is_private_dir(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 077) == 0;
}

// An existing directory is accepted only if it is private already; its mode is not changed.
// Missing parents are made by the same function, but a parent that exists is not tested for
// privacy, which allows a shared one such as /tmp.
std::expected<void, SkillIoError> create_private_dir(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) == 0) {
        if (is_private_dir(path)) return {};
        return std::unexpected(SkillIoError{std::make_error_code(std::errc::permission_denied),
                                            fmt::format("{} is not a private directory of this user",
                                                        qorva_base::to_utf8_lossy(path.native()))});
    }
    if (errno != ENOENT) return std::unexpected(SkillIoError::from_errno(errno));
    const auto parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        struct stat parent_info {};
        if (::lstat(parent.c_str(), &parent_info) != 0) {
            if (auto made = create_private_dir(parent); !made) return made;
        }
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        // Another thread or process may have created the path since the lstat above; the result is
        // accepted under the same rule.
        if (errno == EEXIST && is_private_dir(path)) return {};
        return std::unexpected(SkillIoError::from_errno(errno));
    }
    // The umask can take bits away from the mode given to mkdir, so the mode is set again
    // explicitly.
    if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(SkillIoError::from_errno(errno));
    return {};
}

// O_EXCL makes the call fail if the path exists, so no file is overwritten. On success the caller
// owns the descriptor and must close it.
std::expected<int, SkillIoError> create_private_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(SkillIoError::from_errno(errno));
    if (::fchmod(fd, 0600) != 0) {
        // close may change errno, so the cause of the failure is saved first.
        const int error = errno;
        ::close(fd);
        return std::unexpected(SkillIoError::from_errno(error));
    }
    return fd;
}

// Does nothing when the root is missing or not private to this user, and failures while deleting
// are ignored.
void remove_bundled_skills_temp_dir(const qorva_base::Environment& env) {
    const auto root = bundled_skills_root(env);
    if (!is_private_dir(root)) return;
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
}

} // namespace qorva_skills
