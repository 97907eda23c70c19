// HTTP/2 over a real loopback socket: libcurl's HTTP/2 client with prior knowledge and through
// the h2c upgrade, and a small nghttp2 client where a test must steer windows and streams.

#include "http/fixture.hpp"

#include <qorva_server/http/router.hpp>
#include <qorva_server/http/server.hpp>
#include <qorva_server/listener.hpp>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qorva_server::http {
namespace {

enum class Mode { PriorKnowledge, Upgrade };

struct Reply {
    CURLcode code = CURLE_OK;
    long status = 0;
    long version = 0; // CURL_HTTP_VERSION_*
    std::string head;
    std::string body;
};

std::size_t append_to(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

// One transfer's easy handle and what it collects; the handle is freed with the object.
class Transfer {
public:
    Transfer(const std::string& url, Mode mode, const std::string& method, const std::string& body = {},
             std::vector<std::string> headers = {})
        : m_easy(curl_easy_init()), m_body(body) {
        curl_easy_setopt(m_easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(m_easy, CURLOPT_HTTP_VERSION,
                         mode == Mode::PriorKnowledge ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2_0);
        curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &append_to);
        curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, &reply.body);
        curl_easy_setopt(m_easy, CURLOPT_HEADERFUNCTION, &append_to);
        curl_easy_setopt(m_easy, CURLOPT_HEADERDATA, &reply.head);
        curl_easy_setopt(m_easy, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(m_easy, CURLOPT_PIPEWAIT, 1L);
        curl_easy_setopt(m_easy, CURLOPT_PROXY, "");
        if (method == "HEAD") {
            curl_easy_setopt(m_easy, CURLOPT_NOBODY, 1L);
        } else if (method == "POST") {
            curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, m_body.c_str());
            curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(m_body.size()));
        } else if (method != "GET") {
            curl_easy_setopt(m_easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        for (const auto& h : headers) m_headers = curl_slist_append(m_headers, h.c_str());
        if (m_headers) curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
    }
    ~Transfer() {
        curl_easy_cleanup(m_easy);
        curl_slist_free_all(m_headers);
    }
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* handle() const { return m_easy; }
    /// Reads the status and protocol version once the transfer is over.
    void finished(CURLcode code) {
        reply.code = code;
        curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &reply.status);
        curl_easy_getinfo(m_easy, CURLINFO_HTTP_VERSION, &reply.version);
    }
    Reply perform() {
        finished(curl_easy_perform(m_easy));
        return reply;
    }
    Reply reply;

private:
    CURL* m_easy;
    std::string m_body;
    curl_slist* m_headers = nullptr;
};

// A small HTTP/2 client on nghttp2 for what a test must steer itself: windows that fill because
// the client does not read, and more streams at once than the server allows.
class RawClient {
public:
    struct Exchange {
        std::string method = "GET";
        std::string path = "/";
        std::vector<std::pair<std::string, std::string>> headers{};
        std::string body{};
        /// The body is announced (no END_STREAM on the head) but never sent.
        bool hold_body = false;
        std::size_t body_sent = 0;
        int status = 0;
        std::string answer{};
        bool closed = false;
        std::uint32_t error = 0;
    };

