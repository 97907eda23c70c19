#pragma once
// The user's home as a sandboxed command sees it when its workspace holds the home (the
// workspace is the home, or a folder above it): the home's own dot entries (`~/.bashrc`,
// `~/.profile`, `~/.ssh`, `~/.npm`, `~/.local`, `~/.config`, every `~/.*`) hold the programs and
// settings that this program and the user's shell run later on the host, so they stay read-only.
//
//     auto mounts = qorva_sandbox::protected_mounts(paths, writable);
//     qorva_sandbox::keep_home_dots_read_only(mounts, "/home/u", writable);
//     // {ReadOnly /home/u, Pin /home/u/proj, Pin /home/u/notes.txt, …, the protected mounts}
//
// Rules:
// - the home is bound read-only, and every entry of it whose name does not begin with "." (a
//   folder or a regular file, never a link) is bound writable again at its place: a project's own
//   dot folders (`~/proj/.venv`, `~/proj/node_modules`) stay writable; no new entry can be made
//   directly in the home (a new `~/.bash_profile` would be one);
// - the protected mounts keep their meaning; those that would re-open a dot entry (a pin) become
//   read-only;
// - a writable bind strictly inside the home (a program's own state folder) stays writable.
// Nothing changes when no writable bind holds the home.

#include <qorva_sandbox/backends.hpp>

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace qorva_sandbox {

/// Whether `path` is `directory` or lies below it, component by component (no file-system
/// access: both as they are given).
[[nodiscard]] bool path_at_or_below(const std::filesystem::path& path, const std::filesystem::path& directory);

/// Whether one of `writable` (absolute, resolved) holds `home` (at or above it).
[[nodiscard]] bool writable_bind_holds_home(const std::filesystem::path& home,
                                            const std::vector<std::filesystem::path>& writable);

/// Rewrites `mounts` (as `protected_mounts` made them for `writable`) so that the dot entries of
/// `home` (absolute, resolved) stay read-only; see the top of this file. Looks at the home's
/// entries on disk.
void keep_home_dots_read_only(std::vector<ProtectedMount>& mounts, const std::filesystem::path& home,
                              const std::vector<std::filesystem::path>& writable);

/// What a PATH's entries are read against, as the shell reads them: a relative entry ("bin",
/// "../tools") against the working folder, "~" against the home ("~user" against that user's).
/// The empty entry and "." name the working folder itself.
struct PathReading {
    std::filesystem::path working_folder; ///< absolute; empty: relative entries are not read
    std::filesystem::path home;           ///< empty: "~" stays as written (a relative entry)
};

/// The folders of `path_value` (a PATH, read as `reading` says) that lie strictly inside one of
/// `writable` (absolute, resolved), resolved through their existing part (a folder not made yet
/// counts: `creatable_protected_paths` watches it), as read-only protected folders: this
/// program and the user's shell run programs from them on the host later.
[[nodiscard]] std::vector<ProtectedPath> program_folders_in_binds(std::string_view path_value,
                                                                  const PathReading& reading,
                                                                  const std::vector<std::filesystem::path>& writable);

/// A place that a write must not change behind the user's back, because this program and the
/// user's shell run programs and settings from it on the host later.
struct HostProgramPlace {
    enum class Kind {
        HomeDotEntry,  ///< an entry of the home whose name begins with "."
        ProgramFolder, ///< a folder of PATH
    };
    Kind kind = Kind::HomeDotEntry;
    /// The dot entry (`~/.bashrc`, `~/.local`) or the PATH folder, resolved.
    std::filesystem::path place;

    friend bool operator==(const HostProgramPlace&, const HostProgramPlace&) = default;
};

/// The place of `path` (absolute, resolved) that a sandboxed command with the writable binds
/// `writable` (absolute, resolved) could not change, by the rules above: below a dot entry of
/// `home` (when not empty) that lies outside every bind, or inside one when a bind holds the home;
/// at or below a folder of `path_value` (read against `working_folder` and `home`, as
/// `PathReading` says) that lies outside every bind or strictly inside one. Nothing for every
/// other path (a project's own dot folders among them). Looks at PATH's folders on disk.
[[nodiscard]] std::optional<HostProgramPlace> host_program_place(const std::filesystem::path& path,
                                                                 const std::filesystem::path& home,
                                                                 const std::vector<std::filesystem::path>& writable,
                                                                 std::string_view path_value,
                                                                 const std::filesystem::path& working_folder);

/// This program's user's home for the rule above: HOME resolved through links; nothing when it
/// is unset, not absolute, not a folder, or the root.
[[nodiscard]] std::optional<std::filesystem::path> sandbox_user_home();

} // namespace qorva_sandbox
