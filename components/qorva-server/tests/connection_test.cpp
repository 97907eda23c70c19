/*
 * Runs Connection and Listener against real sockets rather than mocks. The Connection tests give
 * one end of a socket pair to a Connection and play the peer on the other, writing raw bytes or
 * closing it to bring about the different read results. The Listener tests bind a loopback port
 * picked by the kernel; the serving one runs serve on a second thread while the test thread acts
 * as its TCP clients. That thread ends through stop and then join, and until then the listener and
 * everything the handlers capture must stay alive.
 */
#include <qorva_server/connection.hpp>
#include <qorva_server/listener.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

namespace qorva_server {
namespace {

/// A connected pair of stream sockets: the first for a Connection, the second for the test.
struct Pair {
    // Pair never closes this end; the tests pass it to a Connection.
    int server = -1;
    int client = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server = fds[0];
        client = fds[1];
    }
    ~Pair() {
        if (client >= 0) ::close(client);
    }
    // A failed ASSERT here leaves only this helper: the test is marked failed, but its body runs
    // on.
    void send(std::string_view text) const {
        ASSERT_EQ(::write(client, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void close_client() {
        ::close(client);
        // Keeps the destructor from closing the same number again, which could by then belong to
        // another socket.
        client = -1;
    }
};

TEST(Connection, LinesAndExactReads) {
    Pair p;
    Connection conn(p.server);
    p.send("first\r\nsecond\nbody-bytes");
    std::string out;
    ASSERT_EQ(conn.read_line(out, 100), ReadStatus::Ok);
    EXPECT_EQ(out, "first\r\n");
    ASSERT_EQ(conn.read_line(out, 100), ReadStatus::Ok);
    EXPECT_EQ(out, "second\n");
    ASSERT_EQ(conn.read_exact(out, 4), ReadStatus::Ok);
    EXPECT_EQ(out, "body");
    p.send("-and-more");
    // Six bytes ("-bytes") remain from the first write and nine come from the second, so this read
    // has to join both.
    ASSERT_EQ(conn.read_exact(out, 15), ReadStatus::Ok);
    EXPECT_EQ(out, "-bytes-and-more");
    p.send("tail without end");
    p.close_client();
    // Bytes left without a line end when the peer closes still count as a line; Closed comes once
    // nothing remains.
    ASSERT_EQ(conn.read_line(out, 100), ReadStatus::Ok);
    EXPECT_EQ(out, "tail without end");
    EXPECT_EQ(conn.read_line(out, 100), ReadStatus::Closed);
    EXPECT_EQ(conn.read_exact(out, 1), ReadStatus::Closed);
}

TEST(Connection, LineLimit) {
    Pair p;
    Connection conn(p.server);
    // The line end does not count towards the limit: ten letters and a newline pass with a limit
    // of 10, eleven letters do not.
    p.send(std::string(10, 'a') + "\n" + std::string(11, 'b') + "\n");
    std::string out;
    EXPECT_EQ(conn.read_line(out, 10), ReadStatus::Ok);
    EXPECT_EQ(conn.read_line(out, 10), ReadStatus::TooLong);

    Pair q;
    Connection unended(q.server);
    q.send(std::string(20000, 'c')); // no line end at all, more than one buffer
    EXPECT_EQ(unended.read_line(out, 8192), ReadStatus::TooLong);
}

TEST(Connection, DeadlineEndsAWait) {
    Pair p;
    Connection conn(p.server);
    // The deadline is a point in time, not a wait per call, so the second read below times out
    // too.
    conn.set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    p.send("partial");
    std::string out;
    EXPECT_EQ(conn.read_line(out, 100), ReadStatus::TimedOut);
    EXPECT_EQ(conn.read_exact(out, 100), ReadStatus::TimedOut);
}

TEST(Connection, FinishDrainsWhatThePeerStillSends) {
    Pair p;
    auto conn = std::make_unique<Connection>(p.server);
    p.send("unread request bytes");
    ASSERT_TRUE(conn->write_all("reply", "!"));
    std::thread finisher([&] { conn->finish(1 << 20, std::chrono::seconds(5)); });
    char buf[16] = {};
    ASSERT_EQ(::read(p.client, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), "reply!");
    EXPECT_EQ(::read(p.client, buf, sizeof buf), 0); // the sending side is shut down
    // The peer has already seen the end of the stream, yet this write needs the Connection's end
    // still open: on a fully closed socket it would raise SIGPIPE.
    p.send("late bytes are discarded");
    p.close_client();
    finisher.join();
}

TEST(Listener, ServesAndSendsOverflowToItsHandler) {
    auto listener = Listener::bind("127.0.0.1:0");
    ASSERT_TRUE(listener.has_value()) << listener.error().display();
    const auto port = listener->port();
    ASSERT_NE(port, 0);
    EXPECT_TRUE(listener->local_endpoint().loopback);

    std::promise<void> release;
    // Holds the first connection inside its handler, and with it the only slot, until the test
    // sets the promise.
    auto released = release.get_future().share();
    std::atomic<int> served{0};
    std::thread loop([&] {
        ServeLimits limits;
        limits.max_connections = 1;
        auto done = listener->serve(
            [&](Connection& conn) {
                ++served;
                released.wait();
                conn.write_all("served");
                conn.finish();
            },
            [](Connection& conn) {
                conn.write_all("full");
                conn.finish();
            },
            limits);
        EXPECT_TRUE(done.has_value());
    });
    auto connect = [&] {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // A connection reaches a handler once its request head is in.
        const std::string head = "GET / HTTP/1.1\r\n\r\n";
        EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
        return fd;
    };
    auto read_all = [](int fd) {
        std::string out;
        char buf[64];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return out;
    };
    // The first connection must be in its handler before the second is made, or it would not be
    // certain which of them takes the slot.
    const int first = connect();
    while (served.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(listener->active_connections(), 1u);
    EXPECT_EQ(read_all(connect()), "full");
    release.set_value();
    EXPECT_EQ(read_all(first), "served");
    // The thread sits in serve until stop is called, so joining first would hang.
    listener->stop();
    loop.join();
}

TEST(Listener, BindErrors) {
    auto first = Listener::bind("127.0.0.1:0");
    ASSERT_TRUE(first.has_value());
    // The first listener is still alive and holds the port.
    auto second = Listener::bind("127.0.0.1:" + std::to_string(first->port()));
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().display(), "Address already in use");
}

} // namespace
} // namespace qorva_server