    /// `window`: the initial window of every stream; with `auto_window` off, received bytes
    /// open the window again only through `consume`.
    RawClient(std::uint16_t port, std::uint32_t window, bool auto_window = true) {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
        EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        nghttp2_session_callbacks* callbacks = nullptr;
        nghttp2_session_callbacks_new(&callbacks);
        nghttp2_session_callbacks_set_on_header_callback(
            callbacks, +[](nghttp2_session* s, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                           const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void*) {
                auto* e = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(s, frame->hd.stream_id));
                if (e && std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status")
                    e->status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
                return 0;
            });
        nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
            callbacks, +[](nghttp2_session* s, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void*) {
                if (auto* e = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(s, id)))
                    e->answer.append(reinterpret_cast<const char*>(data), len);
                return 0;
            });
        nghttp2_session_callbacks_set_on_stream_close_callback(
            callbacks, +[](nghttp2_session* s, std::int32_t id, std::uint32_t error, void*) {
                if (auto* e = static_cast<Exchange*>(nghttp2_session_get_stream_user_data(s, id))) {
                    e->closed = true;
                    e->error = error;
                }
                return 0;
            });
        nghttp2_option* option = nullptr;
        nghttp2_option_new(&option);
        if (!auto_window) nghttp2_option_set_no_auto_window_update(option, 1);
        nghttp2_session_client_new2(&m_session, callbacks, this, option);
        nghttp2_option_del(option);
        nghttp2_session_callbacks_del(callbacks);
        const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
        nghttp2_submit_settings(m_session, NGHTTP2_FLAG_NONE, settings, 1);
    }
    ~RawClient() {
        nghttp2_session_del(m_session);
        ::close(m_fd);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    void submit(Exchange& e) {
        std::vector<std::pair<std::string, std::string>> fields = {
            {":method", e.method}, {":path", e.path}, {":scheme", "http"}, {":authority", "127.0.0.1"}};
        fields.insert(fields.end(), e.headers.begin(), e.headers.end());
        std::vector<nghttp2_nv> nva;
        for (auto& [name, value] : fields)
            nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                           name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
        nghttp2_data_provider body{};
        body.source.ptr = &e;
        body.read_callback = +[](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                 std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
            auto& x = *static_cast<Exchange*>(source->ptr);
            if (x.hold_body) return NGHTTP2_ERR_DEFERRED;
            const std::size_t n = std::min(length, x.body.size() - x.body_sent);
            std::memcpy(buf, x.body.data() + x.body_sent, n);
            x.body_sent += n;
            if (x.body_sent == x.body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
            return static_cast<ssize_t>(n);
        };
        const std::int32_t id =
            nghttp2_submit_request(m_session, nullptr, nva.data(), nva.size(),
                                   e.body.empty() && !e.hold_body ? nullptr : &body, &e);
        EXPECT_GT(id, 0);
        m_ids.emplace_back(id, &e);
    }
    /// Cancels the stream of `e`.
    void reset(const Exchange& e) {
        for (const auto& [id, x] : m_ids)
            if (x == &e) nghttp2_submit_rst_stream(m_session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    /// Gives `n` bytes of stream `id`'s answer back to the windows.
    void consume(const Exchange& e, std::size_t n) {
        for (const auto& [id, x] : m_ids)
            if (x == &e) nghttp2_session_consume(m_session, id, n);
    }
    /// Sends and receives until `done` holds or `limit` passes; the value of `done` at the end.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + limit;
        char buf[16384];
        while (!done() && std::chrono::steady_clock::now() < until) {
            const std::uint8_t* data = nullptr;
            for (ssize_t n; (n = nghttp2_session_mem_send(m_session, &data)) > 0;)
                if (::send(m_fd, data, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) return done();
            pollfd p{m_fd, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const ssize_t got = ::recv(m_fd, buf, sizeof buf, 0);
            if (got <= 0) break;
            if (nghttp2_session_mem_recv(m_session, reinterpret_cast<const std::uint8_t*>(buf), static_cast<std::size_t>(got)) < 0)
                break;
        }
        return done();
    }
    /// The server's value of a setting once its SETTINGS frame has arrived.
    std::uint32_t server_setting(nghttp2_settings_id id) const { return nghttp2_session_get_remote_settings(m_session, id); }

private:
    int m_fd = -1;
    nghttp2_session* m_session = nullptr;
    std::vector<std::pair<std::int32_t, Exchange*>> m_ids;
};

/// The sample routes, and two that show what a stream's request looked like to the handler.
Router h2_router() {
    Router router = sample_router();
    router.add("GET", "/seen", [](const Request& r, const PathParams&) {
        Response out = Response::text(200, "text/plain", "host " + std::string(r.header("host").value_or("")));
        out.headers.emplace_back("X-Seen-Version", std::to_string(r.version));
        out.headers.emplace_back("Connection", "keep-alive");
        return out;
    });
    router.add("POST", "/limited", [](const Request& r, const PathParams&) {
        if (r.body_over_limit) return Response::text(413, "text/plain", "too big");
        return Response::text(200, "text/plain", "took " + r.body);
    });
    return router;
}

TEST(Http2Server, PriorKnowledgeAndTheUpgradeServeEveryKindOfAnswer) {
    Router router = h2_router();
    Served served([&router](const Request& r) { return router.handle(r); });
    struct Case {
        std::string method, path, body;
        long status;
        std::string answer;
        std::string head_line; // a header line the answer carries ("" for none to check)
    } cases[] = {
        {"GET", "/items/a%2Fb", "", 200, "item a/b", "content-type: text/plain\r\n"},
        {"GET", "/seen", "", 200, "host 127.0.0.1:", "x-seen-version: "},
        {"POST", "/items", "abc", 200, "got abc", "content-length: 7\r\n"},
        {"GET", "/stream", "", 200, "one\ntwo\n", "content-type: text/event-stream\r\n"},
        {"HEAD", "/items/x", "", 200, "", "content-length: "},
        {"DELETE", "/items", "", 405, "", "allow: POST\r\n"},
        {"GET", "/elsewhere", "", 404, "", "content-length: 0\r\n"},
    };
    for (Mode mode : {Mode::PriorKnowledge, Mode::Upgrade}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.method + " " + c.path + (mode == Mode::Upgrade ? " upgrade" : " prior knowledge"));
            Transfer transfer(served.url + c.path, mode, c.method, c.body);
            const Reply reply = transfer.perform();
            ASSERT_EQ(reply.code, CURLE_OK) << curl_easy_strerror(reply.code);
            EXPECT_EQ(reply.version, CURL_HTTP_VERSION_2_0);
            EXPECT_EQ(reply.status, c.status);
            EXPECT_TRUE(reply.body.starts_with(c.answer)) << reply.body;
            EXPECT_NE(reply.head.find(c.head_line), std::string::npos) << reply.head;
            // Fields of an HTTP/1.1 connection never travel in an HTTP/2 answer.
            EXPECT_EQ(reply.head.find("connection:"), std::string::npos) << reply.head;
            EXPECT_EQ(reply.head.find("transfer-encoding:"), std::string::npos) << reply.head;
            if (mode == Mode::Upgrade) {
                EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << reply.head;
            }
        }
    }
    Transfer seen(served.url + "/seen", Mode::PriorKnowledge, "GET");
    EXPECT_NE(seen.perform().head.find("x-seen-version: 20\r\n"), std::string::npos);
}

TEST(Http2Server, StreamedBodiesKeepToTheWindowsAndEndWithTheirStreams) {
    constexpr std::size_t kChunk = 1024;
    constexpr std::size_t kChunks = 1024; // 1 MiB through a window of 16 KiB
    constexpr std::uint32_t kWindow = 16384;
    std::atomic<std::size_t> written{0};
    std::mutex mutex;
    std::condition_variable changed;
    int ended = 0;
    Router router;
    router.add("GET", "/big", [&](const Request&, const PathParams&) {
        Response r;
        r.stream = [&](ChunkWriter& out) {
            for (std::size_t i = 0; i < kChunks; ++i) {
                if (!out.write(std::string(kChunk, static_cast<char>('a' + i % 26)))) return;
                written += kChunk;
            }
        };
        return r;
    });
    router.add("GET", "/endless", [&](const Request&, const PathParams&) {
        Response r;
        r.stream = [&](ChunkWriter& out) {
            while (out.write(std::string(kChunk, 'x'))) {
            }
            EXPECT_TRUE(out.peer_gone());
            std::lock_guard lock(mutex);
            ++ended;
            changed.notify_all();
        };
        return r;
    });
    Served served([&router](const Request& r) { return router.handle(r); });
    auto ended_count = [&] {
        std::lock_guard lock(mutex);
        return ended;
    };
    {
        RawClient client(served.port(), kWindow,
                         false);
        RawClient::Exchange big{.path = "/big"};
        client.submit(big);
        // The client gives nothing back to its window: the server sends exactly the window and
        // its writer waits with at most one stream buffer (64 KiB) and a chunk in hand.
        ASSERT_TRUE(client.pump([&] { return big.answer.size() >= kWindow; }));
        client.pump([] { return false; }, std::chrono::milliseconds(300));
        EXPECT_EQ(big.answer.size(), kWindow);
        EXPECT_LE(written.load(), kWindow + (64u << 10) + 2 * kChunk);
        // Read as it comes, the whole body arrives in order.
        std::size_t consumed = 0;
        EXPECT_TRUE(client.pump([&] {
            client.consume(big, big.answer.size() - consumed);
            consumed = big.answer.size();
            return big.closed;
        }));
        EXPECT_EQ(big.status, 200);
        EXPECT_EQ(big.error, 0u);
        ASSERT_EQ(big.answer.size(), kChunk * kChunks);
        for (std::size_t i = 0; i < kChunks; ++i)
            ASSERT_EQ(big.answer.substr(i * kChunk, kChunk), std::string(kChunk, static_cast<char>('a' + i % 26))) << i;

        // A stream the client cancels ends its writer; the connection serves on.
        RawClient::Exchange cancelled{.path = "/endless"};
        client.submit(cancelled);
        ASSERT_TRUE(client.pump([&] { return !cancelled.answer.empty(); }));
        client.reset(cancelled);
        EXPECT_TRUE(client.pump([&] { return ended_count() == 1; }));
        RawClient::Exchange after{.path = "/endless"};
        client.submit(after);
        ASSERT_TRUE(client.pump([&] { return !after.answer.empty(); }));
    }
    // The client went away with a stream open: that writer ends as well.
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return ended == 2; }));
}

