/*
 * Finds the further paths under which masked files can be reached, so that a mask on one path is
 * not undone by another mount of the same file system. The mount table is parsed into entries,
 * each masked path is translated to its place inside its file system, and that place is translated
 * back through the other mounts of the same device. Hard links cannot be found this way, so files
 * with several names only lead to warnings, each shown once per process.
 */
#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fmt/format.h>
#include <iterator>
#include <mutex>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_sandbox/mount_views.hpp>
#include <set>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <system_error>

namespace qorva_sandbox {

namespace {

constexpr std::string_view log_target = "qorva_sandbox";
/// A mount table of a few thousand lines is some hundred kilobytes.
constexpr std::size_t mountinfo_cap = 16u * 1024u * 1024u;
/// How many entries of a masked folder the name count looks at.
constexpr std::size_t masked_folder_entries = 4096;

/// A mountinfo path: "\ooo" is the byte of the octal number (space, tab, line feed, backslash).
std::string unescape_mountinfo(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](std::size_t at) {
            return at < field.size() && field[at] >= '0' && field[at] <= '7';
        };
        // Needs all three digits; a backslash without them is kept as it stands. "\040" gives 0 *
        // 64 + 4 * 8 + 0 = 32, a space.
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

std::optional<std::uint64_t> device_of(std::string_view field) {
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    const auto major_end = field.data() + colon;
    // The number has to reach right up to the colon, and the second one to the end of the field,
    // so "98:0x" is refused.
    if (std::from_chars(field.data(), major_end, major_number).ptr != major_end)
        return std::nullopt;
    const auto minor_end = field.data() + field.size();
    if (std::from_chars(major_end + 1, minor_end, minor_number).ptr != minor_end)
        return std::nullopt;
    return static_cast<std::uint64_t>(makedev(major_number, minor_number));
}

/// `path` relative to `dir` when it lies in it ("." for the folder itself).
std::optional<std::filesystem::path> relative_below(const std::filesystem::path& path,
                                                    const std::filesystem::path& dir) {
    // Works on the text of the paths alone, so both should be normalized. "/a/b" below "/a" gives
    // "b", while below "/a/c" it gives "../b", which is refused. An empty result means that no
    // relative path exists, as between an absolute and a relative one.
    auto relative = path.lexically_relative(dir);
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return relative;
}

std::filesystem::path joined(const std::filesystem::path& dir,
                             const std::filesystem::path& relative) {
    // Appending "." would leave a trailing slash after lexically_normal: the path would no longer
    // equal the real one, and stat would fail on a plain file.
    return relative == "." ? dir : dir / relative;
}

// Follows links, so the identity is that of the target; nothing when the path cannot be reached.
std::optional<FileIdentity> stat_identity(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev),
                        static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
    std::error_code ec;
    auto real = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return real;
}

/// The mount that shows `path`: the deepest mount point above it, the last mounted of equals.
const MountInfoEntry* mount_of(const std::filesystem::path& path,
                               const std::vector<MountInfoEntry>& mounts) {
    const MountInfoEntry* best = nullptr;
    std::size_t best_depth = 0;
    for (const auto& mount : mounts) {
        if (!relative_below(path, mount.mount_point)) continue;
        const auto depth = static_cast<std::size_t>(
            std::distance(mount.mount_point.begin(), mount.mount_point.end()));
        // With ">=" a later entry of equal depth replaces the earlier one, since it is mounted
        // over it. For /home/u/f, "/" has depth 1 and "/home" depth 2, so "/home" wins. The result
        // points into `mounts` and lives no longer than that vector.
        if (best == nullptr || depth >= best_depth) {
            best = &mount;
            best_depth = depth;
        }
    }
    return best;
}

} // namespace

std::vector<MountInfoEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountInfoEntry> entries;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw"
        std::vector<std::string_view> fields;
        // Five fields are enough: in the example "98:0" is the device, "/mnt1" the root inside the
        // file system and "/mnt/parent" the mount point. Blanks inside paths are escaped, so
        // splitting at spaces cannot cut a path.
        while (!line.empty() && fields.size() < 5) {
            const auto space = line.find(' ');
            if (space != 0) fields.push_back(line.substr(0, space));
            line.remove_prefix(space == std::string_view::npos ? line.size() : space + 1);
        }
        if (fields.size() < 5) continue;
        const auto device = device_of(fields[2]);
        std::filesystem::path root = unescape_mountinfo(fields[3]);
        std::filesystem::path mount_point = unescape_mountinfo(fields[4]);
        // Namespace files and the like have no folder for a root.
        if (!device || !root.is_absolute() || !mount_point.is_absolute()) continue;
        entries.push_back({*device, root.lexically_normal(), mount_point.lexically_normal()});
    }
    return entries;
}

