#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <list>
#include <mutex>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <qorva_testkit/websocket_server.hpp>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace qorva_testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct WsPeer::Impl {
    asio::io_context ioc{1};
    websocket::stream<tcp::socket> ws{ioc};
    beast::flat_buffer buffer;
    bool reading = false;
    std::optional<std::optional<std::string>> read_result; // inner nullopt: the stream ended
    std::atomic<bool> closed{false};
    std::size_t connection = 0;
    std::string target;

    void close_socket() {
        boost::system::error_code ec;
        ws.next_layer().close(ec);
        closed = true;
    }

    template <class Done> bool run(Done done, Clock::time_point deadline) {
        while (!done()) {
            if (closed && !reading) return false;
            if (ioc.stopped()) ioc.restart();
            if (ioc.run_one_until(deadline) == 0 && !done()) {
                if (Clock::now() >= deadline) return false;
                if (!reading) return false;
            }
        }
        return true;
    }
};

std::optional<std::string> WsPeer::read(std::chrono::milliseconds timeout) {
    Impl& s = *m_impl;
    if (s.closed && !s.read_result) return std::nullopt;
    if (!s.reading && !s.read_result) {
        s.reading = true;
        s.ws.async_read(s.buffer, [&s](boost::system::error_code ec, std::size_t) {
            s.reading = false;
            if (ec) {
                s.read_result = std::optional<std::string>();
                s.closed = true;
                return;
            }
            s.read_result = std::optional<std::string>(beast::buffers_to_string(s.buffer.data()));
            s.buffer.consume(s.buffer.size());
        });
    }
    s.run([&] { return s.read_result.has_value(); }, Clock::now() + timeout);
    if (!s.read_result) return std::nullopt;
    auto result = std::move(*s.read_result);
    s.read_result.reset();
    return result;
}

bool WsPeer::send_text(std::string_view text) {
    Impl& s = *m_impl;
    if (s.closed) return false;
    bool done = false;
    boost::system::error_code ec;
    s.ws.text(true);
    s.ws.async_write(asio::buffer(text.data(), text.size()),
                     [&](boost::system::error_code e, std::size_t) {
                         ec = e;
                         done = true;
                     });
    while (!done) {
        if (s.ioc.stopped()) s.ioc.restart();
        if (s.ioc.run_one() == 0) break;
    }
    if (!done) {
        s.close_socket();
        while (!done && s.ioc.run_one() > 0) {
        }
        return false;
    }
    return !ec;
}

void WsPeer::send_close() {
    Impl& s = *m_impl;
    if (s.closed) return;
    bool done = false;
    s.ws.async_close(websocket::close_code::normal,
                     [&](boost::system::error_code) { done = true; });
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (!done && Clock::now() < deadline) {
        if (s.ioc.stopped()) s.ioc.restart();
        if (s.ioc.run_one_until(deadline) == 0 && !done && !s.reading) break;
    }
    s.close_socket();
    while (!done && s.ioc.run_one() > 0) {
    }
}

bool WsPeer::closed() const {
    return m_impl->closed;
}
std::size_t WsPeer::connection() const {
    return m_impl->connection;
}
const std::string& WsPeer::target() const {
    return m_impl->target;
}

struct LoopbackWebSocketServer::State {
    Handler handler;
    asio::io_context accept_ioc{1};
    tcp::acceptor acceptor{accept_ioc};
    std::uint16_t port = 0;
    int stop_fd = -1;
    std::atomic<bool> stopping{false};
    std::thread listener;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::list<std::thread> threads;
    std::list<WsPeer::Impl*> live;
    std::size_t accepted = 0;
    std::size_t upgraded = 0;

    void serve(int fd, std::size_t index) {
        WsPeer::Impl impl;
        impl.connection = index;
        boost::system::error_code ec;
        impl.ws.next_layer().assign(tcp::v4(), fd, ec);
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            live.push_back(&impl);
        }
        struct Unlist {
            State* state;
            WsPeer::Impl* impl;
            ~Unlist() {
                std::lock_guard lock(state->mutex);
                state->live.remove(impl);
            }
        } unlist{this, &impl};
        beast::http::request<beast::http::string_body> request;
        bool done = false;
        beast::http::async_read(impl.ws.next_layer(), impl.buffer, request,
                                [&](boost::system::error_code e, std::size_t) {
                                    ec = e;
                                    done = true;
                                });
        impl.run([&] { return done; }, Clock::now() + std::chrono::seconds(10));
        if (!done || ec) return;
        impl.target = std::string(request.target());
        done = false;
        impl.ws.async_accept(request, [&](boost::system::error_code e) {
            ec = e;
            done = true;
        });
        impl.run([&] { return done; }, Clock::now() + std::chrono::seconds(10));
        if (!done || ec) return;
        impl.buffer.clear();
        {
            std::lock_guard lock(mutex);
            ++upgraded;
        }
        cv.notify_all();
        WsPeer peer(impl);
        handler(peer);
        impl.close_socket();
        while (impl.reading && impl.ioc.run_one() > 0) {
        }
    }

    void listen() {
        const int listen_fd = acceptor.native_handle();
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (stopping || (fds[1].revents & POLLIN) != 0) return;
            boost::system::error_code ec;
            tcp::socket socket(accept_ioc);
            acceptor.accept(socket, ec);
            if (ec) continue;
            const int fd = socket.release(ec);
            if (ec) continue;
            std::lock_guard lock(mutex);
            const std::size_t index = ++accepted;
            threads.emplace_back([this, fd, index] { serve(fd, index); });
        }
    }
};

