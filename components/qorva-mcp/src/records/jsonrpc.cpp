/*
 * Maps JSON-RPC requests and responses to and from JSON text, with separate types for the client
 * and the server side. The record() functions list the members that reading and writing work from.
 * On the server side, read_server_request keeps the id both as a parsed value and as the client's
 * own text, and write_jsonrpc_response puts that text back into the reply. A batch is recognised
 * separately and refused with a single error.
 */
#include <qorva_mcp/records/jsonrpc.hpp>

#include <qorva_json/source.hpp>

#include <nlohmann/json.hpp>

namespace qorva_mcp {

// Built on the first call and kept until the program ends, so the returned reference stays valid;
// the language makes that first construction thread-safe. The other record() functions work the
// same way.
const qorva_json::Record<JsonRpcRequest>& JsonRpcRequest::record() {
    static const auto r = qorva_json::Record<JsonRpcRequest>("JsonRpcRequest")
                              .required("jsonrpc", &JsonRpcRequest::jsonrpc)
                              .optional("id", &JsonRpcRequest::id)
                              .required("method", &JsonRpcRequest::method)
                              .optional("params", &JsonRpcRequest::params)
                              .strict_array(3);
    return r;
}

// id_text_of depends on this order: in the array form it takes the second element as the id, so
// moving id here means changing it there too.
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

// Unlike in JsonRpcResponse, id is required here, which is why success and failure fill it with
// null when they are given none.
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

namespace {

bool json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Strips only the four blanks JSON allows. The result is a view into the caller's text, so that
// text must outlive it; blanks alone give an empty view.
std::string_view trim_json_blanks(std::string_view text) {
    while (!text.empty() && json_blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && json_blank(text.back())) text.remove_suffix(1);
    return text;
}

/// The text of the request's id member (object form) or second element (array form), as
/// written; nothing when it is absent or null. The text was read whole already, so it is valid.
std::optional<std::string> id_text_of(std::string_view text) {
    qorva_json::TextSource source(text);
    auto kind = source.peek();
    if (!kind) return std::nullopt;
    qorva_json::Buffered kept;
    bool found = false;
    if (*kind == qorva_json::Kind::Object) {
        if (!source.begin_object()) return std::nullopt;
        // Each key's value must be consumed, by keep or skip, before the next key is asked for. A
        // read error and the end of the object both leave the loop; found then tells whether an id
        // was met.
        for (;;) {
            auto key = source.next_key();
            if (!key || !*key) break;
            if (**key == "id") {
                if (!source.keep(kept)) return std::nullopt;
                found = true;
            } else if (!source.skip()) {
                return std::nullopt;
            }
        }
    } else if (*kind == qorva_json::Kind::Array) {
        if (!source.begin_array()) return std::nullopt;
        auto first = source.next_element();
        // The first element is jsonrpc and has to be passed over to reach the id. An array that
        // ends before its second element has no id.
        if (!first || !*first || !source.skip()) return std::nullopt;
        auto second = source.next_element();
        if (!second || !*second || !source.keep(kept)) return std::nullopt;
        found = true;
    }
    if (!found || kept.text.empty()) return std::nullopt;
    const std::string_view value = trim_json_blanks(kept.text);
    if (value == "null") return std::nullopt;
    return std::string(value);
}

} // namespace

qorva_json::Result<ServerJsonRpcRequest> read_server_request(std::string_view text) {
    auto request = qorva_json::read<ServerJsonRpcRequest>(text);
    // An id sent as 1.0 or 1e2 keeps that spelling in id_text, however the parsed value would be
    // printed.
    if (request && request->id) request->id_text = id_text_of(text);
    return request;
}

// Tells a batch from a request in array form by the first character inside the bracket:
// [{"jsonrpc":"2.0"}] is a batch, ["2.0",1,"ping"] is not. An empty array is not one either and is
// left to the request reader.
bool is_jsonrpc_batch(std::string_view text) {
    text = trim_json_blanks(text);
    if (text.empty() || text.front() != '[') return false;
    text = trim_json_blanks(text.substr(1));
    return !text.empty() && text.front() == '{';
}

ServerJsonRpcResponse batch_refusal() {
    return ServerJsonRpcResponse::failure(
        std::nullopt, error_code::invalid_request,
        "invalid request: batches are not supported; send one JSON-RPC request per message");
}

std::string write_jsonrpc_response(const ServerJsonRpcResponse& response) {
    std::string out;
    out.reserve(128);
    if (!response.id_text) {
        qorva_json::write_into(out, response);
        return out;
    }
    // The fields in their order with a null id, then the id's own text in its place: the
    // jsonrpc text before it is escaped, so the first `,"id":null` is the id member.
    ServerJsonRpcResponse placeholder = response;
    placeholder.id = Value();
    placeholder.id_text.reset();
    qorva_json::write_into(out, placeholder);
    // If the output starts with {"jsonrpc":"2.0","id":null, the match is at 16 and 10 characters
    // long, so the 4 characters from 22, the word null, give way to the id text.
    constexpr std::string_view null_id = ",\"id\":null";
    if (const auto at = out.find(null_id); at != std::string::npos)
        out.replace(at + null_id.size() - 4, 4, *response.id_text);
    return out;
}

} // namespace qorva_mcp
