/*
 * Holds the JSON shapes of the MCP calls a client makes: it builds the initialize params and reads
 * the results of initialize, tools/list, resources/list and resources/read. Each read function
 * takes a result that is already parsed JSON and converts it through the record() of its type, so
 * the member names and the required or optional choice are set in one place.
 */
#include <qorva_mcp/records/mcp.hpp>

#include <nlohmann/json.hpp>

namespace qorva_mcp {

// With tools unset, capabilities still carries a tools member, whose value is null; it is not left
// out. The nested objects are created before their members are filled in.
Value InitializeParams::to_value() const {
    Value out = Value::object();
    out["capabilities"] = Value::object();
    out["capabilities"]["tools"] = tools.value_or(Value());
    out["clientInfo"] = Value::object();
    out["clientInfo"]["name"] = client_info.name;
    out["clientInfo"]["version"] = client_info.version;
    out["protocolVersion"] = protocol_version;
    return out;
}

const qorva_json::Record<InitializeResult>& InitializeResult::record() {
    static const auto r = qorva_json::Record<InitializeResult>("InitializeResult")
                              .required("protocolVersion", &InitializeResult::protocol_version)
                              .required("capabilities", &InitializeResult::capabilities)
                              .optional("serverInfo", &InitializeResult::server_info)
                              .strict_array(3);
    return r;
}

const qorva_json::Record<ToolsListResult>& ToolsListResult::record() {
    static const auto r = qorva_json::Record<ToolsListResult>("ToolsListResult")
                              .required("tools", &ToolsListResult::tools)
                              .optional("nextCursor", &ToolsListResult::next_cursor)
                              .strict_array(1);
    return r;
}

const qorva_json::Record<ResourcesListResult>& ResourcesListResult::record() {
    static const auto r = qorva_json::Record<ResourcesListResult>("ResourcesListResult")
                              .required("resources", &ResourcesListResult::resources)
                              .strict_array(1);
    return r;
}

const qorva_json::Record<ResourcesReadResult>& ResourcesReadResult::record() {
    static const auto r = qorva_json::Record<ResourcesReadResult>("ResourcesReadResult")
                              .required("contents", &ResourcesReadResult::contents)
                              .strict_array(1);
    return r;
}

// Takes the result member of a response, not the whole message. A mismatch with the record comes
// back in the Result, so callers must check it before use, as with the three readers below.
qorva_json::Result<InitializeResult> read_initialize_result(const Value& result) {
    return qorva_json::from_value<InitializeResult>(result);
}
qorva_json::Result<ToolsListResult> read_tools_list(const Value& result) {
    return qorva_json::from_value<ToolsListResult>(result);
}
qorva_json::Result<ResourcesListResult> read_resources_list(const Value& result) {
    return qorva_json::from_value<ResourcesListResult>(result);
}
qorva_json::Result<ResourcesReadResult> read_resources_read(const Value& result) {
    return qorva_json::from_value<ResourcesReadResult>(result);
}

} // namespace qorva_mcp
