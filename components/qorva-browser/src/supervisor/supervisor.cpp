/*
 * Starts the browser helper when nothing healthy answers at the configured URL, and tracks which
 * session runs under which helper pid, both in memory and as pid files. ensure_helper probes,
 * spawns and polls; record_session ties a session to the pid of the helper held in m_helper;
 * kill_browser_process undoes this by session id. Two mutexes divide the state: m_mutex guards
 * m_processes and m_launch_mutex guards m_helper. They are taken one after the other and not
 * nested, so there is no lock order to keep.
 */
#include <qorva_browser/supervisor/supervisor.hpp>

#include <qorva_base/env.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_browser/supervisor/listener_owner.hpp>
#include <qorva_config/program_files.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_runtime/process.hpp>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <qorva_runtime/server_env.hpp>

namespace qorva_browser {

// Fills in only pid_dir; the other settings keep their defaults, and build_browser_tool sets
// health_url itself. HOME wins over USERPROFILE, and the temporary directory serves when neither
// is set.
SupervisorSettings browser_pid_dir() {
    SupervisorSettings settings;
    if (const char* home = std::getenv("HOME")) {
        settings.pid_dir = std::filesystem::path(home) / ".quorvel-core" / "browser" / "pids";
    } else if (const char* profile = std::getenv("USERPROFILE")) {
        settings.pid_dir = std::filesystem::path(profile) / ".quorvel-core" / "browser" / "pids";
    } else {
        std::error_code ec;
        auto temp = std::filesystem::temp_directory_path(ec);
        if (ec) temp = "/tmp";
        settings.pid_dir = temp / "quorvel-core" / "browser" / "pids";
    }
    return settings;
}

// Takes the first candidate without testing that it exists; with no candidates a bare program name
// is returned.
std::filesystem::path default_helper_program() {
    auto candidates = qorva_config::program_file_candidates(qorva_config::ProgramFile::BrowserHelper);
    if (candidates.empty()) return "quorvel-browser-helper";
    return std::move(candidates.front());
}

SidecarSupervisor::SidecarSupervisor(SupervisorSettings settings) : m_settings(std::move(settings)) {}

SidecarSupervisor::~SidecarSupervisor() = default;

void SidecarSupervisor::add_record(ProcessRecord record) {
    std::lock_guard lock(m_mutex);
    m_processes.push_back(std::move(record));
}

std::vector<ProcessRecord> SidecarSupervisor::records() const {
    std::lock_guard lock(m_mutex);
    return m_processes;
}

// Drops every record of the session, ends the process group of the last one found and removes the
// pid file. True means that a record existed, not that the process is known to have ended.
bool SidecarSupervisor::kill_browser_process(const std::string& session_id) {
    std::optional<std::uint32_t> pid;
    {
        std::lock_guard lock(m_mutex);
        std::vector<ProcessRecord> kept;
        for (auto& record : m_processes) {
            if (record.session_id == session_id) {
                pid = record.pid;
            } else {
                kept.push_back(std::move(record));
            }
        }
        m_processes = std::move(kept);
    }
    if (!pid) return false;
    // kill with a pid of 0 would signal this program's own process group, so such a record is
    // dropped without a signal.
    if (*pid != 0) {
        // The helper leads its own process group with the browser in it: end the whole group.
        std::unique_ptr<qorva_runtime::Process> helper;
        {
            std::lock_guard lock(m_launch_mutex);
            // Moving the helper out under the lock makes helper_pid return 0 from here on, and
            // lets the kill and the wait below run without holding m_launch_mutex.
            if (m_helper && static_cast<std::uint32_t>(m_helper->pid()) == *pid) helper = std::move(m_helper);
        }
        if (helper) {
            helper->kill();
            (void)helper->wait(qorva_runtime::CancelToken::never());
        } else {
            ::kill(-static_cast<pid_t>(*pid), SIGTERM);
        }
    }
    std::error_code ec;
    std::filesystem::remove(m_settings.pid_dir / (session_id + ".pid"), ec);
    return true;
}

std::uint32_t SidecarSupervisor::helper_pid() const {
    std::lock_guard lock(m_launch_mutex);
    return m_helper ? static_cast<std::uint32_t>(m_helper->pid()) : 0;
}

namespace {

/// What the helper writes on standard error before it gives up is kept to tell the user why.
constexpr std::size_t kHelperReasonBytes = 8192;

/// Whether the helper answers at `url`. A listener of another user there is never asked: the
/// error says whose it is.
std::expected<bool, std::string> healthy(const qorva_egress::EgressClient& client, const std::string& url,
                                         const qorva_runtime::CancelToken& cancel) {
    const auto own = check_url_listener(url);
    if (!own) return std::unexpected(own.error());
    // With no listener there is nothing to ask, so no request is sent. A failed request or a
    // status outside 200 to 299 also counts as not answering, rather than as an error.
    if (*own == Listener::None) return false;
    auto response = client.get(url).send(cancel);
    return response && response->status >= 200 && response->status < 300;
}

/// The last line the helper wrote before it exited ("" when it wrote none).
std::string last_line(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    // For "a\nb\n" the loop leaves "a\nb", the newline is found at 1 and the result is "b".
    const auto start = text.rfind('\n');
    return qorva_base::to_utf8_lossy(start == std::string_view::npos ? text : text.substr(start + 1));
}

} // namespace

std::expected<void, std::string> SidecarSupervisor::ensure_helper(const HelperLaunch& launch,
                                                                  const qorva_runtime::CancelToken& cancel) {
    // Held until the helper answers or start-up fails, so two callers cannot both spawn one;
    // helper_pid waits meanwhile.
    std::lock_guard launch_lock(m_launch_mutex);
    auto client = qorva_egress::EgressClient::builder()
                      .connect_timeout(std::chrono::seconds(1))
                      .total_timeout(std::chrono::seconds(2))
                      .build();
    if (!client) return std::unexpected(client.error().display());
    auto answers = healthy(*client, m_settings.health_url, cancel);
    if (!answers) return std::unexpected(answers.error());
    // A helper that already answers is used as it is. If this supervisor did not start it,
    // m_helper stays empty and record_session records nothing.
    if (*answers) return {};

    qorva_runtime::ProcessBuilder builder(launch.program.string());
    // SIGTERM first: the helper closes its browser and removes the browser's profile directory.
    builder.args(launch.args).stdout_null().stderr_capture(kHelperReasonBytes).kill_grace(std::chrono::seconds(3));
    qorva_runtime::pass_helper_environment(builder);
    auto started = builder.spawn();
    if (!started) return std::unexpected(started.error().display());
    m_helper = std::make_unique<qorva_runtime::Process>(std::move(*started));

    const auto deadline = std::chrono::steady_clock::now() + m_settings.startup_timeout;
    for (;;) {
        answers = healthy(*client, m_settings.health_url, cancel);
        if (!answers) {
            m_helper->kill();
            m_helper.reset();
            return std::unexpected(answers.error());
        }
        if (*answers) return {};
        // Checked before the deadline, so that an early exit is reported with the helper's last
        // error line instead of as a timeout.
        if (m_helper->has_finished()) {
            auto ended = m_helper->wait(qorva_runtime::CancelToken::never());
            m_helper.reset();
            const std::string reason = ended ? last_line(ended->err.bytes) : std::string();
            if (reason.empty()) return std::unexpected("browser helper exited during start-up");
            return std::unexpected("browser helper exited during start-up: " + reason);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m_helper->kill();
            m_helper.reset();
            return std::unexpected("browser helper did not answer at " + m_settings.health_url);
        }
        // On a cancel the helper is left running and stays in m_helper, where helper_pid still
        // finds it.
        if (qorva_runtime::sleep_for(m_settings.poll_interval, cancel) == qorva_runtime::WaitStatus::Cancelled) {
            return std::unexpected("operation cancelled");
        }
    }
}

void SidecarSupervisor::record_session(const std::string& session_id) {
    const std::uint32_t pid = helper_pid();
    if (pid == 0) return;
    add_record({session_id, pid});
    // Which browsers run, and for which sessions, is the user's business alone; folders that
    // earlier releases made open to all are narrowed.
    (void)qorva_base::ensure_dir(m_settings.pid_dir, qorva_base::kPrivateDirMode);
    for (const auto& dir : {m_settings.pid_dir.parent_path(), m_settings.pid_dir})
        (void)qorva_base::set_file_mode(dir, qorva_base::kPrivateDirMode);
    (void)qorva_base::write_file_atomic(m_settings.pid_dir / (session_id + ".pid"), std::to_string(pid) + "\n");
}

} // namespace qorva_browser