// Say a file system is mounted whole at /home, and its folder /u also at /mnt/h. A masked
// /home/u/key lies at /u/key inside the file system; relative to the root /u that is "key", so
// /mnt/h/key is returned as a further view. The paths given are not part of the result.
std::vector<ProtectedPath> other_mount_views(const std::vector<ProtectedPath>& paths,
                                             const std::vector<MountInfoEntry>& mounts,
                                             const IdentityOf& identity_of) {
    const IdentityOf identity = identity_of ? identity_of : IdentityOf(stat_identity);
    std::vector<ProtectedPath> views;
    std::set<std::filesystem::path> taken;
    // Starts with the masked paths themselves, so a view that is already masked is not listed
    // again.
    for (const auto& entry : paths)
        if (entry.view == ProtectedPath::View::Masked) taken.insert(entry.path);
    for (const auto& entry : paths) {
        if (entry.view != ProtectedPath::View::Masked || !entry.path.is_absolute()) continue;
        const auto real = real_path(entry.path);
        // A path that does not resolve has no file behind it, and thus no other views to look for.
        if (!real) continue;
        const auto id = identity(*real);
        const MountInfoEntry* on = mount_of(*real, mounts);
        if (!id || on == nullptr) continue;
        // Where it lies inside its file system.
        const auto inner =
            joined(on->root, *relative_below(*real, on->mount_point)).lexically_normal();
        for (const auto& mount : mounts) {
            if (mount.device != on->device) continue;
            const auto below = relative_below(inner, mount.root);
            if (!below) continue;
            auto view = joined(mount.mount_point, *below).lexically_normal();
            if (view == *real || taken.contains(view)) continue;
            // The computed path may be covered by another mount or be out of reach. Only a path
            // that shows the very same file counts; a failed lookup is empty and so differs from
            // `id`.
            if (identity(view) != id) continue;
            taken.insert(view);
            views.push_back({std::move(view), entry.view, entry.folder});
        }
    }
    return views;
}

std::vector<ProtectedPath> other_mount_views(const std::vector<ProtectedPath>& paths) {
    auto text = qorva_base::read_file_capped("/proc/self/mountinfo", mountinfo_cap);
    if (!text) {
        QLOG_WARN(log_target, "mount table unreadable; masks lie on the protected paths only",
                  {{"error", text.error().display()}});
        // An empty list here looks the same to the caller as a table without further views; only
        // the log tells them apart.
        return {};
    }
    return other_mount_views(paths, parse_mountinfo(*text));
}

std::vector<std::string> hard_link_warnings(const std::vector<ProtectedPath>& paths) {
    std::vector<std::string> lines;
    std::set<std::filesystem::path> seen;
    auto check = [&](const std::filesystem::path& file) {
        struct stat info {};
        // The insertion comes first, so a file reached both directly and through its folder is
        // examined once.
        if (!seen.insert(file).second || ::stat(file.c_str(), &info) != 0 ||
            !S_ISREG(info.st_mode) || info.st_nlink < 2)
            return;
        lines.push_back(fmt::format(
            "Warning: {} has {} names; the sandbox hides only this one (its other names, hard "
            "links such as cp -al or a backup tool makes, stay readable to the commands the "
            "model runs).",
            file.string(), static_cast<std::uint64_t>(info.st_nlink)));
    };
    for (const auto& entry : paths) {
        if (entry.view != ProtectedPath::View::Masked) continue;
        const auto real = real_path(entry.path);
        if (!real) continue;
        std::error_code ec;
        if (!std::filesystem::is_directory(*real, ec)) {
            check(*real);
            continue;
        }
        // The files of a masked folder (sign-in tokens, keys) are secrets as well; such folders
        // are small, and a large one is looked at no further than its first entries.
        std::size_t looked_at = 0;
        // Entries of every type count towards the limit, subfolders included. An error ends the
        // walk of this folder, but the warnings gathered so far stay.
        for (std::filesystem::recursive_directory_iterator it(*real, ec), end;
             !ec && it != end && looked_at < masked_folder_entries; it.increment(ec), ++looked_at) {
            std::error_code type_ec;
            // is_regular_file follows links, hence the second test: a link would otherwise be
            // reported under its own name with its target's count. The separate `type_ec` keeps a
            // failed type query from ending the walk.
            if (it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) check(it->path());
        }
    }
    return lines;
}

void warn_about_hard_links(const std::vector<ProtectedPath>& paths) {
    static std::mutex mutex;
    static std::set<std::string> shown;
    for (const auto& line : hard_link_warnings(paths)) {
        std::lock_guard lock(mutex);
        // Compares the whole text, so a file whose number of names has changed is reported again.
        // The lock guards `shown` and is held while writing, but the file system is searched
        // before it is taken.
        if (!shown.insert(line).second) continue;
        QLOG_WARN(log_target, "protected file has more than one name", {{"warning", line}});
        qorva_base::write_standard_error(line + "\n");
    }
}

} // namespace qorva_sandbox
