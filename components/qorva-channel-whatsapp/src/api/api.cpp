/*
 * Turns one text message into a Cloud API request and the answer into either a response with a
 * message id or a typed error. send_text_message joins the URL and JSON body, hands the request to
 * the shared retry loop and sorts the final answer: a 4xx is reported with its quoted body, and
 * the rest goes to read_answer. The JSON records decide which fields an answer must have, and
 * read_answer relies on this to tell an error object from a normal response.
 */
#include <nlohmann/json.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_channel_whatsapp/api/api.hpp>
#include <qorva_channels/adapter/support.hpp>
#include <qorva_json/json.hpp>

namespace qorva_channel_whatsapp::api {

using qorva_channels::ChannelError;
using qorva_channels::json_string;

// The text is joined by hand, so the key order is fixed. json_string adds the quotes and escapes,
// so a quote in the body cannot end its string early.
std::string SendTextRequest::to_json() const {
    return "{\"messaging_product\":\"whatsapp\",\"to\":" + json_string(to) +
           ",\"type\":\"text\",\"text\":{\"body\":" + json_string(body) +
           ",\"preview_url\":false}}";
}

const qorva_json::Record<Contact>& Contact::record() {
    static const auto r = qorva_json::Record<Contact>("Contact")
                              .optional("input", &Contact::input)
                              .optional("wa_id", &Contact::wa_id);
    return r;
}
const qorva_json::Record<MessageIdEntry>& MessageIdEntry::record() {
    static const auto r =
        qorva_json::Record<MessageIdEntry>("MessageIdEntry").required("id", &MessageIdEntry::id);
    return r;
}
// An answer without "messages" still reads and leaves the list empty; read_answer turns that case
// into an error of its own.
const qorva_json::Record<SendMessageResponse>& SendMessageResponse::record() {
    static const auto r =
        qorva_json::Record<SendMessageResponse>("SendMessageResponse")
            .optional("messaging_product", &SendMessageResponse::messaging_product)
            .defaulted("contacts", &SendMessageResponse::contacts)
            .defaulted("messages", &SendMessageResponse::messages);
    return r;
}
const qorva_json::Record<ApiErrorBody>& ApiErrorBody::record() {
    static const auto r = qorva_json::Record<ApiErrorBody>("ApiErrorBody")
                              .optional("message", &ApiErrorBody::message)
                              .optional("code", &ApiErrorBody::code)
                              .optional("type", &ApiErrorBody::type)
                              .optional("error_subcode", &ApiErrorBody::error_subcode);
    return r;
}
// "error" is required, so a normal answer fails to read as an envelope. That failure is how
// read_answer recognises it.
const qorva_json::Record<ErrorEnvelope>& ErrorEnvelope::record() {
    static const auto r =
        qorva_json::Record<ErrorEnvelope>("ErrorEnvelope").required("error", &ErrorEnvelope::error);
    return r;
}

std::string Endpoint::messages_url() const {
    std::string_view base = api_base_url;
    while (base.ends_with('/'))
        base.remove_suffix(1);
    std::string_view version = graph_version;
    while (version.starts_with('/'))
        version.remove_prefix(1);
    while (version.ends_with('/'))
        version.remove_suffix(1);
    return std::string(base) + "/" + std::string(version) + "/" + phone_number_id + "/messages";
}

std::string quoted_body(std::string_view body) {
    std::string text = qorva_base::to_utf8_lossy(body);
    if (text.size() > kBodyQuoteBytes) {
        // The cut works on the converted text and steps back to a whole character: 255 one-byte
        // letters followed by a two-byte one are cut at 255, not 256. The ellipsis comes on top of
        // the limit.
        text.resize(qorva_base::floor_char_boundary(text, kBodyQuoteBytes));
        text += "\u2026";
    }
    return text;
}

namespace {

std::expected<SendMessageResponse, WhatsappError> read_answer(std::string_view body) {
    // The error object is looked for first, so the platform's own message and code are reported
    // rather than a complaint about missing fields.
    if (auto envelope = qorva_json::read<ErrorEnvelope>(body)) {
        const std::string message = envelope->error.message.value_or("unknown");
        const auto code = envelope->error.code;
        // An error without a code is a plain rejection. Code 299 is still an authentication
        // failure, 300 no longer is.
        if (code && (*code == 0 || *code == 190 || (*code >= 200 && *code <= 299)))
            return std::unexpected(
                WhatsappError::auth("code " + std::to_string(*code) + ": " + message));
        return std::unexpected(WhatsappError::rejected(message));
    }
    auto response = qorva_json::read<SendMessageResponse>(body);
    if (!response)
        return std::unexpected(
            WhatsappError::decode("decode messages response: " + response.error().display()));
    // Callers may take messages.front() of a successful result without a check because of this
    // test.
    if (response->messages.empty())
        return std::unexpected(WhatsappError::decode("whatsapp response missing messages[0].id"));
    return std::move(*response);
}

} // namespace

std::expected<SendMessageResponse, WhatsappError>
send_text_message(const qorva_egress::EgressClient& client, const Endpoint& endpoint,
                  std::string_view access_token, const SendTextRequest& request,
                  const qorva_channels::retry::RetrySettings& settings,
                  const qorva_runtime::CancelToken& cancel) {
    const std::string url = endpoint.messages_url();
    // The lambda builds a fresh request for each attempt. It captures by reference, which holds
    // because the loop has finished before this function returns. The token cancels both the loop
    // and a running send.
    auto answer = qorva_channels::retry::send_with_retries(settings, cancel, [&] {
        return client.request("POST", url)
            .bearer_auth(access_token)
            .header("Content-Type", "application/json; charset=utf-8")
            .body(request.to_json())
            .send(cancel);
    });
    // This also covers a budget of zero attempts, where no request was made.
    if (!answer) return std::unexpected(WhatsappError::retry_exhausted(answer.error()));
    const int status = answer->status;
    // A 4xx is sorted by its status alone: 401 becomes an authentication failure and 400 a
    // rejection, whatever JSON the body holds.
    if (status >= 400 && status <= 499)
        return std::unexpected(WhatsappError::client_error(status, quoted_body(answer->body)));
    return read_answer(answer->body);
}

} // namespace qorva_channel_whatsapp::api
