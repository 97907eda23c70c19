#pragma once
// Fake chat services on 127.0.0.1 that answer the way the real ones do, for tests of the chat
// channels. Each sits on a LoopbackServer: scripted responses (`server().enqueue`) take
// precedence over the routes, for faults; every request is recorded (`server().requests()`).
//
//     qorva_testkit::FakeSlack slack("xoxb-token");
//     ... point the channel's api_base_url at slack.url() ...
//     EXPECT_EQ(slack.server().requests()[0].target, "/api/chat.postMessage");
//
// Routes, as the services answer them:
//   FakeTelegramBot  GET  /bot<token>/getUpdates?offset=&timeout=   {"ok":true,"result":[…]} of
//                         the pushed updates whose update_id >= offset (held up to 200 ms
//                         while there are none); POST /bot<token>/sendMessage answers the
//                         posted Message, or, under parse_mode MarkdownV2, refuses a text with
//                         an unescaped reserved character (". - ! ( ) # + = | { } >") or an
//                         entity left open with 400 "Bad Request: can't parse entities: …".
//                         Another token: 401 {"ok":false,"error_code":401,…}.
//   FakeSlack        POST /api/chat.postMessage (Bearer token): {"ok":true,"channel":…,"ts":…};
//                         another token {"ok":false,"error":"invalid_auth"} with status 200.
//   FakeWhatsapp     POST /<version>/<phone_number_id>/messages (Bearer token): the Cloud API's
//                         {"messaging_product":"whatsapp","contacts":[…],"messages":[{"id":…}]};
//                         another token 401 with an OAuthException error object, code 190.
//   FakeTwilio       POST /2010-04-01/Accounts/<sid>/Messages.json (Basic sid:token, a form
//                         From/To/Body): 201 with the message resource; other credentials 401
//                         {"code":20003,"message":"Authenticate",…}.
//   FakeMatrix       PUT  /_matrix/client/v3/rooms/<room>/send/m.room.message/<txn> (Bearer
//                         token): {"event_id":"$…"}; a transaction id seen before answers the
//                         same event id and posts nothing; another token 401 M_UNKNOWN_TOKEN.
//   FakeBotFramework POST /botframework.com/oauth2/v2.0/token (client-credentials form): an
//                         access token for an hour; other credentials 401 invalid_client.
//                         POST /<prefix>v3/conversations/<id>/activities (Bearer access token):
//                         201 {"id":"1:<n>"}; another token 401.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <qorva_testkit/http_server.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_testkit {

/// `%XX` sequences decoded (a malformed one is kept as it is).
[[nodiscard]] std::string percent_decode(std::string_view text);

/// What a fake chat service took in: one entry per accepted message, in arrival order.
struct ChatDelivery {
    std::string conversation; // the chat, channel, recipient, room or conversation id
    std::string text;
    nlohmann::json request; // the decoded request body (JSON, or the form as an object)
};

/// The common part of the fakes: the server, the deliveries and the secrets it accepts.
class FakeChatService {
public:
    virtual ~FakeChatService();
    FakeChatService(const FakeChatService&) = delete;
    FakeChatService& operator=(const FakeChatService&) = delete;

    /// "http://127.0.0.1:<port>".
    [[nodiscard]] std::string url() const { return m_server->url(); }
    [[nodiscard]] LoopbackServer& server() { return *m_server; }
    [[nodiscard]] const LoopbackServer& server() const { return *m_server; }
    [[nodiscard]] std::vector<ChatDelivery> deliveries() const;
    /// Blocks until `count` deliveries arrived; false after `timeout`.
    [[nodiscard]] bool wait_for_deliveries(std::size_t count,
                                           std::chrono::milliseconds timeout) const;

    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<ChatDelivery> deliveries;
        std::vector<nlohmann::json> updates;                           // Telegram: pushed updates
        std::vector<std::pair<std::string, std::string>> transactions; // Matrix: txn, event id
        std::int64_t next_update_id = 1;
        std::uint64_t counter = 0;
        std::string token;  // bearer token, bot token, or Twilio auth token
        std::string second; // phone number id, Twilio account SID, Bot Framework app id
        std::string third;  // Bot Framework app password
        std::string issued; // Bot Framework: the access token handed out
    };

protected:
    explicit FakeChatService(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    void serve(Handler handler) { m_server = std::make_unique<LoopbackServer>(std::move(handler)); }
    std::shared_ptr<State> m_state;
    std::unique_ptr<LoopbackServer> m_server;
};

class FakeTelegramBot final : public FakeChatService {
public:
    explicit FakeTelegramBot(std::string token);
    /// Queues an update with the next update_id holding `message` (a Bot API Message); returns
    /// that id. `push_update` queues an update object as it is.
    std::int64_t push_message(nlohmann::json message);
    void push_update(nlohmann::json update);
};

class FakeSlack final : public FakeChatService {
public:
    explicit FakeSlack(std::string bot_token);
};

class FakeWhatsapp final : public FakeChatService {
public:
    FakeWhatsapp(std::string access_token, std::string phone_number_id);
};

class FakeTwilio final : public FakeChatService {
public:
    FakeTwilio(std::string account_sid, std::string auth_token);
};

class FakeMatrix final : public FakeChatService {
public:
    explicit FakeMatrix(std::string access_token);
};

class FakeBotFramework final : public FakeChatService {
public:
    FakeBotFramework(std::string app_id, std::string app_password);
    /// url() followed by the token endpoint's path.
    [[nodiscard]] std::string token_url() const;
    /// Token requests answered so far.
    [[nodiscard]] std::size_t token_requests() const;
};

} // namespace qorva_testkit
