#pragma once
// A WebSocket server on 127.0.0.1 for tests of WebSocket clients, and on it a scripted Discord
// gateway.
//
//     qorva_testkit::LoopbackWebSocketServer server([](qorva_testkit::WsPeer& peer) {
//         peer.send_text(R"({"op":10,"d":{"heartbeat_interval":1000}})");
//         while (auto frame = peer.read(std::chrono::seconds(5))) { ... }
//     });                                            // one handler call per connection
//     client.connect(server.url());                  // "ws://127.0.0.1:41234"
//
// Each connection runs the handler on its own thread; when the handler returns, the connection
// is dropped without a closing handshake. The destructor ends every wait of the handlers (reads
// return nothing, sends fail) and joins their threads. There is no TLS.
//
// ScriptedDiscordGateway plays the gateway's side of a session from a script per connection:
// HELLO, then it waits for IDENTIFY, sends the scripted frames, answers heartbeats with
// HEARTBEAT_ACK (or not), and ends as scripted (hold, Close frame, drop). Every frame a client
// sends is recorded with its connection number.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_testkit {

/// The server's side of one connection, used from its handler's thread.
class WsPeer {
public:
    struct Impl;
    explicit WsPeer(Impl& impl) : m_impl(&impl) {}

    /// The next data frame of the client; nothing when `timeout` passed, the client went away,
    /// sent a Close frame, or the server is stopping (then `closed()` is true).
    [[nodiscard]] std::optional<std::string> read(std::chrono::milliseconds timeout);
    /// Sends a text frame; false when the connection is gone.
    bool send_text(std::string_view text);
    /// Sends a Close frame (normal closure) and ends the connection.
    void send_close();
    [[nodiscard]] bool closed() const;
    /// 1 for the first connection the server accepted, 2 for the next, ...
    [[nodiscard]] std::size_t connection() const;
    /// The request target of the upgrade ("/?v=10&encoding=json").
    [[nodiscard]] const std::string& target() const;

private:
    Impl* m_impl;
};

class LoopbackWebSocketServer {
public:
    using Handler = std::function<void(WsPeer&)>;

    explicit LoopbackWebSocketServer(Handler handler);
    ~LoopbackWebSocketServer();
    LoopbackWebSocketServer(const LoopbackWebSocketServer&) = delete;
    LoopbackWebSocketServer& operator=(const LoopbackWebSocketServer&) = delete;

    /// "ws://127.0.0.1:<port>".
    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::uint16_t port() const;
    /// Connections whose upgrade succeeded so far.
    [[nodiscard]] std::size_t connections() const;
    [[nodiscard]] bool wait_for_connections(std::size_t count,
                                            std::chrono::milliseconds timeout) const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

/// What the gateway does on one connection.
struct GatewaySessionScript {
    /// Frames sent as soon as the connection is open (normally one HELLO). Empty: nothing.
    std::vector<std::string> on_open = {R"({"op":10,"d":{"heartbeat_interval":45000}})"};
    /// Frames sent once the client's IDENTIFY (op 2) has arrived.
    std::vector<std::string> after_identify;
    /// Answer each heartbeat (op 1) with HEARTBEAT_ACK (op 11).
    bool ack_heartbeats = true;
    enum class End {
        Hold,  ///< keep the connection open until the client leaves or the server stops
        Close, ///< send a Close frame after the scripted frames
        Drop,  ///< drop the TCP connection after the scripted frames
    };
    End end = End::Hold;
    /// Frames sent after this many heartbeats have arrived (then `end` applies again).
    std::size_t heartbeats_before_end = 0;
};

/// One frame a client sent.
struct GatewayFrame {
    std::size_t connection = 0;
    std::string text;
    std::chrono::steady_clock::time_point at;
};

class ScriptedDiscordGateway {
public:
    /// Connection i plays sessions[i]; later connections play the last one.
    explicit ScriptedDiscordGateway(std::vector<GatewaySessionScript> sessions);
    ~ScriptedDiscordGateway();

    [[nodiscard]] std::string url() const;
    [[nodiscard]] std::size_t connections() const;
    /// Every frame received so far, in arrival order.
    [[nodiscard]] std::vector<GatewayFrame> frames() const;
    /// Waits until `done(frames())` holds; false on timeout.
    [[nodiscard]] bool wait_until(const std::function<bool(const std::vector<GatewayFrame>&)>& done,
                                  std::chrono::milliseconds timeout) const;
    /// The request targets of the connections, in order.
    [[nodiscard]] std::vector<std::string> targets() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
    std::unique_ptr<LoopbackWebSocketServer> m_server;
};

} // namespace qorva_testkit
