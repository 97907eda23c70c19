#include <qorva_server/connection.hpp>
#include <qorva_server/listener.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <mutex>
#include <thread>

namespace qorva_server {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string Endpoint::to_string() const {
    if (address.find(':') != std::string::npos) return "[" + address + "]:" + std::to_string(port);
    return address + ":" + std::to_string(port);
}

std::string_view host_of(std::string_view host_port) {
    if (!host_port.empty() && host_port.front() == '[') {
        const auto close = host_port.find(']');
        return close == std::string_view::npos ? host_port : host_port.substr(0, close + 1);
    }
    const auto colon = host_port.rfind(':');
    if (colon == std::string_view::npos || host_port.find(':') != colon) return host_port;
    return host_port.substr(0, colon);
}

std::expected<std::vector<Endpoint>, qorva_base::Error> resolve(std::string_view host_port) {
    std::string_view host = host_of(host_port);
    if (host.size() >= host_port.size() || host_port[host.size()] != ':') {
        return std::unexpected(qorva_base::Error("invalid socket address"));
    }
    std::string_view port_text = host_port.substr(host.size() + 1);
    unsigned port = 0;
    if (port_text.empty() || port_text.size() > 5) {
        return std::unexpected(qorva_base::Error("invalid port value"));
    }
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::unexpected(qorva_base::Error("invalid port value"));
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::unexpected(qorva_base::Error("invalid port value"));
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    auto results = resolver.resolve(std::string(host), std::string(port_text),
                                    tcp::resolver::numeric_service, ec);
    if (ec) return std::unexpected(qorva_base::Error(ec.message()));
    std::vector<Endpoint> out;
    for (const auto& entry : results) {
        const auto endpoint = entry.endpoint();
        Endpoint e{endpoint.address().to_string(), endpoint.port(), endpoint.address().is_loopback()};
        bool seen = false;
        for (const auto& o : out) seen = seen || o == e;
        if (!seen) out.push_back(std::move(e));
    }
    if (out.empty()) return std::unexpected(qorva_base::Error("could not resolve to any address"));
    return out;
}

struct Listener::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    Endpoint local;
    int stop_fd = -1;
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> active{0};
    std::atomic<std::size_t> overflow{0};
    std::mutex mutex;
    std::condition_variable idle;
    std::chrono::milliseconds drain_wait{5000};

    ~State() {
        if (stop_fd >= 0) ::close(stop_fd);
    }
    void done(std::atomic<std::size_t>& counter) {
        std::lock_guard lock(mutex);
        counter.fetch_sub(1);
        idle.notify_all();
    }
};

Listener::Listener(std::shared_ptr<State> state) : m_state(std::move(state)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;

Listener::~Listener() {
    if (!m_state) return;
    stop();
    std::unique_lock lock(m_state->mutex);
    m_state->idle.wait_for(lock, m_state->drain_wait, [&] {
        return m_state->active.load() == 0 && m_state->overflow.load() == 0;
    });
}

std::expected<Listener, qorva_base::Error> Listener::bind(std::string_view host_port) {
    auto endpoints = resolve(host_port);
    if (!endpoints) return std::unexpected(endpoints.error());
    std::optional<qorva_base::Error> last;
    for (const auto& e : *endpoints) {
        auto bound = bind(e);
        if (bound) return bound;
        last = bound.error();
    }
    return std::unexpected(last.value_or(qorva_base::Error("could not resolve to any address")));
}

std::expected<Listener, qorva_base::Error> Listener::bind(const Endpoint& endpoint) {
    auto state = std::make_shared<State>();
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(endpoint.address, ec);
    if (ec) return std::unexpected(qorva_base::Error(ec.message()));
    const tcp::endpoint target(address, endpoint.port);
    state->acceptor.open(target.protocol(), ec);
    if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) state->acceptor.bind(target, ec);
    if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(qorva_base::Error(ec.message()));
    const auto local = state->acceptor.local_endpoint(ec);
    if (ec) return std::unexpected(qorva_base::Error(ec.message()));
    state->local = Endpoint{local.address().to_string(), local.port(), local.address().is_loopback()};
    state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stop_fd < 0) return std::unexpected(qorva_base::Error(std::strerror(errno)));
    return Listener(std::move(state));
}

const Endpoint& Listener::local_endpoint() const { return m_state->local; }

std::size_t Listener::active_connections() const { return m_state->active.load(); }

void Listener::stop() {
    if (!m_state || m_state->stopped.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_state->stop_fd, &one, sizeof one);
}

std::expected<void, qorva_base::Error> Listener::serve(ConnectionHandler handler,
                                                       ConnectionHandler over_cap,
                                                       ServeLimits limits) {
    auto state = m_state;
    state->drain_wait = limits.drain_wait;
    auto serve_one = std::make_shared<ConnectionHandler>(std::move(handler));
    auto refuse_one = std::make_shared<ConnectionHandler>(std::move(over_cap));
    for (;;) {
        if (state->stopped.load()) return {};
        pollfd fds[2] = {{state->acceptor.native_handle(), POLLIN, 0}, {state->stop_fd, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(qorva_base::Error(std::strerror(errno)));
        }
        if (state->stopped.load() || (fds[1].revents & POLLIN) != 0) return {};
        if ((fds[0].revents & POLLIN) == 0) continue;

        boost::system::error_code ec;
        tcp::socket socket(state->io);
        state->acceptor.accept(socket, ec);
        if (ec) {
            if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
                ec == asio::error::would_block || ec == asio::error::try_again) {
                continue;
            }
            return std::unexpected(qorva_base::Error(ec.message()));
        }
        const int fd = socket.release(ec);
        if (ec) continue;

        const bool over = state->active.load() >= limits.max_connections;
        std::atomic<std::size_t>& counter = over ? state->overflow : state->active;
        if (over && state->overflow.load() >= limits.max_overflow_threads) {
            ::close(fd);
            continue;
        }
        counter.fetch_add(1);
        auto run = over ? refuse_one : serve_one;
        try {
            std::thread([state, run, fd, &counter] {
                {
                    Connection conn(fd);
                    if (*run) (*run)(conn);
                }
                state->done(counter);
            }).detach();
        } catch (const std::system_error&) {
            ::close(fd);
            state->done(counter);
        }
    }
}

} // namespace qorva_server
