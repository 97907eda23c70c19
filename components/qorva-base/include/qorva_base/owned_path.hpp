#pragma once
// Whether a file or folder is the user's to trust: code and configuration the program takes in
// must come from places no other user of the machine can change.
//
//     if (auto safe = qorva_base::check_owned_path(library); !safe)
//         warn("not loading " + library.string() + ": " + safe.error().display());
//         // "/tmp/lib is owned by mallory (uid 1001) with mode 0777, not by you or root"
//
// The rule (the one ssh applies to its files): the path and every folder above it are owned by
// the user or by root and are not writable by group or others. A sticky folder (/tmp) writable
// by everyone still counts as safe above an entry owned by the user or root, since no one else
// may rename or remove that entry. Both the path as written and the path with its symbolic
// links resolved are checked, so a link someone else may replace is refused as well as a target
// someone else owns. A path that does not exist yet is judged by the deepest folder above it
// that does (where it would be made); that folder must then be safe on its own (a sticky folder
// with nothing of the user's below it is not). Inside a user namespace that does not map the
// machine's root (the sandbox's), root's files show under the kernel's overflow uid, and that owner
// counts as root's there.

#include <expected>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <system_error>
#include <unistd.h>

namespace qorva_base {

class UnsafePathError {
public:
    enum class Kind {
        NotOwned, ///< the entry belongs to another user (neither the user nor root)
        Writable, ///< the entry may be changed by group or others (and is not a sticky folder above the user's own)
        Io,       ///< the entry could not be looked at; `code()` holds the OS error
    };

    UnsafePathError(Kind kind, std::filesystem::path path, uid_t owner, unsigned mode, std::error_code code = {})
        : m_kind(kind), m_path(std::move(path)), m_owner(owner), m_mode(mode), m_code(code) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The entry that failed: the path itself or one of the folders above it.
    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    [[nodiscard]] uid_t owner() const { return m_owner; }
    /// The permission bits (with the sticky, set-user and set-group bits).
    [[nodiscard]] unsigned mode() const { return m_mode; }
    [[nodiscard]] std::error_code code() const { return m_code; }
    /// NotOwned: "<path> is owned by <name> (uid <uid>) with mode 0777, not by you or root";
    /// Writable: "<path> is owned by <name> (uid <uid>) with mode 0775, writable by group or
    /// others"; Io: "<path> cannot be checked: <os error>". The name is left out when the user
    /// database has none for the uid.
    [[nodiscard]] std::string display() const;

private:
    Kind m_kind;
    std::filesystem::path m_path;
    uid_t m_owner;
    unsigned m_mode;
    std::error_code m_code;
};

/// A user as messages name one: "mallory (uid 1001)", or "uid 1001" when the user database has no
/// name for it.
[[nodiscard]] std::string describe_user(uid_t uid);

/// Checks `path` (made absolute against the working directory) by the rule above for the user
/// `user` (the effective uid by default). Nothing on the disk changes.
[[nodiscard]] std::expected<void, UnsafePathError> check_owned_path(const std::filesystem::path& path,
                                                                    uid_t user = ::geteuid());

/// Checks the open file `fd` itself by the same rule (its owner the user's or root's, not
/// writable by group or others): what is read or mapped through the descriptor is this file,
/// whatever its name holds by then. `shown` names it in the error.
[[nodiscard]] std::expected<void, UnsafePathError> check_owned_descriptor(int fd, const std::filesystem::path& shown,
                                                                          uid_t user = ::geteuid());

} // namespace qorva_base