TEST(Http2Server, LimitsHoldPerStreamAndStreamsAreCappedPerConnection) {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t running = 0;
    std::size_t most = 0;
    std::size_t seen = 0;
    Router router = h2_router();
    router.add("GET", "/slow", [&](const Request&, const PathParams&) {
        std::unique_lock lock(mutex);
        ++seen;
        most = std::max(most, ++running);
        changed.notify_all();
        // Each handler stays until every request came in (or a while has passed), so that the
        // streams overlap as far as the server lets them.
        changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return seen >= 6; });
        --running;
        return Response::text(200, "text/plain", "slow");
    });
    Served served([&router](const Request& r) { return router.handle(r); },
                  ServerLimits{.max_header_bytes = 1024, .max_body_bytes = 1024, .max_connections = 16,
                               .max_concurrent_streams = 2, .idle_timeout = std::chrono::milliseconds(5000)});
    RawClient client(served.port(), 65535);
    ASSERT_TRUE(client.pump([&] { return client.server_setting(NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS) == 2; }));
    EXPECT_EQ(client.server_setting(NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE), 1024u);

    // Bodies over the limit (announced, or found out as they arrive) and a head over the limit
    // are refused on their own streams; the streams beside them are answered as usual.
    using Exchange = RawClient::Exchange;
    Exchange announced{.method = "POST", .path = "/limited", .headers = {{"content-length", "4096"}},
                       .body = std::string(4096, 'b')};
    Exchange unannounced{.method = "POST", .path = "/limited", .body = std::string(4096, 'c')};
    Exchange fitting{.method = "POST", .path = "/limited", .body = "small"};
    Exchange long_head{.path = "/items/h", .headers = {{"x-long", std::string(2000, 'h')}}};
    Exchange plain{.path = "/items/p"};
    std::vector<Exchange*> all = {&announced, &unannounced, &fitting, &long_head, &plain};
    for (auto* e : all) client.submit(*e);
    EXPECT_TRUE(client.pump([&] { return std::all_of(all.begin(), all.end(), [](auto* e) { return e->closed; }); }));
    EXPECT_EQ(announced.status, 413);
    EXPECT_EQ(announced.answer, "too big");
    EXPECT_EQ(unannounced.status, 413);
    EXPECT_EQ(unannounced.answer, "too big");
    EXPECT_EQ(fitting.status, 200);
    EXPECT_EQ(fitting.answer, "took small");
    EXPECT_EQ(long_head.status, 431);
    EXPECT_EQ(long_head.answer, "request header fields too large");
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(plain.answer, "item p");

    // Six requests on a connection that allows two streams at once: all answered, never more
    // than two handlers at a time.
    std::vector<Exchange> six(6, Exchange{.path = "/slow"});
    for (auto& e : six) client.submit(e);
    EXPECT_TRUE(client.pump([&] { return std::all_of(six.begin(), six.end(), [](auto& e) { return e.closed; }); }));
    for (const auto& e : six) {
        EXPECT_EQ(e.status, 200);
        EXPECT_EQ(e.answer, "slow");
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, 6u);
    EXPECT_EQ(most, 2u);
}

