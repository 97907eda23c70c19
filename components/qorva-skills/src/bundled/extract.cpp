/*
 * Puts the files of bundled skills on disk and returns the records of all bundled skills. Each
 * skill is written to a fresh staging directory beside its final place and then renamed into it,
 * so the final path does not show a half-written skill. A failure affects one skill only: its
 * staging directory is removed, a line goes to stderr, and its record stays in the result without
 * the new directory.
 */
#include <qorva_skills/bundled/extract.hpp>

#include <qorva_base/ids.hpp>
#include <qorva_base/utf8.hpp>

#include <cerrno>
#include <fmt/format.h>
#include <map>
#include <unistd.h>

namespace qorva_skills {
namespace {

std::string display(const std::filesystem::path& path) {
    return qorva_base::to_utf8_lossy(path.native());
}

// write may accept only part of the data: if it takes 4 of 10 bytes, the view shrinks to the other
// 6 and the loop goes on. An interrupted call is repeated. fsync then reports errors that appear
// only when the data reaches the device.
std::expected<void, SkillIoError> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(SkillIoError::from_errno(errno));
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::fsync(fd) != 0) return std::unexpected(SkillIoError::from_errno(errno));
    return {};
}

// Writes every file of `skill` below `staging` (a new directory): all groups or nothing.
std::expected<void, SkillIoError> write_skill_files(const BundledSkill& skill,
                                                    const std::filesystem::path& staging) {
    // Resolve every path before anything is written: one bad path writes nothing.
    std::map<std::filesystem::path, std::vector<std::pair<std::filesystem::path, const std::string*>>>
        groups;
    // The groups keep pointers to the contents instead of copies, so skill must outlive them,
    // which it does as a parameter.
    for (const auto& [relative, content] : skill.files) {
        auto resolved = resolve_bundled_skill_file(staging, relative);
        if (!resolved) return std::unexpected(resolved.error());
        // Normalizing puts "a/./x" and "a/x" in the same group. Two entries that end up at the
        // same path make the second create_private_file fail, and with it the whole skill.
        const auto parent = resolved->lexically_normal().parent_path();
        if (parent.empty()) return std::unexpected(SkillIoError::invalid_input("path has no parent"));
        groups[parent].emplace_back(resolved->lexically_normal(), &content);
    }
    // An error from here on leaves the files written so far in staging; the caller removes that
    // directory.
    for (const auto& [dir, files] : groups) {
        if (auto made = create_private_dir(dir); !made) return made;
        for (const auto& [path, content] : files) {
            auto fd = create_private_file(path);
            if (!fd) return std::unexpected(fd.error());
            // The result is kept until the descriptor is closed, so a failed write does not leak
            // it.
            auto written = write_all(*fd, *content);
            ::close(*fd);
            if (!written) return written;
        }
    }
    return {};
}

// Puts `staging` in the place of `target`; an earlier extraction's directory is removed first.
std::expected<void, SkillIoError> replace_dir(const std::filesystem::path& staging,
                                              const std::filesystem::path& target) {
    std::error_code ec;
    // symlink_status looks at the link itself, so even a dangling symlink counts as present and is
    // then refused by is_private_dir.
    if (std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found) {
        if (!is_private_dir(target))
            return std::unexpected(SkillIoError{std::make_error_code(std::errc::permission_denied),
                                                display(target) + " is not a private directory of this user"});
        // rename cannot replace a directory that still has entries, so the earlier one has to go
        // first.
        std::filesystem::remove_all(target, ec);
        if (ec) return std::unexpected(SkillIoError{ec, {}});
    }
    if (::rename(staging.c_str(), target.c_str()) != 0)
        return std::unexpected(SkillIoError::from_errno(errno));
    return {};
}

} // namespace

// Works on one snapshot of the list, so skills registered meanwhile do not appear. Skills without
// files need no directory and keep their plain record.
std::vector<SkillRecord> extract_bundled_skills(const qorva_base::Environment& env) {
    const std::vector<BundledSkill> skills = bundled_skills();
    std::vector<SkillRecord> records;
    for (const auto& skill : skills) records.push_back(bundled_skill_record(skill));

    for (const auto& skill : skills) {
        if (skill.files.empty()) continue;
        auto dir = bundled_skill_dir(skill.name, env);
        // A default-constructed expected<void> means success; each step below runs only while that
        // still holds.
        std::expected<void, SkillIoError> done;
        std::filesystem::path staging;
        if (!dir) {
            done = std::unexpected(dir.error());
        } else if (auto root = create_private_dir(dir->parent_path()); !root) {
            done = std::unexpected(root.error());
        } else {
            // The staging directory shares its parent with the target, which keeps the rename
            // within one directory. The UUID gives every attempt its own name.
            staging = dir->parent_path() /
                      fmt::format(".{}.{}", skill.name, qorva_base::Uuid::new_v4().to_simple_string());
            done = create_private_dir(staging);
            if (done) done = write_skill_files(skill, staging);
            if (done) done = replace_dir(staging, *dir);
        }
        if (!done) {
            std::error_code ignored;
            // An empty staging path means the failure came before a staging name was chosen, so
            // there is nothing to remove.
            if (!staging.empty()) std::filesystem::remove_all(staging, ignored);
            write_stderr_line(fmt::format("[quorvel-core] failed to extract bundled skill '{}' to {}: {}",
                                          skill.name, dir ? display(*dir) : skill.name,
                                          done.error().display()));
            continue;
        }
        for (auto& record : records) {
            if (record.name == skill.name) {
                record.skill_dir = display(*dir);
                break;
            }
        }
    }
    return records;
}

} // namespace qorva_skills
