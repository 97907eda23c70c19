/*
 * Runs four GitLab project actions, three reads and one that posts a note, over the REST API. A
 * single table of actions feeds the description, the schema's enum, the lookup in run and the
 * check for required parameters. run then builds the URL, sends it through the backend and shapes
 * the reply. The base URL and token are members set before use, not arguments of the call, so
 * build_gitlab_tool applies them before it hands the tool to the registry.
 */
#include <qorva_tools/services/gitlab_tool.hpp>

#include <array>
#include <qorva_base/text.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/services/service_tool.hpp>
#include <vector>

namespace qorva_tools::services {
namespace {

using nlohmann::json;

// One row of the action table. signature and summary only shape the description, while required is
// enforced by run, so the two have to be kept in agreement by hand.
struct Action {
    std::string_view name;
    std::string_view signature;
    std::string_view summary;
    std::vector<std::string_view> required;
};

// A new row is advertised and accepted at once, but run also needs a branch for it, and
// is_read_only needs its name if it only reads. The array size is part of the return type and
// changes with it.
const std::array<Action, 4>& actions() {
    static const std::array<Action, 4> table{{
        {"get_issue", "(project_id, issue_iid)", "read a single issue by its project-scoped IID",
         {"project_id", "issue_iid"}},
        {"get_mr", "(project_id, mr_iid)",
         "read a single merge request by its project-scoped IID", {"project_id", "mr_iid"}},
        {"get_file", "(project_id, file_path[, ref])",
         "read raw file contents at a branch/tag/commit (ref defaults to HEAD)",
         {"project_id", "file_path"}},
        {"create_note", "(project_id, noteable_type, noteable_iid, body)",
         "post a note/comment on an issue or merge request",
         {"project_id", "noteable_type", "noteable_iid", "body"}},
    }};
    return table;
}

// The views point at string literals in the table, so they stay valid after the vector is gone.
std::vector<std::string_view> action_names() {
    std::vector<std::string_view> names;
    for (const auto& action : actions()) names.push_back(action.name);
    return names;
}

std::string description_text() {
    std::string text = "Query and comment on a GitLab project via the GitLab REST API v4.\n\n"
                       "Available actions:\n";
    bool first = true;
    for (const auto& action : actions()) {
        // The newline goes before every action but the first, so the list ends without one and the
        // closing paragraph sets its own spacing.
        if (!first) text += '\n';
        first = false;
        text += "  ";
        text += action.name;
        text += action.signature;
        text += "  — ";
        text += action.summary;
    }
    text += "\n\nproject_id is either a numeric project ID or the namespace/project path (e.g. "
            "'group/subgroup/project'); it is URL-encoded automatically. Works against gitlab.com "
            "or a self-hosted instance.";
    return text;
}

json schema() {
    const auto text = [](std::string_view description) {
        return json{{"type", "string"}, {"description", description}};
    };
    json properties = json::object();
    properties["action"] = {{"type", "string"}, {"enum", action_names()}};
    properties["project_id"] = text("Numeric project ID or 'namespace/project' path.");
    properties["issue_iid"] = text("Project-scoped issue IID (get_issue).");
    properties["mr_iid"] = text("Project-scoped merge request IID (get_mr).");
    properties["file_path"] = text("Repository file path (get_file).");
    properties["ref"] = text("Branch, tag, or commit SHA for get_file (default HEAD).");
    properties["noteable_type"] = {{"type", "string"},
                                   {"enum", {"issue", "merge_request"}},
                                   {"description", "What to comment on (create_note)."}};
    properties["noteable_iid"] =
        text("IID of the issue or merge request to comment on (create_note).");
    properties["body"] = text("Note/comment text (create_note).");
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"action"}}};
}

} // namespace

// The content type is added only when there is a body, which in run means create_note.
HeaderList gitlab_request_headers(const GitLabRequest& request) {
    HeaderList headers{{"PRIVATE-TOKEN", request.token}};
    if (request.body) headers.emplace_back("Content-Type", "application/json");
    return headers;
}

GitLabTool::GitLabTool(std::shared_ptr<const GitLabBackend> backend)
    : CatalogTool(ToolKind::GitlabApi, description_text()),
      m_base_url(gitlab_default_base_url), m_schema(schema()), m_backend(std::move(backend)) {}

// run appends "/projects/..." directly, so trailing slashes are removed to avoid a double one. Any
// path prefix the API needs has to be part of the base.
void GitLabTool::set_base_url(std::string_view base_url) {
    while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
    m_base_url = std::string(base_url);
}

