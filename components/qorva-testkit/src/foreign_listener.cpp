/*
 * Runs a small HTTP listener in a child process, if wanted under another user id, and counts the
 * bytes that clients send to it. The child writes its port as the first line on a pipe, then
 * serves connections in a poll loop. Each byte the parent sends is a question, answered with the
 * total so far as a line. The child leaves the loop when the parent's end of the pipe closes.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <qorva_testkit/foreign_listener.hpp>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace qorva_testkit {

namespace {

// Sizes both the connection table and the poll array, which has two more places for the pipe and
// the listening socket.
constexpr int kMaxConnections = 32;

// A slot is free while fd is negative. The tail holds the last four bytes received, so the end of
// a request head is found even when it is split over several reads.
struct Connection {
    int fd = -1;
    char tail[4] = {};
    bool answered = false;
};

/// Reads what `connection` has; answers once a request head ended. False once it closed.
bool drain(Connection& connection, std::size_t& total) {
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0) return false;
        // An empty queue or an interrupted call keeps the connection; another error counts as
        // closed.
        if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        total += static_cast<std::size_t>(got);
        for (ssize_t i = 0; i < got && !connection.answered; ++i) {
            // Shifts the window by one byte, so after "GET /\r\n\r\n" it holds exactly the blank
            // line's "\r\n\r\n". Once answered, the search stops but the bytes are still counted.
            std::memmove(connection.tail, connection.tail + 1, 3);
            connection.tail[3] = buffer[i];
            if (std::memcmp(connection.tail, "\r\n\r\n", 4) == 0) {
                static constexpr char kAnswer[] =
                    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: "
                    "2\r\nConnection: close\r\n\r\nok";
                (void)!::send(connection.fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
                connection.answered = true;
            }
        }
    }
}

int listen_as(uid_t uid, bool every_address, ForkedChild::Pipes pipes) {
    // The group is changed first: once the user id is given up, the process may no longer change
    // its group. The uid serves as the group id too.
    if (uid != ::geteuid() && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
        return 3;
    int fd = -1;
    std::uint16_t port = 0;
    if (every_address) {
        fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        // With IPV6_V6ONLY off, this one socket takes IPv4 connections as well as IPv6 ones.
        const int off = 0;
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        socklen_t length = sizeof address;
        if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return 3;
        // The address was bound with port 0, so the kernel chose a free port, which getsockname()
        // wrote back into it.
        port = ntohs(address.sin6_port);
    } else {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 64) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return 3;
        port = ntohs(address.sin_port);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char line[16];
    const int n = std::snprintf(line, sizeof line, "%u\n", static_cast<unsigned>(port));
    if (::write(pipes.to_parent, line, static_cast<std::size_t>(n)) != n) return 3;

    Connection connections[kMaxConnections];
    std::size_t total = 0;
    // Accepts until no connection is waiting; the listening socket is non-blocking, so the last
    // accept() fails instead of hanging.
    const auto take_all = [&] {
        for (;;) {
            const int accepted = ::accept(fd, nullptr, nullptr);
            if (accepted < 0) return;
            for (auto& slot : connections) {
                if (slot.fd < 0) {
                    slot = Connection{accepted};
                    break;
                }
            }
        }
    };
    const auto drain_all = [&] {
        for (auto& connection : connections) {
            if (connection.fd >= 0 && !drain(connection, total)) {
                ::close(connection.fd);
                connection.fd = -1;
            }
        }
    };
    for (;;) {
        pollfd waits[kMaxConnections + 2];
        nfds_t count = 0;
        // The pipe comes first and the listening socket second; the loop looks only at the pipe's
        // result and tries all sockets anyway.
        waits[count++] = {pipes.from_parent, POLLIN, 0};
        waits[count++] = {fd, POLLIN, 0};
        for (const auto& connection : connections)
            if (connection.fd >= 0) waits[count++] = {connection.fd, POLLIN, 0};
        if (::poll(waits, count, -1) < 0 && errno != EINTR) return 4;
        if ((waits[0].revents & (POLLIN | POLLHUP)) != 0) {
            char asked = 0;
            // End of file means the parent has closed its end, which is the normal way out. The
            // value of the byte read does not matter.
            if (::read(pipes.from_parent, &asked, 1) != 1) return 0;
            // What a client sent before it returned waits in a queue: take it all first.
            take_all();
            drain_all();
            const std::string answer = std::to_string(total) + "\n";
            if (::write(pipes.to_parent, answer.data(), answer.size()) !=
                static_cast<ssize_t>(answer.size()))
                return 3;
            continue;
        }
        take_all();
        drain_all();
    }
}

} // namespace

ForeignListener::ForeignListener(uid_t uid, bool every_address) {
    m_child = std::make_unique<ForkedChild>([uid, every_address](ForkedChild::Pipes pipes) {
        return listen_as(uid, every_address, pipes);
    });
    const std::string line = m_child->read_line();
    // An empty line means the child could not start listening; port 0 records that, and
    // bytes_received() then returns 0 without asking.
    m_port = line.empty() ? 0 : static_cast<std::uint16_t>(std::strtoul(line.c_str(), nullptr, 10));
}

ForeignListener::~ForeignListener() = default;

// Only root can take on another user id; anyone can listen as themselves.
bool ForeignListener::possible(uid_t uid) {
    return ::geteuid() == 0 || uid == ::geteuid();
}

std::size_t ForeignListener::bytes_received() {
    if (m_port == 0) return 0;
    const char first = m_child->ask('?'); // the first digit; the rest of the line follows
    if (first == 0) return 0;
    // For a total of 123, first is '1' and the rest of the line "23"; joined they are parsed as
    // one number.
    const std::string count = first + m_child->read_line();
    return static_cast<std::size_t>(std::strtoull(count.c_str(), nullptr, 10));
}

} // namespace qorva_testkit
