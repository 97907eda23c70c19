#pragma once
// `gitlab_api`: issues, merge requests and raw files of a GitLab project, and notes on issues
// and merge requests, over the GitLab REST API v4.
//
//     GitLabTool gitlab(backend);          // the public service, an empty token
//     gitlab.execute({{"action", "get_issue"}, {"project_id", "g/sub/p"}, {"issue_iid", "12"}});
//     // GET {base}/projects/g%2Fsub%2Fp/issues/12 with "PRIVATE-TOKEN:" (empty)
//
// The base URL and token are fixed when the tool is built; the input never carries either.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_tools/framework/catalog_tool.hpp>
#include <qorva_tools/services/http_service.hpp>
#include <string>
#include <variant>

namespace qorva_runtime {
class CancelToken;
}

namespace qorva_tools {
class ToolRegistry;
}

namespace qorva_tools::services {

struct GitLabRequest {
    std::string operation; ///< the action, e.g. "get_file"
    std::string url;
    std::string token; ///< sent as PRIVATE-TOKEN, even when empty
    std::optional<nlohmann::json> body;
    bool post = false; ///< POST when set, else GET
    friend bool operator==(const GitLabRequest&, const GitLabRequest&) = default;
};

/// A failed GitLab call: the status when an answer arrived.
struct GitLabFailed {
    std::optional<std::uint16_t> status;
    std::string message;
    friend bool operator==(const GitLabFailed&, const GitLabFailed&) = default;
};

using GitLabOutcome = std::variant<ServiceSuccess, GitLabFailed>;

class GitLabBackend : public ServiceBackend<GitLabRequest, GitLabOutcome> {};

/// The headers of `request`: PRIVATE-TOKEN (always), then Content-Type "application/json" when
/// it has a body.
[[nodiscard]] HeaderList gitlab_request_headers(const GitLabRequest& request);

inline constexpr std::string_view gitlab_default_base_url = "https://gitlab.com/api/v4";

class GitLabTool final : public CatalogTool {
public:
    explicit GitLabTool(std::shared_ptr<const GitLabBackend> backend);

    /// Every trailing "/" of `base_url` removed.
    void set_base_url(std::string_view base_url);
    void set_token(std::string token);
    [[nodiscard]] const std::string& base_url() const { return m_base_url; }

    [[nodiscard]] nlohmann::json input_schema() const override;
    /// True only for an `action` that is exactly get_issue, get_mr or get_file.
    [[nodiscard]] bool is_read_only(const nlohmann::json& input) const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    std::string m_base_url;
    std::string m_token;
    nlohmann::json m_schema;
    std::shared_ptr<const GitLabBackend> m_backend;
};

/// Builds the tool over `backend` (with `base_url` and `token` when given) and registers it.
void build_gitlab_tool(ToolRegistry& registry, std::shared_ptr<const GitLabBackend> backend,
                       std::optional<std::string> base_url = std::nullopt,
                       std::optional<std::string> token = std::nullopt);

} // namespace qorva_tools::services
