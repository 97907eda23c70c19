// The HTTP layer over a real loopback socket, spoken to byte by byte.

#include "http/fixture.hpp"

#include <qorva_server/http/router.hpp>
#include <qorva_server/http/server.hpp>
#include <qorva_server/listener.hpp>

#include <gtest/gtest.h>


#include <string>

namespace qorva_server::http {
namespace {

// Sends raw requests through a served router and compares the answers as text, often the whole
// reply, so header order, framing and connection closing are all pinned. Each exchange ends when
// the server closes, so the last request in it either asks for a close or provokes one. The first
// test covers routing and keep-alive, the second header order and size limits, the third requests
// whose framing is ambiguous. In the third, extra bytes after a request show whether the server
// read on when it had to stop.
TEST(HttpServer, KeepsConnectionsAliveAndAnswersByPathAndMethod) {
    // The handler holds the router by reference, so the router is declared before the server and
    // destroyed after it.
    Router router = sample_router();
    Served served([&router](const Request& r) { return router.handle(r); });
    // Both requests go out in one write. The first does not ask for a close, so the second must be
    // answered on the same connection. The escaped slash stays inside one path segment and is
    // decoded afterwards: a%2Fb arrives as the single item a/b.
    const std::string two = served.exchange("GET /items/a%2Fb HTTP/1.1\r\nHost: x\r\n\r\n"
                                            "POST /items HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc");
    // Nothing separates the two answers but the first one's length: "item a/b" is 8 bytes, and the
    // next status line follows directly.
    EXPECT_EQ(two, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 8\r\n\r\nitem a/b"
                   "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 7\r\nConnection: close\r\n\r\ngot abc");
    // HEAD reports the length GET would have, 6 for "item x", but sends no body.
    EXPECT_EQ(served.exchange("HEAD /items/x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: close\r\n\r\n");
    // The path is known but not for this method, so the answer is 405 with the permitted method in
    // Allow, not 404.
    EXPECT_EQ(served.exchange("DELETE /items HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(served.exchange("GET /elsewhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    // Each chunk size counts the newline in the data: "one" plus a line feed is 4. The zero chunk
    // ends the body.
    EXPECT_EQ(served.exchange("GET /stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\nConnection: "
              "close\r\n\r\n4\r\none\n\r\n4\r\ntwo\n\r\n0\r\n\r\n");
    // A chunked request body is read whole.
    EXPECT_NE(served.exchange("POST /items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                              "2\r\nab\r\n1\r\nc\r\n0\r\n\r\n")
                  .find("got abc"),
              std::string::npos);
}

TEST(HttpServer, HeadersKeepTheirOrderAndLimitsAreEnforced) {
    // Written by the handler and read here only once the exchange has returned its answer.
    std::string seen;
    bool over = false;
    Served served(
        [&](const Request& r) {
            seen.clear();
            for (const auto& [name, value] : r.headers) seen += name + "=" + value + ";";
            // An oversized body does not stop the handler from running; it learns of it through
            // this flag and still chooses the answer.
            over = r.body_over_limit;
            return Response::empty(204);
        },
        ServerLimits{.max_header_bytes = 1024, .max_body_bytes = 8, .max_connections = 4,
                     .idle_timeout = std::chrono::milliseconds(5000)});
    EXPECT_EQ(served.exchange("GET / HTTP/1.1\r\nzeta: 1\r\nHost: x\r\nalpha: 2\r\nConnection: close\r\n\r\n"),
              "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(seen, "zeta=1;Host=x;alpha=2;Connection=close;");
    // The declared 100 bytes exceed the limit of 8 and only 10 are sent. The handler's 204 still
    // goes out, with a close the client never asked for.
    EXPECT_EQ(served.exchange("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"),
              "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(over);
    // The 2000-byte value alone passes the 1024-byte header limit.
    const std::string big = served.exchange("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(2000, 'a') + "\r\n\r\n");
    EXPECT_TRUE(big.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << big;
    const std::string bad = served.exchange("NOT HTTP\r\n\r\n");
    EXPECT_TRUE(bad.starts_with("HTTP/1.1 400 Bad Request\r\n")) << bad;
}

} // namespace

namespace server_test {

/// The one answer a request whose framing is refused gets, before the connection closes.
inline std::string framing_refusal(std::string_view why) {
    // The length is computed from the full body: for "more than one Host header" it is 13 + 25 =
    // 38.
    const std::string body = "bad request: " + std::string(why);
    return "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace server_test

namespace {

TEST(HttpServer, FramingThatAReaderInFrontCouldTakeOtherwiseIsRefusedAndTheConnectionCloses) {
    using server_test::framing_refusal;
    Router router = sample_router();
    Served served([&router](const Request& r) { return router.handle(r); });
    // Bytes that would be answered as a request of their own if the body were framed as empty.
    const std::string smuggled = "GET /items/smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string not_chunked = framing_refusal("Transfer-Encoding does not end in chunked");
    // The match must be on a whole final coding: "xchunked" merely ends in the word, and "chunked,
    // chunked" is refused although chunked comes last.
    for (const std::string coding : {"gzip", "identity", "chunked, identity", "chunked, gzip", "xchunked",
                                     "\"chunked\"", "chunked, chunked", "chunked;", ""}) {
        // Equality with a single refusal also proves that the trailing GET got no answer, since
        // its 200 would follow.
        EXPECT_EQ(served.exchange("POST /items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " + coding + "\r\n\r\n" +
                                  smuggled),
                  not_chunked)
            << coding;
        // With a length as well the parser may find the conflict first; either way one refusal.
        const std::string with_length = served.exchange("POST /items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: " +
                                                        coding + "\r\nContent-Length: 2\r\n\r\nab" + smuggled);
        EXPECT_TRUE(with_length.starts_with("HTTP/1.1 400 Bad Request\r\n")) << coding << with_length;
        EXPECT_NE(with_length.find("\r\nConnection: close\r\n"), std::string::npos) << coding << with_length;
        // The search starts at 1 to skip the status line at 0, so any hit would be a second
        // answer.
        EXPECT_EQ(with_length.find("HTTP/1.1", 1), std::string::npos) << coding << with_length;
    }
    EXPECT_EQ(served.exchange("GET /items/1 HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + smuggled),
              framing_refusal("more than one Host header"));
    // Repeated lines are one list: chunked last across two lines frames the body, and a close
    // on a second Connection line closes.
    EXPECT_EQ(served.exchange("POST /items HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nConnection: keep-alive\r\n"
                              "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\nab\r\n0\r\n\r\n" +
                              smuggled),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: close\r\n\r\ngot ab");
    // The framing here is valid, yet the trailing request goes unanswered because the close takes
    // effect after the first answer.
    EXPECT_EQ(served.exchange("GET /items/1 HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n" +
                              smuggled),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: close\r\n\r\nitem 1");
    // An HTTP/1.0 client keeps its connection only when it asks to, on whichever line.
    EXPECT_EQ(served.exchange("GET /items/2 HTTP/1.0\r\nConnection: x\r\nConnection: keep-alive\r\n\r\n"
                              "GET /items/3 HTTP/1.0\r\n\r\n"),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\n\r\nitem 2"
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: close\r\n\r\nitem 3");
}

} // namespace
} // namespace qorva_server::http
