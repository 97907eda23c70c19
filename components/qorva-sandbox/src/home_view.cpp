#include <qorva_sandbox/home_view.hpp>

#include <qorva_base/env.hpp>

#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <string>
#include <system_error>

namespace qorva_sandbox {

namespace {

/// The name of the entry of `home` that holds `path` (at or below `home`, not `home` itself).
std::filesystem::path home_entry_of(const std::filesystem::path& path, const std::filesystem::path& home) {
    auto p = path.begin();
    for (auto h = home.begin(); h != home.end(); ++h) ++p;
    return p == path.end() ? std::filesystem::path() : *p;
}

bool is_dot_name(const std::filesystem::path& name) {
    const auto& text = name.native();
    return !text.empty() && text.front() == '.';
}

std::size_t depth_of(const std::filesystem::path& path) {
    return static_cast<std::size_t>(std::distance(path.begin(), path.end()));
}

} // namespace

bool path_at_or_below(const std::filesystem::path& path, const std::filesystem::path& directory) {
    auto p = path.begin();
    for (auto d = directory.begin(); d != directory.end(); ++d, ++p) {
        if (p == path.end() || *p != *d) return false;
    }
    return true;
}

bool writable_bind_holds_home(const std::filesystem::path& home,
                              const std::vector<std::filesystem::path>& writable) {
    return std::any_of(writable.begin(), writable.end(),
                       [&](const std::filesystem::path& dir) { return path_at_or_below(home, dir); });
}

void keep_home_dots_read_only(std::vector<ProtectedMount>& mounts, const std::filesystem::path& home,
                              const std::vector<std::filesystem::path>& writable) {
    using Kind = ProtectedMount::Kind;
    if (home.empty() || home == home.root_path() || !writable_bind_holds_home(home, writable)) return;

    std::vector<ProtectedMount> out;
    out.push_back({home, Kind::ReadOnly});
    // Each entry that is no dot entry is writable again; links stay as they are (a bind would
    // follow one to wherever it points).
    std::error_code error;
    std::vector<std::filesystem::path> reopened;
    for (std::filesystem::directory_iterator it(home, error), end; !error && it != end; it.increment(error)) {
        const auto name = it->path().filename();
        if (is_dot_name(name)) continue;
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0) continue;
        if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) continue;
        reopened.push_back(it->path());
    }
    std::sort(reopened.begin(), reopened.end());
    for (auto& path : reopened) out.push_back({std::move(path), Kind::Pin});

    for (auto& mount : mounts) {
        if (!path_at_or_below(mount.path, home)) {
            out.push_back(std::move(mount));
            continue;
        }
        if (mount.path == home) {
            // The read-only home above is a mount point already; a mask of the whole home keeps
            // its meaning.
            if (mount.kind == Kind::MaskFolder) out.push_back(std::move(mount));
            continue;
        }
        const bool in_dot_entry = is_dot_name(home_entry_of(mount.path, home));
        if (in_dot_entry && mount.kind == Kind::Pin) mount.kind = Kind::ReadOnly;
        out.push_back(std::move(mount));
    }
    // A program's own state folder inside the home, bound writable by its caller, stays so.
    for (const auto& dir : writable) {
        if (dir != home && path_at_or_below(dir, home)) out.push_back({dir, Kind::Pin});
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return depth_of(a.path) < depth_of(b.path); });
    mounts = std::move(out);
}

