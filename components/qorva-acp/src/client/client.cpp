/*
 * Speaks the `/sessions` HTTP surface from the client's side and turns its answers into records or
 * AcpErrors. Each AcpClient call takes its request from start(), sends it, maps a status outside
 * 200-299 through status_error, and only then reads the body. Plain calls read the whole body
 * through decode; send_message hands the open body to a ClientEventStream. That stream buffers
 * chunks until a blank line closes a frame, then passes the frame to parse_frame. Failures to
 * send, decode or read come back as Transport errors whose text names the step.
 */
#include <qorva_acp/client/client.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_egress/status_text.hpp>
#include <qorva_runtime/cancel.hpp>

#include <fmt/format.h>

namespace qorva_acp {

namespace {

constexpr auto kTimeout = std::chrono::seconds(30);
// Replaces the 30 seconds of kTimeout for send_message, because the total timeout also covers
// reading the body and a turn's stream stays open while the agent works.
constexpr auto kStreamTimeout = std::chrono::hours(24);

// Gives "404 Not Found" for 404. A code without a known reason, such as 599, becomes "599 <unknown
// status code>".
std::string status_text(int status) {
    auto reason = qorva_egress::canonical_reason(status);
    return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

// Reads text[0], so `text` must not be empty. `length` is set only when the answer is true.
bool unicode_space_prefix(std::string_view text, std::size_t& length) {
    const auto c = static_cast<unsigned char>(text[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
        length = 1;
        return true;
    }
    // The White_Space characters beyond ASCII: U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
    // U+2029, U+202F, U+205F, U+3000.
    static constexpr std::string_view wide[] = {"\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\xa8",
                                                "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto w : wide) {
        if (text.starts_with(w)) {
            length = w.size();
            return true;
        }
    }
    // Covers U+2000 to U+200A in one test: they share the first two bytes e2 80, and the third
    // runs from 80 to 8a.
    if (text.size() >= 3 && text.starts_with("\xe2\x80") && static_cast<unsigned char>(text[2]) >= 0x80 &&
        static_cast<unsigned char>(text[2]) <= 0x8a) {
        length = 3;
        return true;
    }
    return false;
}

// Tests for an empty text before each prefix check, as unicode_space_prefix requires. Removing the
// whole byte length keeps the view on a character boundary.
std::string_view trim_start(std::string_view text) {
    std::size_t length = 0;
    while (!text.empty() && unicode_space_prefix(text, length)) text.remove_prefix(length);
    return text;
}

// `prefix` names the calling step in the message; the reader's own error detail is not passed on.
template <class T>
std::expected<T, AcpError> decode(const qorva_egress::Response& response, std::string_view prefix) {
    auto read = qorva_json::read<T>(response.body);
    if (!read) return std::unexpected(AcpError::transport(fmt::format("{}error decoding response body", prefix)));
    return std::move(*read);
}

} // namespace

// Nothing means success. A 404 becomes a Session error reading "HTTP 404 Not Found", which holds
// "not found" once lower-cased, so its http_status() is 404 again. Redirects and codes such as 500
// end as Transport errors.
std::optional<AcpError> status_error(int status) {
    if (status >= 200 && status <= 299) return std::nullopt;
    if (status == 401) return AcpError::authentication("HTTP " + status_text(status));
    if (status == 404) return AcpError::session("HTTP " + status_text(status));
    return AcpError::transport(fmt::format("HTTP {} from server", status_text(status)));
}

// Nothing means the frame carries no data, as with the keep-alive comment ":", and the caller
// moves on. An error item means there was data but it did not read as an event. Only "data:" lines
// count; the event's kind comes from the JSON, not from the "event:" line.
std::optional<std::expected<MessageEvent, AcpError>> parse_frame(std::string_view frame) {
    if (!qorva_base::is_valid_utf8(frame)) return std::nullopt;
    std::string data;
    std::size_t start = 0;
    while (start <= frame.size()) {
        auto end = frame.find('\n', start);
        const bool last = end == std::string_view::npos;
        std::string_view line = frame.substr(start, last ? std::string_view::npos : end - start);
        if (!last && line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("data:")) {
            // Several data lines form one text joined by newlines: "data: a" and "data: b" give
            // "a\nb".
            if (!data.empty()) data += '\n';
            data += trim_start(line.substr(5));
        }
        if (last) break;
        start = end + 1;
    }
    if (data.empty()) return std::nullopt;
    auto event = message_event_from_json(data);
    if (!event) return std::expected<MessageEvent, AcpError>(std::unexpected(AcpError::json(event.error().display())));
    return std::expected<MessageEvent, AcpError>(std::move(*event));
}

ClientEventStream::ClientEventStream(qorva_egress::ResponseStream body, std::size_t max_pending)
    : m_body(std::move(body)), m_max_pending(max_pending) {}

// Complete frames already buffered are served before the connection is read again, so one chunk
// with three events answers three calls without another read. Nothing means the stream is over.
std::optional<std::expected<MessageEvent, AcpError>> ClientEventStream::next() {
    for (;;) {
        const auto cut = m_pending.find("\n\n");
        if (cut != std::string::npos) {
            // Copied out before the erase, which would otherwise pull the bytes from under the
            // frame.
            std::string frame = m_pending.substr(0, cut);
            m_pending.erase(0, cut + 2);
            // A frame that does not parse as an event is returned as an error, yet it is already
            // out of the buffer, so the next call goes on with the frame after it.
            if (auto item = parse_frame(frame)) return item;
            continue;
        }
        if (m_ended) return std::nullopt;
        auto chunk = m_body.next_chunk(qorva_runtime::CancelToken::never());
        if (!chunk) return std::expected<MessageEvent, AcpError>(
            std::unexpected(AcpError::transport("sse read: " + chunk.error().display())));
        if (!*chunk) {
            // Bytes still waiting for their blank line are not delivered when the body ends.
            m_ended = true;
            return std::nullopt;
        }
        m_pending += **chunk;
        // Checked before frames are cut, so the cap counts the unfinished frame plus the whole new
        // chunk. Setting m_ended makes this error the last item.
        if (m_pending.size() > m_max_pending) {
            m_ended = true;
            m_pending.clear();
            return std::expected<MessageEvent, AcpError>(
                std::unexpected(AcpError::transport("sse read: event frame larger than the pending-bytes cap")));
        }
    }
}

// Trailing slashes are stripped because the paths given to start() begin with one.
std::expected<AcpClient, AcpError> AcpClient::create(std::string base_url, std::optional<std::string> api_key) {
    auto http = qorva_egress::EgressClient::builder().total_timeout(kTimeout).build();
    if (!http) return std::unexpected(AcpError::transport("build http client: " + http.error().display()));
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    return AcpClient(std::move(*http), std::move(base_url), std::move(api_key));
}

// Both credentials go out when both are set. The key is marked sensitive for the HTTP layer.
qorva_egress::EgressRequestBuilder AcpClient::start(std::string method, std::string path) const {
    auto builder = m_http.request(std::move(method), m_base_url + path);
    if (m_api_key) builder.header("X-API-Key", *m_api_key, qorva_egress::Sensitivity::Sensitive);
    if (m_token) builder.bearer_auth(*m_token);
    return builder;
}

std::expected<SessionCreateResponse, AcpError> AcpClient::create_session(const SessionCreateRequest& request) const {
    auto builder = start("POST", "/sessions");
    builder.header("Content-Type", "application/json").body(qorva_json::write(request));
    auto response = builder.send(qorva_runtime::CancelToken::never());
    if (!response) return std::unexpected(AcpError::transport("create_session: " + response.error().display()));
    if (auto bad = status_error(response->status)) return std::unexpected(std::move(*bad));
    return decode<SessionCreateResponse>(*response, "create_session decode: ");
}

std::expected<SessionListResponse, AcpError> AcpClient::list_sessions() const {
    auto response = start("GET", "/sessions").send(qorva_runtime::CancelToken::never());
    if (!response) return std::unexpected(AcpError::transport("list_sessions: " + response.error().display()));
    if (auto bad = status_error(response->status)) return std::unexpected(std::move(*bad));
    return decode<SessionListResponse>(*response, "list_sessions decode: ");
}

std::expected<SessionGetResponse, AcpError> AcpClient::get_session(const std::string& id) const {
    auto response = start("GET", "/sessions/" + id).send(qorva_runtime::CancelToken::never());
    if (!response) return std::unexpected(AcpError::transport("get_session: " + response.error().display()));
    if (auto bad = status_error(response->status)) return std::unexpected(std::move(*bad));
    return decode<SessionGetResponse>(*response, "get_session decode: ");
}

// Any 2xx counts as deleted, and the body is not read.
std::expected<void, AcpError> AcpClient::delete_session(const std::string& id) const {
    auto response = start("DELETE", "/sessions/" + id).send(qorva_runtime::CancelToken::never());
    if (!response) return std::unexpected(AcpError::transport("delete_session: " + response.error().display()));
    if (auto bad = status_error(response->status)) return std::unexpected(std::move(*bad));
    return {};
}

std::expected<std::unique_ptr<ClientEventStream>, AcpError>
AcpClient::send_message(const std::string& id, const std::string& text, std::vector<ToolDefinition> tools) const {
    auto builder = start("POST", "/sessions/" + id + "/messages");
    builder.header("Content-Type", "application/json")
        .body(qorva_json::write(MessageSendRequest{.session_id = id, .text = text, .tools = std::move(tools)}))
        .total_timeout(kStreamTimeout);
    auto response = builder.send_streaming(qorva_runtime::CancelToken::never());
    if (!response) return std::unexpected(AcpError::transport("send_message: " + response.error().display()));
    // The status is known before the first event, so a refused prompt comes back as an error here
    // and not as an item in the stream.
    if (auto bad = status_error(response->status())) return std::unexpected(std::move(*bad));
    return std::make_unique<ClientEventStream>(std::move(*response));
}

} // namespace qorva_acp
