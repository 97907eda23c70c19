#include <qorva_mcp/server/server.hpp>

#include <qorva_tools/framework/registry.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qorva_mcp {

#ifndef QORVA_PROGRAM_VERSION
#define QORVA_PROGRAM_VERSION "0.0.0"
#endif

McpServer McpServer::make(std::vector<McpToolDef> tools, std::shared_ptr<const McpToolPolicy> policy) {
    McpServer server;
    server.tools = std::move(tools);
    server.version = QORVA_PROGRAM_VERSION;
    server.policy = std::move(policy);
    return server;
}

McpServer McpServer::from_registry(std::shared_ptr<const qorva_tools::ToolRegistry> registry,
                                   std::shared_ptr<const McpToolPolicy> policy) {
    std::vector<McpToolDef> tools;
    for (auto& def : registry->definitions()) {
        tools.push_back(McpToolDef{std::move(def.name), std::move(def.description),
                                   std::move(def.input_schema)});
    }
    McpServer server = make(std::move(tools), std::move(policy));
    server.executor = std::make_shared<RegistryToolExecutor>(std::move(registry));
    return server;
}

McpServer build_mcp_server(std::shared_ptr<const qorva_tools::ToolRegistry> registry,
                           std::shared_ptr<const McpToolPolicy> policy) {
    return McpServer::from_registry(std::move(registry), std::move(policy));
}

ServerJsonRpcResponse McpServer::initialize_result(const std::optional<Value>& id) const {
    Value result = {
        {"capabilities", {{"tools", {{"listChanged", false}}}}},
        {"protocolVersion", protocol_version},
        {"serverInfo", {{"name", name}, {"version", version}}},
    };
    return ServerJsonRpcResponse::success(id, std::move(result));
}

ServerJsonRpcResponse McpServer::tools_list_result(const std::optional<Value>& id) const {
    Value list = Value::array();
    for (const auto& tool : tools) {
        list.push_back(Value{{"name", tool.name},
                             {"description", tool.description.value_or(std::string())},
                             {"inputSchema", tool.input_schema}});
    }
    return ServerJsonRpcResponse::success(id, Value{{"tools", std::move(list)}});
}

RegistryToolExecutor::RegistryToolExecutor(std::shared_ptr<const qorva_tools::ToolRegistry> registry)
    : m_registry(std::move(registry)) {}

std::expected<Value, qorva_base::Error> RegistryToolExecutor::call(std::string_view tool,
                                                                    Value arguments) const {
    auto found = m_registry->find(tool);
    if (!found) {
        return std::unexpected(qorva_base::Error("tool `" + std::string(tool) + "` is not registered"));
    }
    auto output = found->execute(std::move(arguments));
    Value item = {{"type", "text"}, {"text", std::move(output.output)}};
    return Value{{"content", Value::array({std::move(item)})}, {"isError", output.is_error}};
}

namespace {

ServerJsonRpcResponse handle_tools_call(const McpServer& server, const std::optional<Value>& id,
                                        std::optional<Value> params) {
    using namespace error_code;
    if (!params || params->is_null()) {
        return ServerJsonRpcResponse::failure(id, invalid_params, "tools/call requires params with `name`");
    }
    if (!params->is_object() || !params->contains("name") || !(*params)["name"].is_string()) {
        return ServerJsonRpcResponse::failure(id, invalid_params,
                                            "tools/call params.name missing or non-string");
    }
    const std::string name = (*params)["name"].get<std::string>();
    if (!server.policy || !server.policy->is_allowed(name)) {
        return ServerJsonRpcResponse::failure(id, policy_denied, "policy denied tool: " + name);
    }
    const bool known = std::any_of(server.tools.begin(), server.tools.end(),
                                   [&](const McpToolDef& t) { return t.name == name; });
    const bool reserved = std::find(std::begin(reserved_tool_names), std::end(reserved_tool_names),
                                    name) != std::end(reserved_tool_names);
    if (!known && !reserved) {
        return ServerJsonRpcResponse::failure(id, method_not_found, "unknown tool: " + name);
    }
    if (!known || !server.executor) {
        return ServerJsonRpcResponse::failure(
            id, no_backend, "tool `" + name + "` has no execution backend wired on this server");
    }
    Value arguments = Value::object();
    if (auto it = params->find("arguments"); it != params->end()) arguments = std::move(*it);
    auto result = server.executor->call(name, std::move(arguments));
    if (!result) {
        return ServerJsonRpcResponse::failure(
            id, internal_error,
            "tool `" + name + "` execution failed: " + result.error().display_chain());
    }
    return ServerJsonRpcResponse::success(id, std::move(*result));
}

} // namespace

std::optional<ServerJsonRpcResponse> mcp_handle_request(const McpServer& server,
                                                        ServerJsonRpcRequest request) {
    const std::optional<Value> id = request.id;
    if (request.jsonrpc != "2.0") {
        return ServerJsonRpcResponse::failure(id, error_code::invalid_request, "jsonrpc must be \"2.0\"");
    }
    ServerJsonRpcResponse reply;
    if (request.method == "initialize") {
        reply = server.initialize_result(id);
    } else if (request.method == "tools/list") {
        reply = server.tools_list_result(id);
    } else if (request.method == "tools/call") {
        reply = handle_tools_call(server, id, std::move(request.params));
    } else if (request.method == "ping") {
        // Clients ping to keep a connection alive or to probe it; the answer is an empty result.
        reply = ServerJsonRpcResponse::success(id, Value::object());
    } else {
        reply = ServerJsonRpcResponse::failure(id, error_code::method_not_found,
                                             "unknown method: " + request.method);
    }
    if (!id) return std::nullopt; // a notification: its work is done, nothing is answered
    return reply;
}

} // namespace qorva_mcp
