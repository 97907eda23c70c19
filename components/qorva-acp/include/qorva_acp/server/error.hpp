#pragma once
// The failures of the agent protocol, one kind each with its payload text.
//
//     auto e = qorva_acp::AcpError::session("session not found: " + id);
//     e.display();        // "session error: session not found: <id>"
//     e.http_status();    // 404 (a Session error whose own text holds "not found")
//     e.rpc_code();       // -32001

#include <cstdint>
#include <string>

namespace qorva_acp {

class AcpError {
public:
    enum class Kind { Transport, Protocol, Authentication, Session, Io, Json };

    [[nodiscard]] static AcpError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
    [[nodiscard]] static AcpError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
    [[nodiscard]] static AcpError authentication(std::string text) {
        return {Kind::Authentication, std::move(text)};
    }
    [[nodiscard]] static AcpError session(std::string text) { return {Kind::Session, std::move(text)}; }
    [[nodiscard]] static AcpError io(std::string text) { return {Kind::Io, std::move(text)}; }
    [[nodiscard]] static AcpError json(std::string text) { return {Kind::Json, std::move(text)}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The payload's own text, without the kind's prefix.
    [[nodiscard]] const std::string& message() const { return m_message; }
    /// "transport error: ", "protocol error: ", "authentication error: ", "session error: ",
    /// "io error: " or "json error: ", then the payload's text.
    [[nodiscard]] std::string display() const;

    /// 500, 400, 401, 404 or 400 (Session: 404 when the payload, lower-cased, holds "not found").
    [[nodiscard]] std::uint16_t http_status() const;
    /// -32603, -32600, -32002 or -32001.
    [[nodiscard]] std::int64_t rpc_code() const;

    friend bool operator==(const AcpError&, const AcpError&) = default;

private:
    AcpError(Kind kind, std::string message) : m_kind(kind), m_message(std::move(message)) {}
    Kind m_kind;
    std::string m_message;
};

} // namespace qorva_acp
