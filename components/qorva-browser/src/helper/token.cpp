#include <qorva_browser/helper/token.hpp>

#include <qorva_base/fs.hpp>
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
    // The runtime directory only when it is the user's alone (a value pointing at /tmp would
    // give a name anyone could take first).
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        struct stat st {};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 022) == 0)
            return std::filesystem::path(runtime) / "quorvel-browser";
    }
    std::optional<std::filesystem::path> home;
    if (const char* value = std::getenv("HOME"); value != nullptr && value[0] == '/') {
        home = value;
    } else {
        struct passwd entry {};
        struct passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
            found->pw_dir != nullptr && found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    if (home) return *home / ".quorvel-core" / "browser" / "runtime";
    return fmt::format("/tmp/quorvel-browser-{}", ::getuid());
}

std::filesystem::path helper_token_path() {
    return helper_runtime_dir() / "token";
}

std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
        // The folders above it that are made here are the user's alone as well.
        (void)qorva_base::ensure_dir(dir.parent_path(), qorva_base::kPrivateDirMode);
        if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
            return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));
        }
        if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(fmt::format("{}: {}", dir.string(), std::strerror(errno)));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("{} is a symbolic link", dir.string()));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a directory", dir.string()));
    if (st.st_uid != ::getuid()) return std::unexpected(fmt::format("{} belongs to another user", dir.string()));
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(fmt::format("cannot restrict {}: {}", dir.string(), std::strerror(errno)));
    }
    return {};
}

std::expected<std::string, std::string> load_or_create_helper_token() {
    const auto dir = helper_runtime_dir();
    if (auto ready = ensure_private_dir(dir); !ready) return std::unexpected(ready.error());
    const auto path = helper_token_path();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        ::close(fd);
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
