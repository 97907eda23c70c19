// Connections that never finish their request head, against both HTTP versions: they wait in the
// listener's watch, holding no thread and no slot, and are closed at the head deadline.

#include "http/fixture.hpp"

#include <qorva_server/http/router.hpp>
#include <qorva_server/http/server.hpp>
#include <qorva_server/listener.hpp>
#include <qorva_testkit/held_connections.hpp>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace qorva_server::http {
namespace waiting_test {

/// One GET with libcurl over HTTP/2 with prior knowledge; the status and the body.
std::pair<long, std::string> h2_get(const std::string& url) {
    CURL* easy = curl_easy_init();
    std::string body;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, +[](char* data, std::size_t size, std::size_t count, void* out) {
        static_cast<std::string*>(out)->append(data, size * count);
        return size * count;
    });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    long status = 0;
    if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(easy);
    return {status, body};
}

/// Waits (up to a minute) until the listener watches `count` connections.
bool wait_waiting(const Listener& listener, std::size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (listener.waiting_connections() < count) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

/// Waits (up to a minute) until the process has at most `limit` threads: a connection's thread
/// that has handed its connection to the watch still has to end, which takes a while on a busy
/// machine.
std::size_t threads_once_settled(std::size_t limit) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    std::size_t now = qorva_testkit::thread_count();
    while (now > limit && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        now = qorva_testkit::thread_count();
    }
    return now;
}

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

TEST(HeadComplete, TellsAWholeHeadFromAPartOfOne) {
    const struct {
        std::string bytes;
        bool complete;
    } cases[] = {
        {"", false},
        {"GET / HTTP/1.1\r\nHost: x\r\n", false},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", false},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
        {"GET / HTTP/1.1\nHost: x\n\n", true},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", true},
        {"\r\n\r\n", false},                // empty lines before a request line are no head
        {"\r\nGET / HTTP/1.1\r\n\r\n", true},
        {"PRI * HTTP/2.0\r\n", false},        // part of the preface
        {kPreface, false},
        {kPreface + std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00", 9), false}, // SETTINGS head only
        {kPreface + std::string("\x00\x00\x06\x04\x00\x00\x00\x00\x00", 9) + std::string(6, '\0'), true},
        {kPreface + std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9), true},   // empty SETTINGS
    };
    for (const auto& c : cases) EXPECT_EQ(head_complete(c.bytes), c.complete) << testing::PrintToString(c.bytes);
}

TEST(WaitingConnections, AThousandUnfinishedHeadsHoldNoThreadNorSlotAndCloseAtTheDeadline) {
    if (qorva_testkit::raise_descriptor_limit(8192) < 4200) GTEST_SKIP() << "too few descriptors allowed";
    Router router = sample_router();
    Served served([&router](const Request& r) { return router.handle(r); },
                  ServerLimits{.head_deadline = std::chrono::milliseconds(5000)});
    ASSERT_EQ(h2_get(served.url + "/items/warm").first, 200);
    const std::size_t idle_threads = qorva_testkit::thread_count();

    // Every way of not finishing: nothing sent, half an HTTP/1.1 head, half the HTTP/2 preface,
    // the preface without SETTINGS, and a SETTINGS frame cut short.
    const std::string unfinished[] = {
        "",
        "GET /items/1 HTTP/1.1\r\nHost: x\r\nX-Slow: ",
        "PRI * HTTP/2.0\r\n",
        kPreface,
        kPreface + std::string("\x00\x00\x0c\x04\x00\x00\x00\x00\x00\x00\x03", 11),
    };
    qorva_testkit::HeldConnections held(served.port(), 1000,
                                        [&](std::size_t i) { return unfinished[i % std::size(unfinished)]; });
    ASSERT_EQ(held.opened(), 1000u);
    ASSERT_TRUE(wait_waiting(served.listener(), 1000)) << served.listener().waiting_connections();
    // Far more than the default slot cap waits, and nothing of it holds a thread.
    EXPECT_LE(threads_once_settled(idle_threads + 3), idle_threads + 3);
    EXPECT_EQ(served.listener().active_connections(), 0u);

    const std::string one = served.exchange("GET /items/7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(one.starts_with("HTTP/1.1 200 OK\r\n")) << one;
    EXPECT_TRUE(one.ends_with("item 7")) << one;
    EXPECT_EQ(h2_get(served.url + "/items/8"), (std::pair<long, std::string>{200, "item 8"}));

    EXPECT_TRUE(held.wait_all_closed(std::chrono::minutes(2))) << held.closed_by_server();
    EXPECT_EQ(served.listener().waiting_connections(), 0u);
}

TEST(WaitingConnections, AKeptAliveConnectionWaitsForItsNextRequestWithoutAThread) {
    Router router = sample_router();
    Served served([&router](const Request& r) { return router.handle(r); });
    const std::size_t idle_threads = qorva_testkit::thread_count();
    // Twenty connections, each answered once and kept open.
    qorva_testkit::HeldConnections held(served.port(), 20, [](std::size_t i) {
        return "GET /items/" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    });
    ASSERT_EQ(held.opened(), 20u);
    ASSERT_TRUE(wait_waiting(served.listener(), 20));
    EXPECT_LE(threads_once_settled(idle_threads + 3), idle_threads + 3);
    // Each answers again on the same connection: a request split in two sends, then one that
    // comes with a second pipelined behind it.
    for (std::size_t i = 0; i < held.opened(); ++i) {
        const int fd = held.descriptor(i);
        const std::string first = "GET /items/a" + std::to_string(i) + " HTTP/1.1\r\nHo";
        const std::string rest = "st: x\r\n\r\nGET /items/b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        ASSERT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
        ASSERT_EQ(::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    }
    for (std::size_t i = 0; i < held.opened(); ++i) {
        const std::string got = held.read_until_closed(i, std::chrono::seconds(30));
        EXPECT_NE(got.find("item " + std::to_string(i)), std::string::npos) << got;
        EXPECT_NE(got.find("item a" + std::to_string(i)), std::string::npos) << got;
        EXPECT_TRUE(got.ends_with("Connection: close\r\n\r\nitem b")) << got;
    }
}

} // namespace waiting_test
} // namespace qorva_server::http
