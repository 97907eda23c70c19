#pragma once
// The HTTP/1.1 request and response as the server's handlers see them.
//
//     qorva_server::http::Response answer(const qorva_server::http::Request& req) {
//         if (auto type = req.header("content-type")) ...;          // first such header, any case
//         return qorva_server::http::Response::text(200, "application/json", R"({"ok":true})");
//     }
//
// Header fields keep the order and the spelling in which they arrived. A streamed response
// (`stream` set) is sent with chunked transfer coding; each write of its ChunkWriter becomes one
// chunk on the wire, sent at once.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_server::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

/// The first value of `name` (compared without regard to ASCII case), or nothing.
[[nodiscard]] std::optional<std::string_view> find_header(const Headers& headers,
                                                          std::string_view name);

struct Request {
    std::string method; ///< as sent ("GET")
    std::string target; ///< the request target ("/sessions/a%20b?x=1")
    std::string path;   ///< the target before "?", not decoded
    std::string query;  ///< after "?", without it
    unsigned version = 11;
    Headers headers;
    std::string body;
    /// The body was larger than the server's limit and was not read; `body` is empty.
    bool body_over_limit = false;

    [[nodiscard]] std::optional<std::string_view> header(std::string_view name) const {
        return find_header(headers, name);
    }
};

/// Writes the chunks of a streamed body.
class ChunkWriter {
public:
    virtual ~ChunkWriter() = default;
    /// Sends `bytes` as one chunk (an empty text sends nothing); false once the peer is gone.
    virtual bool write(std::string_view bytes) = 0;
    /// True when the peer has closed the connection (checked without waiting).
    [[nodiscard]] virtual bool peer_gone() const = 0;
};

struct Response {
    std::uint16_t status = 200;
    /// Written in this order; Content-Length or Transfer-Encoding and Connection are added by
    /// the server.
    Headers headers;
    std::string body;
    /// When set, the body is this function's chunks; `body` is ignored. It returns when the
    /// stream has ended or a write failed.
    std::function<void(ChunkWriter&)> stream;

    /// A whole response with one Content-Type (none when `content_type` is empty).
    [[nodiscard]] static Response text(std::uint16_t status, std::string_view content_type,
                                       std::string body);
    /// A response with no body and no Content-Type (204, or a plain 404).
    [[nodiscard]] static Response empty(std::uint16_t status);
};

/// The standard reason phrase of `status` ("Not Found"), or "<unknown status code>".
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);

/// "%XX" sequences decoded; nothing when an escape is malformed.
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view text);

} // namespace qorva_server::http
