/*
 * Lets agent processes announce themselves through small JSON files, and lets others find out
 * which agents and which daemon are running. An AgentAnnouncement writes a file named after its
 * process and removes it when it is destroyed; the same path also goes into a process-wide list,
 * so that withdraw_agent_announcements can clean up when destructors will not run. On the reading
 * side, running_agents turns the files back into agents and deletes those of dead processes.
 * daemon_choice then decides from that list who should handle a target. The daemon is found
 * separately, through its own pid file.
 */
#include <qorva_cron/presence.hpp>

#include <qorva_base/fs.hpp>
#include <qorva_base/pid.hpp>
#include <qorva_base/text.hpp>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>

namespace qorva_cron {

namespace {

/// A record holds a few names: anything larger is not one of ours.
constexpr std::size_t kRecordCap = 64 * 1024;

std::string record_text(std::vector<std::string> channels) {
    // The start time goes with the pid because the system reuses pids: both together tell this
    // process from a later one with the same number.
    const nlohmann::json value{{"pid", static_cast<std::int64_t>(::getpid())},
                               {"start", qorva_base::own_start_time()},
                               {"channels", std::move(channels)}};
    return value.dump() + "\n";
}

std::optional<RunningAgent> read_record(const std::filesystem::path& path) {
    auto text = qorva_base::read_file_capped(path, kRecordCap);
    if (!text) return std::nullopt;
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // is refused by the next check.
    const auto value = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) return std::nullopt;
    const auto pid = value.find("pid");
    const auto start = value.find("start");
    if (pid == value.end() || !pid->is_number_integer() || start == value.end() || !start->is_number_unsigned())
        return std::nullopt;
    RunningAgent agent;
    agent.pid = static_cast<pid_t>(pid->get<std::int64_t>());
    agent.start = start->get<std::uint64_t>();
    // Channels are optional: without a usable array the agent still counts as running but serves
    // no channel. Entries that are not strings are passed over.
    if (const auto channels = value.find("channels"); channels != value.end() && channels->is_array())
        for (const auto& name : *channels)
            if (name.is_string()) agent.channels.push_back(name.get<std::string>());
    return agent;
}

/// Removes an announcement's record; nothing for an empty path (one moved from).
void remove_record(const std::filesystem::path& path) {
    if (path.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

/// The records this process's announcements hold, for an end that skips their destructors.
/// Any thread may make or drop an announcement, and the end may come from a stop watcher's.
struct HeldRecords {
    std::mutex mutex;
    std::vector<std::filesystem::path> paths;
};

HeldRecords& held_records() {
    static HeldRecords* const records = new HeldRecords; // outlives every announcement
    return *records;
}

void hold(const std::filesystem::path& path) {
    auto& held = held_records();
    std::lock_guard lock(held.mutex);
    held.paths.push_back(path);
}

/// Removes the record and forgets it.
void release(const std::filesystem::path& path) {
    if (path.empty()) return;
    auto& held = held_records();
    // The lock covers both the removal and the erase, so a concurrent withdrawal sees the path
    // either still held or already gone.
    std::lock_guard lock(held.mutex);
    remove_record(path);
    std::erase(held.paths, path);
}

} // namespace

std::filesystem::path agents_dir(const std::filesystem::path& base_dir) { return base_dir / "cron" / "agents"; }

std::optional<AgentAnnouncement> AgentAnnouncement::make(const std::filesystem::path& dir,
                                                        std::vector<std::string> channels) {
    if (!qorva_base::ensure_dir(dir, qorva_base::kPrivateDirMode)) return std::nullopt;
    // The pid in the name keeps agents sharing this directory from overwriting each other's
    // records.
    auto path = dir / (std::to_string(::getpid()) + ".json");
    if (!qorva_base::write_file_atomic(path, record_text(std::move(channels)))) return std::nullopt;
    // Held only once the file has been written, so a failed announcement leaves no entry in the
    // list.
    hold(path);
    return AgentAnnouncement(std::move(path));
}

// The source is left with an empty path, which release ignores; otherwise its destructor would
// delete the record the new object now owns.
AgentAnnouncement::AgentAnnouncement(AgentAnnouncement&& other) noexcept : m_path(std::exchange(other.m_path, {})) {}

AgentAnnouncement& AgentAnnouncement::operator=(AgentAnnouncement&& other) noexcept {
    if (this != &other) {
        release(m_path);
        m_path = std::exchange(other.m_path, {});
    }
    return *this;
}

AgentAnnouncement::~AgentAnnouncement() { release(m_path); }

// Announcements still alive afterwards need no special care: their later release finds neither
// file nor entry, and remove_record ignores errors.
void withdraw_agent_announcements() {
    auto& held = held_records();
    std::lock_guard lock(held.mutex);
    for (const auto& path : held.paths) remove_record(path);
    held.paths.clear();
}

std::vector<RunningAgent> running_agents(const std::filesystem::path& dir) {
    std::vector<RunningAgent> agents;
    std::error_code error;
    std::filesystem::directory_iterator entries(dir, error);
    // A directory that cannot be opened, such as one no agent has created yet, reads as no agents
    // running.
    if (error) return agents;
    for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(error)) {
        if (error) break;
        const auto& path = it->path();
        if (path.extension() != ".json") continue;
        auto agent = read_record(path);
        // An unreadable or malformed record is skipped but left on disk; only a well-formed one
        // whose process is gone gets deleted.
        if (!agent) continue;
        if (!qorva_base::process_still_runs(agent->pid, agent->start)) {
            // Left by an agent that was killed: it performs nothing any more.
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
            continue;
        }
        agents.push_back(std::move(*agent));
    }
    return agents;
}

bool agent_performs(const TargetRepr& target, const std::vector<std::string>& channels) {
    const auto* channel = std::get_if<ChannelTarget>(&target);
    // Slash commands and skills run in any agent.
    return channel == nullptr || std::ranges::find(channels, channel->channel_name) != channels.end();
}

DaemonChoice daemon_choice(const TargetRepr& target, const std::vector<RunningAgent>& agents) {
    // Tested first because any_of over an empty list is false, which would report
    // NoAgentWithChannel. With one agent serving "a", a channel target "b" gives
    // NoAgentWithChannel, while a slash target gives LeaveToAgent.
    if (agents.empty()) return DaemonChoice::NoAgent;
    const bool served =
        std::ranges::any_of(agents, [&](const RunningAgent& agent) { return agent_performs(target, agent.channels); });
    return served ? DaemonChoice::LeaveToAgent : DaemonChoice::NoAgentWithChannel;
}

std::filesystem::path daemon_pid_path(const std::filesystem::path& base_dir) { return base_dir / "cron-daemon.pid"; }

std::optional<pid_t> running_daemon(const std::filesystem::path& base_dir) {
    auto text = qorva_base::read_file_capped(daemon_pid_path(base_dir), 64);
    if (!text) return std::nullopt;
    const std::string_view trimmed = qorva_base::trim(*text);
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), pid);
    // The whole trimmed text must be one positive number: "123\n" gives 123, while "12x" stops at
    // the x and is refused. Zero and negative values are refused too, since on POSIX they address
    // process groups and not one process.
    if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size() || pid <= 0)
        return std::nullopt;
    if (!qorva_base::process_exists(pid)) return std::nullopt;
    return pid;
}

} // namespace qorva_cron