std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

TEST(Http2Server, HandlersRunOnThreadsTheConnectionKeepsAndLetsGo) {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<pid_t> threads; // kernel thread ids, which a new thread does not take over
    std::size_t holding = 0;
    bool release = false;
    Router router = h2_router();
    router.add("GET", "/where", [&](const Request&, const PathParams&) {
        std::lock_guard lock(mutex);
        threads.insert(::gettid());
        return Response::text(200, "text/plain", "here");
    });
    router.add("GET", "/hold", [&](const Request&, const PathParams&) {
        std::unique_lock lock(mutex);
        threads.insert(::gettid());
        ++holding;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
        return Response::text(200, "text/plain", "held");
    });
    const std::size_t before = thread_count();
    {
        Served served([&router](const Request& r) { return router.handle(r); },
                      ServerLimits{.max_concurrent_streams = 2, .idle_timeout = std::chrono::milliseconds(5000)});
        RawClient client(served.port(), 65535);
        using Exchange = RawClient::Exchange;

        // One stream after another: one thread serves them all.
        for (int i = 0; i < 4; ++i) {
            Exchange e{.path = "/where"};
            client.submit(e);
            ASSERT_TRUE(client.pump([&] { return e.closed; }));
            EXPECT_EQ(e.answer, "here");
        }
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(threads.size(), 1u);
        }

        // Streams reset while their handlers still run: the streams after them wait for those
        // handlers rather than make the connection start more threads than its stream limit.
        Exchange held_a{.path = "/hold"};
        Exchange held_b{.path = "/hold"};
        client.submit(held_a);
        client.submit(held_b);
        ASSERT_TRUE(client.pump([&] {
            std::lock_guard lock(mutex);
            return holding == 2;
        }));
        client.reset(held_a);
        client.reset(held_b);
        ASSERT_TRUE(client.pump([&] { return held_a.closed && held_b.closed; }));
        std::vector<Exchange> after(3, Exchange{.path = "/where"});
        for (auto& e : after) client.submit(e);
        (void)client.pump([] { return false; }, std::chrono::milliseconds(200));
        for (const auto& e : after) EXPECT_FALSE(e.closed);
        {
            std::lock_guard lock(mutex);
            release = true;
            changed.notify_all();
        }
        ASSERT_TRUE(client.pump([&] { return std::all_of(after.begin(), after.end(), [](auto& e) { return e.closed; }); }));
        for (const auto& e : after) EXPECT_EQ(e.answer, "here");
        std::lock_guard lock(mutex);
        EXPECT_LE(threads.size(), 2u);
    }
    // The connection's threads end with it (and the server's with the server).
    for (int i = 0; i < 500 && thread_count() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(thread_count(), before);
}

