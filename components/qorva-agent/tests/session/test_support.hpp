#pragma once
// Helpers shared by the session-store tests.

#include <qorva_agent/session/store.hpp>

#include <qorva_base/clock.hpp>
#include <qorva_base/time.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace qorva_agent_test {

/// A clock whose monotonic time jumps `step` on every reading, so a deadline passes after a few
/// polls without the test waiting for it; its wall time stands still.
class SteppingClock final : public qorva_base::Clock {
public:
    explicit SteppingClock(qorva_base::SystemTime wall, std::chrono::milliseconds step)
        : m_wall(wall), m_step(step) {}
    qorva_base::SteadyTime now_steady() const override {
        return qorva_base::SteadyTime(std::chrono::hours(1000)) + m_step * m_reads.fetch_add(1);
    }
    qorva_base::SystemTime now_system() const override { return m_wall; }
    [[nodiscard]] long reads() const { return m_reads.load(); }

private:
    qorva_base::SystemTime m_wall;
    std::chrono::milliseconds m_step;
    mutable std::atomic<long> m_reads{0};
};

inline qorva_base::SystemTime at(std::string_view text) { return *qorva_base::parse_rfc3339(text); }

/// Sets the modification time of `path`.
inline void set_mtime(const std::filesystem::path& path, qorva_base::SystemTime time) {
    const auto ns = time.time_since_epoch().count();
    struct timespec times[2];
    times[0].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = ns % 1'000'000'000;
    times[1] = times[0];
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

/// The permission bits of `path` (0 when it does not exist).
inline unsigned mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

/// The file names of a directory, sorted.
inline std::vector<std::string> names_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

/// The texts of the user messages of a session, in order.
inline std::vector<std::string> user_texts(const qorva_agent::session::Session& session) {
    std::vector<std::string> out;
    for (const auto& m : session.messages) {
        if (m.role != qorva_types::Role::User) continue;
        for (const auto& b : m.content) {
            if (const auto* t = std::get_if<qorva_types::TextBlock>(&b)) out.push_back(t->text);
        }
    }
    return out;
}

} // namespace qorva_agent_test
