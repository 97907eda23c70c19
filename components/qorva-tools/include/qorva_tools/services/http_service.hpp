#pragma once
// The records that the HTTP service tools hand to their backends and get back: one request the
// tool built whole (address, headers with the user's credential, JSON body) and the backend's
// classification of the answer.
//
//     HttpServiceRequest request{.url = base + "/pages/abc", .headers = {{"Accept", "…"}},
//                                .body = std::nullopt, .method = "GET"};
//     auto outcome = backend->send(request, cancel);
//     if (auto* ok = std::get_if<ServiceSuccess>(&outcome)) return value_to_json_text(ok->body);

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qorva_runtime {
class CancelToken;
}

namespace qorva_tools::services {

/// The shape of every HTTP service tool's backend: it sends the one request its tool built and
/// classifies the answer. Each tool names its own (`class GitHubBackend : public
/// ServiceBackend<…> {};`), so that one tool's backend cannot be handed to another.
template <class RequestT, class OutcomeT>
class ServiceBackend {
public:
    using Request = RequestT;
    using Outcome = OutcomeT;

    virtual ~ServiceBackend() = default;
    [[nodiscard]] virtual Outcome send(const Request& request, const qorva_runtime::CancelToken& cancel) const = 0;
};

/// Request headers, sent in this order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// One request of the GitHub or Notion tool.
struct HttpServiceRequest {
    std::string url;
    HeaderList headers;
    std::optional<nlohmann::json> body; ///< sent as JSON when present
    std::string method = "GET";         ///< GET, POST, PUT or PATCH
    friend bool operator==(const HttpServiceRequest&, const HttpServiceRequest&) = default;
};

/// A status from 200 to 299; the body read as JSON (blank: null; not JSON: the text).
struct ServiceSuccess {
    nlohmann::json body;
    friend bool operator==(const ServiceSuccess&, const ServiceSuccess&) = default;
};
/// Any other status, with the service's message or the backend's fallback text.
struct ServiceHttpError {
    std::uint16_t status = 0;
    std::string message;
    friend bool operator==(const ServiceHttpError&, const ServiceHttpError&) = default;
};
/// No answer arrived; the message names the service and the transport's error.
struct ServiceTransportError {
    std::string message;
    friend bool operator==(const ServiceTransportError&, const ServiceTransportError&) = default;
};
/// A 2xx GraphQL answer with a non-empty `errors` array.
struct ServiceGraphqlError {
    std::string message;
    friend bool operator==(const ServiceGraphqlError&, const ServiceGraphqlError&) = default;
};

using HttpServiceOutcome = std::variant<ServiceSuccess, ServiceHttpError, ServiceTransportError>;

/// An answer body as the service tools read it: blank after trimming White_Space is null, JSON
/// is its value, anything else the untrimmed text as a string. `text` must be valid UTF-8.
[[nodiscard]] nlohmann::json read_answer_body(const std::string& text);

/// The `message` member of an object value when it is a string.
[[nodiscard]] std::optional<std::string> answer_message(const nlohmann::json& value);

} // namespace qorva_tools::services