namespace {

/// `path` (absolute) with its existing part resolved through links and the rest as written;
/// nothing when its existing part is no folder, so that nothing can ever be made below it.
std::optional<std::filesystem::path> resolved_through_existing_part(const std::filesystem::path& path) {
    std::filesystem::path missing;
    for (auto candidate = path.lexically_normal(); ; candidate = candidate.parent_path()) {
        std::error_code error;
        auto real = std::filesystem::canonical(candidate, error);
        if (!error) {
            if (!std::filesystem::is_directory(real, error)) return std::nullopt;
            return missing.empty() ? real : (real / missing).lexically_normal();
        }
        if (candidate == candidate.root_path() || !candidate.has_relative_path()) return std::nullopt;
        // A trailing separator leaves an empty last name; it adds nothing to the missing part.
        if (!candidate.filename().empty())
            missing = missing.empty() ? candidate.filename() : candidate.filename() / missing;
    }
}

/// `entry` with a leading "~" (the home given) or "~user" (that user's home) expanded, as bash
/// expands it in each PATH entry when it looks a program up; as written when there is no such
/// home.
std::string tilde_expanded(const std::string& entry, const std::filesystem::path& home) {
    if (!entry.starts_with('~')) return entry;
    const auto slash = entry.find('/');
    const std::string user = entry.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    const std::string rest = slash == std::string::npos ? std::string() : entry.substr(slash);
    if (user.empty()) return home.empty() ? entry : home.string() + rest;
    struct passwd record {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwnam_r(user.c_str(), &record, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
        found->pw_dir == nullptr || *found->pw_dir == '\0')
        return entry;
    return std::string(found->pw_dir) + rest;
}

/// The folders of a PATH value as the shell reads it, resolved through their existing part: a
/// folder that does not exist yet counts as well, since the shell runs what appears in it once it
/// is made. A relative entry counts against `working_folder` (nothing without one), "~" and
/// "~user" expanded; the empty entry and "." are the working folder itself, which is the
/// workspace and stays writable.
std::vector<std::filesystem::path> path_folders(std::string_view path_value, const PathReading& reading) {
    std::vector<std::filesystem::path> out;
    while (!path_value.empty()) {
        const auto colon = path_value.find(':');
        const std::string entry(path_value.substr(0, colon));
        path_value = colon == std::string_view::npos ? std::string_view() : path_value.substr(colon + 1);
        if (entry.empty() || entry == ".") continue;
        std::filesystem::path folder = tilde_expanded(entry, reading.home);
        if (folder.is_relative()) {
            if (reading.working_folder.empty()) continue;
            folder = reading.working_folder / folder;
        }
        auto resolved = resolved_through_existing_part(folder);
        if (!resolved || *resolved == resolved->root_path()) continue;
        if (std::find(out.begin(), out.end(), *resolved) == out.end()) out.push_back(std::move(*resolved));
    }
    return out;
}

bool strictly_inside_bind(const std::filesystem::path& path, const std::vector<std::filesystem::path>& writable) {
    return std::any_of(writable.begin(), writable.end(), [&](const std::filesystem::path& dir) {
        return path != dir && path_at_or_below(path, dir);
    });
}

bool inside_bind(const std::filesystem::path& path, const std::vector<std::filesystem::path>& writable) {
    return std::any_of(writable.begin(), writable.end(),
                       [&](const std::filesystem::path& dir) { return path_at_or_below(path, dir); });
}

} // namespace

std::vector<ProtectedPath> program_folders_in_binds(std::string_view path_value, const PathReading& reading,
                                                    const std::vector<std::filesystem::path>& writable) {
    std::vector<ProtectedPath> out;
    for (auto& real : path_folders(path_value, reading)) {
        if (strictly_inside_bind(real, writable))
            out.push_back({std::move(real), ProtectedPath::View::ReadOnly, /*folder=*/true});
    }
    return out;
}

std::optional<HostProgramPlace> host_program_place(const std::filesystem::path& path,
                                                   const std::filesystem::path& home,
                                                   const std::vector<std::filesystem::path>& writable,
                                                   std::string_view path_value,
                                                   const std::filesystem::path& working_folder) {
    if (!home.empty() && home != home.root_path() && path != home && path_at_or_below(path, home)) {
        const auto entry = home_entry_of(path, home);
        if (is_dot_name(entry) && (!inside_bind(path, writable) || writable_bind_holds_home(home, writable)))
            return HostProgramPlace{HostProgramPlace::Kind::HomeDotEntry, home / entry};
    }
    for (auto& folder : path_folders(path_value, {working_folder, home})) {
        if (!path_at_or_below(path, folder)) continue;
        if (!inside_bind(folder, writable) || strictly_inside_bind(folder, writable))
            return HostProgramPlace{HostProgramPlace::Kind::ProgramFolder, std::move(folder)};
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> sandbox_user_home() {
    const auto home = qorva_base::get_env("HOME");
    if (!home || home->empty() || home->front() != '/') return std::nullopt;
    std::error_code error;
    auto real = std::filesystem::canonical(*home, error);
    if (error || !std::filesystem::is_directory(real, error) || real == real.root_path()) return std::nullopt;
    return real;
}

} // namespace qorva_sandbox
