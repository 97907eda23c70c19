#pragma once
// The three small records inside the message stream: a tool call, its result, and the bare
// JSON-RPC error object (also the body of every error answer the server builds itself).
//
//     qorva_acp::JsonRpcError e{.code = -32603, .message = "no turn engine installed"};
//     qorva_json::write(e);               // {"code":-32603,"message":"no turn engine installed"}
//     auto call = qorva_json::from_value<qorva_acp::ToolCall>(value);   // unknown keys refused

#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qorva_acp {

/// JSON-RPC codes of this API.
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kSessionError = -32001;
inline constexpr std::int64_t kAuthenticationError = -32002;
inline constexpr std::int64_t kEngineError = -32003;

struct ToolCall {
    std::string id;
    std::string name;
    qorva_json::Value input;
    static const qorva_json::Record<ToolCall>& record();
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ToolResult {
    std::string call_id;
    qorva_json::Value output;
    bool is_error = false;
    static const qorva_json::Record<ToolResult>& record();
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

struct JsonRpcError {
    std::int64_t code = 0;
    std::string message;
    /// Absent when null was read.
    std::optional<qorva_json::Value> data;
    static const qorva_json::Record<JsonRpcError>& record();
    friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
};

} // namespace qorva_acp