void GitLabTool::set_token(std::string token) {
    m_token = std::move(token);
}

json GitLabTool::input_schema() const {
    return m_schema;
}

// Lists the reading actions by name, so create_note, unknown names and malformed input all give
// false. The comparison is exact: a name with other letter case or extra spaces is not taken as
// read-only.
bool GitLabTool::is_read_only(const json& input) const {
    if (!input.is_object()) return false;
    const auto found = input.find("action");
    if (found == input.end() || !found->is_string()) return false;
    const auto& action = found->get_ref<const std::string&>();
    return action == "get_issue" || action == "get_mr" || action == "get_file";
}

ToolOutput GitLabTool::execute(json input) const {
    return run(input, qorva_runtime::CancelToken());
}

ToolOutput GitLabTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

ToolOutput GitLabTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    const auto action_text = selector_param(input, "action");
    if (!action_text) return error_only_result_json(missing_selector_text("action"));
    const std::string& action = *action_text;
    const auto found = std::ranges::find(actions(), action, &Action::name);
    if (found == actions().end()) {
        return ToolOutput::error(value_to_json_text(json{{"available_actions", action_names()},
                                                         {"error", "Unknown action: " + action}})
                                     .output);
    }
    std::vector<std::string_view> missing;
    for (const auto name : found->required) {
        // The helper trims, so a parameter holding only spaces is reported as missing. All gaps
        // are collected first and returned in one message.
        if (!optional_string_param(input, name)) missing.push_back(name);
    }
    if (!missing.empty()) return error_only_result_json(missing_parameters_text(action, missing));

    // Dereferences without a check, which is valid only for names in found->required, as the loop
    // above proved those present. An optional parameter such as ref has to be read with a fallback
    // instead.
    const auto param = [&](std::string_view key) { return *optional_string_param(input, key); };
    // Encoded as a single component, so that the slash in "group/project" does not split the path;
    // GitLab expects the whole project path in one segment.
    const std::string project = percent_encode_component(param("project_id"));
    GitLabRequest request;
    request.operation = action;
    request.token = m_token;
    std::string path = "/projects/" + project;
    if (action == "get_issue") {
        path += "/issues/" + percent_encode_component(param("issue_iid"));
    } else if (action == "get_mr") {
        path += "/merge_requests/" + percent_encode_component(param("mr_iid"));
    } else if (action == "get_file") {
        // A missing or blank ref becomes HEAD, so the URL always carries a ref. The file path is
        // encoded as one component too, slashes included.
        const std::string ref = optional_string_param(input, "ref").value_or("HEAD");
        path += "/repository/files/" + percent_encode_component(param("file_path")) +
                "/raw?ref=" + percent_encode_component(ref);
    } else {
        // Only create_note gets here, since the table lookup refused unknown actions. A new action
        // without its own branch would land here and ask param for values that were never checked.
        const std::string type = qorva_base::to_ascii_lowercase(param("noteable_type"));
        std::string kind;
        if (type == "issue") {
            // The endpoint uses the plural: type "Issue" with IID 7 gives "/issues/7/notes". Any
            // other type returns before a request is sent.
            kind = "issues";
        } else if (type == "merge_request") {
            kind = "merge_requests";
        } else {
            return error_only_result_json("noteable_type must be 'issue' or 'merge_request', got '" +
                                          type + "'");
        }
        path += "/" + kind + "/" + percent_encode_component(param("noteable_iid")) + "/notes";
        request.body = json{{"body", param("body")}};
        request.post = true;
    }
    request.url = m_base_url + path;

    const auto outcome = m_backend->send(request, cancel);
    if (const auto* ok = std::get_if<ServiceSuccess>(&outcome)) return value_to_json_text(ok->body);
    const auto& failed = std::get<GitLabFailed>(outcome);
    json error{{"error", failed.message}};
    // Added only when the failure carries a status, so status_code is absent from the error object
    // otherwise.
    if (failed.status) error["status_code"] = *failed.status;
    return ToolOutput::error(value_to_json_text(error).output);
}

// The tool is configured first because registering moves its ownership away. Without a base_url or
// token the tool keeps what its constructor set up.
void build_gitlab_tool(ToolRegistry& registry, std::shared_ptr<const GitLabBackend> backend,
                       std::optional<std::string> base_url, std::optional<std::string> token) {
    auto tool = std::make_unique<GitLabTool>(std::move(backend));
    if (base_url) tool->set_base_url(*base_url);
    if (token) tool->set_token(std::move(*token));
    registry.register_tool(std::move(tool));
}

} // namespace qorva_tools::services
