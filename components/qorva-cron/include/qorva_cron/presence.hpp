#pragma once
// The agents that can perform scheduled jobs, announced to the detached daemon: each process
// that runs the cron runner keeps a small record (its pid, its start time and the chat channels
// it can send on) in `cron/agents/`, and the daemon leaves to those agents every job they would
// perform instead of recording it as not sent.
//
//     auto here = qorva_cron::AgentAnnouncement::make(qorva_cron::agents_dir(*base), {"slack"});
//     …                                       // while the runner runs; the file goes with it
//     for (const auto& agent : qorva_cron::running_agents(qorva_cron::agents_dir(*base))) …
//
// A record counts only while its process runs: a killed agent's file names a pid that is gone,
// or now names a process started at another time, and is passed over (and removed).

#include <qorva_cron/records.hpp>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qorva_cron {

/// `agents` beside the jobs file, under the base directory's `cron`.
[[nodiscard]] std::filesystem::path agents_dir(const std::filesystem::path& base_dir);

/// One announced agent.
struct RunningAgent {
    pid_t pid = 0;
    std::uint64_t start = 0;
    std::vector<std::string> channels;
    friend bool operator==(const RunningAgent&, const RunningAgent&) = default;
};

/// This process's record, removed when the object goes.
class AgentAnnouncement {
public:
    /// Writes the record (through a temporary file and a rename); nothing when it cannot be
    /// written, which only leaves the daemon unaware of this agent.
    [[nodiscard]] static std::optional<AgentAnnouncement> make(const std::filesystem::path& dir,
                                                               std::vector<std::string> channels);
    AgentAnnouncement(AgentAnnouncement&& other) noexcept;
    AgentAnnouncement& operator=(AgentAnnouncement&& other) noexcept;
    AgentAnnouncement(const AgentAnnouncement&) = delete;
    AgentAnnouncement& operator=(const AgentAnnouncement&) = delete;
    ~AgentAnnouncement();

    [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

private:
    explicit AgentAnnouncement(std::filesystem::path path) : m_path(std::move(path)) {}
    std::filesystem::path m_path;
};

/// Removes the records of every announcement this process still holds: for an end that does
/// not unwind to their owners (a stop signal ends the process at once), so that nothing of a
/// cleanly ended agent stays behind. The announcements stay valid objects; their records are
/// gone.
void withdraw_agent_announcements();

/// The agents whose records name a process that still runs; the records of the others are
/// removed on the way. A record that cannot be read is passed over.
[[nodiscard]] std::vector<RunningAgent> running_agents(const std::filesystem::path& dir);

/// What the daemon does with a due job while the given agents run.
enum class DaemonChoice {
    /// An agent will perform it at its own tick: the daemon records nothing.
    LeaveToAgent,
    /// No agent runs: recorded as not sent.
    NoAgent,
    /// Agents run, but none has the job's channel: recorded as not sent, saying so.
    NoAgentWithChannel,
};

[[nodiscard]] DaemonChoice daemon_choice(const TargetRepr& target, const std::vector<RunningAgent>& agents);

/// Whether an agent that announces `channels` performs `target`: a channel job only with that
/// channel, slash commands and skills always. The one rule both `daemon_choice` and the agent's
/// own runner go by, so that an occurrence has one record.
[[nodiscard]] bool agent_performs(const TargetRepr& target, const std::vector<std::string>& channels);

/// `cron-daemon.pid` in the base directory: the detached daemon's process id while it runs.
[[nodiscard]] std::filesystem::path daemon_pid_path(const std::filesystem::path& base_dir);

/// The process id the daemon's pid file names, when that process runs; nothing otherwise (no
/// file, one that does not read, or a process that is gone).
[[nodiscard]] std::optional<pid_t> running_daemon(const std::filesystem::path& base_dir);

} // namespace qorva_cron
