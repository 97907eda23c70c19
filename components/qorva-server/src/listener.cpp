#include <qorva_server/connection.hpp>

#include <qorva_base/thread.hpp>
#include <qorva_server/listener.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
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

std::optional<std::size_t> free_descriptors() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        if (errno == EMFILE || errno == ENFILE) return 0;
        return std::nullopt;
    }
    std::size_t open = 0;
    while (const dirent* entry = ::readdir(dir))
        if (entry->d_name[0] != '.') ++open;
    ::closedir(dir);
    open = open > 0 ? open - 1 : 0; // the directory's own descriptor, closed again
    const auto cap = static_cast<std::size_t>(limit.rlim_cur);
    return cap > open ? cap - open : 0;
}

bool head_complete(std::string_view bytes) {
    constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    if (bytes.substr(0, std::min(bytes.size(), preface.size())) == preface.substr(0, std::min(bytes.size(), preface.size()))) {
        // HTTP/2: the preface, then one frame whole (a frame head of 9 bytes, its length first).
        if (bytes.size() < preface.size() + 9) return false;
        const auto* frame = reinterpret_cast<const unsigned char*>(bytes.data() + preface.size());
        const std::size_t length = (std::size_t{frame[0]} << 16) | (std::size_t{frame[1]} << 8) | frame[2];
        return bytes.size() >= preface.size() + 9 + length;
    }
    std::size_t at = 0;
    while (at < bytes.size() && (bytes[at] == '\r' || bytes[at] == '\n')) ++at;
    for (auto nl = bytes.find('\n', at); nl != std::string_view::npos; nl = bytes.find('\n', nl + 1)) {
        std::size_t next = nl + 1;
        while (next < bytes.size() && bytes[next] == '\r') ++next;
        if (next < bytes.size() && bytes[next] == '\n') return true;
    }
    return false;
}

namespace {

using Clock = std::chrono::steady_clock;

/// A connection that has not sent its whole head yet: a fresh descriptor, or a parked
/// connection with what it holds already.
struct Waiting {
    int fd = -1;
    std::unique_ptr<Connection> parked;
    Clock::time_point deadline;
    bool saw_bytes = false;
    std::multimap<Clock::time_point, std::uint64_t>::iterator timer;

    [[nodiscard]] int handle() const { return parked ? parked->native_handle() : fd; }
};

// Event tags of the listener's own descriptors; a waiting connection's tag is its arrival
// number, counted from kFirstConnection.
constexpr std::uint64_t kAcceptTag = 0, kStopTag = 1, kWakeTag = 2, kFirstConnection = 3;

} // namespace

struct Listener::State {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    Endpoint local;
    int stop_fd = -1;
    /// Rung when a handler parks a connection.
    int wake_fd = -1;
    std::atomic<bool> stopped{false};
    std::atomic<std::size_t> active{0};
    std::atomic<std::size_t> overflow{0};
    std::atomic<std::size_t> waiting{0};
    std::mutex mutex;
    std::condition_variable idle;
    std::chrono::milliseconds drain_wait{5000};
    /// Connections parked by their handlers, for the watching thread to take in.
    std::mutex parked_mutex;
    std::vector<std::unique_ptr<Connection>> parked;
    /// Served connections marked idle, by the time they became idle (the first is the oldest).
    std::mutex idle_mutex;
    std::map<std::uint64_t, Connection*> idle_by_age;
    std::map<Connection*, std::uint64_t> idle_age;
    std::uint64_t next_idle = 0;
    std::size_t max_idle = 256;
    /// Set when the listener goes: a connection that becomes idle then is shut down at once.
    bool closing = false;
    /// Descriptors held back for accepting once the process has no other (touched by the
    /// accepting thread only).
    std::vector<int> reserve;
    std::size_t reserve_target = 0;

