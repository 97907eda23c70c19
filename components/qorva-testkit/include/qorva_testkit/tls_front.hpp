#pragma once
// TLS in front of a plain loopback server, for tests of clients that speak HTTPS or wss:// to a
// host: each connection's TLS ends here (with a certificate from `test_certificates()`, say) and
// its plain bytes go both ways to 127.0.0.1:<backend port>, where a LoopbackServer or a
// LoopbackWebSocketServer answers.
//
//     qorva_testkit::LoopbackWebSocketServer sockets(handler);
//     qorva_testkit::LoopbackTlsFront front(sockets.port(), certs.cert_file, certs.key_file);
//     client.connect("wss://127.0.0.1:" + std::to_string(front.port()));
//
// A connection whose handshake fails never reaches the backend. The front takes part in no ALPN.
// The destructor ends every connection and joins its threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

namespace qorva_testkit {

class LoopbackTlsFront {
public:
    /// Listens on 127.0.0.1 at a port of the system's choosing; throws std::runtime_error when
    /// the certificate or key does not load.
    LoopbackTlsFront(std::uint16_t backend_port, const std::filesystem::path& cert_file,
                     const std::filesystem::path& key_file);
    ~LoopbackTlsFront();
    LoopbackTlsFront(const LoopbackTlsFront&) = delete;
    LoopbackTlsFront& operator=(const LoopbackTlsFront&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    /// Connections accepted so far, and those whose handshake succeeded.
    [[nodiscard]] std::size_t connections() const;
    [[nodiscard]] std::size_t handshakes() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace qorva_testkit
