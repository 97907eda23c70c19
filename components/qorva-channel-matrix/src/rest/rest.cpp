/*
 * Sends one text message into a Matrix room and returns the event id the homeserver gave it.
 * send_room_message builds the URL from the encoded room id and a fresh transaction id, sends the
 * JSON body with the bearer token, and turns each way to fail into a MatrixError. The transaction
 * counter is the only state that changes between calls.
 */
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_channel_matrix/rest/rest.hpp>
#include <qorva_channels/adapter/support.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/json.hpp>

namespace qorva_channel_matrix::rest {

namespace {

struct SendEventResponse {
    std::string event_id;
    // The record is built on first use and then shared. An answer without event_id fails to parse.
    static const qorva_json::Record<SendEventResponse>& record() {
        static const auto r = qorva_json::Record<SendEventResponse>("SendEventResponse")
                                  .required("event_id", &SendEventResponse::event_id);
        return r;
    }
};

// A clock set before 1970 gives 0, since a negative count cast to unsigned would become a huge id.
std::uint64_t now_micros() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
    return micros > 0 ? static_cast<std::uint64_t>(micros) : 0;
}

} // namespace

std::string MatrixError::display() const {
    switch (m_kind) {
    case Kind::Http:
        return "HTTP error " + std::to_string(m_status) + ": " + m_text;
    case Kind::Network:
        return "network: " + m_text;
    case Kind::Parse:
        return "parse: " + m_text;
    }
    return m_text;
}

// Encoding keeps the id in one segment: "!abc:srv" becomes "%21abc%3Asrv", and a "/" cannot split
// the path.
std::string encode_path_segment(std::string_view text) {
    return qorva_egress::percent_encode_unreserved(text);
}

// The clock is read once, at the first call, and that value is itself the first id. Initialization
// of the static and fetch_add are both thread-safe, so no two callers get the same id.
std::uint64_t next_transaction_id() {
    static std::atomic<std::uint64_t> counter{now_micros()};
    return counter.fetch_add(1);
}

std::string room_message_body(std::string_view text) {
    return "{\"msgtype\":\"m.text\",\"body\":" + qorva_channels::json_string(text) + "}";
}

std::expected<std::string, MatrixError>
send_room_message(const qorva_egress::EgressClient& client, std::string_view homeserver_url,
                  std::string_view access_token, std::string_view room_id, std::string_view text,
                  const qorva_runtime::CancelToken& cancel) {
    // The homeserver URL is used as given, so a trailing "/" yields "//_matrix". Calling again
    // takes a new id and thus posts a new message.
    const std::string url = std::string(homeserver_url) + "/_matrix/client/v3/rooms/" +
                            encode_path_segment(room_id) + "/send/m.room.message/" +
                            std::to_string(next_transaction_id());
    auto answer = client.request("PUT", url)
                      .bearer_auth(access_token)
                      .header("Content-Type", "application/json")
                      .body(room_message_body(text))
                      .send(cancel);
    if (!answer) return std::unexpected(MatrixError::network(answer.error().display()));
    // The body of a refusal may hold any bytes; the lossy conversion keeps the error text valid
    // UTF-8.
    if (answer->status < 200 || answer->status > 299)
        return std::unexpected(MatrixError::http(static_cast<std::uint16_t>(answer->status),
                                                 qorva_base::to_utf8_lossy(answer->body)));
    auto event = qorva_json::read<SendEventResponse>(answer->body);
    if (!event) return std::unexpected(MatrixError::parse(event.error().display()));
    return std::move(event->event_id);
}

} // namespace qorva_channel_matrix::rest
