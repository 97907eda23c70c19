/*
 * Runs the channel against a fake WhatsApp server and a credentials file in a temporary directory.
 * Fixture supplies both and builds channels whose retries do not wait. The tests check the exact
 * request sent, the start and stop rules, how scripted answers map to error texts and request
 * counts, and that an unusable token is neither sent nor shown.
 */
#include <gtest/gtest.h>
#include <qorva_channel_whatsapp/channel.hpp>
#include <qorva_testkit/chat_services.hpp>
#include <qorva_testkit/temp.hpp>

namespace {

using namespace qorva_channel_whatsapp;
using qorva_channels::ChannelError;
using qorva_channels::ChannelStatus;
using qorva_runtime::CancelToken;
using qorva_testkit::Response;

// The same value goes to the fake server and into the credentials file, so the Authorization
// header can be compared with it.
constexpr const char* kToken = "EAAG-SECRET-whatsapp-marker";

// The order of the members matters: credentials takes its path from dir, so dir must be built
// first. A test declares its fixture before its channels, so the server outlives them.
struct Fixture {
    qorva_testkit::TempDir dir;
    std::shared_ptr<qorva_config::PlainFileStore> credentials =
        std::make_shared<qorva_config::PlainFileStore>(dir.path() / "credentials.toml");
    qorva_testkit::FakeWhatsapp graph{kToken, "106540352242922"};

    Fixture() {
        EXPECT_TRUE(credentials->set("wa_token", kToken));
        EXPECT_TRUE(credentials->set("wa_secret", "SECRET-app"));
    }
    // The defaults give a working channel with no default recipient; a test overrides only what it
    // is about.
    WhatsappChannel channel(std::uint32_t attempts = 5, std::string default_recipient = "",
                            std::string base = "", std::string version = "v18.0",
                            std::string token_handle = "wa_token") {
        qorva_channels::config::WhatsappChannelConfig config;
        config.workspace_name = "acme";
        config.phone_number_id = "106540352242922";
        config.default_recipient = std::move(default_recipient);
        config.credential_handle_access_token = std::move(token_handle);
        config.credential_handle_app_secret = "wa_secret";
        // An empty base stands for the fake server's own address, which is known only at run time.
        config.api_base_url = base.empty() ? graph.url() : base;
        config.graph_version = std::move(version);
        config.max_retry_attempts = attempts;
        // The wait function does nothing, so a case with several attempts runs without real
        // backoff delays.
        return WhatsappChannel("whatsapp", config, qorva_egress::EgressClient::make_default(),
                               credentials, {.wait = [](auto, const auto&) {}});
    }
};

TEST(WhatsappChannel, SendsOneTextMessage) {
    Fixture f;
    // The extra slashes on both values must vanish from the request target checked below.
    auto channel = f.channel(5, "", f.graph.url() + "//", "/v18.0/");
    ASSERT_TRUE(channel.start(CancelToken::never()));
    // The third field must leave no trace in the request: the body compared below has no place for
    // it.
    auto receipt = channel.send({"+15551234567", "h\u00e9 \"x\"", "ignored"}, CancelToken::never());
    ASSERT_TRUE(receipt) << receipt.error().display();
    EXPECT_EQ(receipt->message_id, "wamid.HBgL1");
    EXPECT_EQ(receipt->conversation_id, "+15551234567");
    // The receipt takes its time from the real clock, so only a lower bound can be checked.
    EXPECT_GT(receipt->timestamp, 1700000000);
    const auto request = f.graph.server().requests().at(0);
    EXPECT_EQ(request.target, "/v18.0/106540352242922/messages");
    EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kToken);
    EXPECT_EQ(request.header("Content-Type"), "application/json; charset=utf-8");
    // The body is compared byte for byte, which pins the key order and the escaping: the quotes
    // get a backslash, while the accented letter stays as UTF-8.
    EXPECT_EQ(request.body,
              "{\"messaging_product\":\"whatsapp\",\"to\":\"+15551234567\",\"type\":\"text\","
              "\"text\":{\"body\":\"h\u00e9 \\\"x\\\"\",\"preview_url\":false}}");
}

