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

class HttpGitHubBackend final : public qorva_tools::services::GitHubBackend {
public:
    explicit HttpGitHubBackend(qorva_egress::EgressClient client) : m_client(std::move(client)) {}
    [[nodiscard]] qorva_tools::services::GitHubOutcome
    send(const qorva_tools::services::GitHubRequest& request,
         const qorva_runtime::CancelToken& cancel) const override;

private:
    qorva_egress::EgressClient m_client;
};

class HttpGitLabBackend final : public qorva_tools::services::GitLabBackend {
public:
    explicit HttpGitLabBackend(qorva_egress::EgressClient client) : m_client(std::move(client)) {}
    /// A 2xx answer to "get_file" is {"content": the raw text}, never parsed.
    [[nodiscard]] qorva_tools::services::GitLabOutcome
    send(const qorva_tools::services::GitLabRequest& request,
         const qorva_runtime::CancelToken& cancel) const override;

private:
    qorva_egress::EgressClient m_client;
};

class HttpLinearBackend final : public qorva_tools::services::LinearBackend {
public:
    explicit HttpLinearBackend(qorva_egress::EgressClient client) : m_client(std::move(client)) {}
    /// A 2xx answer with a non-empty `errors` array is a GraphQL error, `data` or not.
    [[nodiscard]] qorva_tools::services::LinearOutcome
    send(const qorva_tools::services::LinearRequest& request,
         const qorva_runtime::CancelToken& cancel) const override;

private:
    qorva_egress::EgressClient m_client;
};

class HttpNotionBackend final : public qorva_tools::services::NotionBackend {
public:
    explicit HttpNotionBackend(qorva_egress::EgressClient client) : m_client(std::move(client)) {}
    [[nodiscard]] qorva_tools::services::NotionOutcome
    send(const qorva_tools::services::NotionRequest& request,
         const qorva_runtime::CancelToken& cancel) const override;

private:
    qorva_egress::EgressClient m_client;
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
