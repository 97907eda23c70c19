#pragma once
// `github_api`: issues, pull requests, file contents and repository searches on GitHub, issue
// comments and single-file commits, over the GitHub REST API.
//
//     GitHubTool github(backend);                           // the base URL defaults to GitHub's
//     github.execute({{"operation", "get_issue"}, {"owner", "o"}, {"repo", "r"}, {"number", 7}});
//     // GET {base}/repos/o/r/issues/7 → the issue JSON, or {"error":"GitHub API error 404: …"}
//
// The tool checks the input (nothing is sent for a bad one), finds the token (the input's
// `token`, else `GITHUB_TOKEN`, read at each call), builds the request and shapes the answer.
// Paths and refs never hold "." or ".." segments: such a value would walk the request to
// another API route with the user's token.

#include <memory>
#include <qorva_json/value.hpp>
#include <optional>
#include <qorva_base/env.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/services/http_service.hpp>
#include <string>
#include <variant>

namespace qorva_runtime {
class CancelToken;
}

namespace qorva_tools::services {

using GitHubRequest = HttpServiceRequest;
using GitHubOutcome = HttpServiceOutcome;

/// Sends one request of the GitHub tool.
class GitHubBackend : public ServiceBackend<GitHubRequest, GitHubOutcome> {};

inline constexpr std::string_view github_default_base_url = "https://api.github.com";

struct GitHubGetIssue {
    std::string owner, repo;
    std::uint64_t number = 0;
};
struct GitHubGetPullRequest {
    std::string owner, repo;
    std::uint64_t number = 0;
};
struct GitHubGetFileContents {
    std::string owner, repo, path;
    std::optional<std::string> ref;
};
struct GitHubCreateComment {
    std::string owner, repo;
    std::uint64_t number = 0;
    std::string body;
};
struct GitHubCreateCommit {
    std::string owner, repo, path, message;
    std::string content; ///< exact, may be empty
    std::optional<std::string> branch, sha;
};
struct GitHubSearchRepos {
    std::string query;
    std::optional<std::string> sort, order;
    std::optional<std::uint64_t> per_page;
};

using GitHubOperation = std::variant<GitHubGetIssue, GitHubGetPullRequest, GitHubGetFileContents,
                                     GitHubCreateComment, GitHubCreateCommit, GitHubSearchRepos>;

/// The checked input, or the message of its first fault.
[[nodiscard]] std::variant<GitHubOperation, std::string>
parse_github_operation(const nlohmann::json& input);

/// The request for `operation` against `base_url`; `Authorization` only with a non-blank token.
[[nodiscard]] GitHubRequest build_github_request(const GitHubOperation& operation,
                                                 const std::optional<std::string>& token,
                                                 std::string_view base_url = github_default_base_url);

class GitHubTool final : public CatalogTool {
public:
    /// `env` must outlive the tool; it is read at every call.
    explicit GitHubTool(std::shared_ptr<const GitHubBackend> backend,
                        std::string base_url = std::string(github_default_base_url),
                        const qorva_base::Environment& env = qorva_base::process_environment());

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] bool is_read_only(const nlohmann::json& input) const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// The common summary with `token` masked.
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
    /// `model_credential_question` of the call's `token` against GITHUB_TOKEN.
    [[nodiscard]] std::optional<std::string>
    question_in_every_mode(const nlohmann::json& input) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    std::shared_ptr<const GitHubBackend> m_backend;
    std::string m_base_url;
    const qorva_base::Environment* m_env;
};

} // namespace qorva_tools::services
