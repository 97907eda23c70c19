#include <qorva_cli/crash_sentinel.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/utf8.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace qorva_cli {

namespace {

/// The home directory as the system reports it: HOME, else the user database.
std::optional<std::filesystem::path> home_dir(const qorva_base::Environment& env) {
    if (auto home = env.get("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
        result != nullptr && result->pw_dir != nullptr && result->pw_dir[0] != '\0')
        return std::filesystem::path(result->pw_dir);
    return std::nullopt;
}

std::error_code last_error() { return {errno, std::system_category()}; }

} // namespace

std::filesystem::path crash_sentinel_path(const qorva_base::Environment& env) {
    if (auto home = env.get("QUORVEL_HOME")) return std::filesystem::path(*home) / kCrashSentinelName;
    if (auto home = home_dir(env)) return *home / ".quorvel" / kCrashSentinelName;
    return std::filesystem::path(".") / ".quorvel" / kCrashSentinelName;
}

bool sentinel_present(const std::filesystem::path& path) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec) return false;
    return status.type() != std::filesystem::file_type::not_found;
}

std::expected<CrashSentinel, std::error_code> CrashSentinel::arm(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        // Made through the shared helper, which keeps the program's own folders private.
        if (auto made = qorva_base::ensure_dir(path.parent_path()); !made) return std::unexpected(made.error());
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(last_error());
    const auto written = ::write(fd, kCrashSentinelContent.data(), kCrashSentinelContent.size());
    const std::error_code write_error = written < 0 ? last_error() : std::error_code();
    ::close(fd);
    if (write_error) return std::unexpected(write_error);
    return CrashSentinel(path);
}

CrashSentinel::CrashSentinel(CrashSentinel&& other) noexcept
    : m_path(std::move(other.m_path)), m_armed(std::exchange(other.m_armed, false)),
      m_uncaught(other.m_uncaught) {}

CrashSentinel& CrashSentinel::operator=(CrashSentinel&& other) noexcept {
    if (this != &other) {
        if (m_armed) (void)disarm();
        m_path = std::move(other.m_path);
        m_armed = std::exchange(other.m_armed, false);
        m_uncaught = other.m_uncaught;
    }
    return *this;
}

CrashSentinel::~CrashSentinel() {
    if (std::uncaught_exceptions() > m_uncaught) return; // a fault is unwinding: keep the marker
    (void)disarm();
}

std::expected<void, std::error_code> CrashSentinel::disarm() {
    if (!m_armed) return {};
    if (!sentinel_present(m_path)) {
        m_armed = false;
        return {};
    }
    if (::unlink(m_path.c_str()) != 0) return std::unexpected(last_error());
    m_armed = false;
    return {};
}

std::string local_hostname(std::string_view fallback, const qorva_base::Environment& env) {
    return qorva_base::env_non_empty(env, "HOSTNAME").value_or(std::string(fallback));
}

} // namespace qorva_cli
