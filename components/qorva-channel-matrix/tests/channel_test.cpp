/*
 * Drives the Matrix channel against a fake homeserver and checks both the requests it receives and
 * the results the channel returns. A Fixture supplies the server and a credentials file that holds
 * the token, and makes channels that point at them. Each test starts a channel before it sends,
 * except where the behaviour without a start is the point. The transaction counter belongs to the
 * process, so the tests compare ids and never expect fixed values.
 */
#include <gtest/gtest.h>
#include <qorva_channel_matrix/channel.hpp>
#include <qorva_testkit/chat_services.hpp>
#include <qorva_testkit/temp.hpp>

namespace {

using namespace qorva_channel_matrix;
using qorva_channels::ChannelError;
using qorva_channels::ChannelStatus;
using qorva_runtime::CancelToken;
using qorva_testkit::Response;

// The fake homeserver and the credentials file both get this value, so a channel with the default
// handle is let in.
constexpr const char* kToken = "syt_SECRET_matrix_marker";

// The member order matters: the credentials path is built from dir, so dir must come first.
struct Fixture {
    qorva_testkit::TempDir dir;
    std::shared_ptr<qorva_config::PlainFileStore> credentials =
        std::make_shared<qorva_config::PlainFileStore>(dir.path() / "credentials.toml");
    qorva_testkit::FakeMatrix homeserver{kToken};

    Fixture() { EXPECT_TRUE(credentials->set("matrix_token", kToken)); }
    // An empty base stands for the fake homeserver's own URL. The channel shares ownership of the
    // credentials but knows the server just by its URL, so the fixture must outlive its sends.
    MatrixChannel channel(std::string name = "matrix", std::string handle = "matrix_token",
                          std::string base = "") {
        qorva_channels::config::MatrixChannelConfig config{base.empty() ? homeserver.url() : base,
                                                           std::move(handle), "@bot:srv"};
        return MatrixChannel(std::move(name), config, qorva_egress::EgressClient::make_default(),
                             credentials);
    }
};

// The transaction id is what follows the last "/" of the path. If no number stands there, stoull
// throws and the test fails.
std::uint64_t txn_of(const qorva_testkit::Request& request) {
    return std::stoull(request.path().substr(request.path().rfind('/') + 1));
}

TEST(MatrixChannel, SendsAnMTextEventIntoTheRoom) {
    Fixture f;
    auto channel = f.channel();
    ASSERT_TRUE(channel.start(CancelToken::never()));
    // The third value of the message is not passed on to the request: the body below holds the
    // text alone.
    auto receipt = channel.send({"!abc:srv", "hi", "ignored"}, CancelToken::never());
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(receipt->message_id, "$event1:srv");
    EXPECT_EQ(receipt->conversation_id, "!abc:srv");
    const auto request = f.homeserver.server().requests().at(0);
    EXPECT_EQ(request.method, "PUT");
    EXPECT_TRUE(
        request.path().starts_with("/_matrix/client/v3/rooms/%21abc%3Asrv/send/m.room.message/"))
        << request.path();
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, R"({"msgtype":"m.text","body":"hi"})");
    // The four punctuation marks are unreserved and stay. The space becomes %20, and "é" is
    // encoded byte by byte as its two UTF-8 bytes.
    EXPECT_EQ(rest::encode_path_segment("a-._~ b\u00e9"), "a-._~%20b%C3%A9");
}

// The two channels take turns, so ids that rise strictly from one request to the next show that
// both draw on one counter and not on one each.
TEST(MatrixChannel, TransactionIdsRiseAcrossChannelsAndRuns) {
    Fixture f;
    auto one = f.channel("one");
    auto two = f.channel("two");
    ASSERT_TRUE(one.start(CancelToken::never()));
    ASSERT_TRUE(two.start(CancelToken::never()));
    ASSERT_TRUE(one.send({"!r:srv", "a", std::nullopt}, CancelToken::never()));
    ASSERT_TRUE(two.send({"!r:srv", "b", std::nullopt}, CancelToken::never()));
    ASSERT_TRUE(one.send({"!r:srv", "c", std::nullopt}, CancelToken::never()));
    const auto requests = f.homeserver.server().requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_LT(txn_of(requests[0]), txn_of(requests[1]));
    EXPECT_LT(txn_of(requests[1]), txn_of(requests[2]));
    EXPECT_EQ(f.homeserver.deliveries().size(), 3u);
    // Ids start at the run's start time in microseconds, above those of any earlier run.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The counter rises by one per send, while each request takes far longer than a microsecond,
    // so even the last id stays at or below the present time.
    EXPECT_LE(txn_of(requests[2]), static_cast<std::uint64_t>(micros));
    // The bound is 1700000000 seconds written in microseconds. An id counted in milliseconds would
    // be a thousand times smaller and fail here.
    EXPECT_GT(txn_of(requests[0]), 1700000000000000ULL);
}

