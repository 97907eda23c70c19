/*
 * Runs the long poll loop against a loopback server and checks offsets, filtering, pauses, logging
 * and shutdown. Poller bundles the server, the queue, the stop token and a thread that runs
 * telegram_long_poll. A test queues answers first, calls run, waits for a number of requests or
 * pauses, and has the thread joined before it reads the queue or the pauses. Since the loop
 * handles an answer before it asks again, request n + 1 shows that answer n was processed.
 */
#include <gtest/gtest.h>
#include <qorva_base/log.hpp>
#include <qorva_channel_telegram/longpoll/longpoll.hpp>
#include <qorva_testkit/http_server.hpp>
#include <nlohmann/json.hpp>
#include <thread>

namespace {
namespace longpoll_test {

using namespace std::chrono_literals;
using namespace qorva_channel_telegram;
using qorva_channels::ChannelEvent;
using qorva_testkit::Response;

constexpr const char* kToken = "999:SECRET-poll-marker";

Response updates(std::string_view list) {
    return Response::json(200, std::string(R"({"ok":true,"result":)") + std::string(list) + "}");
}

std::string message_json(int id, long long chat, std::string_view extra = "") {
    return "{\"message_id\":" + std::to_string(id) +
           ",\"date\":1700000000,\"chat\":{\"id\":" + std::to_string(chat) + "},\"text\":\"m" +
           std::to_string(id) + "\"" + std::string(extra) + "}";
}

// thread comes last and the destructor joins it, so the loop has ended before the server, queue
// and token it uses are destroyed. pauses has no lock: the poll thread writes it and a test reads
// it only after the join.
struct Poller {
    qorva_testkit::LoopbackServer server;
    qorva_channels::InboundQueue inbound;
    qorva_runtime::CancelToken stop;
    std::vector<std::int64_t> pauses;
    std::size_t stop_after_pauses = 1000;
    std::thread thread;

    // The handler answers once the queued answers are used up. Its 20 ms delay keeps the loop from
    // spinning on empty lists.
    explicit Poller(qorva_testkit::Handler rest =
                        [](const qorva_testkit::Request&) {
                            return updates("[]").with_delay(20ms);
                        })
        : server(std::move(rest)) {}

    void run(std::unordered_set<std::string> allowed = {}, std::uint32_t timeout = 30) {
        longpoll::LongPollSettings settings{.api_base = server.url(),
                                            .token = kToken,
                                            .client = qorva_egress::EgressClient::make_default(),
                                            .allowed_chats = std::move(allowed),
                                            .offset = 0,
                                            .long_poll_timeout_secs = timeout};
        thread = std::thread([this, settings = std::move(settings)] {
            longpoll::telegram_long_poll(
                settings, inbound, stop,
                [this](std::chrono::milliseconds d, const qorva_runtime::CancelToken&) {
                    // Nothing is waited for; the seconds of failure_pause arrive as milliseconds,
                    // 2 s as 2000.
                    pauses.push_back(d.count());
                    if (pauses.size() >= stop_after_pauses) stop.cancel();
                });
        });
    }
    void finish() {
        stop.cancel();
        if (thread.joinable()) thread.join();
    }
    ~Poller() { finish(); }
    std::vector<std::string> queries() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests())
            out.push_back(r.query());
        return out;
    }
};

// After updates 5, 6 and 7 the next offset is 8, though 6 has no message and 7 comes from chat 99,
// which is not allowed. The second answer lists 10 before 7, and the offset becomes 11: the
// largest id counts, not the last.
TEST(TelegramLongPoll, OffsetsConfirmEveryUpdateSeenAndChatsAreFiltered) {
    Poller p;
    p.server.enqueue(
        updates("[{\"update_id\":5,\"message\":" + message_json(1, 1) +
                "},{\"update_id\":6},{\"update_id\":7,\"message\":" + message_json(2, 99) + "}]"));
    p.server.enqueue(updates("[{\"update_id\":10,\"message\":" + message_json(3, 1) +
                             "},{\"update_id\":7,\"message\":null}]"));
    p.run({"1"});
    ASSERT_TRUE(p.server.wait_for_requests(3, 10s));
    p.finish();
    const auto queries = p.queries();
    EXPECT_EQ(queries[0], "offset=0&timeout=30");
    EXPECT_EQ(queries[1], "offset=8&timeout=30");
    EXPECT_EQ(queries[2], "offset=11&timeout=30");
    EXPECT_EQ(p.server.requests()[0].path(), std::string("/bot") + kToken + "/getUpdates");
    const auto events = p.inbound.drain();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].as_message()->message_id, "1");
    EXPECT_EQ(events[0].as_message()->conversation_id, "1");
    EXPECT_EQ(events[0].as_message()->text, "m1");
    EXPECT_EQ(events[0].as_message()->timestamp, 1700000000);
    EXPECT_EQ(events[1].as_message()->message_id, "3");
    EXPECT_TRUE(p.pauses.empty());
}

