/*
 * Sends the requests of four hosted services over HTTP and sorts each answer into success, HTTP
 * failure or transport failure. exchange() does the sending for all of them and judges nothing; a
 * send function per service then reads the status and body by that service's rules. GitHub and
 * Notion share one classification, Linear adds GraphQL errors, and GitLab has its own failure type
 * and a raw-file case. The backend classes only pair a client with the matching send function.
 */
#include <qorva_agent/backends/http_services.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/request.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>

namespace qorva_agent::backends {
namespace {

namespace svc = qorva_tools::services;
using nlohmann::json;

/// Headers that carry a credential: a redirect to another origin drops them, logs never show them.
bool is_credential_header(std::string_view name) {
    // exchange() marks a header sensitive only if it is named here, so a service that uses another
    // credential header needs its name added.
    return qorva_egress::header_name_equals(name, "Authorization") ||
           qorva_egress::header_name_equals(name, "PRIVATE-TOKEN");
}

// The status is valid even when text is empty, so callers can classify an answer whose body was
// lost.
struct Answer {
    int status = 0;
    std::string text; ///< valid UTF-8; empty when the body could not be read
};

/// Sends one request as built (the path exactly as written) and reads its answer whole.
std::expected<Answer, qorva_egress::EgressError>
exchange(const qorva_egress::EgressClient& client, std::string method, std::string url,
         const svc::HeaderList& headers, const std::optional<json>& body,
         const qorva_runtime::CancelToken& cancel) {
    qorva_egress::Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    // Keeps "." and ".." segments in the path from being folded away, so the server sees the path
    // the request builder wrote.
    request.keep_dot_segments = true;
    for (const auto& [name, value] : headers) {
        request.headers.append(name, value,
                               is_credential_header(name) ? qorva_egress::Sensitivity::Sensitive
                                                          : qorva_egress::Sensitivity::Plain);
    }
    if (body) {
        request.body = qorva_json::to_compact(*body);
        // A content type given by the caller wins; the JSON default is added only when there is a
        // body and no such header.
        if (!request.headers.contains("Content-Type")) {
            request.headers.append("Content-Type", "application/json");
        }
    }
    auto stream = client.send_streaming(request, cancel);
    // An error here means no status was received, and it is the only kind of failure this function
    // returns.
    if (!stream) return std::unexpected(stream.error());
    Answer answer{stream->status(), {}};
    // A failed read, including a failure on the size limit, is not passed on: the text stays empty
    // and the status still decides the outcome.
    if (auto text = stream->read_to_end(qorva_egress::default_max_body_bytes, cancel)) {
        answer.text = qorva_base::to_utf8_lossy(*text);
    }
    return answer;
}

// Anything outside 200 to 299 is a failure to the callers, so a 304 or a redirect that was not
// followed is reported as an HTTP error.
bool is_success(int status) {
    return status >= 200 && status <= 299;
}

// Used when the body offers no message of its own, for example "GitHub returned HTTP 502".
std::string fallback(std::string_view service, int status) {
    return fmt::format("{} returned HTTP {}", service, status);
}

std::string transport(std::string_view service, const qorva_egress::EgressError& error) {
    return fmt::format("{} request transport error: {}", service, error.display());
}

/// The common classification of the GitHub and Notion answers.
svc::HttpServiceOutcome classify(std::string_view service, const Answer& answer) {
    // Read before the status is tested because both outcomes need it: as the source of the error
    // message or as the result itself.
    json value = svc::read_answer_body(answer.text);
    if (!is_success(answer.status)) {
        return svc::ServiceHttpError{static_cast<std::uint16_t>(answer.status),
                                     svc::answer_message(value).value_or(fallback(service, answer.status))};
    }
    return svc::ServiceSuccess{std::move(value)};
}

// Shared by services whose request carries its own method. A transport error has no status, so it
// returns before classify() is reached.
svc::HttpServiceOutcome send_service(std::string_view service,
                                     const qorva_egress::EgressClient& client,
                                     const svc::HttpServiceRequest& request,
                                     const qorva_runtime::CancelToken& cancel) {
    auto answer = exchange(client, request.method, request.url, request.headers, request.body, cancel);
    if (!answer) return svc::ServiceTransportError{transport(service, answer.error())};
    return classify(service, *answer);
}

svc::GitHubOutcome send_github(const qorva_egress::EgressClient& client, const svc::GitHubRequest& request,
                               const qorva_runtime::CancelToken& cancel) {
    return send_service("GitHub", client, request, cancel);
}

svc::NotionOutcome send_notion(const qorva_egress::EgressClient& client, const svc::NotionRequest& request,
                               const qorva_runtime::CancelToken& cancel) {
    return send_service("Notion", client, request, cancel);
}

// Always posts, since every Linear call is a GraphQL request. GraphQL can report errors with a 2xx
// status, so a good status is not enough and the body is inspected as well.
svc::LinearOutcome send_linear(const qorva_egress::EgressClient& client, const svc::LinearRequest& request,
                               const qorva_runtime::CancelToken& cancel) {
    auto answer = exchange(client, "POST", request.url, request.headers, request.body, cancel);
    if (!answer) return svc::ServiceTransportError{transport("Linear", answer.error())};
    json value = svc::read_answer_body(answer->text);
    if (!is_success(answer->status)) {
        return svc::ServiceHttpError{
            static_cast<std::uint16_t>(answer->status),
            svc::answer_message(value).value_or(fallback("Linear", answer->status))};
    }
    if (value.is_object()) {
        const auto errors = value.find("errors");
        // An absent or empty "errors" array counts as success. A non-empty one fails the call, and
        // any data beside it is dropped.
        if (errors != value.end() && errors->is_array() && !errors->empty()) {
            std::string joined;
            for (const auto& error : *errors) {
                // Entries without a readable message are skipped. Two messages "a" and "b" become
                // "a; b", with no leading separator because joined is still empty at the first.
                if (auto message = svc::answer_message(error)) {
                    if (!joined.empty()) joined += "; ";
                    joined += *message;
                }
            }
            // Covers an array in which no entry had a message, so the error text is never blank.
            if (joined.empty()) joined = "Linear GraphQL returned an errors array";
            return svc::ServiceGraphqlError{std::move(joined)};
        }
    }
    return svc::ServiceSuccess{std::move(value)};
}

// Chooses POST or GET from the request's flag and derives the headers from the request. A failure
// carries the status when there was an answer and nullopt when there was none.
svc::GitLabOutcome send_gitlab(const qorva_egress::EgressClient& client, const svc::GitLabRequest& request,
                               const qorva_runtime::CancelToken& cancel) {
    auto answer = exchange(client, request.post ? "POST" : "GET", request.url,
                           svc::gitlab_request_headers(request), request.body, cancel);
    if (!answer) return svc::GitLabFailed{std::nullopt, transport("GitLab", answer.error())};
    if (!is_success(answer->status)) {
        const json value = svc::read_answer_body(answer->text);
        std::string message = fallback("GitLab", answer->status);
        // Picks the most specific text available: the usual message, then a string under "error",
        // then the HTTP fallback. The contains() test must come first, because operator[] on a
        // const object requires the key to exist.
        if (auto text = svc::answer_message(value)) {
            message = *text;
        } else if (value.is_object() && value.contains("error") && value["error"].is_string()) {
            message = value["error"].get<std::string>();
        }
        return svc::GitLabFailed{static_cast<std::uint16_t>(answer->status), std::move(message)};
    }
    // A raw file is text to show, not a document to read, even when it happens to be JSON.
    if (request.operation == "get_file") return svc::ServiceSuccess{json{{"content", answer->text}}};
    // Every other operation has its body read as a document, unlike "get_file", whose text is
    // wrapped unread under "content".
    return svc::ServiceSuccess{svc::read_answer_body(answer->text)};
}

} // namespace

// The base class receives the client and the function that sends with it; the other three
// constructors differ only in that function.
HttpGitHubBackend::HttpGitHubBackend(qorva_egress::EgressClient client)
    : HttpServiceBackend(std::move(client), send_github) {}

HttpGitLabBackend::HttpGitLabBackend(qorva_egress::EgressClient client)
    : HttpServiceBackend(std::move(client), send_gitlab) {}

HttpLinearBackend::HttpLinearBackend(qorva_egress::EgressClient client)
    : HttpServiceBackend(std::move(client), send_linear) {}

HttpNotionBackend::HttpNotionBackend(qorva_egress::EgressClient client)
    : HttpServiceBackend(std::move(client), send_notion) {}

// Sets all four pointers without looking at credentials, which travel in the headers of each
// request, so a backend being present does not mean its service is configured.
HttpBackends build_http_backends(const BackendNetwork& network) {
    HttpBackends backends;
    backends.github = std::make_shared<HttpGitHubBackend>(shared_http_client(network));
    backends.gitlab = std::make_shared<HttpGitLabBackend>(shared_http_client(network));
    backends.linear = std::make_shared<HttpLinearBackend>(shared_http_client(network));
    backends.notion = std::make_shared<HttpNotionBackend>(shared_http_client(network));
    return backends;
}

} // namespace qorva_agent::backends
