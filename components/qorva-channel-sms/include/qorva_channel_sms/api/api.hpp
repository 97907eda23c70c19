#pragma once
// Twilio's messaging REST API as the SMS channel uses it: one message resource per POST to
// "<base>/2010-04-01/Accounts/<sid>/Messages.json" with the form From, To, Body and HTTP Basic
// authorisation, inside the attempt loop of the HTTP channels (waits capped at 30 s).
//
//     auto created = qorva_channel_sms::api::send_sms_message(
//         client, base, sid, token, {.from = "+15550001111", .to = "+15551234567", .body = "hi"},
//         settings, cancel);
//     // created->sid is the message id
//
// The account SID sits in the address: no error text carries the request address.

#include <cstdint>
#include <expected>
#include <optional>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_channels/retry/retry.hpp>
#include <qorva_egress/client.hpp>
#include <string>
#include <string_view>

namespace qorva_json {
template <class T> class Record;
}

namespace qorva_channel_sms::api {

struct SmsMessage {
    std::string from;
    std::string to;
    std::string body;
};

struct MessageResponse {
    std::string sid;
    std::optional<std::string> status;
    static const qorva_json::Record<MessageResponse>& record();
};

using SmsError = qorva_channels::retry::HttpApiError;

/// "<base without trailing slashes>/2010-04-01/Accounts/<sid>/Messages.json".
[[nodiscard]] std::string messages_url(std::string_view api_base, std::string_view account_sid);

[[nodiscard]] std::expected<MessageResponse, SmsError>
send_sms_message(const qorva_egress::EgressClient& client, std::string_view api_base,
                 std::string_view account_sid, std::string_view auth_token,
                 const SmsMessage& message, const qorva_channels::retry::RetrySettings& settings,
                 const qorva_runtime::CancelToken& cancel);

} // namespace qorva_channel_sms::api