// The filter compares strings. Chat 42 is written as "42", which equals neither "+42" nor " 42",
// so its message is dropped.
TEST(TelegramLongPoll, AllowedChatsMatchTheDecimalTextExactly) {
    Poller p;
    p.server.enqueue(updates("[{\"update_id\":1,\"message\":" + message_json(1, -1001234567890) +
                             "},{\"update_id\":2,\"message\":" + message_json(2, 42) + "}]"));
    p.run({"-1001234567890", "+42", " 42"});
    ASSERT_TRUE(p.server.wait_for_requests(2, 10s));
    p.finish();
    const auto events = p.inbound.drain();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].as_message()->conversation_id, "-1001234567890");
}

// 500 and 502 pause 2 and 4 s; the empty list starts the count again, so 429 and 401 pause 2 and 4
// s. The 60 s named by the 429 are not used. ok=true without a result is a success and resets the
// count once more, and ok=false then pauses 2 s.
TEST(TelegramLongPoll, FailuresPauseLongerUntilASuccess) {
    qorva_base::LogCapture logs;
    Poller p;
    p.server.enqueue(Response::text(500, "boom"));
    p.server.enqueue(Response::text(502, ""));
    p.server.enqueue(updates("[]"));
    p.server.enqueue(Response::json(
        429,
        R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 60","parameters":{"retry_after":60}})"));
    p.server.enqueue(
        Response::json(401, R"({"ok":false,"error_code":401,"description":"Unauthorized"})"));
    p.server.enqueue(Response::json(200, R"({"ok":true})"));
    p.server.enqueue(Response::json(200, R"({"ok":false})"));
    p.stop_after_pauses = 5;
    p.run();
    // Joins without finish(), which would cancel too early; the fifth pause cancels the token
    // itself.
    p.thread.join();
    EXPECT_EQ(p.pauses, (std::vector<std::int64_t>{2000, 4000, 2000, 4000, 2000}));
    std::vector<std::string> errors;
    for (const auto& r : logs.records_for(longpoll::kLongPollLogTarget)) {
        EXPECT_EQ(r.level, qorva_base::LogLevel::Warn);
        EXPECT_EQ(r.message, "getUpdates failed; backing off");
        errors.push_back(r.fields.at(0).second.to_text());
    }
    // Five records for seven queued answers: the two successes log no warning. Text fields are
    // rendered with quotes, hence the escaped ones below.
    ASSERT_EQ(errors.size(), 5u);
    EXPECT_EQ(errors[0], "\"http transport: server 500 Internal Server Error\"");
    EXPECT_EQ(errors[2], "\"rejected by platform (429): Too Many Requests: retry after 60\"");
    EXPECT_EQ(errors[3], "\"auth: bot token missing or rejected: Unauthorized\"");
    EXPECT_EQ(errors[4], "\"api responded ok=false: ok=false\"");
    for (const auto& r : logs.records())
        for (const auto& [name, value] : r.fields)
            EXPECT_EQ(value.to_text().find("SECRET"), std::string::npos) << value.to_text();
}

// chat is null in the second update, so the whole answer fails to decode. The valid first update
// is neither delivered nor confirmed: the next request asks from 0 again, after one pause of 2 s.
TEST(TelegramLongPoll, AnAnswerThatDoesNotReadWholeMovesNothing) {
    Poller p;
    p.server.enqueue(updates("[{\"update_id\":3,\"message\":" + message_json(1, 1) +
                             "},{\"update_id\":4,\"message\":{\"message_id\":2,\"chat\":null}}]"));
    p.run();
    ASSERT_TRUE(p.server.wait_for_requests(2, 10s));
    p.finish();
    EXPECT_EQ(p.queries()[1], "offset=0&timeout=30");
    EXPECT_TRUE(p.inbound.drain().empty());
    EXPECT_EQ(p.pauses, (std::vector<std::int64_t>{2000}));
}

