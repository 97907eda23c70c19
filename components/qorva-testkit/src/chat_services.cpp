/*
 * Answers HTTP requests the way several chat services do, so that tests can run clients without
 * the real ones. Each fake's constructor builds a shared State and hands serve() a handler. The
 * handler checks path and credentials, then, holding the state's mutex, passes an accepted message
 * to deliver(), which records it and wakes waiting threads. Tests read the outcome through
 * deliveries() or wait_for_deliveries(). Telegram also runs the other way: a test pushes updates
 * and a getUpdates request returns them. Ids and timestamps come from a counter and a fixed time,
 * not from the clock.
 */
#include <algorithm>
#include <condition_variable>
#include <qorva_testkit/chat_services.hpp>
#include <qorva_base/base64.hpp>
#include <qorva_testkit/google.hpp>
#include <utility>

namespace qorva_testkit {
namespace {

using nlohmann::json;
using State = FakeChatService::State;

// Unix seconds, fixed so that answers built from it are the same on each run.
constexpr std::int64_t kSendTime = 1700000000;

// The value of one hex digit, 0 to 15, or -1 for another character; percent_decode() uses the
// negative value to leave a malformed escape as it stands.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/// The path split at "/", each segment percent-decoded; the leading empty segment dropped.
std::vector<std::string> segments(const Request& request) {
    std::vector<std::string> out;
    const std::string path = request.path();
    // Starts past the leading slash. The bound is <= so that a trailing slash yields a last, empty
    // segment: "/a/" gives "a" and "". An empty path gives no segments.
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        // Decoding comes after the split, so an escaped slash stays inside its segment: "a%2Fb" is
        // the one part "a/b", not two.
        out.push_back(percent_decode(std::string_view(path).substr(start, end - start)));
        start = end + 1;
    }
    return out;
}

// Compares the whole header value, so the case of the scheme word and the single space matter.
bool has_bearer(const Request& request, const std::string& token) {
    return request.header("Authorization") == "Bearer " + token;
}

// The caller must hold state.mutex, since other threads read the deliveries. All waiters are woken
// because the getUpdates poll and wait_for_deliveries() wait on the same condition variable for
// different conditions; waking just one could pick the wrong one.
void deliver(State& state, std::string conversation, std::string text, json body) {
    state.deliveries.push_back({std::move(conversation), std::move(text), std::move(body)});
    state.changed.notify_all();
}

// The first match wins when a name is repeated. A missing name and an empty value look alike to
// the caller.
std::string query_value(const Request& request, std::string_view name) {
    for (const auto& [key, value] : decode_form(request.query()))
        if (key == name) return value;
    return {};
}

// Empty for a missing key, a body that is not an object and a value that is not a string. So a
// number does not count: {"chat_id": 5} reads as empty, and telegram() answers that the chat was
// not found.
std::string json_text(const json& body, const char* key) {
    if (body.is_object() && body.contains(key) && body.at(key).is_string())
        return body.at(key).get<std::string>();
    return {};
}

std::string base64(std::string_view bytes) { return qorva_base::base64_encode(bytes); }

/// Why Telegram refuses `text` under parse_mode MarkdownV2, as its answer words it: a reserved
/// character that is not escaped with a preceding backslash, or an entity left open. Empty when
/// the text parses.
std::string markdown_v2_fault(std::string_view text) {
    constexpr std::string_view reserved = ".-!()#+=|{}>";
    constexpr std::string_view entities = "*_~`";
    // The markers still open, innermost last. A marker closes only the innermost one: "*a_b_*"
    // goes through "*", "*_" and "*" to empty and parses, while "*a_b*" piles up to "*_*" and is
    // refused.
    std::string open;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\') {
            // Steps over the escaped character, whatever it is, so 1\.5 passes where 1.5 is
            // refused. A backslash at the very end simply ends the loop.
            ++i;
            continue;
        }
        if (reserved.find(c) != std::string_view::npos)
            return std::string("Character '") + c + "' is reserved and must be escaped with the preceding '\\'";
        if (entities.find(c) != std::string_view::npos) {
            if (!open.empty() && open.back() == c) {
                open.pop_back();
            } else {
                open.push_back(c);
            }
        }
    }
    // The marker opened last is the one reported: for "a *b" that is the star at offset 2.
    if (!open.empty())
        return "Can't find end of the entity starting at byte offset " + std::to_string(text.rfind(open.back()));
    return {};
}

