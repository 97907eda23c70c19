#pragma once
// The Slack Web API's chat.postMessage as the channel uses it: one POST per attempt, with the
// attempt loop of the HTTP channels (5xx, 429 and failed sends are tried again), the answer's
// `ok` and Slack error codes judged into authentication failures and rejections.
//
//     auto posted = qorva_channel_slack::api::post_message(
//         client, "https://slack.com", token, {.channel = "C012ABCDE", .text = "hi"}, settings,
//         cancel);
//     if (!posted) return posted.error().to_channel_error();   // "auth failed: invalid_auth"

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

namespace qorva_channel_slack::api {

/// {"channel":…,"text":…[,"thread_ts":…]}.
struct PostMessageRequest {
    std::string channel;
    std::string text;
    std::optional<std::string> thread_ts;
    [[nodiscard]] std::string to_json() const;
};

struct PostMessageResponse {
    bool ok = false;
    std::optional<std::string> ts;
    std::optional<std::string> channel;
    std::optional<std::string> error;
    static const qorva_json::Record<PostMessageResponse>& record();
};

using SlackError = qorva_channels::retry::HttpApiError;

/// The failure of an answer with `ok` false: Auth for "not_authed", "invalid_auth",
/// "token_revoked" and "token_expired", Rejected for every other code.
[[nodiscard]] SlackError error_for_code(std::string_view code);

/// "<base without trailing slashes>/api/chat.postMessage".
[[nodiscard]] std::string post_message_url(std::string_view api_base);

/// Posts the message within `settings.max_attempts` attempts; a response whose `ok` is true.
[[nodiscard]] std::expected<PostMessageResponse, SlackError>
post_message(const qorva_egress::EgressClient& client, std::string_view api_base,
             std::string_view bot_token, const PostMessageRequest& request,
             const qorva_channels::retry::RetrySettings& settings,
             const qorva_runtime::CancelToken& cancel);

} // namespace qorva_channel_slack::api
