/*
 * Maps three protocol structs to JSON through static tables of field names and member pointers,
 * which the generic qorva_json reader and writer work from. Each table is built on the first call,
 * under the language's guarantee for function-local statics, and returned by reference from then
 * on. The order of the entries counts: it is the order written, the order of the array form and
 * the order of names in refusals.
 */
#include <qorva_acp/records/tool.hpp>

namespace qorva_acp {

const qorva_json::Record<ToolCall>& ToolCall::record() {
    static const auto r = qorva_json::Record<ToolCall>("ToolCall")
                              .required("id", &ToolCall::id)
                              .required("name", &ToolCall::name)
                              .required("input", &ToolCall::input)
                              .refuse_unknown_fields();
    return r;
}

// A result without `is_error` still reads, but an explicit null for it is refused.
const qorva_json::Record<ToolResult>& ToolResult::record() {
    static const auto r = qorva_json::Record<ToolResult>("ToolResult")
                              .required("call_id", &ToolResult::call_id)
                              .required("output", &ToolResult::output)
                              .defaulted("is_error", &ToolResult::is_error)
                              .refuse_unknown_fields();
    return r;
}

// An absent or null `data` is accepted, and an unset one is left out when written.
const qorva_json::Record<JsonRpcError>& JsonRpcError::record() {
    static const auto r = qorva_json::Record<JsonRpcError>("JsonRpcError")
                              .required("code", &JsonRpcError::code)
                              .required("message", &JsonRpcError::message)
                              .optional("data", &JsonRpcError::data)
                              .refuse_unknown_fields();
    return r;
}

} // namespace qorva_acp
