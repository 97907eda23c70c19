#pragma once
// The JSON-RPC 2.0 envelopes every MCP party exchanges, with their readers and writers.
//
//     std::string line = qorva_mcp::write_jsonrpc_request({"2.0", 1, "tools/list", {}});
//     auto reply = qorva_mcp::read_jsonrpc_response(body);      // the client's reading form
//     auto request = qorva_mcp::read_server_request(line);      // what the built-in server reads
//     std::string out = qorva_mcp::write_jsonrpc_response(
//         qorva_mcp::ServerJsonRpcResponse::failure(request->id, -32601, "unknown method: x"));
//
// Readers: the whole text is one JSON value (blanks around it allowed, anything else after it is
// "trailing characters"), at most 127 levels of nesting, records as objects (unknown keys skipped,
// a repeated key refused) or as arrays in field order; errors from text end in " at line L
// column C". Writers: compact, fields in declaration order, optional fields left out when absent
// except the server reply's "id", which is written as null.

#include <qorva_config/records/exchange.hpp>
#include <qorva_json/error.hpp>
#include <qorva_json/record.hpp>
#include <qorva_json/value.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_mcp {

using qorva_json::Value;

/// A request or notification written by a client; a notification has no id.
struct JsonRpcRequest {
    std::string jsonrpc = "2.0";
    std::optional<std::uint64_t> id;
    std::string method;
    std::optional<Value> params;

    static const qorva_json::Record<JsonRpcRequest>& record();
};

/// A request as the built-in server reads it: any id (absent when missing or null), any params.
struct ServerJsonRpcRequest {
    std::string jsonrpc;
    std::optional<Value> id;
    std::string method;
    std::optional<Value> params;
    /// The id exactly as the text held it (read_server_request sets it; absent with the id):
    /// an id is echoed byte for byte, whatever its size or escapes, never re-encoded.
    std::optional<std::string> id_text;

    static const qorva_json::Record<ServerJsonRpcRequest>& record();
};

/// {code, message, data}: the error object every MCP party reads and writes, declared once with
/// the records the configuration component shares between subsystems.
using qorva_config::JsonRpcError;

/// A reply as clients read it: the id is the client's own unsigned number. Both or neither of
/// result and error are accepted; the caller decides what that means.
struct JsonRpcResponse {
    std::string jsonrpc;
    std::optional<std::uint64_t> id;
    std::optional<Value> result;
    std::optional<JsonRpcError> error;

    static const qorva_json::Record<JsonRpcResponse>& record();
};

/// A reply as the built-in server writes it: the request's id echoed as received (null when the
/// request had none).
struct ServerJsonRpcResponse {
    std::string jsonrpc = "2.0";
    Value id;
    std::optional<Value> result;
    std::optional<JsonRpcError> error;
    /// When set, written in place of `id`: the request's id as its text held it.
    std::optional<std::string> id_text;

    [[nodiscard]] static ServerJsonRpcResponse success(const std::optional<Value>& id, Value result);
    /// jsonrpc "2.0", that id, {code, message} without data, no result.
    [[nodiscard]] static ServerJsonRpcResponse failure(const std::optional<Value>& id,
                                                     std::int64_t code, std::string message);
    /// The reply to a message that cannot be read: id null, code -32700.
    [[nodiscard]] static ServerJsonRpcResponse parse_error(std::string message);

    static const qorva_json::Record<ServerJsonRpcResponse>& record();
};

/// Error codes of JSON-RPC 2.0 and the two of the built-in server.
namespace error_code {
inline constexpr std::int64_t parse_error = -32700;
inline constexpr std::int64_t invalid_request = -32600;
inline constexpr std::int64_t method_not_found = -32601;
inline constexpr std::int64_t invalid_params = -32602;
inline constexpr std::int64_t internal_error = -32603;
inline constexpr std::int64_t policy_denied = -32001;
inline constexpr std::int64_t no_backend = -32002;
} // namespace error_code

[[nodiscard]] std::string write_jsonrpc_request(const JsonRpcRequest& request);
[[nodiscard]] qorva_json::Result<JsonRpcResponse> read_jsonrpc_response(std::string_view text);
/// The request, with its id's text kept (`id_text`).
[[nodiscard]] qorva_json::Result<ServerJsonRpcRequest> read_server_request(std::string_view text);
/// True when the text is a JSON-RPC batch: an array whose first element is an object.
[[nodiscard]] bool is_jsonrpc_batch(std::string_view text);
/// The reply to a batch: id null, -32600, "invalid request: batches are not supported; send one
/// JSON-RPC request per message".
[[nodiscard]] ServerJsonRpcResponse batch_refusal();
/// Compact; the id is `id_text` verbatim when set.
[[nodiscard]] std::string write_jsonrpc_response(const ServerJsonRpcResponse& response);

} // namespace qorva_mcp
