/*
 * Exercises the WebSocket client against loopback servers whose peer side is a short scripted
 * callback. Where a test talks to a live server, that server is declared before the client, so it
 * exists when the client connects and is destroyed after it. Results are checked in two steps:
 * whether the call succeeded, then the frame's kind and payload or the error's kind. The peer's
 * own read timeouts keep a script from waiting forever when the client sends nothing.
 */
#include <gtest/gtest.h>
#include <qorva_egress/websocket.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/websocket_server.hpp>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qorva_egress::WebSocket;
using qorva_egress::WebSocketError;
using qorva_egress::WsFrameKind;
using qorva_runtime::CancelToken;

TEST(WebSocket, ExchangesTextFramesAndSeesTheUpgradeTarget) {
    // Declared before the server because the callback writes to it by reference, so it must
    // outlive the server.
    std::string target;
    qorva_testkit::LoopbackWebSocketServer server([&](qorva_testkit::WsPeer& peer) {
        // Stored before the greeting is sent, so once the client has read "hello" the value is in
        // place for the final check.
        target = peer.target();
        peer.send_text("hello");
        while (auto frame = peer.read(5s))
            peer.send_text("echo:" + *frame);
    });
    auto ws = WebSocket::connect(server.url() + "?v=10&encoding=json", CancelToken::never());
    ASSERT_TRUE(ws) << ws.error().display();
    auto first = ws->read(CancelToken::never());
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->kind, WsFrameKind::Text);
    EXPECT_EQ(first->payload, "hello");
    ASSERT_TRUE(ws->send_text(R"({"op":1})", CancelToken::never()));
    auto echo = ws->read(CancelToken::never());
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, R"(echo:{"op":1})");
    EXPECT_EQ(target, "/?v=10&encoding=json");
}

TEST(WebSocket, ReadUntilReturnsNothingAtTheDeadlineAndKeepsTheReadPending) {
    qorva_testkit::LoopbackWebSocketServer server([](qorva_testkit::WsPeer& peer) {
        // The peer holds its answer back until the client writes, so nothing can arrive during the
        // 50 ms wait below.
        auto go = peer.read(5s);
        if (go) peer.send_text("late");
        (void)peer.read(5s);
    });
    auto ws = WebSocket::connect(server.url(), CancelToken::never());
    ASSERT_TRUE(ws);
    auto none = ws->read_until(std::chrono::steady_clock::now() + 50ms, CancelToken::never());
    // There are two layers here: the outer result says the read did not fail, and the empty inner
    // one says the deadline passed without a frame.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
    // A write while the read is pending, then the pending read completes.
    ASSERT_TRUE(ws->send_text("go", CancelToken::never()));
    auto late = ws->read(CancelToken::never());
    ASSERT_TRUE(late) << late.error().display();
    EXPECT_EQ(late->payload, "late");
}

TEST(WebSocket, CloseFrameAndDroppedStreamAreTold) {
    qorva_testkit::LoopbackWebSocketServer closing(
        [](qorva_testkit::WsPeer& peer) { peer.send_close(); });
    auto ws = WebSocket::connect(closing.url(), CancelToken::never());
    ASSERT_TRUE(ws);
    auto frame = ws->read(CancelToken::never());
    ASSERT_TRUE(frame) << frame.error().display();
    // A close sent by the peer is a successful read of kind Close, unlike the dropped stream
    // below, which is an error.
    EXPECT_EQ(frame->kind, WsFrameKind::Close);

    // This callback returns at once without sending a close, so the client meets the end of the
    // stream instead of a frame.
    qorva_testkit::LoopbackWebSocketServer dropping([](qorva_testkit::WsPeer&) {});
    auto dropped = WebSocket::connect(dropping.url(), CancelToken::never());
    ASSERT_TRUE(dropped);
    auto ended = dropped->read(CancelToken::never());
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind(), WebSocketError::Kind::Closed);
    // The end is kept: a second read says the same.
    auto again = dropped->read(CancelToken::never());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), WebSocketError::Kind::Closed);
}

TEST(WebSocket, CancellingTheTokenEndsAWaitingRead) {
    // The peer stays silent for up to 10 s, far beyond the 50 ms after which the token is
    // cancelled, so the cancel is what ends the read.
    qorva_testkit::LoopbackWebSocketServer server(
        [](qorva_testkit::WsPeer& peer) { (void)peer.read(10s); });
    auto ws = WebSocket::connect(server.url(), CancelToken::never());
    ASSERT_TRUE(ws);
    CancelToken token;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        token.cancel();
    });
    auto frame = ws->read(token);
    // Join before the assertion: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the process.
    canceller.join();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind(), WebSocketError::Kind::Cancelled);
}

TEST(WebSocket, OversizedMessageFailsTheRead) {
    qorva_testkit::LoopbackWebSocketServer server([](qorva_testkit::WsPeer& peer) {
        // 2048 bytes is twice the 1024 the client accepts below.
        peer.send_text(std::string(2048, 'x'));
        (void)peer.read(2s);
    });
    auto ws = WebSocket::connect(server.url(), CancelToken::never(), {.max_message_bytes = 1024});
    ASSERT_TRUE(ws);
    auto frame = ws->read(CancelToken::never());
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind(), WebSocketError::Kind::Io);
}

TEST(WebSocket, BadUrlsAndRefusedConnections) {
    // In order: a scheme that is not ws, no host, user info before the host, and a port that is
    // not a number.
    for (const char* url :
         {"http://127.0.0.1:1/", "ws://", "ws://user@127.0.0.1/", "ws://127.0.0.1:x/"}) {
        auto ws = WebSocket::connect(url, CancelToken::never());
        ASSERT_FALSE(ws) << url;
        EXPECT_EQ(ws.error().kind(), WebSocketError::Kind::InvalidUrl) << url;
    }
    std::uint16_t port = 0;
    {
        // Started only to learn a port number; the server is gone at the end of the block, so the
        // connect below finds no listener.
        qorva_testkit::LoopbackWebSocketServer gone([](qorva_testkit::WsPeer&) {});
        port = gone.port();
    }
    auto refused =
        WebSocket::connect("ws://127.0.0.1:" + std::to_string(port) + "/", CancelToken::never());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), WebSocketError::Kind::Connect);
    EXPECT_FALSE(refused.error().display().empty());
}

} // namespace