TEST(TelegramLongPoll, ConnectionFailuresAreLoggedWithoutTheAddress) {
    qorva_base::LogCapture logs;
    qorva_channels::InboundQueue inbound;
    qorva_runtime::CancelToken stop;
    const auto port = qorva_testkit::unused_loopback_port();
    // Runs on the test's own thread. The pause after the first failure cancels the token, so the
    // call returns after one round.
    longpoll::telegram_long_poll(
        {.api_base = "http://127.0.0.1:" + std::to_string(port),
         .token = kToken,
         .client = qorva_egress::EgressClient::make_default()},
        inbound, stop,
        [&](std::chrono::milliseconds, const qorva_runtime::CancelToken&) { stop.cancel(); });
    const auto records = logs.records_for(longpoll::kLongPollLogTarget);
    ASSERT_EQ(records.size(), 1u);
    const std::string error = records[0].fields.at(0).second.to_text();
    EXPECT_TRUE(error.starts_with("\"http transport: network: ")) << error;
    EXPECT_EQ(error.find("SECRET"), std::string::npos) << error;
    EXPECT_EQ(error.find("for url"), std::string::npos) << error;
}

TEST(TelegramLongPoll, StopEndsAnOpenLongPollAndAPause) {
    {
        // The server takes the request and gives no answer, so a prompt end needs the cancel to
        // break off the open request. Even with a timeout of 0 the client's own limit is 10 s.
        Poller p([](const qorva_testkit::Request&) { return Response::no_answer(); });
        p.run({}, 0);
        ASSERT_TRUE(p.server.wait_for_requests(1, 10s));
        EXPECT_EQ(p.queries()[0], "offset=0&timeout=0");
        p.finish(); // returns: the open request was abandoned
        EXPECT_TRUE(p.inbound.drain().empty());
    }
    {
        qorva_testkit::LoopbackServer server;
        server.enqueue(Response::text(500, ""));
        qorva_channels::InboundQueue inbound;
        qorva_runtime::CancelToken stop;
        std::thread poll([&] {
            longpoll::telegram_long_poll({.api_base = server.url(),
                                          .token = kToken,
                                          .client = qorva_egress::EgressClient::make_default()},
                                         inbound, stop); // the real 2 s pause
        });
        ASSERT_TRUE(server.wait_for_requests(1, 10s));
        // The cancel may land in the request or in the pause; in both cases the loop ends without
        // a second request.
        stop.cancel();
        poll.join();
        EXPECT_EQ(server.request_count(), 1u);
    }
}

// The username wins over the first name, and that over the id. An empty username is still present
// and is used as it is. A message without text or date gets an empty text and the timestamp 0.
TEST(TelegramLongPoll, SenderAndTextOfAnInboundMessage) {
    struct Case {
        const char* from;
        const char* sender;
    };
    const Case cases[] = {
        {R"(,"from":{"id":7,"username":"ann","first_name":"Ann"})", "ann"},
        {R"(,"from":{"id":7,"first_name":"Ann"})", "Ann"},
        {R"(,"from":{"id":7,"username":""})", ""},
        {R"(,"from":{"id":-7})", "-7"},
        {"", "unknown"},
    };
    for (const auto& c : cases) {
        auto envelope = api::read_updates_envelope(
            std::string(
                R"({"ok":true,"result":[{"update_id":1,"message":{"message_id":9,"chat":{"id":-5})") +
            c.from + "}}]}");
        ASSERT_TRUE(envelope) << envelope.error().display();
        const auto inbound = longpoll::inbound_message(*envelope->result->at(0).message);
        EXPECT_EQ(inbound.sender, c.sender) << c.from;
        EXPECT_EQ(inbound.text, "");
        EXPECT_EQ(inbound.timestamp, 0);
        EXPECT_EQ(inbound.conversation_id, "-5");
    }
    // 14 failures stay below the 30 s limit, 15 reach it, and a count whose double needs more than
    // 32 bits still gives 30.
    EXPECT_EQ(longpoll::failure_pause(14).count(), 28);
    EXPECT_EQ(longpoll::failure_pause(15).count(), 30);
    EXPECT_EQ(longpoll::failure_pause(4000000000u).count(), 30);
}

} // namespace longpoll_test
} // namespace
