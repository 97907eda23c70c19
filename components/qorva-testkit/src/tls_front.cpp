/*
 * Terminates TLS on a loopback port and passes the decrypted bytes to a plain TCP backend on the
 * same host, and back. One acceptor thread polls the listening socket and starts a thread for each
 * accepted client, which does the handshake, connects to the backend and relays until a side
 * closes, fails or stays idle too long. The threads share one State through a raw pointer, so the
 * destructor must signal the stop descriptor and join them before the State goes away.
 */
#include <qorva_testkit/tls_front.hpp>

#include "line_server.hpp"

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace qorva_testkit {

struct LoopbackTlsFront::State {
    int listen_fd = -1;
    // An eventfd written once by the destructor and not read by anyone. It therefore stays
    // readable after that write and wakes all pollers, not just the first.
    int stop_fd = -1;
    std::uint16_t port = 0;
    std::uint16_t backend_port = 0;
    std::shared_ptr<SSL_CTX> context;
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> handshakes{0};
    std::thread acceptor;
    // Guards the thread list, which the acceptor appends to and the destructor empties.
    std::mutex mutex;
    std::vector<std::thread> threads;

    bool stopped() const {
        pollfd fd{stop_fd, POLLIN, 0};
        return ::poll(&fd, 1, 0) > 0;
    }

    // Owns the client descriptor and closes it on both ways out. A client whose handshake fails
    // has been counted in connections but not in handshakes, which lets a test tell a refused
    // certificate from a client that did not connect.
    void serve(int client) {
        // A client that stalls mid-record cannot hold the destructor's join for long.
        timeval limit{30, 0};
        (void)::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        SSL* ssl = SSL_new(context.get());
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) != 1) {
            SSL_free(ssl);
            ::close(client);
            return;
        }
        ++handshakes;
        const int backend = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(backend_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // When the backend cannot be reached the relay is skipped, and the client sees a finished
        // handshake followed by a close with no data.
        if (backend >= 0 && ::connect(backend, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            relay(ssl, client, backend);
        }
        if (backend >= 0) ::close(backend);
        (void)SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(client);
    }

    // Copies in both directions on one thread. It returns on end of stream, an error, a stop
    // signal or 60 seconds without traffic, and leaves closing the descriptors to the caller.
    void relay(SSL* ssl, int client, int backend) {
        std::array<pollfd, 3> fds{pollfd{client, POLLIN, 0}, pollfd{backend, POLLIN, 0}, pollfd{stop_fd, POLLIN, 0}};
        std::array<char, 16384> buffer{};
        for (;;) {
            // SSL_read may have decrypted more than it handed over. Those bytes sit inside the SSL
            // object where poll cannot see them, so waiting on the socket now could stall with
            // data in hand. The other branch marks the client readable and drains them first.
            if (SSL_pending(ssl) == 0) {
                const int ready = ::poll(fds.data(), fds.size(), 60000);
                if (ready < 0 && errno == EINTR) continue;
                if (ready <= 0 || fds[2].revents != 0) return;
            } else {
                fds[0].revents = POLLIN;
                fds[1].revents = 0;
            }
            if (fds[0].revents != 0) {
                const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0) return;
                if (!send_all(backend, buffer.data(), static_cast<std::size_t>(n))) return;
            }
            if (fds[1].revents != 0) {
                const ssize_t n = ::recv(backend, buffer.data(), buffer.size(), 0);
                if (n <= 0) return;
                if (SSL_write(ssl, buffer.data(), static_cast<int>(n)) != static_cast<int>(n)) return;
            }
        }
    }

    // Loops because send may take fewer bytes than asked: with 16384 to write and 10000 taken, the
    // next round sends the remaining 6384.
    static bool send_all(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            // MSG_NOSIGNAL turns a write to a closed backend into an error return, where SIGPIPE
            // would end the test process.
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }
};

LoopbackTlsFront::LoopbackTlsFront(std::uint16_t backend_port, const std::filesystem::path& cert_file,
                                   const std::filesystem::path& key_file)
    : m_state(std::make_shared<State>()) {
    State& state = *m_state;
    state.backend_port = backend_port;
    state.context = detail::server_tls_context(cert_file, key_file);
    state.stop_fd = ::eventfd(0, EFD_CLOEXEC);
    state.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port asks the kernel for a free one. getsockname below reads back which it chose,
    // and that is what port() reports.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (state.listen_fd < 0 || ::bind(state.listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(state.listen_fd, 64) != 0 ||
        ::getsockname(state.listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("TLS front: cannot listen on 127.0.0.1");
    }
    state.port = ntohs(address.sin_port);
    // The thread gets a plain pointer rather than a shared owner. That holds because the
    // destructor joins before it lets go of the State.
    State* raw = m_state.get();
    state.acceptor = std::thread([raw] {
        std::array<pollfd, 2> fds{pollfd{raw->listen_fd, POLLIN, 0}, pollfd{raw->stop_fd, POLLIN, 0}};
        for (;;) {
            const int ready = ::poll(fds.data(), fds.size(), -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0 || fds[1].revents != 0) return;
            const int client = ::accept4(raw->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++raw->connections;
            std::lock_guard lock(raw->mutex);
            raw->threads.emplace_back([raw, client] { raw->serve(client); });
        }
    });
}

// The order matters: signal, join the acceptor, then collect the client threads. Once the acceptor
// has ended nothing can be added to the list, so the swap takes the complete set. The descriptors
// are closed last, when no thread polls them.
LoopbackTlsFront::~LoopbackTlsFront() {
    const std::uint64_t one = 1;
    (void)::write(m_state->stop_fd, &one, sizeof one);
    if (m_state->acceptor.joinable()) m_state->acceptor.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_state->mutex);
        threads.swap(m_state->threads);
    }
    for (auto& thread : threads) thread.join();
    ::close(m_state->listen_fd);
    ::close(m_state->stop_fd);
}

std::uint16_t LoopbackTlsFront::port() const {
    return m_state->port;
}

std::size_t LoopbackTlsFront::connections() const {
    return m_state->connections.load();
}

std::size_t LoopbackTlsFront::handshakes() const {
    return m_state->handshakes.load();
}

} // namespace qorva_testkit
