#include <qorva_mcp/records/jsonrpc.hpp>

#include <nlohmann/json.hpp>

namespace qorva_mcp {

const qorva_json::Record<JsonRpcRequest>& JsonRpcRequest::record() {
    static const auto r = qorva_json::Record<JsonRpcRequest>("JsonRpcRequest")
                              .required("jsonrpc", &JsonRpcRequest::jsonrpc)
                              .optional("id", &JsonRpcRequest::id)
                              .required("method", &JsonRpcRequest::method)
                              .optional("params", &JsonRpcRequest::params)
                              .strict_array(3);
    return r;
}

const qorva_json::Record<ServerJsonRpcRequest>& ServerJsonRpcRequest::record() {
    static const auto r = qorva_json::Record<ServerJsonRpcRequest>("ServerJsonRpcRequest")
                              .required("jsonrpc", &ServerJsonRpcRequest::jsonrpc)
                              .optional("id", &ServerJsonRpcRequest::id)
                              .required("method", &ServerJsonRpcRequest::method)
                              .optional("params", &ServerJsonRpcRequest::params)
                              .strict_array(3);
    return r;
}

const qorva_json::Record<JsonRpcResponse>& JsonRpcResponse::record() {
    static const auto r = qorva_json::Record<JsonRpcResponse>("JsonRpcResponse")
                              .required("jsonrpc", &JsonRpcResponse::jsonrpc)
                              .optional("id", &JsonRpcResponse::id)
                              .optional("result", &JsonRpcResponse::result)
                              .optional("error", &JsonRpcResponse::error)
                              .strict_array(4);
    return r;
}

const qorva_json::Record<ServerJsonRpcResponse>& ServerJsonRpcResponse::record() {
    static const auto r = qorva_json::Record<ServerJsonRpcResponse>("JsonRpcResponse")
                              .required("jsonrpc", &ServerJsonRpcResponse::jsonrpc)
                              .required("id", &ServerJsonRpcResponse::id)
                              .optional("result", &ServerJsonRpcResponse::result)
                              .optional("error", &ServerJsonRpcResponse::error)
                              .strict_array(4);
    return r;
}

ServerJsonRpcResponse ServerJsonRpcResponse::success(const std::optional<Value>& id, Value result) {
    ServerJsonRpcResponse out;
    out.id = id.value_or(Value());
    out.result = std::move(result);
    return out;
}

ServerJsonRpcResponse ServerJsonRpcResponse::failure(const std::optional<Value>& id, std::int64_t code,
                                                   std::string message) {
    ServerJsonRpcResponse out;
    out.id = id.value_or(Value());
    out.error = JsonRpcError{code, std::move(message), std::nullopt};
    return out;
}

ServerJsonRpcResponse ServerJsonRpcResponse::parse_error(std::string message) {
    return failure(std::nullopt, error_code::parse_error, std::move(message));
}

std::string write_jsonrpc_request(const JsonRpcRequest& request) {
    return qorva_json::write(request);
}

qorva_json::Result<JsonRpcResponse> read_jsonrpc_response(std::string_view text) {
    return qorva_json::read<JsonRpcResponse>(text);
}

qorva_json::Result<ServerJsonRpcRequest> read_server_request(std::string_view text) {
    return qorva_json::read<ServerJsonRpcRequest>(text);
}

std::string write_jsonrpc_response(const ServerJsonRpcResponse& response) {
    std::string out;
    out.reserve(128);
    qorva_json::write_into(out, response);
    return out;
}

} // namespace qorva_mcp