// The token travels in the path, as /bot<token>/<method>; a wrong one, or a path without exactly
// two segments, gets 401. The mutex is held from the lock to the answer, except while getUpdates
// waits.
Response telegram(State& state, const Request& request) {
    const auto parts = segments(request);
    if (parts.size() != 2 || parts[0] != "bot" + state.token) {
        return Response::json_value(
            401, json{{"ok", false}, {"error_code", 401}, {"description", "Unauthorized"}});
    }
    std::unique_lock lock(state.mutex);
    if (parts[1] == "getUpdates") {
        std::int64_t offset = 0;
        try {
            // A missing or non-numeric offset makes stoll throw. The offset then stays 0, so no
            // update with an id of 0 or more is dropped.
            offset = std::stoll(query_value(request, "offset"));
        } catch (...) {
        }
        // Confirmed updates are forgotten, as the service does.
        std::erase_if(state.updates, [&](const json& u) {
            // With updates 5, 6 and 7 stored, offset 7 drops 5 and 6; 7 is sent again on each poll
            // until one asks for a higher offset.
            return u.at("update_id").get<std::int64_t>() < offset;
        });
        // A short long poll. The wait releases the mutex so that push_message() or push_update()
        // can add an update; after 200 ms without one the result is an empty list. deliver()
        // notifies the same variable, so the predicate keeps a sent message from ending the wait.
        if (state.updates.empty())
            state.changed.wait_for(lock, std::chrono::milliseconds(200),
                                   [&] { return !state.updates.empty(); });
        return Response::json_value(200, json{{"ok", true}, {"result", state.updates}});
    }
    if (parts[1] == "sendMessage") {
        const json body = request.json_body();
        const std::string chat = json_text(body, "chat_id");
        if (chat.empty())
            return Response::json_value(400, json{{"ok", false},
                                                  {"error_code", 400},
                                                  {"description", "Bad Request: chat not found"}});
        // Checked before the counter is raised, so a refused message uses up no id and is not
        // delivered. Text under another parse mode, or none, is not checked.
        if (json_text(body, "parse_mode") == "MarkdownV2") {
            if (const std::string fault = markdown_v2_fault(json_text(body, "text")); !fault.empty())
                return Response::json_value(
                    400, json{{"ok", false},
                              {"error_code", 400},
                              {"description", "Bad Request: can't parse entities: " + fault}});
        }
        const auto id = static_cast<std::int64_t>(++state.counter);
        deliver(state, chat, json_text(body, "text"), body);
        // The id stays 0 when the chat is not a number, such as "@name"; "-100123" becomes the
        // number -100123.
        json chat_record = {{"id", 0}, {"type", "supergroup"}};
        try {
            chat_record["id"] = std::stoll(chat);
        } catch (...) {
        }
        return Response::json_value(
            200, json{{"ok", true},
                      {"result",
                       {{"message_id", id},
                        {"date", kSendTime},
                        {"chat", chat_record},
                        {"from", {{"id", 1}, {"is_bot", true}, {"first_name", "bot"}}},
                        {"text", json_text(body, "text")}}}});
    }
    return Response::json_value(
        404, json{{"ok", false}, {"error_code", 404}, {"description", "Not Found"}});
}

// A bad token or a missing channel is answered with status 200 and ok false, so a client has to
// read the body to notice the refusal. Only a wrong path or HTTP method gets 404.
Response slack(State& state, const Request& request) {
    if (request.method != "POST" || request.path() != "/api/chat.postMessage")
        return Response::json_value(404, json{{"ok", false}, {"error", "unknown_method"}});
    if (!has_bearer(request, state.token))
        return Response::json_value(200, json{{"ok", false}, {"error", "invalid_auth"}});
    const json body = request.json_body();
    const std::string channel = json_text(body, "channel");
    if (channel.empty())
        return Response::json_value(200, json{{"ok", false}, {"error", "channel_not_found"}});
    std::lock_guard lock(state.mutex);
    // Uses the counter before it is raised, which gives each message its own ts: counter 0 makes
    // "1700000000.000100", counter 1 makes "1700000001.000101".
    const std::string ts = std::to_string(kSendTime + static_cast<std::int64_t>(state.counter)) +
                           ".000" + std::to_string(100 + state.counter);
    ++state.counter;
    deliver(state, channel, json_text(body, "text"), body);
    return Response::json_value(
        200, json{{"ok", true},
                  {"channel", channel},
                  {"ts", ts},
                  {"message", {{"type", "message"}, {"text", json_text(body, "text")}}}});
}

