#pragma once
// The crash sentinel: a marker file that tells a starting program whether an earlier run ended
// without shutting down cleanly.
//
//     auto path = qorva_cli::crash_sentinel_path();
//     if (qorva_cli::left_by_crash(path)) warn(...);
//     auto sentinel = qorva_cli::CrashSentinel::arm(path);   // adds this process as a holder
//     ...                                                     // the run
//     // leaving scope takes this process off the marker (and removes it when no holder is
//     // left), unless an exception is unwinding through it
//
// The marker is `.dirty-death` in the per-user directory: QUORVEL_HOME unchanged (an empty value
// gives the relative name ".dirty-death"), else HOME joined with ".quorvel" (the account's home
// from the user database when HOME is unset or empty), else "./.quorvel".
//
// Several runs may share one home at once, so the marker names its holders: the line "armed",
// then one line "<pid> <start>" per running holder, where <start> is the process's start time
// (in clock ticks since boot, from /proc; 0 when unknown) so that a reused process id is not
// taken for the holder. A holder that ends cleanly takes its own line off and removes the file
// when it was the last one. A marker is a crash's when it is there and some line names a process
// that is gone, or it names none (an older marker, or one that is not a regular file): a marker
// whose holders all still run is no crash. Every change of the file is made under an exclusive
// flock of the file itself, every read under a shared one.

#include <qorva_base/env.hpp>

#include <exception>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qorva_cli {

inline constexpr std::string_view kCrashSentinelName = ".dirty-death";
/// The first line of the marker.
inline constexpr std::string_view kCrashSentinelContent = "armed";

/// The marker path, computed afresh from the environment.
[[nodiscard]] std::filesystem::path
crash_sentinel_path(const qorva_base::Environment& env = qorva_base::process_environment());

/// True when any directory entry stands at `path`; a failed test counts as absent.
[[nodiscard]] bool sentinel_present(const std::filesystem::path& path);

/// True when a marker stands at `path` that a run left by ending without shutting down: it
/// names no holder, or one that no longer runs (this process's id with another start time is
/// an earlier run's: its id was reused).
/// False when nothing is there, or every holder it names still runs.
[[nodiscard]] bool left_by_crash(const std::filesystem::path& path);

/// The marker's line for this process: "<pid> <start>".
[[nodiscard]] std::string crash_sentinel_holder_line();

/// Takes this process off the marker at `path`, removing the file when no running holder is
/// left; failures are ignored. What the Ctrl-C watcher does before it ends the process.
void release_crash_sentinel(const std::filesystem::path& path);

class CrashSentinel {
public:
    /// Creates the missing directories above the marker, then, under the marker's lock, drops
    /// the lines of holders that are gone and adds this process's. When that cannot be written,
    /// the marker is left as the other holders had it, or removed when there are none: a marker
    /// that could not be armed is never left behind empty.
    [[nodiscard]] static std::expected<CrashSentinel, std::error_code>
    arm(const std::filesystem::path& path);

    CrashSentinel(CrashSentinel&& other) noexcept;
    CrashSentinel& operator=(CrashSentinel&& other) noexcept;
    CrashSentinel(const CrashSentinel&) = delete;
    CrashSentinel& operator=(const CrashSentinel&) = delete;
    /// Disarms (ignoring a failure), unless an exception is unwinding: then the marker stays
    /// for the next start to find.
    ~CrashSentinel();

    /// Takes this process off the marker, removing the file when no running holder is left.
    /// Already disarmed, or nothing at the path: success. A failure is returned and leaves the
    /// guard armed.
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
