#pragma once
// The WhatsApp Cloud API's messages endpoint as the channel uses it: one text message per POST
// to "<base>/<graph version>/<phone number id>/messages", with the attempt loop of the HTTP
// channels. An error object in the answer is a failure whatever the status; codes 0, 190 and
// 200..299 are authentication failures.
//
//     auto sent = qorva_channel_whatsapp::api::send_text_message(
//         client, {.api_base_url = base, .graph_version = "v18.0", .phone_number_id = "1065"},
//         token, {.to = "+15551234567", .body = "hi"}, settings, cancel);
//     // sent->messages[0].id is the message id

#include <cstdint>
#include <expected>
#include <optional>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/retry/retry.hpp>
#include <qorva_egress/client.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_json {
template <class T> class Record;
}

namespace qorva_channel_whatsapp::api {

/// Bytes of a 4xx body quoted in an error text.
inline constexpr std::size_t kBodyQuoteBytes = 256;

/// {"messaging_product":"whatsapp","to":…,"type":"text","text":{"body":…,"preview_url":false}}.
struct SendTextRequest {
    std::string to;
    std::string body;
    [[nodiscard]] std::string to_json() const;
};

struct Contact {
    std::optional<std::string> input;
    std::optional<std::string> wa_id;
    static const qorva_json::Record<Contact>& record();
};
struct MessageIdEntry {
    std::string id;
    static const qorva_json::Record<MessageIdEntry>& record();
};
struct SendMessageResponse {
    std::optional<std::string> messaging_product;
    std::vector<Contact> contacts;
    std::vector<MessageIdEntry> messages;
    static const qorva_json::Record<SendMessageResponse>& record();
};
struct ApiErrorBody {
    std::optional<std::string> message;
    std::optional<std::int64_t> code;
    std::optional<std::string> type;
    std::optional<std::int64_t> error_subcode;
    static const qorva_json::Record<ApiErrorBody>& record();
};
struct ErrorEnvelope {
    ApiErrorBody error;
    static const qorva_json::Record<ErrorEnvelope>& record();
};

using WhatsappError = qorva_channels::retry::HttpApiError;

struct Endpoint {
    std::string api_base_url;
    std::string graph_version;
    std::string phone_number_id;
    /// The base without trailing "/", the version without "/" around it, the id as it is.
    [[nodiscard]] std::string messages_url() const;
};

/// A 4xx body as its error text quotes it: cut to 256 bytes at a character boundary, "…" added.
[[nodiscard]] std::string quoted_body(std::string_view body);

[[nodiscard]] std::expected<SendMessageResponse, WhatsappError>
send_text_message(const qorva_egress::EgressClient& client, const Endpoint& endpoint,
                  std::string_view access_token, const SendTextRequest& request,
                  const qorva_channels::retry::RetrySettings& settings,
                  const qorva_runtime::CancelToken& cancel);

} // namespace qorva_channel_whatsapp::api
