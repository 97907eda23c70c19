/*
 * Keeps the helper's token in a file inside a directory that the current user owns alone, so that
 * separate starters end up with the same token. load_or_create_helper_token first has
 * ensure_private_dir create or check the directory, then reads the file, and writes a fresh token
 * only when that yields no text. Failures come back as text in the std::expected.
 */
#include <qorva_browser/helper/token.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_config/paths.hpp>
#include <qorva_server/guard.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qorva_browser {

std::filesystem::path helper_runtime_dir() {
    return qorva_config::browser_helper_dir();
}

std::filesystem::path helper_token_path() {
    return qorva_config::browser_helper_token_path();
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
    struct stat st {};
    // lstat describes a link itself; stat would follow it, and the symbolic link test below could
    // not match.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
        // The folders above it that are made here are the user's alone as well.
        (void)qorva_base::ensure_dir(dir.parent_path(), qorva_base::kPrivateDirMode);
        // EEXIST passes because another process may have made the directory since the first lstat;
        // the second lstat puts whatever is there through the same checks.
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
        }
        if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("{} is a symbolic link", dir.string()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a directory", dir.string()));
    if (st.st_uid != ::getuid()) return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
    // A mode of 0755 leaves 0055 under this mask and is narrowed; 0700 leaves 0 and is not
    // touched.
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(fmt::format("cannot restrict {}: {}", dir.string(), std::strerror(errno)));
    }
    return {};
}

std::expected<std::string, std::string> load_or_create_helper_token() {
    const auto dir = helper_runtime_dir();
    if (auto ready = ensure_private_dir(dir); !ready) return std::unexpected(ready.error());
    const auto path = helper_token_path();
    // O_NOFOLLOW fails the open when the file itself is a link. A failed open leads on to writing
    // a token.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
        // A failed or empty read gives an empty string here and so falls through to creation.
        std::string token(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) token.pop_back();
        if (!token.empty()) return token;
    }
    std::string token = qorva_server::random_token(32);
    if (auto written = qorva_base::write_file_atomic(path, token + "\n", {.mode = 0600}); !written) {
        return std::unexpected(fmt::format("cannot write {}: {}", path.string(), written.error().message()));
    }
    // Two starters racing each write a token; the file's last one is the one both use.
    std::ifstream in(path);
    std::string stored;
    std::getline(in, stored);
    return stored.empty() ? token : stored;
}

} // namespace qorva_browser
