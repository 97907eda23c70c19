#include "client/server_messages.hpp"

#include <qorva_mcp/records/jsonrpc.hpp>

#include <qorva_json/source.hpp>

namespace qorva_mcp::detail {

namespace {

/// Whether the top-level object has a "method" member; its values are skipped, not kept.
bool has_method_member(std::string_view text) {
    qorva_json::TextSource source(text);
    auto kind = source.peek();
    if (!kind || *kind != qorva_json::Kind::Object || !source.begin_object()) return false;
    for (;;) {
        auto key = source.next_key();
        if (!key || !*key) return false;
        if (**key == "method") return true;
        if (!source.skip()) return false;
    }
}

} // namespace

std::optional<ServerMessage> read_server_message(std::string_view text) {
    if (!has_method_member(text)) return std::nullopt;
    auto request = read_server_request(text);
    if (!request) {
        // A "method" that is not a text, or a broken envelope: answered as unreadable only
        // when there is an id to answer.
        return ServerMessage{};
    }
    ServerMessage message{request->method, std::nullopt};
    if (!request->id) return message;
    ServerJsonRpcResponse response =
        request->method == "ping"
            ? ServerJsonRpcResponse::success(request->id, Value::object())
            : ServerJsonRpcResponse::failure(request->id, error_code::method_not_found,
                                             "Method not found: " + request->method);
    response.id_text = request->id_text;
    message.reply = write_jsonrpc_response(response);
    return message;
}

} // namespace qorva_mcp::detail
