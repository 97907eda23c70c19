#pragma once
// The real program on a pseudo-terminal of the test's own: every byte it writes to the
// terminal is kept as it came (no terminal emulator in between interprets it), and the test
// types bytes as a user's keyboard would send them.

#include "cli_process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

extern char** environ;

namespace qorva_cli::testing {

struct PtyOptions {
    std::vector<std::pair<std::string, std::string>> env = {};
    std::optional<std::filesystem::path> cwd = std::nullopt;
    /// Standard output goes to this file instead of the terminal.
    std::optional<std::filesystem::path> stdout_file = std::nullopt;
};

class PtyRun {
public:
    PtyRun(const std::vector<std::string>& args, const PtyOptions& options = {}) {
        // Everything the child needs is built before the fork.
        std::vector<std::string> argv_text{cli_exe()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<std::string> env_text;
        const auto removed = [](std::string_view entry) {
            for (const char* name : {"PROVIDER=", "API_KEY=", "BASE_URL=", "MODEL=", "NO_COLOR=", "QUORVEL_LOG=",
                                     "ANTHROPIC_API_KEY=", "OPENAI_API_KEY=", "GEMINI_API_KEY=", "TERM="})
                if (entry.starts_with(name)) return true;
            return false;
        };
        for (char** e = environ; *e != nullptr; ++e)
            if (!removed(*e)) env_text.emplace_back(*e);
        const bool own_term = std::any_of(options.env.begin(), options.env.end(),
                                          [](const auto& entry) { return entry.first == "TERM"; });
        if (!own_term) env_text.emplace_back("TERM=xterm-256color");
        for (const auto& [name, value] : options.env) env_text.push_back(name + "=" + value);
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        const std::string cwd = options.cwd ? options.cwd->string() : std::string();
        int out_fd = -1;
        if (options.stdout_file) {
            out_fd = ::open(options.stdout_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (out_fd < 0) ADD_FAILURE() << "cannot open " << *options.stdout_file;
        }
        winsize size{};
        size.ws_col = 100;
        size.ws_row = 30;
        m_pid = ::forkpty(&m_master, nullptr, nullptr, &size);
        if (m_pid == 0) {
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
            if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (out_fd >= 0) ::close(out_fd);
        if (m_pid < 0) ADD_FAILURE() << "forkpty: " << std::strerror(errno);
    }
    ~PtyRun() {
        if (m_pid > 0 && !m_exit) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            ::waitpid(m_pid, &status, 0);
        }
        if (m_master >= 0) ::close(m_master);
    }
    PtyRun(const PtyRun&) = delete;
    PtyRun& operator=(const PtyRun&) = delete;

    /// Types `bytes` (a user's Enter is "\r").
    void type(std::string_view bytes) const { (void)!::write(m_master, bytes.data(), bytes.size()); }

    /// Reads until `text` has been written (searching from `from`); false when the run ended or
    /// a minute passed first.
    bool wait_for(std::string_view text, std::size_t from = 0) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (m_bytes.find(text, from) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || !read_some()) return false;
        }
        return true;
    }

    /// Reads to the end of the run; its exit status.
    int wait_exit() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline && read_some()) {
        }
        if (!m_exit) {
            int status = 0;
            if (::waitpid(m_pid, &status, 0) == m_pid)
                m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        return m_exit.value_or(-1);
    }

    /// Closes the terminal as closing its window does: the run is sent SIGHUP and nothing it
    /// writes arrives any more. Its exit status, waited for up to a minute.
    int hang_up() {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!m_exit && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            ::usleep(10000);
        }
        return m_exit.value_or(-1);
    }

    /// Every byte the run wrote to the terminal so far.
    [[nodiscard]] const std::string& bytes() const { return m_bytes; }

private:
    /// Reads what is there (waiting up to 100 ms); false once the terminal closed.
    bool read_some() {
        pollfd p{m_master, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready <= 0) return ready == 0 || errno == EINTR;
        char buffer[4096];
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0) return false; // EIO: the child side is closed
        m_bytes.append(buffer, static_cast<std::size_t>(n));
        return true;
    }

    int m_master = -1;
    pid_t m_pid = -1;
    std::optional<int> m_exit;
    std::string m_bytes;
};

} // namespace qorva_cli::testing