TEST(MatrixChannel, LifecycleNeverFailsItsPoll) {
    Fixture f;
    auto channel = f.channel();
    EXPECT_EQ(channel.kind(), "matrix");
    EXPECT_NE(channel.config_schema().find("\"Matrix Channel Config\""), std::string_view::npos);
    EXPECT_TRUE(channel.poll_events()->empty());
    EXPECT_EQ(channel.send({"!r:srv", "x", std::nullopt}, CancelToken::never()).error().display(),
              "channel not started");
    // Stopping a channel that never started succeeds and leaves no event behind.
    EXPECT_TRUE(channel.stop());
    EXPECT_TRUE(channel.poll_events()->empty());
    ASSERT_TRUE(channel.start(CancelToken::never()));
    // The second start, like the second stop below, changes nothing, which is why two events are
    // expected and not four.
    ASSERT_TRUE(channel.start(CancelToken::never()));
    EXPECT_TRUE(channel.stop());
    EXPECT_TRUE(channel.stop());
    auto events = channel.poll_events();
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ(events->at(0).as_status(), ChannelStatus::Started);
    EXPECT_EQ(events->at(1).as_status(), ChannelStatus::Stopped);
    // The poll before this one emptied the queue, so each event is handed out once.
    EXPECT_TRUE(channel.poll_events()->empty());

    // No credential is stored under this handle. The failed start must not leave a Started event.
    auto missing = f.channel("m", "absent");
    EXPECT_EQ(missing.start(CancelToken::never()).error().display(),
              "auth failed: Matrix access token not found at absent");
    EXPECT_TRUE(missing.poll_events()->empty());
}

TEST(MatrixChannel, EveryFailureIsATransportErrorAfterOneRequest) {
    // The error is compared as a prefix of the displayed text; an empty one means that the send
    // must succeed.
    struct Case {
        const char* name;
        Response answer;
        std::string error;
    };
    // A refusal keeps its status and body in the text, and each of the invalid bytes FF and FE
    // turns into one U+FFFD. A 200 still fails if event_id is missing, while keys beyond it are
    // ignored.
    const std::vector<Case> cases = {
        {"429", Response::json(429, R"({"errcode":"M_LIMIT_EXCEEDED"})"),
         R"(transport: HTTP error 429: {"errcode":"M_LIMIT_EXCEEDED"})"},
        {"500", Response::text(500, "oops"), "transport: HTTP error 500: oops"},
        {"403 invalid UTF-8", Response::text(403, "bad \xff\xfe end"),
         "transport: HTTP error 403: bad \uFFFD\uFFFD end"},
        {"200 without event_id", Response::json(200, R"({"x":1})"),
         "transport: parse: missing field `event_id`"},
        {"200 with more keys", Response::json(200, R"({"event_id":"E","x":1})"), ""},
    };
    for (const auto& c : cases) {
        Fixture f;
        // The queued answer takes the place of the one the fake homeserver would give by itself,
        // so it must be set before the send.
        f.homeserver.server().enqueue(c.answer);
        auto channel = f.channel();
        ASSERT_TRUE(channel.start(CancelToken::never()));
        auto sent = channel.send({"!r:srv", "x", std::nullopt}, CancelToken::never());
        if (c.error.empty()) {
            ASSERT_TRUE(sent) << c.name;
            EXPECT_EQ(sent->message_id, "E");
        } else {
            ASSERT_FALSE(sent) << c.name;
            EXPECT_TRUE(sent.error().display().starts_with(c.error))
                << c.name << ": " << sent.error().display();
        }
        // A count of one holds for 429 and 500 too, so nothing is tried again, and it also shows
        // that start sends no request.
        EXPECT_EQ(f.homeserver.server().request_count(), 1u) << c.name;
    }
    Fixture f;
    // This token differs from the one the homeserver expects. The start still succeeds, as it only
    // reads the store; the refusal comes with the send.
    ASSERT_TRUE(f.credentials->set("wrong", "SECRET-wrong"));
    auto wrong = f.channel("m", "wrong", f.homeserver.url() + "/");
    ASSERT_TRUE(wrong.start(CancelToken::never()));
    auto sent = wrong.send({"", "x", std::nullopt}, CancelToken::never());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind(), ChannelError::Kind::Transport);
    // The stored token contains "SECRET", so this search would find it if the error text repeated
    // the token.
    EXPECT_EQ(sent.error().display().find("SECRET"), std::string::npos);
    // The extra "/" of the base stays: two in a row before "_matrix", and an empty room segment.
    EXPECT_TRUE(f.homeserver.server().requests().at(0).path().starts_with(
        "//_matrix/client/v3/rooms//send/"));
}

} // namespace
