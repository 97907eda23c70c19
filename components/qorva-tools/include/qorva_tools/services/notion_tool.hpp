#pragma once
// `notion_api`: a page's properties, one page of a block's children, appending blocks and
// creating pages, over the Notion REST API.
//
//     NotionTool notion(backend);
//     notion.execute({{"operation", "get_block_children"}, {"block_id", "b1"},
//                     {"start_cursor", "c2"}});
//     // GET {base}/blocks/b1/children?start_cursor=c2 → Notion's answer as compact JSON
//
// The token is the input's `token`, else `NOTION_TOKEN`, read at each call; without one the
// request goes without `Authorization` and the service's refusal is the answer.

#include <memory>
#include <nlohmann/json.hpp>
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

using NotionRequest = HttpServiceRequest;
using NotionOutcome = HttpServiceOutcome;

class NotionBackend : public ServiceBackend<NotionRequest, NotionOutcome> {};

inline constexpr std::string_view notion_default_base_url = "https://api.notion.com/v1";

struct NotionGetPage {
    std::string page_id;
};
struct NotionGetBlockChildren {
    std::string block_id;
    std::optional<std::string> start_cursor;
};
struct NotionAppendBlockChildren {
    std::string block_id;
    nlohmann::json children; ///< an array
};
struct NotionCreatePage {
    nlohmann::json parent;     ///< an object
    nlohmann::json properties; ///< an object
    std::optional<nlohmann::json> children;
};

using NotionOperation = std::variant<NotionGetPage, NotionGetBlockChildren,
                                     NotionAppendBlockChildren, NotionCreatePage>;

/// The checked input, or the message of its first fault.
[[nodiscard]] std::variant<NotionOperation, std::string>
parse_notion_operation(const nlohmann::json& input);

[[nodiscard]] NotionRequest build_notion_request(const NotionOperation& operation,
                                                 const std::optional<std::string>& token,
                                                 std::string_view base_url = notion_default_base_url);

class NotionTool final : public CatalogTool {
public:
    /// `env` must outlive the tool; it is read at every call.
    explicit NotionTool(std::shared_ptr<const NotionBackend> backend,
                        std::string base_url = std::string(notion_default_base_url),
                        const qorva_base::Environment& env = qorva_base::process_environment());

    [[nodiscard]] nlohmann::json input_schema() const override;
    /// True for a valid get_page or get_block_children input only.
    [[nodiscard]] bool is_read_only(const nlohmann::json& input) const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    /// The common summary with `token` masked.
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
    /// `model_credential_question` of the call's `token` against NOTION_TOKEN.
    [[nodiscard]] std::optional<std::string>
    question_in_every_mode(const nlohmann::json& input) const override;

private:
    [[nodiscard]] ToolOutput run(const nlohmann::json& input,
                                 const qorva_runtime::CancelToken& cancel) const;

    std::shared_ptr<const NotionBackend> m_backend;
    std::string m_base_url;
    const qorva_base::Environment* m_env;
};

} // namespace qorva_tools::services
