#include <nlohmann/json.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_channel_slack/api/api.hpp>
#include <qorva_channels/adapter/support.hpp>
#include <qorva_json/json.hpp>

namespace qorva_channel_slack::api {

using qorva_channels::ChannelError;

using qorva_channels::json_string;

std::string PostMessageRequest::to_json() const {
    std::string out = "{\"channel\":" + json_string(channel) + ",\"text\":" + json_string(text);
    if (thread_ts) out += ",\"thread_ts\":" + json_string(*thread_ts);
    return out + "}";
}

const qorva_json::Record<PostMessageResponse>& PostMessageResponse::record() {
    static const auto r = qorva_json::Record<PostMessageResponse>("PostMessageResponse")
                              .required("ok", &PostMessageResponse::ok)
                              .optional("ts", &PostMessageResponse::ts)
                              .optional("channel", &PostMessageResponse::channel)
                              .optional("error", &PostMessageResponse::error);
    return r;
}

SlackError error_for_code(std::string_view code) {
    if (code == "not_authed" || code == "invalid_auth" || code == "token_revoked" ||
        code == "token_expired")
        return SlackError::auth(std::string(code));
    return SlackError::rejected(std::string(code));
}

std::string post_message_url(std::string_view api_base) {
    while (api_base.ends_with('/'))
        api_base.remove_suffix(1);
    return std::string(api_base) + "/api/chat.postMessage";
}

std::expected<PostMessageResponse, SlackError>
post_message(const qorva_egress::EgressClient& client, std::string_view api_base,
             std::string_view bot_token, const PostMessageRequest& request,
             const qorva_channels::retry::RetrySettings& settings,
             const qorva_runtime::CancelToken& cancel) {
    const std::string url = post_message_url(api_base);
    auto answer = qorva_channels::retry::send_with_retries(settings, cancel, [&] {
        return client.request("POST", url)
            .bearer_auth(bot_token)
            .header("Content-Type", "application/json; charset=utf-8")
            .body(request.to_json())
            .send(cancel);
    });
    if (!answer) return std::unexpected(SlackError::retry_exhausted(answer.error()));
    const int status = answer->status;
    if (status >= 400 && status <= 499)
        return std::unexpected(
            SlackError::client_error(status, qorva_base::to_utf8_lossy(answer->body)));
    auto response = qorva_json::read<PostMessageResponse>(answer->body);
    if (!response)
        return std::unexpected(
            SlackError::decode("decode chat.postMessage response: " + response.error().display()));
    if (!response->ok) return std::unexpected(error_for_code(response->error.value_or("unknown")));
    return std::move(*response);
}

} // namespace qorva_channel_slack::api
