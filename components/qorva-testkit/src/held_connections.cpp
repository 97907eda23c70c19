/*
 * Opens many client connections to a local port and keeps them open, to observe when the server
 * closes them. The constructor fills the list of descriptors, and closed flags parallel to it are
 * updated by polling without consuming data. Reading a connection to its end sets the same flag.
 * Two helpers raise the process's descriptor limit and count its threads.
 */
#include <qorva_testkit/held_connections.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace qorva_testkit {

// Returns the soft limit in force afterwards, which the hard limit may hold below wanted: with
// 1024 soft, 4096 hard and 5000 wanted it is 4096. 0 means the limit couldn't be read.
std::size_t raise_descriptor_limit(std::size_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min<rlim_t>(wanted, limit.rlim_max);
        (void)::setrlimit(RLIMIT_NOFILE, &limit);
        (void)::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t thread_count() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

HeldConnections::HeldConnections(std::uint16_t port, std::size_t count,
                                 const std::function<std::string(std::size_t)>& bytes) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    // The first failure ends the loop, so fewer than count connections may be held; those already
    // open are kept.
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            break;
        }
        const std::string text = bytes(i);
        if (!text.empty() && ::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
            ::close(fd);
            break;
        }
        m_fds.push_back(fd);
    }
    m_closed.assign(m_fds.size(), false);
}

HeldConnections::~HeldConnections() {
    for (int fd : m_fds) ::close(fd);
}

std::size_t HeldConnections::closed_by_server() {
    std::size_t closed = 0;
    for (std::size_t i = 0; i < m_fds.size(); ++i) {
        if (!m_closed[i]) {
            pollfd p{m_fds[i], POLLIN | POLLRDHUP, 0};
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0) {
                char byte = 0;
                // Peeking leaves the byte for read_until_closed. A connection with unread data
                // therefore counts as open until that data has been read, even if the server has
                // already sent its FIN.
                const ssize_t n = ::recv(m_fds[i], &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                m_closed[i] = n <= 0;
            }
        }
        closed += m_closed[i] ? 1 : 0;
    }
    return closed;
}

std::string HeldConnections::read_until_closed(std::size_t i, std::chrono::milliseconds limit) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        // The limit covers the whole read, not each wait, so a server that trickles data can't
        // extend it.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{m_fds.at(i), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        const ssize_t n = ::recv(m_fds[i], buffer, sizeof buffer, 0);
        if (n <= 0) {
            m_closed[i] = true;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

bool HeldConnections::wait_all_closed(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (closed_by_server() < m_fds.size()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
}

} // namespace qorva_testkit
