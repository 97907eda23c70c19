#pragma once
// The other places where a masked file shows: a file system is often mounted more than once (the
// home bound at /home from /srv/home, a bind mount made for a container), and a mask laid on
// one path leaves the file readable under every other. Masks go by file, not by path.
//
//     auto mounts = qorva_sandbox::parse_mountinfo(*text);                 // /proc/self/mountinfo
//     auto more = qorva_sandbox::other_mount_views(paths, mounts);        // masked like the path
//     qorva_sandbox::warn_about_hard_links(paths);                        // once, at start
//
// A hard link is another name in the same file system, which no mount table shows: it cannot be
// found without walking the whole disk, so a masked file with more than one name is named in a
// warning instead.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <qorva_sandbox/sandbox.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_sandbox {

/// One line of a mountinfo table: which file system (its device), which of its folders (`root`)
/// shows at which mount point.
struct MountInfoEntry {
    std::uint64_t device = 0; ///< major and minor as `makedev` joins them
    std::filesystem::path root;
    std::filesystem::path mount_point;

    friend bool operator==(const MountInfoEntry&, const MountInfoEntry&) = default;
};

/// The entries of a mountinfo text, in its order (the order of mounting), the octal escapes of
/// its paths ("\040" for a space) decoded. A line that does not read is skipped.
[[nodiscard]] std::vector<MountInfoEntry> parse_mountinfo(std::string_view text);

/// A file's identity: device and inode.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
/// How identities are read; `stat` when none is given.
using IdentityOf = std::function<std::optional<FileIdentity>(const std::filesystem::path&)>;

/// For each masked entry of `paths` that exists, the other paths at which `mounts` shows the
/// same file or folder: the mount its resolved path lies on gives the file system and the path
/// inside it; every other mount of that file system whose root holds that path shows it at its
/// mount point, and counts when the path there has the same identity (a later mount over it
/// hides it). Each comes back masked as its original, once; the original paths are not
/// repeated.
[[nodiscard]] std::vector<ProtectedPath>
other_mount_views(const std::vector<ProtectedPath>& paths,
                  const std::vector<MountInfoEntry>& mounts, const IdentityOf& identity_of = {});

/// `other_mount_views` over this process's /proc/self/mountinfo; nothing when it cannot be
/// read.
[[nodiscard]] std::vector<ProtectedPath> other_mount_views(const std::vector<ProtectedPath>& paths);

/// One line for each masked regular file of `paths`, and each regular file in a masked folder
/// (its first 4096 entries), with more than one name: "Warning: {path}
/// has {N} names; the sandbox hides only this one (its other names, hard links such as cp -al or
/// a backup tool makes, stay readable to the commands the model runs)."
[[nodiscard]] std::vector<std::string> hard_link_warnings(const std::vector<ProtectedPath>& paths);

/// Writes each line of `hard_link_warnings` to standard error and the log, each once in this
/// process.
void warn_about_hard_links(const std::vector<ProtectedPath>& paths);

} // namespace qorva_sandbox
