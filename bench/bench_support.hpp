#pragma once
// Small helpers the benchmarks share: a scratch directory removed at exit and the peak memory
// of one action measured in a child process.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qorva_bench {

/// A temporary directory removed when the program ends.
class Scratch {
public:
    explicit Scratch(std::string_view prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        m_root = pattern;
    }
    ~Scratch() {
        std::error_code error;
        std::filesystem::remove_all(m_root, error);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    [[nodiscard]] const std::filesystem::path& root() const { return m_root; }

private:
    std::filesystem::path m_root;
};

inline long max_rss_kib() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

/// The peak resident size (KiB) of a child that runs `action` once.
template <class Action> long child_peak_kib(Action action) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        action();
        const long peak = max_rss_kib();
        (void)!::write(pipe_fds[1], &peak, sizeof peak);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    long peak = -1;
    (void)!::read(pipe_fds[0], &peak, sizeof peak);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return peak;
}

} // namespace qorva_bench
