// The HTTP/1.1 server's request reader: whatever a peer sends on a connection (pipelined
// requests, chunked bodies, oversized heads and bodies, a close half-way), the connection ends
// once the peer stops sending, every request reaching the handler is whole and within the
// limits, and every answer on the wire starts with a status line.

#include "support/fuzz.hpp"

#include <qorva_server/connection.hpp>
#include <qorva_server/http/server.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace http = qorva_server::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = qorva_fuzz::text_of(data, size);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    // The peer's bytes are all sent before the server reads (a fuzz input fits the socket's
    // buffer); its closing the sending side is what ends the connection.
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fds[1], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);

    const http::ServerLimits limits{.max_header_bytes = 1024, .max_body_bytes = 512,
                                    .max_connections = 1, .idle_timeout = std::chrono::milliseconds(2000)};
    // The answers are read as they are written, so that many of them never fill the socket.
    std::string answers;
    std::thread reader([&answers, fd = fds[1]] {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answers.append(buffer, static_cast<std::size_t>(n));
        }
    });
    std::size_t requests = 0;
    {
        qorva_server::Connection conn(fds[0]);
        http::serve_connection(conn, [&](const http::Request& request) {
            ++requests;
            qorva_fuzz::check(!request.method.empty(), "a request has a method");
            qorva_fuzz::check(!request.target.empty(), "a request has a target");
            qorva_fuzz::check(request.path + (request.target.find('?') == std::string::npos ? "" : "?" + request.query) ==
                                  request.target,
                              "path and query make up the target");
            qorva_fuzz::check(request.body.size() <= limits.max_body_bytes, "a body within the limit");
            qorva_fuzz::check(!request.body_over_limit || request.body.empty(), "a body over the limit is not read");
            // Streamed and whole answers alike.
            if (request.path == "/stream") {
                http::Response streamed;
                streamed.stream = [](http::ChunkWriter& out) { (void)out.write("data: x\n\n"); };
                return streamed;
            }
            return http::Response::text(200, "text/plain", request.body);
        }, limits);
    }
    // The server's side is closed: the reader has met the end of what it wrote.
    reader.join();
    ::close(fds[1]);
    qorva_fuzz::check(answers.empty() || answers.starts_with("HTTP/1.1 "), "answers start with a status line");
    qorva_fuzz::check(requests == 0 || !answers.empty(), "every handled request is answered");
    return 0;
}
