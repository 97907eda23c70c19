#pragma once
// The MCP records carried as "params" of requests and "result" of replies.
//
//     auto params = qorva_mcp::InitializeParams{"2025-03-26", Value::object(), {"quorvel-core", "0.3.0"}};
//     request.params = params.to_value();        // {"capabilities":{"tools":{}},"clientInfo":…}
//     auto init = qorva_mcp::read_initialize_result(*reply.result);
//     auto tools = qorva_mcp::read_tools_list(*reply.result);
//
// Result readers take the already parsed "result" value, so their errors carry no position.
// McpToolDef, McpResource and ResourceContent are the records the configuration component
// declares for every subsystem that exchanges them.

#include <qorva_config/records/exchange.hpp>
#include <qorva_json/error.hpp>
#include <qorva_json/record.hpp>
#include <qorva_json/value.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qorva_mcp {

using qorva_json::Value;

struct ClientInfo {
    std::string name;
    std::string version;
};

/// The params of a client's "initialize".
struct InitializeParams {
    std::string protocol_version;
    /// The "tools" member of "capabilities"; written as null when absent.
    std::optional<Value> tools;
    ClientInfo client_info;

    /// {"capabilities":{"tools":…},"clientInfo":{"name":…,"version":…},"protocolVersion":…}
    [[nodiscard]] Value to_value() const;
};

struct InitializeResult {
    std::string protocol_version;
    Value capabilities; ///< null accepted
    std::optional<Value> server_info;

    static const qorva_json::Record<InitializeResult>& record();
};

using qorva_config::McpToolDef;

struct ToolsListResult {
    std::vector<McpToolDef> tools;
    /// Where the next page starts; absent on the last page.
    std::optional<std::string> next_cursor;
    static const qorva_json::Record<ToolsListResult>& record();
};

using qorva_config::McpResource;

struct ResourcesListResult {
    std::vector<McpResource> resources;
    static const qorva_json::Record<ResourcesListResult>& record();
};

using qorva_config::ResourceContent;

struct ResourcesReadResult {
    std::vector<ResourceContent> contents;
    static const qorva_json::Record<ResourcesReadResult>& record();
};

[[nodiscard]] qorva_json::Result<InitializeResult> read_initialize_result(const Value& result);
[[nodiscard]] qorva_json::Result<ToolsListResult> read_tools_list(const Value& result);
[[nodiscard]] qorva_json::Result<ResourcesListResult> read_resources_list(const Value& result);
[[nodiscard]] qorva_json::Result<ResourcesReadResult> read_resources_read(const Value& result);

} // namespace qorva_mcp