// Expects three segments, the second being state.second and the last "messages"; the first is not
// compared. The path is judged before the token, so a wrong id gets 400 whatever the token is.
Response whatsapp(State& state, const Request& request) {
    const auto parts = segments(request);
    if (request.method != "POST" || parts.size() != 3 || parts[1] != state.second ||
        parts[2] != "messages")
        return Response::json_value(400, json{{"error",
                                               {{"message", "Unsupported post request."},
                                                {"type", "GraphMethodException"},
                                                {"code", 100}}}});
    if (!has_bearer(request, state.token))
        return Response::json_value(
            401, json{{"error",
                       {{"message", "Invalid OAuth access token - Cannot parse access token"},
                        {"type", "OAuthException"},
                        {"code", 190},
                        {"fbtrace_id", "Aabc"}}}});
    const json body = request.json_body();
    const std::string to = json_text(body, "to");
    std::string text;
    // The text is nested, as in {"text": {"body": "hi"}}. A message without that field is still
    // delivered, with empty text and its whole body for the test to inspect.
    if (body.is_object() && body.contains("text")) text = json_text(body.at("text"), "body");
    std::lock_guard lock(state.mutex);
    const std::string id = "wamid.HBgL" + std::to_string(++state.counter);
    deliver(state, to, text, body);
    // The contact id is the number without its plus sign, while "input" repeats the number as it
    // was sent.
    std::string wa_id = to;
    std::erase(wa_id, '+');
    return Response::json_value(200, json{{"messaging_product", "whatsapp"},
                                          {"contacts", {{{"input", to}, {"wa_id", wa_id}}}},
                                          {"messages", {{{"id", id}}}}});
}

// Takes a form body and Basic authorization over "sid:token", not JSON and a bearer token. The sid
// has to match in the path and in the header; either mismatch gives 401.
Response twilio(State& state, const Request& request) {
    const auto parts = segments(request);
    if (request.method != "POST" || parts.size() != 4 || parts[0] != "2010-04-01" ||
        parts[1] != "Accounts" || parts[3] != "Messages.json")
        return Response::json_value(404, json{{"code", 20404},
                                              {"message", "The requested resource was not found"},
                                              {"status", 404}});
    if (parts[2] != state.second ||
        request.header("Authorization") != "Basic " + base64(state.second + ":" + state.token))
        return Response::json_value(
            401, json{{"code", 20003}, {"message", "Authenticate"}, {"status", 401}});
    // The form becomes a JSON object so that json_text() and the delivery record can treat it like
    // the other services' bodies. When a key is repeated its last value stays.
    json form = json::object();
    for (const auto& [key, value] : decode_form(request.body))
        form[key] = value;
    if (json_text(form, "To").empty())
        return Response::json_value(400, json{{"code", 21604},
                                              {"message", "A 'To' phone number is required."},
                                              {"status", 400}});
    std::lock_guard lock(state.mutex);
    // The counter is not padded, so the length grows with its digits: 33 characters for message 1,
    // 34 for message 10.
    const std::string sid = "SM" + std::string(30, '0') + std::to_string(++state.counter);
    deliver(state, json_text(form, "To"), json_text(form, "Body"), form);
    return Response::json_value(201, json{{"sid", sid},
                                          {"account_sid", state.second},
                                          {"from", json_text(form, "From")},
                                          {"to", json_text(form, "To")},
                                          {"body", json_text(form, "Body")},
                                          {"status", "queued"},
                                          {"num_segments", "1"}});
}

