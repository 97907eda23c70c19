#include <nlohmann/json.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_channel_sms/api/api.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/json.hpp>

namespace qorva_channel_sms::api {

using qorva_channels::ChannelError;

const qorva_json::Record<MessageResponse>& MessageResponse::record() {
    static const auto r = qorva_json::Record<MessageResponse>("MessageResponse")
                              .required("sid", &MessageResponse::sid)
                              .optional("status", &MessageResponse::status);
    return r;
}

std::string messages_url(std::string_view api_base, std::string_view account_sid) {
    while (api_base.ends_with('/'))
        api_base.remove_suffix(1);
    return std::string(api_base) + "/2010-04-01/Accounts/" + std::string(account_sid) +
           "/Messages.json";
}

std::expected<MessageResponse, SmsError>
send_sms_message(const qorva_egress::EgressClient& client, std::string_view api_base,
                 std::string_view account_sid, std::string_view auth_token,
                 const SmsMessage& message, const qorva_channels::retry::RetrySettings& settings,
                 const qorva_runtime::CancelToken& cancel) {
    const std::string url = messages_url(api_base, account_sid);
    auto answer = qorva_channels::retry::send_with_retries(settings, cancel, [&] {
        return client.request("POST", url)
            .basic_auth(account_sid, auth_token)
            .header("Content-Type", "application/x-www-form-urlencoded")
            .body(qorva_egress::form_urlencode(
                {{"From", message.from}, {"To", message.to}, {"Body", message.body}}))
            .send(cancel);
    });
    if (!answer) return std::unexpected(SmsError::retry_exhausted(answer.error()));
    const int status = answer->status;
    if (status >= 400 && status <= 499)
        return std::unexpected(
            SmsError::client_error(status, qorva_base::to_utf8_lossy(answer->body)));
    auto created = qorva_json::read<MessageResponse>(answer->body);
    if (!created)
        return std::unexpected(
            SmsError::decode("decode Messages.json response: " + created.error().display()));
    return std::move(*created);
}

} // namespace qorva_channel_sms::api
