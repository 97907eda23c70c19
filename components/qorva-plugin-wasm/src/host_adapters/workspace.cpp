/*
 * Gives a plugin file reads and writes below one workspace directory. Each call first checks its
 * permission flag, then turns the guest's relative path into a canonical absolute one through
 * resolve_workspace_path, and only then opens the file. Fd owns the descriptor, so every return
 * after the open closes it. Failures come back as text, not as exceptions.
 */
#include <qorva_plugin_wasm/host_adapters/workspace.hpp>

#include <qorva_base/fs.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qorva_plugin_wasm::host_adapters {

namespace fs = std::filesystem;

namespace {

std::string os_text(int error) { return qorva_base::io_error_display(std::error_code(error, std::system_category())); }

// Compares whole path components rather than text, so /data/ab is not inside /data/a, while
// /data/a itself is.
bool inside(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // Copying is off because two owners would close the same descriptor number twice.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

std::expected<fs::path, std::string> resolve_workspace_path(const fs::path& root, std::string_view path) {
    const fs::path relative(path);
    if (relative.is_absolute()) return std::unexpected(std::string("workspace: absolute paths rejected"));
    for (const auto& part : relative) {
        // Refuses every ".." component, even one that stays below the root such as a/../b.
        if (part == "..") return std::unexpected(std::string("workspace: path traversal rejected"));
    }
    const fs::path candidate = root / relative;
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return std::unexpected("workspace: root canonicalize failed: " + qorva_base::io_error_display(ec));

    fs::path current = candidate;
    std::vector<fs::path> names;
    for (;;) {
        // The link test comes before exists, which follows links: a dangling link would otherwise
        // pass for a missing name. Links above the first existing entry are resolved by canonical,
        // and inside judges the result.
        const auto link_status = fs::symlink_status(current, ec);
        if (!ec && fs::is_symlink(link_status)) {
            return std::unexpected(std::string("workspace: path canonicalize failed: symlink component rejected"));
        }
        if (fs::exists(current, ec)) break;
        // canonical needs an existing path, so missing tail names are set aside while the walk
        // goes up. For a/b/c.txt with only a present, names holds c.txt, b, and the reverse loop
        // rebuilds a/b/c.txt. An empty filename, as after a trailing slash, ends the walk.
        const fs::path name = current.filename();
        const fs::path parent = current.parent_path();
        if (name.empty() || parent.empty() || parent == current) break;
        names.push_back(name);
        current = parent;
    }
    fs::path resolved = fs::canonical(current, ec);
    if (ec) return std::unexpected("workspace: path canonicalize failed: " + qorva_base::io_error_display(ec));
    for (auto it = names.rbegin(); it != names.rend(); ++it) resolved /= *it;
    if (!inside(resolved, canonical_root)) return std::unexpected(std::string("workspace: path escapes workspace root"));
    return resolved;
}

std::expected<std::string, std::string> WorkspaceAdapter::workspace_read(std::string_view path) const {
    if (!m_allow_read) return std::unexpected(std::string("permission denied: workspace"));
    auto resolved = resolve_workspace_path(m_root, path);
    if (!resolved) return std::unexpected(resolved.error());
    Fd fd(::open(resolved->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected("workspace read failed: " + os_text(errno));
    struct stat st {};
    // Rejects a large regular file before reading it. The check in the loop is still needed, since
    // a file can grow and other file kinds give no usable size. Exactly workspace_read_limit bytes
    // is accepted.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && std::uint64_t(st.st_size) > workspace_read_limit) {
        return std::unexpected(std::string("workspace read failed: file too large"));
    }
    std::string data;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("workspace read failed: " + os_text(errno));
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
        if (data.size() > workspace_read_limit) return std::unexpected(std::string("workspace read failed: file too large"));
    }
    return data;
}

std::expected<void, std::string> WorkspaceAdapter::workspace_write(std::string_view path,
                                                                   std::string_view contents) const {
    if (!m_allow_write) return std::unexpected(std::string("permission denied: workspace"));
    auto resolved = resolve_workspace_path(m_root, path);
    if (!resolved) return std::unexpected(resolved.error());
    if (resolved->has_parent_path()) {
        std::error_code ec;
        fs::create_directories(resolved->parent_path(), ec);
        if (ec) return std::unexpected("workspace mkdir failed: " + qorva_base::io_error_display(ec));
    }
    // Old content is cut to zero length before the first write, so an error in the loop leaves a
    // partial file.
    Fd fd(::open(resolved->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) return std::unexpected("workspace write failed: " + os_text(errno));
    std::size_t written = 0;
    while (written < contents.size()) {
        const ssize_t n = ::write(fd.get(), contents.data() + written, contents.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("workspace write failed: " + os_text(errno));
        }
        // write may take fewer bytes than asked, so the loop sends the rest from the new offset;
        // empty contents skip it and leave an empty file.
        written += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace qorva_plugin_wasm::host_adapters