TEST(WhatsappChannel, LifecycleRecipientsAndStart) {
    Fixture f;
    auto channel = f.channel(5, "+15550000000");
    EXPECT_EQ(channel.kind(), "whatsapp");
    EXPECT_NE(channel.config_schema().find("\"WhatsappChannelConfig\""), std::string_view::npos);
    // Sending before start fails locally. The request count at the end of the test confirms that
    // nothing went out.
    EXPECT_EQ(channel.send({"+1", "x", std::nullopt}, CancelToken::never()).error().display(),
              "channel not started");
    // Stopping a channel that was never started succeeds and queues no event, so polling still
    // reports NotStarted.
    EXPECT_TRUE(channel.stop());
    EXPECT_EQ(channel.poll_events().error().kind(), ChannelError::Kind::NotStarted);
    ASSERT_TRUE(channel.start(CancelToken::never()));
    // A second start succeeds but must not add a second Started event; the count of two events
    // below depends on it.
    ASSERT_TRUE(channel.start(CancelToken::never()));
    // The empty conversation id makes the channel fall back to its default recipient.
    ASSERT_TRUE(channel.send({"", "x", std::nullopt}, CancelToken::never()));
    EXPECT_EQ(f.graph.deliveries().at(0).conversation, "+15550000000");
    EXPECT_TRUE(channel.stop());
    // Events queued before the stop can still be read afterwards. Once this poll has emptied the
    // queue, the next one reports NotStarted.
    auto events = channel.poll_events();
    ASSERT_EQ(events->size(), 2u);
    EXPECT_EQ(events->at(0).as_status(), ChannelStatus::Started);
    EXPECT_EQ(events->at(1).as_status(), ChannelStatus::Stopped);
    EXPECT_EQ(channel.poll_events().error().kind(), ChannelError::Kind::NotStarted);

    auto no_default = f.channel();
    ASSERT_TRUE(no_default.start(CancelToken::never()));
    EXPECT_EQ(no_default.send({"", "x", std::nullopt}, CancelToken::never()).error().display(),
              "rejected by platform: no conversation_id and no default_recipient configured");
    // A handle without a stored value already fails at start, not at the first send.
    auto missing = f.channel(5, "", "", "v18.0", "absent");
    EXPECT_EQ(missing.start(CancelToken::never()).error().display(),
              "auth failed: no value for credential handle absent");
    // Three channels were used, but only the send to the default recipient reached the server.
    EXPECT_EQ(f.graph.server().request_count(), 1u);
}