LoopbackWebSocketServer::LoopbackWebSocketServer(Handler handler)
    : m_state(std::make_shared<State>()) {
    State& s = *m_state;
    s.handler = std::move(handler);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    s.acceptor.open(endpoint.protocol());
    s.acceptor.set_option(tcp::acceptor::reuse_address(true));
    s.acceptor.bind(endpoint);
    s.acceptor.listen();
    s.acceptor.non_blocking(true);
    s.port = s.acceptor.local_endpoint().port();
    s.stop_fd = ::eventfd(0, EFD_CLOEXEC);
    s.listener = std::thread([&s] { s.listen(); });
}

LoopbackWebSocketServer::~LoopbackWebSocketServer() {
    State& s = *m_state;
    s.stopping = true;
    const std::uint64_t one = 1;
    (void)!::write(s.stop_fd, &one, sizeof one);
    s.listener.join();
    {
        std::lock_guard lock(s.mutex);
        for (auto* peer : s.live) {
            asio::post(peer->ioc, [peer] { peer->close_socket(); });
            peer->closed = true;
        }
    }
    for (;;) {
        std::thread thread;
        {
            std::lock_guard lock(s.mutex);
            if (s.threads.empty()) break;
            thread = std::move(s.threads.front());
            s.threads.pop_front();
        }
        thread.join();
    }
    ::close(s.stop_fd);
}

std::string LoopbackWebSocketServer::url() const {
    return "ws://127.0.0.1:" + std::to_string(m_state->port);
}
std::uint16_t LoopbackWebSocketServer::port() const {
    return m_state->port;
}
std::size_t LoopbackWebSocketServer::connections() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->upgraded;
}
bool LoopbackWebSocketServer::wait_for_connections(std::size_t count,
                                                   std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->cv.wait_for(lock, timeout, [&] { return m_state->upgraded >= count; });
}

// ---- the scripted gateway ----

struct ScriptedDiscordGateway::State {
    std::vector<GatewaySessionScript> sessions;
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::vector<GatewayFrame> frames;
    std::vector<std::string> targets;

    void record(std::size_t connection, std::string text) {
        {
            std::lock_guard lock(mutex);
            frames.push_back({connection, std::move(text), Clock::now()});
        }
        cv.notify_all();
    }

    static void finish(WsPeer& peer, GatewaySessionScript::End end) {
        if (end == GatewaySessionScript::End::Close) peer.send_close();
    }

    void play(WsPeer& peer) {
        {
            std::lock_guard lock(mutex);
            targets.push_back(peer.target());
        }
        const auto& script = sessions.empty()
                                 ? GatewaySessionScript{}
                                 : sessions[std::min(peer.connection(), sessions.size()) - 1];
        for (const auto& frame : script.on_open)
            peer.send_text(frame);
        if (script.on_open.empty() && script.end != GatewaySessionScript::End::Hold) {
            finish(peer, script.end);
            return;
        }
        std::size_t heartbeats = 0;
        while (!peer.closed()) {
            auto frame = peer.read(std::chrono::milliseconds(200));
            if (!frame) continue;
            record(peer.connection(), *frame);
            const auto value = nlohmann::json::parse(*frame, nullptr, false);
            if (!value.is_object() || !value.contains("op") || !value["op"].is_number()) continue;
            const auto op = value["op"].get<int>();
            if (op == 2) {
                for (const auto& next : script.after_identify)
                    peer.send_text(next);
                if (script.end != GatewaySessionScript::End::Hold &&
                    script.heartbeats_before_end == 0) {
                    finish(peer, script.end);
                    return;
                }
            } else if (op == 1) {
                ++heartbeats;
                if (script.ack_heartbeats) peer.send_text(R"({"op":11})");
                if (script.end != GatewaySessionScript::End::Hold &&
                    script.heartbeats_before_end > 0 &&
                    heartbeats >= script.heartbeats_before_end) {
                    finish(peer, script.end);
                    return;
                }
            }
        }
    }
};

ScriptedDiscordGateway::ScriptedDiscordGateway(std::vector<GatewaySessionScript> sessions)
    : m_state(std::make_shared<State>()) {
    m_state->sessions = std::move(sessions);
    m_server = std::make_unique<LoopbackWebSocketServer>(
        [state = m_state](WsPeer& peer) { state->play(peer); });
}

ScriptedDiscordGateway::~ScriptedDiscordGateway() {
    m_server.reset();
}

std::string ScriptedDiscordGateway::url() const {
    return m_server->url();
}
std::size_t ScriptedDiscordGateway::connections() const {
    return m_server->connections();
}

std::vector<GatewayFrame> ScriptedDiscordGateway::frames() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->frames;
}

bool ScriptedDiscordGateway::wait_until(
    const std::function<bool(const std::vector<GatewayFrame>&)>& done,
    std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->cv.wait_for(lock, timeout, [&] { return done(m_state->frames); });
}

std::vector<std::string> ScriptedDiscordGateway::targets() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->targets;
}

} // namespace qorva_testkit
