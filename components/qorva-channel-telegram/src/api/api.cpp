/*
 * Builds the JSON body of a sendMessage call, posts it with retries and turns the answer into a
 * Message or a TelegramError. The record() tables say which fields an answer must have, and the
 * three read functions apply them to the raw bytes. send_message drives the rest: it repeats a
 * request after a network failure, a 429 or a 5xx, hands other 4xx answers to refusal, and reads
 * what remains as a message envelope. Nothing is kept between calls but the record tables.
 */
#include <algorithm>
#include <limits>
#include <qorva_base/utf8.hpp>
#include <qorva_channel_telegram/api/api.hpp>
#include <qorva_channels/adapter/support.hpp>
#include <qorva_json/json.hpp>
#include <nlohmann/json.hpp>

namespace qorva_channel_telegram::api {

using qorva_channels::ChannelError;

// Like the other record() tables, this one is a function-local static: built on the first call,
// with initialisation that is thread-safe in C++, and then shared by reference.
const qorva_json::Record<ResponseParameters>& ResponseParameters::record() {
    static const auto r = qorva_json::Record<ResponseParameters>("ResponseParameters")
                              .optional("retry_after", &ResponseParameters::retry_after);
    return r;
}

const qorva_json::Record<User>& User::record() {
    static const auto r = qorva_json::Record<User>("User")
                              .required("id", &User::id)
                              .optional("username", &User::username)
                              .optional("first_name", &User::first_name);
    return r;
}

const qorva_json::Record<Chat>& Chat::record() {
    static const auto r = qorva_json::Record<Chat>("Chat").required("id", &Chat::id);
    return r;
}

const qorva_json::Record<Message>& Message::record() {
    static const auto r = qorva_json::Record<Message>("Message")
                              .required("message_id", &Message::message_id)
                              .defaulted("date", &Message::date)
                              .required("chat", &Message::chat)
                              .optional("from", &Message::from)
                              .optional("text", &Message::text);
    return r;
}

// An update of another kind, such as an edited message, carries no "message" field. As the field
// is optional, such an update still reads and its update_id stays known.
const qorva_json::Record<Update>& Update::record() {
    static const auto r = qorva_json::Record<Update>("Update")
                              .required("update_id", &Update::update_id)
                              .optional("message", &Update::message);
    return r;
}

template <class Result>
const qorva_json::Record<ApiResponse<Result>>& ApiResponse<Result>::record() {
    static const auto r = qorva_json::Record<ApiResponse>("ApiResponse")
                              .required("ok", &ApiResponse::ok)
                              .optional("result", &ApiResponse::result)
                              .optional("description", &ApiResponse::description)
                              .optional("error_code", &ApiResponse::error_code)
                              .optional("parameters", &ApiResponse::parameters);
    return r;
}

// The body of record() stands in this source file and not in the header, so a new Result type
// needs its own instantiation here or it will not link.
template struct ApiResponse<qorva_json::Value>;
template struct ApiResponse<Message>;
template struct ApiResponse<std::vector<Update>>;

// Reading `result` as a plain Value keeps an unexpected payload from hiding the description and
// error code beside it.
std::expected<ApiResponse<qorva_json::Value>, qorva_json::ReadError>
read_error_body(std::string_view bytes) {
    return qorva_json::read<ApiResponse<qorva_json::Value>>(bytes);
}
std::expected<ApiResponse<Message>, qorva_json::ReadError>
read_message_envelope(std::string_view bytes) {
    return qorva_json::read<ApiResponse<Message>>(bytes);
}
std::expected<ApiResponse<std::vector<Update>>, qorva_json::ReadError>
read_updates_envelope(std::string_view bytes) {
    return qorva_json::read<ApiResponse<std::vector<Update>>>(bytes);
}

// The switch has no default, so a compiler can point out a Kind added later without a text.
// RateLimited is built with an empty text and shows its number alone.
std::string TelegramError::display() const {
    switch (m_kind) {
    case Kind::Http:
        return "http transport: " + m_text;
    case Kind::NotOk:
        return "api responded ok=false: " + m_text;
    case Kind::Auth:
        return "auth: bot token missing or rejected: " + m_text;
    case Kind::Rejected:
        return "rejected by platform (" + std::to_string(m_number) + "): " + m_text;
    case Kind::RateLimited:
        return "rate limited; retry_after = " + std::to_string(retry_after()) + "s";
    case Kind::Config:
        return "config: " + m_text;
    case Kind::Decode:
        return "decode: " + m_text;
    }
    return m_text;
}

// Transport, auth and config texts go over without the prefix display() adds. Rejected puts its
// code in front: code 400 with "chat not found" becomes "400: chat not found". NotOk and Decode
// both end as Other, where the "decode: " prefix tells them apart.
ChannelError TelegramError::to_channel_error() const {
    switch (m_kind) {
    case Kind::Http:
        return ChannelError::transport(m_text);
    case Kind::NotOk:
        return ChannelError::other(m_text);
    case Kind::Auth:
        return ChannelError::auth_failed(m_text);
    case Kind::Rejected:
        return ChannelError::rejected(std::to_string(m_number) + ": " + m_text);
    case Kind::RateLimited:
        return ChannelError::transport("rate limited after retries (" +
                                       std::to_string(retry_after()) + "s)");
    case Kind::Config:
        return ChannelError::config(m_text);
    case Kind::Decode:
        return ChannelError::other("decode: " + m_text);
    }
    return ChannelError::other(m_text);
}

// json_string supplies the quotes and escapes, so none are added here. An unset optional is left
// out rather than written as null: chat "-100" with text "hi" gives
// {"chat_id":"-100","text":"hi"}.
std::string SendMessageRequest::to_json() const {
    using qorva_channels::json_string;
    std::string out = "{\"chat_id\":" + json_string(chat_id) + ",\"text\":" + json_string(text);
    if (parse_mode) out += ",\"parse_mode\":" + json_string(*parse_mode);
    if (reply_to_message_id)
        out += ",\"reply_to_message_id\":" + std::to_string(*reply_to_message_id);
    return out + "}";
}

std::string method_url(std::string_view api_base, std::string_view token, std::string_view method) {
    return std::string(api_base) + "/bot" + std::string(token) + "/" + std::string(method);
}

std::string status_words(int status) {
    return qorva_channels::status_words(status);
}

// The HTTP status fills message and code first, and each is replaced separately if the envelope
// has it. A 404 with an unreadable body thus becomes "status 404 Not Found" with code 404. The
// choice of Auth rests on the HTTP status, not on the envelope's error_code.
TelegramError refusal(int status, std::string_view body) {
    std::string message = "status " + status_words(status);
    std::int64_t code = status;
    if (auto envelope = read_error_body(body)) {
        if (envelope->description) message = *envelope->description;
        if (envelope->error_code) code = *envelope->error_code;
    }
    if (status == 401 || status == 403) return TelegramError::auth(std::move(message));
    return TelegramError::rejected(std::move(message), code);
}

std::expected<Message, TelegramError> send_message(const qorva_egress::EgressClient& client,
                                                   std::string_view api_base,
                                                   std::string_view token,
                                                   const SendMessageRequest& request,
                                                   const qorva_runtime::CancelToken& cancel,
                                                   const qorva_channels::retry::RetryWait& wait) {
    const std::string url = method_url(api_base, token, "sendMessage");
    const std::string payload = request.to_json();
    // A placeholder, as TelegramError has no default constructor. The first attempt always runs,
    // and each way of going round the loop again overwrites it.
    TelegramError remembered = TelegramError::http("no attempts made");
    std::uint64_t remembered_retry_after = 0;
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (attempt > 0) {
            // Attempt 1 waits 200 << 0 = 200 ms, attempt 4 waits 200 << 3 = 1600 ms. The limits on
            // the shift and on the result are not reached with five attempts; they bound the wait
            // if kSendAttempts grows.
            wait(std::chrono::milliseconds(
                     std::min<std::int64_t>(200LL << std::min(attempt - 1, 10), 30000)),
                 cancel);
            // An abandoned send stops here with what it met so far.
            if (cancel.is_cancelled()) break;
        }
        auto answer = client.request("POST", url)
                          .header("Content-Type", "application/json")
                          .body(payload)
                          .send(cancel);
        if (!answer) {
            remembered = TelegramError::http("network: " + answer.error().text_without_url());
            continue;
        }
        const int status = answer->status;
        if (status == 429) {
            // One second stands in when the body cannot be read or names no retry_after.
            std::uint64_t retry_after = 1;
            if (auto envelope = read_error_body(answer->body);
                envelope && envelope->parameters && envelope->parameters->retry_after)
                retry_after = *envelope->parameters->retry_after;
            remembered_retry_after = retry_after;
            // Comparing before multiplying keeps a huge retry_after from overflowing. An answer of
            // 45 waits 30000 ms, while the error still reports 45.
            const std::int64_t millis =
                retry_after > 30 ? 30000 : static_cast<std::int64_t>(retry_after) * 1000;
            // The usual backoff follows on top: a first answer of 429 asking 5 s leads to 5000 ms
            // here and 200 ms before the next attempt.
            wait(std::chrono::milliseconds(millis), cancel);
            remembered = TelegramError::rate_limited(retry_after);
            continue;
        }
        if (status >= 400 && status <= 499) return std::unexpected(refusal(status, answer->body));
        if (status >= 500 && status <= 599) {
            remembered = TelegramError::http("server " + status_words(status));
            continue;
        }
        // A status outside 400..599 is judged by its body alone. From here on nothing is retried,
        // so an unreadable body ends the call with a decode error.
        auto envelope = read_message_envelope(answer->body);
        if (!envelope) return std::unexpected(TelegramError::decode(envelope.error().display()));
        if (!envelope->ok)
            return std::unexpected(
                TelegramError::not_ok(envelope->description.value_or("ok=false")));
        if (!envelope->result)
            return std::unexpected(TelegramError::not_ok("ok=true but no result"));
        return std::move(*envelope->result);
    }
    // A rate limit outweighs failures met after it: a 429 asking 7 s followed by four 503 answers
    // is reported as rate limited with 7 s, not as a server error.
    if (remembered_retry_after != 0)
        return std::unexpected(TelegramError::rate_limited(remembered_retry_after));
    return std::unexpected(std::move(remembered));
}

} // namespace qorva_channel_telegram::api