    /// Takes descriptors back into the reserve while the process has them to spare.
    void refill_reserve() {
        while (reserve.size() < reserve_target) {
            const int fd = ::fcntl(stop_fd, F_DUPFD_CLOEXEC, 0);
            if (fd < 0) return;
            reserve.push_back(fd);
        }
    }
    /// Gives one reserved descriptor back to the process; false when none is left.
    bool release_reserved() {
        if (reserve.empty()) return false;
        ::close(reserve.back());
        reserve.pop_back();
        return true;
    }
    /// Threads serving connections, idle ones included; the destructor waits for them.
    std::atomic<std::size_t> running{0};
    /// The connections' threads by number (an empty thread until it is handed over), and those
    /// that have ended, to be joined: a listener that is gone leaves no thread behind.
    std::mutex threads_mutex;
    std::map<std::uint64_t, std::thread> threads;
    std::vector<std::thread> ended;
    std::uint64_t next_thread = 0;

    std::uint64_t reserve_thread() {
        std::lock_guard lock(threads_mutex);
        const std::uint64_t id = next_thread++;
        threads.emplace(id, std::thread());
        return id;
    }
    /// Hands over the thread of number `id` (which may have retired already).
    void adopt(std::uint64_t id, std::thread thread) {
        std::lock_guard lock(threads_mutex);
        if (auto it = threads.find(id); it != threads.end() && !it->second.joinable()) {
            it->second = std::move(thread);
        } else {
            ended.push_back(std::move(thread));
        }
    }
    /// Called by the thread of number `id` as it ends (or when it could not start).
    void retire(std::uint64_t id) {
        std::lock_guard lock(threads_mutex);
        auto it = threads.find(id);
        if (it == threads.end()) return;
        if (it->second.joinable()) ended.push_back(std::move(it->second));
        threads.erase(it);
    }
    /// Joins the threads that have ended.
    void reap() {
        std::vector<std::thread> done_threads;
        {
            std::lock_guard lock(threads_mutex);
            done_threads.swap(ended);
        }
        for (auto& thread : done_threads) {
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach(); // a handler that let the listener go: it cannot wait for itself
            } else {
                thread.join();
            }
        }
    }
    /// Joins the ended threads and lets go of those still running past the drain.
    void release_threads() {
        reap();
        std::lock_guard lock(threads_mutex);
        for (auto& [id, thread] : threads)
            if (thread.joinable()) thread.detach();
        threads.clear();
    }

    ~State() {
        // The last owner may be one of these threads itself, ending after the listener went.
        for (auto& thread : ended)
            if (thread.joinable()) thread.detach();
        for (auto& [id, thread] : threads)
            if (thread.joinable()) thread.detach();
        for (const int fd : reserve) ::close(fd);
        if (stop_fd >= 0) ::close(stop_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }
    void done(std::atomic<std::size_t>& counter) {
        std::lock_guard lock(mutex);
        counter.fetch_sub(1);
        idle.notify_all();
    }
    /// The connection's idle hook: it leaves the served count while idle.
    void idle_change(Connection& conn, bool idle) {
        std::lock_guard lock(idle_mutex);
        if (idle && closing) {
            conn.evict();
            active.fetch_sub(1);
            return;
        }
        if (idle) {
            if (idle_by_age.size() >= std::max<std::size_t>(max_idle, 1)) evict_oldest_locked();
            const std::uint64_t age = next_idle++;
            idle_by_age.emplace(age, &conn);
            idle_age.emplace(&conn, age);
            active.fetch_sub(1);
        } else {
            // An evicted connection is out of the maps already.
            if (auto it = idle_age.find(&conn); it != idle_age.end()) {
                idle_by_age.erase(it->second);
                idle_age.erase(it);
            }
            active.fetch_add(1);
        }
    }
    /// Shuts down the connection idle longest; false when none is idle.
    bool evict_oldest() {
        std::lock_guard lock(idle_mutex);
        return evict_oldest_locked();
    }
    bool evict_oldest_locked() {
        if (idle_by_age.empty()) return false;
        Connection* oldest = idle_by_age.begin()->second;
        idle_by_age.erase(idle_by_age.begin());
        idle_age.erase(oldest);
        oldest->evict();
        return true;
    }
    /// Shuts every idle connection down, and those that become idle from now on.
    void close_idle() {
        std::lock_guard lock(idle_mutex);
        closing = true;
        while (evict_oldest_locked()) {
        }
    }
    [[nodiscard]] std::size_t idle_count() {
        std::lock_guard lock(idle_mutex);
        return idle_by_age.size();
    }
    void park(std::unique_ptr<Connection> conn) {
        {
            std::lock_guard lock(parked_mutex);
            // Once the listener stops nothing takes parked connections in; one kept here would
            // keep this state alive through its idle hook, and the state it.
            if (!stopped.load()) parked.push_back(std::move(conn));
        }
        conn.reset();
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
    }
    /// Closes the connections parked for a watching thread that has stopped.
    void drop_parked() {
        std::vector<std::unique_ptr<Connection>> left;
        {
            std::lock_guard lock(parked_mutex);
            left.swap(parked);
        }
    }
};