// Expects PUT on eight segments: the room is segment 4 and the transaction id segment 7, counted
// from 0. Segments 1 to 3 are not compared.
Response matrix(State& state, const Request& request) {
    const auto parts = segments(request);
    if (request.method != "PUT" || parts.size() != 8 || parts[0] != "_matrix" ||
        parts[5] != "send" || parts[6] != "m.room.message")
        return Response::json_value(
            404, json{{"errcode", "M_UNRECOGNIZED"}, {"error", "Unrecognized request"}});
    if (!has_bearer(request, state.token))
        return Response::json_value(
            401, json{{"errcode", "M_UNKNOWN_TOKEN"}, {"error", "Invalid access token passed."}});
    const std::string& room = parts[4];
    const std::string& txn = parts[7];
    std::lock_guard lock(state.mutex);
    // A transaction id seen before gets the event id of its first use and delivers nothing, so a
    // client's retry does not show up as a second message. The lookup goes by the transaction id
    // alone, not by the room.
    for (const auto& [seen, event] : state.transactions)
        if (seen == txn) return Response::json_value(200, json{{"event_id", event}});
    const std::string event = "$event" + std::to_string(++state.counter) + ":srv";
    state.transactions.emplace_back(txn, event);
    const json body = request.json_body();
    deliver(state, room, json_text(body, "body"), body);
    return Response::json_value(200, json{{"event_id", event}});
}

// Shared by the handler, token_url() and token_requests(), which must agree on the path.
constexpr std::string_view kBotTokenPath = "/botframework.com/oauth2/v2.0/token";

// Works in two steps: a client trades its id and secret for a token at kBotTokenPath, then posts
// activities with that token. Only the token issued last is accepted, so each new one ends the one
// before.
Response bot_framework(State& state, const Request& request) {
    if (request.method == "POST" && request.path() == kBotTokenPath) {
        json form = json::object();
        for (const auto& [key, value] : decode_form(request.body))
            form[key] = value;
        std::lock_guard lock(state.mutex);
        // Raised for refused requests too. The token text carries the counter, so successive
        // tokens differ: a counter going from 0 to 1 gives a token ending in ".bot.1".
        ++state.counter;
        if (json_text(form, "grant_type") != "client_credentials" ||
            json_text(form, "client_id") != state.second ||
            json_text(form, "client_secret") != state.third)
            return Response::json_value(
                401, json{{"error", "invalid_client"},
                          {"error_description", "AADSTS7000215: Invalid client secret provided."}});
        state.issued = "eyJ0eXAi.bot." + std::to_string(state.counter);
        return Response::json_value(200, json{{"token_type", "Bearer"},
                                              {"expires_in", 3600},
                                              {"ext_expires_in", 3600},
                                              {"access_token", state.issued}});
    }
    // The parts are matched from the end because the prefix may have any length: in
    // /a/b/v3/conversations/c7/activities the conversation, c7, is the second to last.
    const auto parts = segments(request);
    // /<prefix…>/v3/conversations/<id>/activities
    if (request.method == "POST" && parts.size() >= 4 && parts.back() == "activities" &&
        parts[parts.size() - 4] == "v3" && parts[parts.size() - 3] == "conversations") {
        // Locked before the token check, since a token request on another thread may replace
        // state.issued.
        std::lock_guard lock(state.mutex);
        // Until a token has been issued the stored one is empty, and a header of just "Bearer "
        // would match it; the first test rules that out.
        if (state.issued.empty() || !has_bearer(request, state.issued))
            return Response::json_value(
                401, json{{"message", "Authorization has been denied for this request."}});
        const json body = request.json_body();
        deliver(state, parts[parts.size() - 2], json_text(body, "text"), body);
        return Response::json_value(201, json{{"id", "1:" + std::to_string(state.counter++)}});
    }
    return Response::json_value(404, json{{"error", {{"code", "NotFound"}}}});
}

// The token is the secret that requests must show; second and third hold what else a handler
// compares, such as a phone number id, an account sid, or an app id with its password. Mind the
// order: FakeTwilio takes the sid first but passes its token first here.
std::shared_ptr<State> make_state(std::string token, std::string second = {},
                                  std::string third = {}) {
    auto state = std::make_shared<State>();
    state->token = std::move(token);
    state->second = std::move(second);
    state->third = std::move(third);
    return state;
}

} // namespace

