#pragma once
// The crash sentinel: a marker file that tells a starting program whether the previous run
// ended without shutting down cleanly.
//
//     auto path = qorva_cli::crash_sentinel_path();
//     if (qorva_cli::sentinel_present(path)) warn(...);
//     auto sentinel = qorva_cli::CrashSentinel::arm(path);   // writes "armed"
//     ...                                                     // the run
//     // leaving scope removes the marker, unless an exception is unwinding through it
//
// The marker is `.dirty-death` in the per-user directory: QUORVEL_HOME unchanged (an empty value
// gives the relative name ".dirty-death"), else HOME joined with ".quorvel" (the account's home
// from the user database when HOME is unset or empty), else "./.quorvel".

#include <qorva_base/env.hpp>

#include <exception>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qorva_cli {

inline constexpr std::string_view kCrashSentinelName = ".dirty-death";
inline constexpr std::string_view kCrashSentinelContent = "armed";

/// The marker path, computed afresh from the environment.
[[nodiscard]] std::filesystem::path
crash_sentinel_path(const qorva_base::Environment& env = qorva_base::process_environment());

/// True when any directory entry stands at `path`; a failed test counts as absent.
[[nodiscard]] bool sentinel_present(const std::filesystem::path& path);

class CrashSentinel {
public:
    /// Creates the missing directories above the marker and writes "armed" to it.
    [[nodiscard]] static std::expected<CrashSentinel, std::error_code>
    arm(const std::filesystem::path& path);

    CrashSentinel(CrashSentinel&& other) noexcept;
    CrashSentinel& operator=(CrashSentinel&& other) noexcept;
    CrashSentinel(const CrashSentinel&) = delete;
    CrashSentinel& operator=(const CrashSentinel&) = delete;
    /// Removes the marker (ignoring a failure), unless an exception is unwinding: then the
    /// marker stays for the next start to find.
    ~CrashSentinel();

    /// Removes the marker. Already disarmed, or nothing at the path: success. A failed removal
    /// is returned and leaves the guard armed.
    [[nodiscard]] std::expected<void, std::error_code> disarm();

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }
    [[nodiscard]] bool armed() const { return m_armed; }

private:
    explicit CrashSentinel(std::filesystem::path path)
        : m_path(std::move(path)), m_armed(true), m_uncaught(std::uncaught_exceptions()) {}

    std::filesystem::path m_path;
    bool m_armed = false;
    int m_uncaught = 0;
};

/// HOSTNAME when it is set, valid UTF-8 and not empty; otherwise `fallback`.
[[nodiscard]] std::string
local_hostname(std::string_view fallback,
               const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_cli
