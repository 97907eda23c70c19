/*
 * Turns an error's kind and message into what a caller gets to see: a prefixed text, an HTTP
 * status and a JSON-RPC code. The three switches work on the same kind independently, so a new
 * kind needs a case in each of them.
 */
#include <qorva_acp/server/error.hpp>
#include <qorva_acp/records/tool.hpp>

#include <algorithm>

namespace qorva_acp {

std::string AcpError::display() const {
    std::string_view prefix;
    switch (m_kind) {
    case Kind::Transport: prefix = "transport error: "; break;
    case Kind::Protocol: prefix = "protocol error: "; break;
    case Kind::Authentication: prefix = "authentication error: "; break;
    case Kind::Session: prefix = "session error: "; break;
    case Kind::Io: prefix = "io error: "; break;
    case Kind::Json: prefix = "json error: "; break;
    }
    std::string out(prefix);
    out += m_message;
    return out;
}

std::uint16_t AcpError::http_status() const {
    switch (m_kind) {
    case Kind::Transport:
    case Kind::Io: return 500;
    case Kind::Protocol:
    case Kind::Json: return 400;
    case Kind::Authentication: return 401;
    // A session error has no kind of its own for an unknown id, so the status hangs on the
    // message: "session not found: s1" gives 404, other texts give 400.
    case Kind::Session: {
        std::string lower = m_message;
        // Lowers A to Z by hand, so that the process's locale has no say in the match.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
        });
        return lower.find("not found") != std::string::npos ? 404 : 400;
    }
    }
    // Reached when m_kind holds a value outside the cases above.
    return 500;
}

std::int64_t AcpError::rpc_code() const {
    switch (m_kind) {
    case Kind::Transport:
    case Kind::Io: return kInternalError;
    case Kind::Protocol:
    case Kind::Json: return kInvalidRequest;
    case Kind::Authentication: return kAuthenticationError;
    case Kind::Session: return kSessionError;
    }
    return kInternalError;
}

} // namespace qorva_acp
