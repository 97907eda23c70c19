#pragma once
// Records of the helper processes by session, the launcher that starts the helper when nothing
// answers at its address, and their end.
//
//     auto supervisor = std::make_shared<qorva_browser::SidecarSupervisor>(qorva_browser::browser_pid_dir());
//     supervisor->ensure_helper(launch, cancel);                 // starts quorvel-browser-helper
//     supervisor->record(session_id);                            // pid file "<session>.pid"
//     supervisor->kill_browser_process(session_id);              // ends the process group
//
// The helper runs in its own process group (with Chromium below it), so ending the group ends
// the browser too.

#include <qorva_runtime/cancel.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qorva_runtime {
class Process;
}

namespace qorva_browser {

struct ProcessRecord {
    std::string session_id;
    /// 0: no process to end.
    std::uint32_t pid = 0;
    friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

struct SupervisorSettings {
    std::filesystem::path pid_dir;
    std::string health_url = "http://127.0.0.1:9377/health";
    std::chrono::milliseconds poll_interval{1000};
    std::chrono::milliseconds startup_timeout{30000};
};

/// $HOME/.quorvel-core/browser/pids (a set HOME counts even when empty), else
/// $USERPROFILE/..., else <temp>/quorvel-core/browser/pids. Neither created nor checked.
[[nodiscard]] SupervisorSettings browser_pid_dir();

/// How the launcher starts the helper.
struct HelperLaunch {
    std::filesystem::path program;
    std::vector<std::string> args;
};

/// The helper program beside the running executable ("quorvel-browser-helper").
[[nodiscard]] std::filesystem::path default_helper_program();

class SidecarSupervisor {
public:
    explicit SidecarSupervisor(SupervisorSettings settings);
    ~SidecarSupervisor();
    SidecarSupervisor(const SidecarSupervisor&) = delete;
    SidecarSupervisor& operator=(const SidecarSupervisor&) = delete;

    [[nodiscard]] const SupervisorSettings& settings() const { return m_settings; }

    /// Adds a record (tests and the launcher).
    void add_record(ProcessRecord record);
    [[nodiscard]] std::vector<ProcessRecord> records() const;

    /// Removes every record of `session_id`; ends the process group of the last one removed
    /// when its pid is not 0 and removes the session's pid file. False when none existed.
    bool kill_browser_process(const std::string& session_id);

    /// Starts the helper (once; later calls reuse a running one) and polls the health address
    /// until it answers 2xx or the start-up time passes. The error says why it failed.
    [[nodiscard]] std::expected<void, std::string> ensure_helper(const HelperLaunch& launch,
                                                                 const qorva_runtime::CancelToken& cancel);
    /// Records the launched helper's pid for `session_id` and writes its pid file; nothing when
    /// this supervisor started no helper.
    void record_session(const std::string& session_id);
    /// The pid of the helper this supervisor started, 0 when none.
    [[nodiscard]] std::uint32_t helper_pid() const;

private:
    SupervisorSettings m_settings;
    mutable std::mutex m_mutex;
    std::vector<ProcessRecord> m_processes;
    mutable std::mutex m_launch_mutex;
    std::unique_ptr<qorva_runtime::Process> m_helper;
};

} // namespace qorva_browser
