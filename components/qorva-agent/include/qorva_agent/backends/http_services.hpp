#pragma once
// The backends of the code-host, issue-tracker and notes tools: each sends the one request its
// tool built (address, headers with the user's credential, JSON body) and classifies the answer.
// They hold no credential and add no header of their own (GitLab's two headers come from its
// tool's header function).
//
//     auto backends = qorva_agent::backends::build_http_backends();   // one client each
//     auto outcome = backends.github->send(request, cancel);
//     // ServiceSuccess{body}, ServiceHttpError{404, "Not Found"} or ServiceTransportError{…}
//
// Credential headers (`Authorization`, `PRIVATE-TOKEN`) go out marked sensitive, so that a
// redirect to another origin drops them; paths go out exactly as built.

#include <memory>
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_tools/services/github_tool.hpp>
#include <qorva_tools/services/gitlab_tool.hpp>
#include <qorva_tools/services/linear_tool.hpp>
#include <qorva_tools/services/notion_tool.hpp>
#include <string>
#include <utility>

namespace qorva_agent::backends {

/// Where the service tools' services are reached: the GitHub REST root, the GitLab `/api/v4`
/// root, the Linear `/graphql` endpoint, the Notion `/v1` root and the Discord `/api/v10` root.
struct ServiceEndpoints {
    std::string github = std::string(qorva_tools::services::github_default_base_url);
    std::string gitlab = std::string(qorva_tools::services::gitlab_default_base_url);
    std::string linear = std::string(qorva_tools::services::linear_default_endpoint);
    std::string notion = std::string(qorva_tools::services::notion_default_base_url);
    std::string discord = "https://discord.com/api/v10";
};

/// The shape of the four backends: one egress client, and `send` as the service's own exchange
/// (the request sent as built, the answer classified as that service's tool reads it).
template <class Interface>
class HttpServiceBackend : public Interface {
public:
    using Request = typename Interface::Request;
    using Outcome = typename Interface::Outcome;
    using Exchange = Outcome (*)(const qorva_egress::EgressClient& client, const Request& request,
                                 const qorva_runtime::CancelToken& cancel);

    [[nodiscard]] Outcome send(const Request& request, const qorva_runtime::CancelToken& cancel) const final {
        return m_exchange(m_client, request, cancel);
    }

protected:
    HttpServiceBackend(qorva_egress::EgressClient client, Exchange exchange)
        : m_client(std::move(client)), m_exchange(exchange) {}

private:
    qorva_egress::EgressClient m_client;
    Exchange m_exchange;
};

class HttpGitHubBackend final : public HttpServiceBackend<qorva_tools::services::GitHubBackend> {
public:
    explicit HttpGitHubBackend(qorva_egress::EgressClient client);
};

/// A 2xx answer to "get_file" is {"content": the raw text}, never parsed.
class HttpGitLabBackend final : public HttpServiceBackend<qorva_tools::services::GitLabBackend> {
public:
    explicit HttpGitLabBackend(qorva_egress::EgressClient client);
};

/// A 2xx answer with a non-empty `errors` array is a GraphQL error, `data` or not.
class HttpLinearBackend final : public HttpServiceBackend<qorva_tools::services::LinearBackend> {
public:
    explicit HttpLinearBackend(qorva_egress::EgressClient client);
};

class HttpNotionBackend final : public HttpServiceBackend<qorva_tools::services::NotionBackend> {
public:
    explicit HttpNotionBackend(qorva_egress::EgressClient client);
};

struct HttpBackends {
    std::shared_ptr<const qorva_tools::services::GitHubBackend> github;
    std::shared_ptr<const qorva_tools::services::GitLabBackend> gitlab;
    std::shared_ptr<const qorva_tools::services::LinearBackend> linear;
    std::shared_ptr<const qorva_tools::services::NotionBackend> notion;
};

/// The four backends, in this order, each over a new `shared_http_client(network)`.
[[nodiscard]] HttpBackends build_http_backends(const BackendNetwork& network = {});

} // namespace qorva_agent::backends
