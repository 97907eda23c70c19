#include <qorva_tools/services/notion_tool.hpp>

#include <array>
#include <fmt/format.h>
#include <qorva_base/text.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/services/service_tool.hpp>

namespace qorva_tools::services {
namespace {

using nlohmann::json;

constexpr std::string_view description_text =
    "Operate on the Notion REST API. Read a page's properties (get_page) or a page/block's child "
    "blocks (get_block_children); append blocks to a page or block (append_block_children); or "
    "create a new page (create_page). Auth via the 'token' argument or the NOTION_TOKEN "
    "environment variable.";

constexpr std::array<std::string_view, 4> operation_names{
    "get_page", "get_block_children", "append_block_children", "create_page"};

constexpr std::array<std::string_view, 1> secret_keys{"token"};

const json* member(const json& input, std::string_view key) {
    const auto found = input.find(key);
    return found == input.end() ? nullptr : &*found;
}

} // namespace

std::variant<NotionOperation, std::string> parse_notion_operation(const json& input) {
    using Result = std::variant<NotionOperation, std::string>;
    const auto selected = selector_param(input, "operation");
    if (!selected) return missing_selector_text("operation");
    const std::string op = qorva_base::to_ascii_lowercase(*selected);
    if (std::ranges::find(operation_names, op) == operation_names.end()) {
        return unknown_operation_text(op, operation_names);
    }
    if (op == "get_page") {
        auto page = optional_string_param(input, "page_id");
        if (!page) return missing_parameter_text("page_id", op);
        return Result(NotionGetPage{*std::move(page)});
    }
    if (op == "get_block_children") {
        auto block = optional_string_param(input, "block_id");
        if (!block) return missing_parameter_text("block_id", op);
        return Result(NotionGetBlockChildren{*std::move(block),
                                             optional_string_param(input, "start_cursor")});
    }
    if (op == "append_block_children") {
        const json* children = member(input, "children");
        if (children == nullptr) return missing_parameter_text("children", op);
        if (!children->is_array()) {
            return std::string("Parameter 'children' must be a JSON array of Notion block objects");
        }
        auto block = optional_string_param(input, "block_id");
        if (!block) return missing_parameter_text("block_id", op);
        return Result(NotionAppendBlockChildren{*std::move(block), *children});
    }
    const json* parent = member(input, "parent");
    if (parent == nullptr) return missing_parameter_text("parent", op);
    if (!parent->is_object()) {
        return std::string("Parameter 'parent' must be a JSON object (a Notion parent reference, "
                           "e.g. {\"page_id\": ...})");
    }
    const json* properties = member(input, "properties");
    if (properties == nullptr) return missing_parameter_text("properties", op);
    if (!properties->is_object()) {
        return std::string("Parameter 'properties' must be a JSON object of Notion page properties");
    }
    NotionCreatePage page{*parent, *properties, std::nullopt};
    const json* children = member(input, "children");
    if (children != nullptr && !children->is_null()) {
        if (!children->is_array()) {
            return std::string("Parameter 'children', when present, must be a JSON array of "
                               "Notion block objects");
        }
        page.children = *children;
    }
    return Result(std::move(page));
}

NotionRequest build_notion_request(const NotionOperation& operation,
                                   const std::optional<std::string>& token,
                                   std::string_view base_url) {
    NotionRequest request;
    request.headers = {{"Notion-Version", "2022-06-28"}, {"Accept", "application/json"}};
    if (token) {
        const auto trimmed = qorva_base::trim(*token);
        if (!trimmed.empty()) {
            request.headers.emplace_back("Authorization", "Bearer " + std::string(trimmed));
        }
    }
    std::string path;
    std::visit(
        [&](const auto& op) {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, NotionGetPage>) {
                path = "/pages/" + percent_encode_component(op.page_id);
            } else if constexpr (std::is_same_v<T, NotionGetBlockChildren>) {
                path = "/blocks/" + percent_encode_component(op.block_id) + "/children";
                if (op.start_cursor) path += "?start_cursor=" + percent_encode_component(*op.start_cursor);
            } else if constexpr (std::is_same_v<T, NotionAppendBlockChildren>) {
                path = "/blocks/" + percent_encode_component(op.block_id) + "/children";
                request.method = "PATCH";
                request.body = json{{"children", op.children}};
            } else {
                path = "/pages";
                request.method = "POST";
                json body{{"parent", op.parent}, {"properties", op.properties}};
                if (op.children) body["children"] = *op.children;
                request.body = std::move(body);
            }
        },
        operation);
    if (request.body) request.headers.emplace_back("Content-Type", "application/json");
    request.url = std::string(base_url) + path;
    return request;
}

