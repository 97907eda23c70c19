#pragma once
// A socket listening on 127.0.0.1 that belongs to another user of the machine: made in a child
// process that gives up root first, so that the kernel's socket tables name that user as its
// owner. Making one needs root.

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>

namespace qorva_browser::test {

class ForeignListener {
public:
    static constexpr uid_t kUid = 4243;

    ForeignListener() {
        int up[2];
        int down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0) return;
        m_child = ::fork();
        if (m_child == 0) {
            ::close(up[0]);
            ::close(down[1]);
            if (::setresgid(kUid, kUid, kUid) != 0 || ::setresuid(kUid, kUid, kUid) != 0) ::_exit(3);
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t length = sizeof address;
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
                ::_exit(3);
            const std::uint16_t port = ntohs(address.sin_port);
            if (::write(up[1], &port, sizeof port) != sizeof port) ::_exit(3);
            char done = 0;
            (void)::read(down[0], &done, 1);
            // A connection anyone made waits in the queue: the listener was reached.
            pollfd waiting{fd, POLLIN, 0};
            ::_exit(::poll(&waiting, 1, 0) == 0 ? 0 : 1);
        }
        ::close(up[1]);
        ::close(down[0]);
        m_done = down[1];
        if (m_child < 0 || ::read(up[0], &m_port, sizeof m_port) != sizeof m_port) m_port = 0;
        ::close(up[0]);
    }
    ForeignListener(const ForeignListener&) = delete;
    ForeignListener& operator=(const ForeignListener&) = delete;
    ~ForeignListener() {
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
        if (m_done >= 0) ::close(m_done);
    }

    /// 0 when the listener could not be made.
    [[nodiscard]] std::uint16_t port() const { return m_port; }

    /// Ends the listener; true when nothing ever connected to it.
    [[nodiscard]] bool reached_by_nothing() {
        if (m_child <= 0) return false;
        ::close(m_done);
        m_done = -1;
        int status = 0;
        const bool ended = ::waitpid(m_child, &status, 0) == m_child;
        m_child = -1;
        return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t m_child = -1;
    int m_done = -1;
    std::uint16_t m_port = 0;
};

} // namespace qorva_browser::test