// Each row scripts the server's answers and gives the start of the expected error text and the
// number of requests. The count shows what is retried: the 400 and 401 rows stop after one
// request, while 429 and 503 lead to another attempt.
TEST(WhatsappChannel, AnswersTable) {
    struct Case {
        const char* name;
        std::vector<Response> script;
        std::uint32_t attempts;
        std::string error; // "" for success
        std::size_t requests;
    };
    const std::string b300(300, 'a');
    // Exactly at the quote limit, so the text must come back whole and without an ellipsis.
    const std::string b256(256, 'c');
    // A two-byte character at bytes 256 and 257.
    const std::string split = std::string(255, 'd') + "\u00e9" + "tail";
    // The status is 200 on purpose: the error object alone must make the send fail.
    auto error_object = [](const char* inner) {
        return Response::json(200, std::string(R"({"error":)") + inner + "}");
    };
    // Codes 299 and 300 stand on either side of the upper end of the authentication range. The
    // last row allows no attempts, so its script is empty and no request may arrive.
    const std::vector<Case> cases = {
        {"401 long body",
         {Response::text(401, b300)},
         5,
         "auth failed: HTTP 401: " + b300.substr(0, 256) + "\u2026",
         1},
        {"256 bytes whole",
         {Response::text(400, b256)},
         5,
         "rejected by platform: HTTP 400: " + b256,
         1},
        {"cut at a character",
         {Response::text(400, split)},
         5,
         "rejected by platform: HTTP 400: " + std::string(255, 'd') + "\u2026",
         1},
        {"code 190",
         {error_object(R"({"message":"M","code":190})")},
         5,
         "auth failed: code 190: M",
         1},
        {"code 0", {error_object(R"({"message":"M","code":0})")}, 5, "auth failed: code 0: M", 1},
        {"code 200",
         {error_object(R"({"message":"M","code":200})")},
         5,
         "auth failed: code 200: M",
         1},
        {"code 299",
         {error_object(R"({"message":"M","code":299})")},
         5,
         "auth failed: code 299: M",
         1},
        {"code 300",
         {error_object(R"({"message":"M","code":300})")},
         5,
         "rejected by platform: M",
         1},
        {"code 100 without message",
         {error_object(R"({"code":100})")},
         5,
         "rejected by platform: unknown",
         1},
        {"empty messages",
         {Response::json(200, R"({"messaging_product":"whatsapp","messages":[]})")},
         5,
         "rejected by platform: whatsapp response missing messages[0].id",
         1},
        {"entry without id",
         {Response::json(200, R"({"messages":[{"x":1}]})")},
         5,
         "rejected by platform: decode messages response: missing field `id`",
         1},
        {"429 then 503 then ok",
         {Response::text(429, "").with_header("Retry-After", "2"), Response::text(503, ""),
          Response::json(200, R"({"messages":[{"id":"X"}]})")},
         5,
         "",
         3},
        {"no attempts", {}, 0, "transport: retry budget exhausted (0): unknown", 0},
    };
    // A new fixture per row keeps scripted answers and request counts from carrying over to the
    // next one.
    for (const auto& c : cases) {
        Fixture f;
        for (const auto& r : c.script)
            f.graph.server().enqueue(r);
        auto channel = f.channel(c.attempts);
        ASSERT_TRUE(channel.start(CancelToken::never()));
        auto sent = channel.send({"+1555", "x", std::nullopt}, CancelToken::never());
        if (c.error.empty()) {
            ASSERT_TRUE(sent) << c.name << ": " << sent.error().display();
            EXPECT_EQ(sent->message_id, "X");
        } else {
            ASSERT_FALSE(sent) << c.name;
            // Only the beginning is compared, so a row need not spell out the whole text.
            EXPECT_TRUE(sent.error().display().starts_with(c.error))
                << c.name << ": " << sent.error().display();
        }
        EXPECT_EQ(f.graph.server().request_count(), c.requests) << c.name;
    }
}

TEST(WhatsappChannel, ATokenThatCannotBeAHeaderNeverLeaves) {
    Fixture f;
    // The hex escape ends before the "t", which is no hex digit, so the value holds one control
    // character between the two words.
    ASSERT_TRUE(f.credentials->set("bad_token", "SECRET\x01token"));
    auto channel = f.channel(3, "", "", "v18.0", "bad_token");
    // Start only loads the token. The bad character shows up when a request is to be sent.
    ASSERT_TRUE(channel.start(CancelToken::never()));
    auto sent = channel.send({"+1555", "x", std::nullopt}, CancelToken::never());
    ASSERT_FALSE(sent);
    // The failure counts as a send error and uses up all three attempts, though none of them
    // reaches the server.
    EXPECT_TRUE(
        sent.error().display().starts_with("transport: retry budget exhausted (3): send error: "))
        << sent.error().display();
    // The error text must not quote the token, since such texts may end up in logs.
    EXPECT_EQ(sent.error().display().find("SECRET"), std::string::npos);
    EXPECT_EQ(f.graph.server().request_count(), 0u);
}

} // namespace