NotionTool::NotionTool(std::shared_ptr<const NotionBackend> backend, std::string base_url,
                       const qorva_base::Environment& env)
    : CatalogTool(ToolKind::NotionApi, std::string(description_text)),
      m_backend(std::move(backend)), m_base_url(std::move(base_url)), m_env(&env) {
    while (!m_base_url.empty() && m_base_url.back() == '/') m_base_url.pop_back();
}

json NotionTool::input_schema() const {
    const auto typed = [](std::string_view type, std::string_view description) {
        return json{{"type", type}, {"description", description}};
    };
    json properties = json::object();
    properties["operation"] = {{"type", "string"},
                               {"enum", operation_names},
                               {"description", "Which Notion operation to perform."}};
    properties["page_id"] = typed("string", "Notion page ID. Required for get_page.");
    properties["block_id"] =
        typed("string", "Notion block (or page) ID whose children are read or appended. "
                        "Required for get_block_children and append_block_children.");
    properties["start_cursor"] =
        typed("string", "Optional pagination cursor for get_block_children.");
    properties["children"] =
        typed("array", "Array of Notion block objects. Required for append_block_children; "
                       "optional for create_page.");
    // Vendors refuse an array schema without an item schema.
    properties["children"]["items"] = json{{"type", "object"}};
    properties["parent"] = typed("object", "Notion parent reference (e.g. {\"page_id\": ...} or "
                                           "{\"database_id\": ...}). Required for create_page.");
    properties["properties"] =
        typed("object", "Notion page property map. Required for create_page.");
    properties["token"] =
        typed("string", "Notion integration token. Falls back to the NOTION_TOKEN env var.");
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"operation"}}};
}

bool NotionTool::is_read_only(const json& input) const {
    const auto parsed = parse_notion_operation(input);
    const auto* op = std::get_if<NotionOperation>(&parsed);
    return op != nullptr && (std::holds_alternative<NotionGetPage>(*op) ||
                             std::holds_alternative<NotionGetBlockChildren>(*op));
}

ToolOutput NotionTool::execute(json input) const {
    return run(input, qorva_runtime::CancelToken());
}

ToolOutput NotionTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

std::string NotionTool::tool_call_summary(const json& input) const {
    return masked_call_summary(name(), input, secret_keys);
}

std::optional<std::string> NotionTool::question_in_every_mode(const json& input) const {
    return model_credential_question(name(), input, "token", *m_env, "NOTION_TOKEN");
}

ToolOutput NotionTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    auto parsed = parse_notion_operation(input);
    if (auto* fault = std::get_if<std::string>(&parsed)) return error_only_result_json(*fault);
    const auto token = resolve_credential(input, "token", *m_env, "NOTION_TOKEN");
    const auto outcome =
        m_backend->send(build_notion_request(std::get<NotionOperation>(parsed), token, m_base_url), cancel);
    if (const auto* ok = std::get_if<ServiceSuccess>(&outcome)) return value_to_json_text(ok->body);
    if (const auto* http = std::get_if<ServiceHttpError>(&outcome)) {
        return error_only_result_json(fmt::format("Notion API error {}: {}", http->status, http->message));
    }
    return error_only_result_json(std::get<ServiceTransportError>(outcome).message);
}

} // namespace qorva_tools::services
