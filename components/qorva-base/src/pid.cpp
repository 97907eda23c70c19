#include <qorva_base/pid.hpp>

#include <qorva_base/text.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_base {

bool process_exists(pid_t pid) {
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

std::optional<ProcessStat> process_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    // "pid (name) state ppid …": the name may hold anything, so the fields start after the last
    // closing parenthesis; the state is field 3 and the start time field 22.
    const std::string_view line(text, static_cast<std::size_t>(n));
    const auto close = line.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    for (auto field : split(line.substr(close + 1), " "))
        if (!field.empty()) fields.push_back(field);
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    ProcessStat stat;
    stat.state = fields[0][0];
    const auto start = trim(fields[19]);
    if (std::from_chars(start.data(), start.data() + start.size(), stat.start).ec != std::errc())
        return std::nullopt;
    return stat;
}

std::uint64_t own_start_time() {
    static const std::uint64_t start = [] {
        auto stat = process_stat(::getpid());
        return stat ? stat->start : 0;
    }();
    return start;
}

bool process_still_runs(pid_t pid, std::uint64_t start) {
    if (pid <= 0) return false;
    if (pid == ::getpid()) return start != 0 && start == own_start_time();
    if (auto stat = process_stat(pid)) {
        if (stat->state == 'Z' || stat->state == 'X') return false; // ended, not yet reaped
        return start == 0 || stat->start == start;
    }
    // Without /proc: whether any process has the id.
    return process_exists(pid);
}

} // namespace qorva_base