Listener::Listener(std::shared_ptr<State> state) : m_state(std::move(state)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;

Listener::~Listener() {
    if (!m_state) return;
    stop();
    // Connections that only wait on their clients would hold the drain for its whole wait.
    m_state->close_idle();
    std::unique_lock lock(m_state->mutex);
    m_state->idle.wait_for(lock, m_state->drain_wait, [&] {
        return m_state->running.load() == 0 && m_state->overflow.load() == 0;
    });
    lock.unlock();
    m_state->release_threads();
    m_state->drop_parked();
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
    // Accepting goes on until the queue is empty, then back to waiting for events.
    if (!ec) state->acceptor.non_blocking(true, ec);
    if (ec) return std::unexpected(qorva_base::Error(ec.message()));
    const auto local = state->acceptor.local_endpoint(ec);
    if (ec) return std::unexpected(qorva_base::Error(ec.message()));
    state->local = Endpoint{local.address().to_string(), local.port(), local.address().is_loopback()};
    state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->stop_fd < 0 || state->wake_fd < 0) return std::unexpected(qorva_base::Error(std::strerror(errno)));
    return Listener(std::move(state));
}

const Endpoint& Listener::local_endpoint() const { return m_state->local; }

std::size_t Listener::active_connections() const { return m_state->active.load(); }

std::size_t Listener::waiting_connections() const { return m_state->waiting.load(); }

std::size_t Listener::idle_connections() const { return m_state->idle_count(); }

void Listener::stop() {
    if (!m_state || m_state->stopped.exchange(true)) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(m_state->stop_fd, &one, sizeof one);
}

