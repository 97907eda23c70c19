// The one-shot client against scripted servers speaking the `/sessions` wire format.

#include <qorva_acp/client/client.hpp>

#include <qorva_testkit/http_server.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qorva_acp {
namespace {

using qorva_testkit::Chunk;
using qorva_testkit::LoopbackServer;
using qorva_testkit::Response;

// Reads until the stream has no more items. Errors are kept in the list with "ERR " in front, so a
// test compares events and failures, and their order, in one go.
std::vector<std::string> stream_texts(ClientEventStream& stream) {
    std::vector<std::string> out;
    while (auto item = stream.next()) out.push_back(*item ? to_json(**item) : "ERR " + item->error().display());
    return out;
}

TEST(AcpClient, RequestsCarryTheKeyAndTheBodiesAsTheServerReadsThem) {
    LoopbackServer server;
    // Answers are queued in the order of the calls: the first goes to create_session, the second
    // to delete_session.
    server.enqueue(Response::json(200, R"({"session_id":"s1"})"));
    server.enqueue(Response::status_only(204));
    // The three trailing slashes must go, or the targets below would begin with "////sessions".
    auto client = AcpClient::create(server.url() + "///", "key-1");
    ASSERT_TRUE(client);
    EXPECT_EQ(client->base_url(), server.url());
    auto created = client->create_session({.model = "m", .tools = {}, .system_prompt = {}});
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(created->session_id, "s1");
    EXPECT_TRUE(client->delete_session("s1"));
    // Waits until both requests are recorded, as the lines below index them directly.
    ASSERT_TRUE(server.wait_for_requests(2, std::chrono::seconds(5)));
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].target, "/sessions");
    // Empty tools and an unset system prompt are left out of the body instead of being sent as
    // empty values.
    EXPECT_EQ(requests[0].body, R"({"model":"m"})");
    EXPECT_EQ(requests[0].header("content-type").value_or(""), "application/json");
    EXPECT_EQ(requests[0].header("x-api-key").value_or(""), "key-1");
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].target, "/sessions/s1");
}

TEST(AcpClient, StatusesAndUnreadableAnswersBecomeTheirErrors) {
    // The status alone picks the error for the first four, and their bodies do not show in the
    // text: 401 is an authentication error, 404 a session error, 500 and 422 transport errors. The
    // last two have status 200 but cannot be read, one for an unknown field, the other for an "x"
    // after a complete object.
    struct Case {
        Response answer;
        std::string error;
    } cases[] = {
        {Response::json(500, R"({"code":-32603,"message":"x"})"), "transport error: HTTP 500 Internal Server Error from server"},
        {Response::json(401, "{}"), "authentication error: HTTP 401 Unauthorized"},
        {Response::json(404, "{}"), "session error: HTTP 404 Not Found"},
        {Response::json(422, "no"), "transport error: HTTP 422 Unprocessable Entity from server"},
        {Response::json(200, R"({"session_id":"s","extra":1})"),
         "transport error: get_session decode: error decoding response body"},
        {Response::json(200, R"({"session":{"session_id":"s","created_at":1,"last_activity":1,"message_count":0}} x)"),
         "transport error: get_session decode: error decoding response body"},
    };
    for (auto& c : cases) {
        // A new server for each case, so that no queued answer is left over for the next one.
        LoopbackServer server;
        server.enqueue(c.answer);
        auto client = AcpClient::create(server.url());
        auto got = client->get_session("s");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().display(), c.error);
    }
    // Port 1 is expected to have no listener, so the connection itself fails. Just the start of
    // the text is compared, because the rest is the system's wording.
    auto unreachable = AcpClient::create("http://127.0.0.1:1")->list_sessions();
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().display().starts_with("transport error: list_sessions: ")) << unreachable.error().display();
}

TEST(AcpClient, TheEventStreamJoinsDataLinesAndDropsWhatIsNoEvent) {
    // `chunks` are the pieces the server sends, `events` what the reader must give back. In the
    // first case the second piece ends inside an object, so the client has to keep the unfinished
    // text until its blank line arrives. In the CR LF case "\r\n\r\n" holds no "\n\n", so no frame
    // ends. In the case with two values the first object takes 33 characters and a blank follows,
    // which puts the second value at column 35.
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> events;
    } cases[] = {
        // keep-alive comments between events, an event split over two chunks
        {{":\n\n", "event: text_delta\ndata: {\"kind\":\"text_delta\",", "\"text\":\"a\"}\n\n:\n\n",
          "event: done\ndata:{\"kind\":\"done\",\"stop_reason\":\"end_turn\"}\n\n"},
         {R"({"kind":"text_delta","text":"a"})", R"({"kind":"done","stop_reason":"end_turn"})"}},
        // two data lines holding the halves of one object, blanks after "data:"
        {{"event: done\ndata:    {\"kind\":\"done\",\ndata: \"stop_reason\":\"x\"}\n\n"},
         {R"({"kind":"done","stop_reason":"x"})"}},
        // frames ended by CR LF pairs are never complete
        {{"event: done\r\ndata: {\"kind\":\"done\",\"stop_reason\":\"x\"}\r\n\r\n"}, {}},
        // an unfinished frame at the end is dropped
        {{"data: {\"kind\":\"thinking\",\"text\":\"t\"}\n\ndata: {\"kind\":\"done\""}, {R"({"kind":"thinking","text":"t"})"}},
        // a second value after the first
        {{"data: {\"kind\":\"done\",\"stop_reason\":\"x\"} {}\n\n"},
         {"ERR json error: trailing characters at line 1 column 35"}},
        // not UTF-8, and no data
        {{"data: \xff\n\nevent: x\n\n"}, {}},
    };
    for (auto& c : cases) {
        LoopbackServer server;
        std::vector<Chunk> chunks;
        // Each text is its own chunk, which keeps the split points of the table.
        for (auto& text : c.chunks) chunks.push_back(Chunk{.data = text, .delay = {}, .gate = {}});
        server.enqueue(Response::sse(std::move(chunks)));
        auto client = AcpClient::create(server.url());
        auto stream = client->send_message("s", "hi", {});
        ASSERT_TRUE(stream) << stream.error().display();
        EXPECT_EQ(stream_texts(**stream), c.events);
        ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
        // The session id goes into the body too, and the empty tool list is left out.
        EXPECT_EQ(server.requests()[0].body, R"({"session_id":"s","text":"hi"})");
    }
}

} // namespace
} // namespace qorva_acp
