#include <qorva_base/owned_path.hpp>

#include <qorva_base/fs.hpp>

#include <fmt/format.h>

#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace qorva_base {

namespace {

namespace fs = std::filesystem;

UnsafePathError io_failure(fs::path path, int error) {
    return UnsafePathError(UnsafePathError::Kind::Io, std::move(path), 0, 0, std::error_code(error, std::generic_category()));
}

/// The owner that files of root show under when this process runs in a user namespace that does
/// not map the machine's root (the sandbox's): the kernel's overflow uid, which "/" itself then
/// shows. Files of other unmapped users show so as well and cannot be told apart there; without
/// this, nothing at all would pass inside such a namespace. Nothing where "/" shows its owner.
std::optional<uid_t> unmapped_root_owner() {
    static const std::optional<uid_t> owner = []() -> std::optional<uid_t> {
        auto overflow = read_file_capped("/proc/sys/kernel/overflowuid", 64);
        if (!overflow) return std::nullopt;
        unsigned long uid = 0;
        std::istringstream text(*overflow);
        struct stat root {};
        if (!(text >> uid) || ::lstat("/", &root) != 0 || root.st_uid != static_cast<uid_t>(uid)) return std::nullopt;
        return static_cast<uid_t>(uid);
    }();
    return owner;
}

/// Whether `owner` may own what the user trusts: the user, or root.
bool trusted_owner(uid_t owner, uid_t user) {
    return owner == user || owner == 0 || owner == unmapped_root_owner();
}

/// `leaf` (absolute, existing) and every folder above it, each looked at without following it
/// when it is itself a link.
std::expected<void, UnsafePathError> check_chain(const fs::path& leaf, uid_t user) {
    bool first = true;
    for (fs::path entry = leaf;; entry = entry.parent_path()) {
        struct stat st {};
        if (::lstat(entry.c_str(), &st) != 0) return std::unexpected(io_failure(entry, errno));
        const unsigned mode = st.st_mode & 07777;
        if (!trusted_owner(st.st_uid, user))
            return std::unexpected(UnsafePathError(UnsafePathError::Kind::NotOwned, entry, st.st_uid, mode));
        // A link's own bits mean nothing; a sticky folder keeps others from renaming or removing
        // the entry below it, which was found to be the user's or root's a step ago.
        const bool shared_but_sticky = !first && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
        if ((mode & 022) != 0 && !S_ISLNK(st.st_mode) && !shared_but_sticky)
            return std::unexpected(UnsafePathError(UnsafePathError::Kind::Writable, entry, st.st_uid, mode));
        if (entry == entry.root_path()) return {};
        first = false;
    }
}

} // namespace

std::string describe_user(uid_t uid) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_name != nullptr)
        return fmt::format("{} (uid {})", found->pw_name, uid);
    return fmt::format("uid {}", uid);
}

std::string UnsafePathError::display() const {
    switch (m_kind) {
    case Kind::NotOwned:
        return fmt::format("{} is owned by {} with mode {:04o}, not by you or root", m_path.string(),
                           describe_user(m_owner), m_mode);
    case Kind::Writable:
        return fmt::format("{} is owned by {} with mode {:04o}, writable by group or others", m_path.string(),
                           describe_user(m_owner), m_mode);
    case Kind::Io: break;
    }
    return fmt::format("{} cannot be checked: {}", m_path.string(), io_error_display(m_code));
}

std::expected<void, UnsafePathError> check_owned_path(const fs::path& path, uid_t user) {
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) return std::unexpected(io_failure(path, ec.value()));
    absolute = absolute.lexically_normal();
    if (!absolute.has_filename() && absolute != absolute.root_path()) absolute = absolute.parent_path();

    // What does not exist yet is judged by the folder it would be made in.
    fs::path existing = absolute;
    struct stat st {};
    while (::lstat(existing.c_str(), &st) != 0) {
        if ((errno != ENOENT && errno != ENOTDIR) || existing == existing.root_path())
            return std::unexpected(io_failure(existing, errno));
        existing = existing.parent_path();
    }
    if (auto checked = check_chain(existing, user); !checked) return checked;
    char resolved[PATH_MAX];
    if (::realpath(existing.c_str(), resolved) == nullptr) return std::unexpected(io_failure(existing, errno));
    if (const fs::path real(resolved); real != existing) return check_chain(real, user);
    return {};
}

std::expected<void, UnsafePathError> check_owned_descriptor(int fd, const fs::path& shown, uid_t user) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(io_failure(shown, errno));
    const unsigned mode = st.st_mode & 07777;
    if (!trusted_owner(st.st_uid, user))
        return std::unexpected(UnsafePathError(UnsafePathError::Kind::NotOwned, shown, st.st_uid, mode));
    if ((mode & 022) != 0)
        return std::unexpected(UnsafePathError(UnsafePathError::Kind::Writable, shown, st.st_uid, mode));
    return {};
}

} // namespace qorva_base