std::expected<void, qorva_base::Error> Listener::serve(ConnectionHandler handler,
                                                       ConnectionHandler over_cap,
                                                       ServeLimits limits,
                                                       ConnectionHandler no_thread) {
    auto state = m_state;
    state->drain_wait = limits.drain_wait;
    state->max_idle = limits.max_idle;
    state->reserve_target = limits.reserve_descriptors;
    auto serve_one = std::make_shared<ConnectionHandler>(std::move(handler));
    auto refuse_one = std::make_shared<ConnectionHandler>(std::move(over_cap));

    const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_fd < 0) return std::unexpected(qorva_base::Error(std::strerror(errno)));
    const auto watch = [&](int fd, std::uint64_t tag, std::uint32_t events) {
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = tag;
        return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
    };

    // By arrival (the first is the oldest), and by deadline.
    std::map<std::uint64_t, Waiting> waiting;
    std::multimap<Clock::time_point, std::uint64_t> timers;
    std::uint64_t next_tag = kFirstConnection;
    std::string scratch(std::max<std::size_t>(limits.max_head_bytes, 64), '\0');

    struct Cleanup {
        int epoll_fd;
        std::map<std::uint64_t, Waiting>& waiting;
        std::atomic<std::size_t>& count;
        ~Cleanup() {
            for (auto& [tag, w] : waiting)
                if (!w.parked) ::close(w.fd);
            waiting.clear();
            count.store(0);
            ::close(epoll_fd);
        }
    } cleanup{epoll_fd, waiting, state->waiting};

    if (!watch(state->acceptor.native_handle(), kAcceptTag, EPOLLIN) || !watch(state->stop_fd, kStopTag, EPOLLIN) ||
        !watch(state->wake_fd, kWakeTag, EPOLLIN))
        return std::unexpected(qorva_base::Error(std::strerror(errno)));

    /// Takes the entry out of the watch; the caller owns what it held.
    const auto forget = [&](std::map<std::uint64_t, Waiting>::iterator it) {
        Waiting entry = std::move(it->second);
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, entry.handle(), nullptr);
        timers.erase(entry.timer);
        waiting.erase(it);
        state->waiting.store(waiting.size());
        return entry;
    };
    const auto drop = [&](std::map<std::uint64_t, Waiting>::iterator it) {
        Waiting entry = forget(it);
        if (!entry.parked) ::close(entry.fd); // a parked connection closes with its Connection
    };
    const auto dispatch = [&](Waiting entry) {
        std::unique_ptr<Connection> conn = std::move(entry.parked);
        if (conn) {
            conn->resume();
        } else {
            try {
                conn = std::make_unique<Connection>(entry.fd);
            } catch (const std::bad_alloc&) {
                ::close(entry.fd);
                return;
            }
        }
        const bool over = state->active.load() >= limits.max_connections;
        std::atomic<std::size_t>& counter = over ? state->overflow : state->active;
        if (over && state->overflow.load() >= limits.max_overflow_threads) return; // closed with `conn`
        counter.fetch_add(1);
        if (!over) state->running.fetch_add(1);
        auto run = over ? refuse_one : serve_one;
        // A served connection that waits on its peer gives its place back while it waits (the
        // hook keeps the listener's state alive while the connection lives).
        if (over) {
            conn->on_idle_change({});
        } else {
            conn->on_idle_change([state](Connection& c, bool idle) { state->idle_change(c, idle); });
        }
        const std::uint64_t id = state->reserve_thread();
        // Held apart from the thread's function, so that a thread that cannot be started leaves
        // the connection here to be told why.
        auto held = std::make_shared<std::unique_ptr<Connection>>(std::move(conn));
        auto started = qorva_base::start_thread([state, run, held, over, &counter, id]() mutable {
                std::unique_ptr<Connection> conn = std::move(*held);
                held.reset();
                if (*run) (*run)(*conn);
                conn->set_idle(false);
                if (!over && conn->parked() && !state->stopped.load()) state->park(std::move(conn));
                conn.reset();
                // Retired first, so that whoever waits for the count to fall joins this thread
                // rather than leaves it to end on its own.
                state->retire(id);
                if (!over) state->running.fetch_sub(1);
                state->done(counter);
            });
        if (started) {
            state->adopt(id, std::move(*started));
        } else {
            state->retire(id);
            if (!over) state->running.fetch_sub(1);
            state->done(counter);
            conn = std::move(*held);
            if (conn && no_thread) {
                conn->on_idle_change({});
                no_thread(*conn);
            }
        }
    };
    const auto add = [&](Waiting entry) {
        if (entry.parked && head_complete(entry.parked->buffered())) return dispatch(std::move(entry));
        if (waiting.size() >= std::max<std::size_t>(limits.max_waiting, 1)) drop(waiting.begin());
        const std::uint64_t tag = next_tag++;
        auto [it, inserted] = waiting.emplace(tag, std::move(entry));
        it->second.timer = timers.emplace(it->second.deadline, tag);
        state->waiting.store(waiting.size());
        // Edge-triggered: what arrived is looked at, not read, so it stays readable until the
        // handler reads it; each new arrival (or the peer's close) is one more event.
        if (!watch(it->second.handle(), tag, EPOLLIN | EPOLLRDHUP | EPOLLET)) drop(it);
    };
    // Looks at what the connection has sent so far, without taking it.
    const auto look = [&](std::map<std::uint64_t, Waiting>::iterator it, std::uint32_t events) {
        Waiting& entry = it->second;
        const std::string_view held = entry.parked ? entry.parked->buffered() : std::string_view();
        const std::size_t kept = std::min(held.size(), scratch.size());
        std::copy_n(held.begin(), kept, scratch.begin());
        const std::size_t room = scratch.size() - kept;
        ssize_t n = 0;
        if (room > 0) {
            do {
                n = ::recv(entry.handle(), scratch.data() + kept, room, MSG_PEEK | MSG_DONTWAIT);
            } while (n < 0 && errno == EINTR);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return drop(it);
        }
        const std::size_t have = kept + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
        const bool closed = room > 0 && n == 0;
        if (have == 0) {
            if (closed || (events & (EPOLLHUP | EPOLLERR)) != 0) drop(it);
            return;
        }
        if (!entry.saw_bytes) {
            // A kept-alive connection's next head is due within the deadline of its first byte.
            entry.saw_bytes = true;
            const auto due = Clock::now() + limits.head_deadline;
            if (due < entry.deadline) {
                timers.erase(entry.timer);
                entry.deadline = due;
                entry.timer = timers.emplace(due, it->first);
            }
        }
        // A peer that closed after sending something gets the handler's answer to what it sent.
        if (closed || have >= scratch.size() || (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0 ||
            head_complete(std::string_view(scratch.data(), have)))
            dispatch(forget(it));
    };

    // An accepted socket joins the watch.
    const auto take = [&](tcp::socket& socket) {
        boost::system::error_code ec;
        const int fd = socket.release(ec);
        if (ec) return;
        Waiting entry;
        entry.fd = fd;
        entry.deadline = Clock::now() + limits.head_deadline;
        entry.saw_bytes = true; // the deadline counts from the accept, whenever bytes come
        add(std::move(entry));
    };

    epoll_event events[256];
    for (;;) {
        state->reap();
        if (state->stopped.load()) return {};
        state->refill_reserve();
        int timeout = -1;
        if (!timers.empty()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(timers.begin()->first - Clock::now());
            timeout = static_cast<int>(std::clamp<long long>(left.count() + 1, 0, 1 << 30));
        }
        const int ready = ::epoll_wait(epoll_fd, events, 256, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(qorva_base::Error(std::strerror(errno)));
        }
        if (state->stopped.load()) return {};
        bool accept_ready = false;
        for (int i = 0; i < ready; ++i) {
            const std::uint64_t tag = events[i].data.u64;
            if (tag == kStopTag) return {};
            if (tag == kAcceptTag) {
                accept_ready = true;
            } else if (tag == kWakeTag) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto n = ::read(state->wake_fd, &count, sizeof count);
                std::vector<std::unique_ptr<Connection>> taken;
                {
                    std::lock_guard lock(state->parked_mutex);
                    taken.swap(state->parked);
                }
                for (auto& conn : taken) {
                    Waiting entry;
                    entry.deadline = conn->park_deadline();
                    entry.saw_bytes = !conn->buffered().empty();
                    if (entry.saw_bytes) entry.deadline = std::min(entry.deadline, Clock::now() + limits.head_deadline);
                    entry.parked = std::move(conn);
                    add(std::move(entry));
                }
            } else if (auto it = waiting.find(tag); it != waiting.end()) {
                look(it, events[i].events);
            }
        }
        // Deadlines passed: closed without a reply.
        const auto now = Clock::now();
        while (!timers.empty() && timers.begin()->first <= now) {
            if (auto it = waiting.find(timers.begin()->second); it != waiting.end()) {
                drop(it);
            } else {
                timers.erase(timers.begin());
            }
        }
        if (!accept_ready) continue;
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket(state->io);
            state->acceptor.accept(socket, ec);
            if (ec) {
                if (ec == asio::error::would_block || ec == asio::error::try_again) break;
                if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
                if (ec == asio::error::no_descriptors || ec.value() == ENFILE || ec == asio::error::no_buffer_space ||
                    ec == asio::error::no_memory) {
                    // Out of descriptors: a reserved one takes this connection (which may be
                    // the request that frees others); then the oldest waiting connection makes
                    // room, else the one idle longest; with none, the served ones must end
                    // first. After a reserved accept the waiting ones are looked at before the
                    // next accept, so that the next arrival does not shed the one just taken.
                    if (state->release_reserved()) {
                        boost::system::error_code again;
                        state->acceptor.accept(socket, again);
                        if (!again) take(socket);
                        break;
                    }
                    if (!waiting.empty()) {
                        drop(waiting.begin());
                        continue;
                    }
                    if (state->evict_oldest()) {
                        // Its thread closes it in a moment; one at a time, not all of them.
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                        continue;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    break;
                }
                return std::unexpected(qorva_base::Error(ec.message()));
            }
            take(socket);
        }
    }
}

} // namespace qorva_server