// Turns each %XY into one byte: in "a%20b" the escape is 2 * 16 + 0 = 32, a space. An incomplete
// or malformed escape, such as "%4" at the end or "%zz", is copied as it stands, and "+" is not
// turned into a space.
std::string percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

FakeChatService::~FakeChatService() {
    // The server's threads run the handler over the state: they end before it goes.
    if (m_server) m_server->stop();
}

// Returns a copy made under the lock, so a test can walk it while the server goes on appending.
std::vector<ChatDelivery> FakeChatService::deliveries() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->deliveries;
}

// Counts all messages recorded so far, not those since the last call: after waiting for 1, the
// next message is awaited with 2. Returns at once when enough are there, and false when the
// timeout passes first.
bool FakeChatService::wait_for_deliveries(std::size_t count,
                                          std::chrono::milliseconds timeout) const {
    std::unique_lock lock(m_state->mutex);
    return m_state->changed.wait_for(lock, timeout,
                                     [&] { return m_state->deliveries.size() >= count; });
}

FakeTelegramBot::FakeTelegramBot(std::string token)
    : FakeChatService(make_state(std::move(token))) {
    // The handler holds its own share of the state and uses nothing else of the fake object, so
    // the state lives at least as long as the handler.
    serve([state = m_state](const Request& r) { return telegram(*state, r); });
}

// Wraps the message as a new update and wakes a waiting poll. Ids rise by one per call, which the
// offset check in telegram() relies on to tell confirmed updates from new ones.
std::int64_t FakeTelegramBot::push_message(nlohmann::json message) {
    std::lock_guard lock(m_state->mutex);
    const std::int64_t id = m_state->next_update_id++;
    m_state->updates.push_back(json{{"update_id", id}, {"message", std::move(message)}});
    m_state->changed.notify_all();
    return id;
}

void FakeTelegramBot::push_update(nlohmann::json update) {
    std::lock_guard lock(m_state->mutex);
    // Keeps later automatic ids above one chosen by the test: after an update with id 50,
    // push_message() uses 51 or more. A lower id leaves the counter where it is.
    if (update.contains("update_id") && update.at("update_id").is_number_integer())
        m_state->next_update_id =
            std::max(m_state->next_update_id, update.at("update_id").get<std::int64_t>() + 1);
    m_state->updates.push_back(std::move(update));
    m_state->changed.notify_all();
}

FakeSlack::FakeSlack(std::string bot_token) : FakeChatService(make_state(std::move(bot_token))) {
    serve([state = m_state](const Request& r) { return slack(*state, r); });
}

FakeWhatsapp::FakeWhatsapp(std::string access_token, std::string phone_number_id)
    : FakeChatService(make_state(std::move(access_token), std::move(phone_number_id))) {
    serve([state = m_state](const Request& r) { return whatsapp(*state, r); });
}

FakeTwilio::FakeTwilio(std::string account_sid, std::string auth_token)
    : FakeChatService(make_state(std::move(auth_token), std::move(account_sid))) {
    serve([state = m_state](const Request& r) { return twilio(*state, r); });
}

FakeMatrix::FakeMatrix(std::string access_token)
    : FakeChatService(make_state(std::move(access_token))) {
    serve([state = m_state](const Request& r) { return matrix(*state, r); });
}

FakeBotFramework::FakeBotFramework(std::string app_id, std::string app_password)
    : FakeChatService(make_state({}, std::move(app_id), std::move(app_password))) {
    // The state's token was left empty because this handler checks against state.issued, which a
    // token request fills.
    serve([state = m_state](const Request& r) { return bot_framework(*state, r); });
}

std::string FakeBotFramework::token_url() const {
    return m_server->url(kBotTokenPath);
}

// Refused requests count as well, so a test can tell whether a client reused its token or asked
// again.
std::size_t FakeBotFramework::token_requests() const {
    std::size_t count = 0;
    for (const auto& request : m_server->requests())
        if (request.path() == kBotTokenPath) ++count;
    return count;
}

} // namespace qorva_testkit