TEST(Http2Server, AnUpgradeToAnythingButH2cIsAnsweredInHttp1) {
    Router router = sample_router();
    Served served([&router](const Request& r) { return router.handle(r); });
    Transfer other(served.url + "/items/w", Mode::PriorKnowledge, "GET", "",
                   {"Upgrade: websocket", "Connection: Upgrade"});
    curl_easy_setopt(other.handle(), CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    const Reply reply = other.perform();
    EXPECT_EQ(reply.version, CURL_HTTP_VERSION_1_1);
    EXPECT_TRUE(reply.head.starts_with("HTTP/1.1 200 OK\r\n")) << reply.head;
    EXPECT_TRUE(reply.body.starts_with("item w")) << reply.body;
}

TEST(Http2Server, AHeadCheckRefusesAStreamBeforeItsBodyAndAStalledBodyIsRefused) {
    Router router = h2_router();
    std::atomic<int> handled{0};
    const std::size_t before = thread_count();
    {
        Served served(
            [&](const Request& r) {
                ++handled;
                return router.handle(r);
            },
            ServerLimits{.idle_timeout = std::chrono::milliseconds(300)},
            [](const Request& r) -> std::optional<Response> {
                if (r.header("x-key").value_or("") == "k") return std::nullopt;
                return Response::text(401, "application/json", R"({"error":"no key"})");
            });
        RawClient client(served.port(), 65535);
        using Exchange = RawClient::Exchange;
        // Without the key: refused from the head, its body never sent; with it, the body that never
        // comes is refused once the idle time has passed; a whole request beside them is answered.
        Exchange keyless{.method = "POST", .path = "/limited", .hold_body = true};
        Exchange stalled{.method = "POST", .path = "/limited", .headers = {{"x-key", "k"}}, .hold_body = true};
        Exchange whole{.method = "POST", .path = "/limited", .headers = {{"x-key", "k"}}, .body = "abc"};
        std::vector<Exchange*> all = {&keyless, &stalled, &whole};
        for (auto* e : all) client.submit(*e);
        EXPECT_TRUE(client.pump([&] { return std::all_of(all.begin(), all.end(), [](auto* e) { return e->closed; }); }));
        EXPECT_EQ(keyless.status, 401);
        EXPECT_EQ(keyless.answer, R"({"error":"no key"})");
        EXPECT_EQ(stalled.status, 408);
        EXPECT_EQ(stalled.answer, "request body not received in time");
        EXPECT_EQ(whole.status, 200);
        EXPECT_EQ(whole.answer, "took abc");
        EXPECT_EQ(handled.load(), 1);
    }
    // Nothing of the server outlives it, for the tests after this one.
    for (int i = 0; i < 500 && thread_count() > before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(thread_count(), before);
}

} // namespace
} // namespace qorva_server::http
