/*
 * Calls tools on MCP servers and offers them in the tool registry. A call goes from McpToolProxy
 * to mcp_call_tool_outcome, which sends tools/call over the server's transport, turns content
 * kinds the reader does not take into text, parses the result and joins its items into one string.
 * Cancellation either ends the transport's own wait or leaves the call behind on a detached
 * thread; an aborted call closes the server's transport. Registration picks a name for each listed
 * tool and creates a proxy sharing ownership of the manager, and refresh_mcp_tools adds proxies
 * after a server reports a changed list.
 */
#include <qorva_mcp/proxy/tool_proxy.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_json/record.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/context.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/framework/shared_tool.hpp>
#include <qorva_tools/framework/tool_names.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

namespace qorva_mcp {

namespace {

// The content items of a tools/call result, tagged by "type".
struct TextContent {
    std::string text;
    static const qorva_json::Record<TextContent>& record() {
        static const auto r = qorva_json::Record<TextContent>("McpContent::Text").required("text", &TextContent::text);
        return r;
    }
};
// Both members must be present for the item to be read, but join_content passes on only the MIME
// type.
struct ImageContent {
    std::string data;
    std::string mime_type;
    static const qorva_json::Record<ImageContent>& record() {
        static const auto r = qorva_json::Record<ImageContent>("McpContent::Image")
                                  .required("data", &ImageContent::data)
                                  .required("mimeType", &ImageContent::mime_type);
        return r;
    }
};
// Kept as raw JSON because the fields differ between text and binary resources; resource_text
// picks them out.
struct ResourceItem {
    Value resource;
    static const qorva_json::Record<ResourceItem>& record() {
        static const auto r =
            qorva_json::Record<ResourceItem>("McpContent::Resource").required("resource", &ResourceItem::resource);
        return r;
    }
};
using McpContent = std::variant<TextContent, ImageContent, ResourceItem>;

// Maps the value of "type" to a variant alternative. A new alternative must also be let through in
// with_unshown_items_named, which would otherwise turn it into text before it is read, and needs
// its own branch in join_content.
const qorva_json::Tagged<McpContent>& content_schema() {
    static const auto t = qorva_json::Tagged<McpContent>("McpContent", "type")
                              .variant<TextContent>("text")
                              .variant<ImageContent>("image")
                              .variant<ResourceItem>("resource");
    return t;
}

struct ContentCodec {
    qorva_json::Status read(qorva_json::Source& source, McpContent& out) const { return content_schema().read(source, out); }
    void write(qorva_json::Writer& writer, const McpContent& value) const { content_schema().write(writer, value); }
};

// Reads element by element and stops at the first failure, so one malformed text, image or
// resource item fails the whole list. An empty array gives an empty list.
struct ContentListCodec {
    qorva_json::Status read(qorva_json::Source& source, std::vector<McpContent>& out) const {
        out.clear();
        auto kind = source.peek();
        if (!kind) return std::unexpected(kind.error());
        if (*kind != qorva_json::Kind::Array) return std::unexpected(qorva_json::invalid_type(source, "a sequence"));
        if (auto s = source.begin_array(); !s) return s;
        for (;;) {
            auto more = source.next_element();
            if (!more) return std::unexpected(more.error());
            if (!*more) return {};
            out.emplace_back();
            if (auto s = ContentCodec{}.read(source, out.back()); !s) return s;
        }
    }
    void write(qorva_json::Writer& writer, const std::vector<McpContent>& value) const {
        writer.begin_array();
        for (const auto& item : value) ContentCodec{}.write(writer, item);
        writer.end_array();
    }
};

// Only content is read here; mcp_call_tool_outcome takes isError from the raw result, where a
// value of another type must not fail the call.
struct McpToolResult {
    std::vector<McpContent> content;
    static const qorva_json::Record<McpToolResult>& record() {
        static const auto r = qorva_json::Record<McpToolResult>("McpToolResult")
                                  .required("content", &McpToolResult::content, ContentListCodec{})
                                  .strict_array(1);
        return r;
    }
};

// Points into the object instead of copying, so the result holds only while the object is
// unchanged. Null covers three cases: not an object, no such key, or a value that is not a string.
const std::string* string_field(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

/// The size in bytes of the data a Base64 text holds (padding and line breaks aside).
std::size_t base64_payload_bytes(std::string_view data) {
    std::size_t symbols = 0;
    for (char c : data) {
        if (c != '=' && c != '\n' && c != '\r' && c != ' ') ++symbols;
    }
    // Four symbols of 6 bits make 3 bytes, and the division rounds down: TWFu has 4 symbols and
    // gives 3, TWE= has 3 and gives 9 / 4 = 2, TQ== has 2 and gives 6 / 4 = 1.
    return symbols * 3 / 4;
}

/// An embedded resource: its text whole, under a line naming it; a binary one by its URI, type
/// and size.
std::string resource_text(const Value& resource) {
    const std::string* uri = string_field(resource, "uri");
    const std::string* mime_type = string_field(resource, "mimeType");
    const std::string head = uri != nullptr ? "[resource: " + *uri + "]" : std::string("[resource]");
    // Text wins over a blob when both are present, and an empty text counts as present.
    if (const std::string* text = string_field(resource, "text")) return head + "\n" + *text;
    if (const std::string* blob = string_field(resource, "blob")) {
        // The head is built again without its closing bracket: uri mem:a, type image/png and blob
        // TWFu give [resource: mem:a (image/png, 3 bytes)]; without uri and type it is [resource
        // (3 bytes)].
        std::string line = uri != nullptr ? "[resource: " + *uri : std::string("[resource");
        line += " (" + (mime_type != nullptr ? *mime_type + ", " : std::string()) +
                std::to_string(base64_payload_bytes(*blob)) + " bytes)]";
        return line;
    }
    return head;
}

/// The one line that stands for a content item of a kind not passed on to the model (audio,
/// a resource link, or a kind of a newer protocol): its kind and what names it.
std::string unshown_content_line(const std::string& type, const Value& item) {
    const std::string* mime_type = string_field(item, "mimeType");
    if (type == "audio") {
        const std::string* data = string_field(item, "data");
        return "[audio: " + (mime_type != nullptr ? *mime_type : std::string("unknown type")) + ", " +
               std::to_string(data != nullptr ? base64_payload_bytes(*data) : 0) + " bytes, not passed on]";
    }
    if (type == "resource_link") {
        const std::string* uri = string_field(item, "uri");
        const std::string* name = string_field(item, "name");
        std::string line = "[resource link: " + (uri != nullptr ? *uri : std::string("(no uri)"));
        // The name is added only when it differs from the URI: uri mem:a with name Notes gives
        // [resource link: mem:a (Notes)], with name mem:a just [resource link: mem:a].
        if (name != nullptr && (uri == nullptr || *name != *uri)) line += " (" + *name + ")";
        return line + "]";
    }
    return "[" + type + " content, not passed on]";
}

/// The result with every item of a kind the reader does not take replaced by a text item that
/// names it, so that such an item never fails the call and the items beside it are kept. Items
/// of the taken kinds, and items without a textual "type", are left for the reader to judge.
Value with_unshown_items_named(Value result) {
    // The content list is looked for under its key in an object, or as the sole element of an
    // array. A result of another shape goes back unchanged.
    Value* content = nullptr;
    if (result.is_object()) {
        if (auto it = result.find("content"); it != result.end()) content = &*it;
    } else if (result.is_array() && result.size() == 1) {
        content = &result[0];
    }
    if (content == nullptr || !content->is_array()) return result;
    for (Value& item : *content) {
        const std::string* type = string_field(item, "type");
        if (type == nullptr || *type == "text" || *type == "image" || *type == "resource") continue;
        // type points into item, so the replacement has to be built in full before the assignment
        // overwrites the old item.
        item = Value{{"type", "text"}, {"text", unshown_content_line(*type, item)}};
    }
    return result;
}

// One line feed separates the items, empty texts included: text a, a PNG image and text b give the
// three lines a, [image: image/png] and b.
std::string join_content(const std::vector<McpContent>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += '\n';
        if (const auto* text = std::get_if<TextContent>(&items[i])) {
            out += text->text;
        } else if (const auto* image = std::get_if<ImageContent>(&items[i])) {
            out += "[image: " + image->mime_type + "]";
        } else {
            // std::get throws on another alternative, so one added to McpContent needs a branch
            // before this.
            out += resource_text(std::get<ResourceItem>(items[i]).resource);
        }
    }
    return out;
}

} // namespace

std::expected<std::string, McpError> mcp_call_tool(McpManager& manager, std::string_view server,
                                                   std::string_view tool, Value arguments) {
    return mcp_call_tool(manager, server, tool, std::move(arguments), qorva_runtime::CancelToken::never());
}

// Drops is_error: the text of a tool that reported its own failure comes back like a normal
// result. Callers that must tell them apart use mcp_call_tool_outcome.
std::expected<std::string, McpError> mcp_call_tool(McpManager& manager, std::string_view server,
                                                   std::string_view tool, Value arguments,
                                                   const qorva_runtime::CancelToken& cancel) {
    auto outcome = mcp_call_tool_outcome(manager, server, tool, std::move(arguments), cancel);
    if (!outcome) return std::unexpected(outcome.error());
    return std::move(outcome->text);
}

// Keeps two failures apart: the error value means that no usable answer came (unknown or dead
// server, failed request, missing or unreadable result), while is_error marks an answer in which
// the tool reports its own failure. The tool is given by the server's own name for it, not the
// name offered in the registry.
std::expected<McpCallOutcome, McpError> mcp_call_tool_outcome(McpManager& manager, std::string_view server,
                                                             std::string_view tool, Value arguments,
                                                             const qorva_runtime::CancelToken& cancel) {
    McpServerConn* conn = manager.find(server);
    if (conn == nullptr || !conn->transport) return std::unexpected(McpError::server_not_found(std::string(server)));
    if (!conn->transport->is_alive()) {
        return std::unexpected(McpError::transport("MCP server '" + std::string(server) + "' is no longer running"));
    }
    JsonRpcRequest request{"2.0", manager.take_request_id(), "tools/call",
                           Value{{"name", std::string(tool)}, {"arguments", std::move(arguments)}}};
    auto response = conn->transport->send_cancellable_request(request, cancel);
    if (!response) return std::unexpected(response.error());
    if (!response->result) return std::unexpected(McpError::transport("No result in tool call response"));
    auto result = qorva_json::from_value<McpToolResult>(with_unshown_items_named(*response->result));
    if (!result) return std::unexpected(McpError::transport("Failed to parse tool result: " + result.error().display()));
    // Only a boolean true marks the tool's own failure; anything else there is not a flag.
    const auto& fields = *response->result;
    // The key is checked first because operator[] on a const value needs it to exist. The text
    // "true" and the number 1 are not equal to true and leave the flag unset.
    const bool is_error = fields.is_object() && fields.contains("isError") && fields["isError"] == true;
    return McpCallOutcome{.text = join_content(result->content), .is_error = is_error};
}

namespace {

/// The tool output of a call's outcome.
qorva_tools::ToolOutput tool_output(std::expected<McpCallOutcome, McpError> outcome) {
    // Only a failed call gets the prefix; a failure reported by the tool keeps the tool's own
    // text.
    if (!outcome) return qorva_tools::ToolOutput::error("MCP tool error: " + outcome.error().display());
    if (outcome->is_error) return qorva_tools::ToolOutput::error(std::move(outcome->text));
    return qorva_tools::ToolOutput::success(std::move(outcome->text));
}

} // namespace

// name is what the registry offers, tool_name what the server is sent; they differ when the tool
// was namespaced. The shared manager keeps the connections alive as long as the proxy exists.
McpToolProxy::McpToolProxy(std::string name, std::string tool_name, std::string server_name, std::string description,
                           Value input_schema, std::shared_ptr<McpManager> manager, bool deferred)
    : m_name(std::move(name)),
      m_tool_name(std::move(tool_name)),
      m_server_name(std::move(server_name)),
      m_description(std::move(description)),
      m_input_schema(std::move(input_schema)),
      m_manager(std::move(manager)),
      m_deferred(deferred) {}

qorva_tools::ToolOutput McpToolProxy::execute(nlohmann::json input) const {
    return tool_output(mcp_call_tool_outcome(*m_manager, m_server_name, m_tool_name, std::move(input),
                                             qorva_runtime::CancelToken::never()));
}

// A transport that can wait cancellably is called on this thread. Otherwise a detached thread
// makes the call and this one waits for the answer or the cancellation, whichever comes first. An
// unknown server takes the second way too, and mcp_call_tool_outcome reports it there.
qorva_tools::ToolOutput McpToolProxy::execute_with_context(nlohmann::json input,
                                                           const qorva_tools::ToolContext& context) const {
    const McpServerConn* conn = m_manager->find(m_server_name);
    if (conn != nullptr && conn->transport && conn->transport->waits_cancellably()) {
        // The transport's own wait ends on cancellation: the call runs on this thread, without
        // a thread started and woken for every call.
        auto outcome = mcp_call_tool_outcome(*m_manager, m_server_name, m_tool_name, std::move(input), context.cancel);
        // Only a failed call becomes an abort: an answer that came in despite the cancellation is
        // returned as usual.
        if (!outcome && context.cancel.is_cancelled()) return abort_call();
        return tool_output(std::move(outcome));
    }
    // Guarded by mutex and held by shared_ptr, because after a cancellation the call's thread can
    // still store its output when this function has already returned.
    struct Race {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<qorva_tools::ToolOutput> output;
        bool cancelled = false;
    };
    auto race = std::make_shared<Race>();
    auto registration = context.cancel.on_cancel([race] {
        std::lock_guard lock(race->mutex);
        race->cancelled = true;
        race->changed.notify_all();
    });
    // The call runs on its own thread so that a cancellation can leave it behind; it keeps the
    // manager alive until the server answers or is torn down.
    qorva_base::start_thread_or_throw([race, manager = m_manager, server = m_server_name, tool = m_tool_name, input = std::move(input)]() mutable {
        // The call runs without the mutex, so that the cancel callback can set its flag meanwhile;
        // the lock is taken just to publish the output.
        auto output = tool_output(
            mcp_call_tool_outcome(*manager, server, tool, std::move(input), qorva_runtime::CancelToken::never()));
        std::lock_guard lock(race->mutex);
        race->output = std::move(output);
        race->changed.notify_all();
    }).detach();
    std::unique_lock lock(race->mutex);
    race->changed.wait(lock, [&] { return race->output.has_value() || race->cancelled; });
    // The output is looked at first: when answer and cancellation are both in, the answer is
    // returned and the server stays open.
    if (race->output) return std::move(*race->output);
    // Released before the close, since the call's thread needs the mutex to store its output once
    // its request ends.
    lock.unlock();
    return abort_call();
}

// Closes the transport of the whole server, not just this call, so other calls under way on it can
// be cut off too.
qorva_tools::ToolOutput McpToolProxy::abort_call() const {
    m_manager->close_server(m_server_name);
    return qorva_tools::ToolOutput::error("MCP tool '" + m_server_name + "/" + m_tool_name +
                                          "' call aborted by cancellation token (server transport torn down)");
}

// Gives the namespaced form when the tool is offered under a different name: tool read of server
// files, offered as read, gives mcp__files__read; offered under that name already, it gives
// nothing.
std::vector<std::string> McpToolProxy::other_names() const {
    std::string full = "mcp__" + m_server_name + "__" + m_tool_name;
    if (full == m_name) return {};
    return {std::move(full)};
}

std::string McpToolProxy::question_name() const {
    return "mcp " + m_server_name + " \u00b7 " + m_tool_name;
}

std::string McpToolProxy::tool_call_summary(const nlohmann::json& input) const {
    return "MCP " + m_server_name + "/" + m_tool_name + ": " + qorva_json::to_compact(input);
}

// Unwraps SharedTool layers, however many, and returns null when what they hold is not an MCP
// proxy. A layer holding null ends the loop as well, since dynamic_cast of a null pointer gives
// null. The result is not owned and lives only as long as the tool.
const McpToolProxy* mcp_server_tool(const qorva_tools::Tool& tool) {
    const qorva_tools::Tool* held = &tool;
    while (const auto* shared = dynamic_cast<const qorva_tools::SharedTool*>(held)) held = shared->held().get();
    return dynamic_cast<const McpToolProxy*>(held);
}

namespace {

/// Skips the (server, tool) pairs already proxied.
using AlreadyProxied = std::function<bool(std::string_view server, std::string_view tool)>;

// Registers one proxy for each tool of a live server that passes the filters. An empty only_server
// means all servers, an empty already skips no pair. deferred_of is asked again for each proxy, so
// it must keep giving the same answer for a server.
void register_pairs(qorva_tools::ToolRegistry& registry, const std::shared_ptr<McpManager>& manager,
                    const ReservedNames& reserved, std::string_view only_server,
                    const std::function<bool(const std::string&)>& deferred_of,
                    const AlreadyProxied& already = {}) {
    std::set<std::string, std::less<>> given;
    // Also handed to outside_tool_name, so that a namespaced name can be checked against the
    // reserved names, those given in this run and those in the registry.
    const auto taken = [&](std::string_view candidate) {
        return reserved.contains(candidate) || given.contains(candidate) || registry.contains(candidate);
    };
    // Every server registered keeps its flag, a server without tools too: what it lists later is
    // offered the same way.
    for (const auto& server : manager->server_names())
        if (only_server.empty() || server == only_server) manager->offer_deferred(server, deferred_of(server));
    for (const auto& [server, tool] : manager->list_all_tools()) {
        if (!only_server.empty() && server != only_server) continue;
        if (already && already(server, tool->name)) continue;
        // A name the vendors would refuse, or one that reads as a reserved name in another case,
        // goes out namespaced too; the server still gets its own name in its calls.
        // A second tool of one name (a server listing it twice, another manager's) would make
        // the request offer two tools of that name; it is namespaced as well.
        const bool clash = reserved.contains(tool->name) || manager->count_servers_with_tool(tool->name) >= 2 ||
                           qorva_tools::needs_namespace(reserved, tool->name) || taken(tool->name);
        // When servers a and b both list search, the count is 2 and both are namespaced, so
        // neither gets the bare name by coming first. One server listing search twice counts as 1:
        // if the name is otherwise free, the first keeps it and the second is namespaced because
        // given holds it.
        std::string name = clash ? qorva_tools::outside_tool_name("mcp", server, tool->name, taken) : tool->name;
        given.insert(name);
        registry.register_tool(std::make_unique<McpToolProxy>(std::move(name), tool->name, server,
                                                              tool->description.value_or(std::string()),
                                                              tool->input_schema, manager, deferred_of(server)));
    }
}

} // namespace

// The empty server name passed on covers all servers. A server is deferred unless its entry sets
// deferred to false; a missing entry or setting counts as true.
void register_mcp_tools(qorva_tools::ToolRegistry& registry, const std::shared_ptr<McpManager>& manager,
                        const ReservedNames& reserved,
                        const std::map<std::string, qorva_config::McpServerConfig>& servers) {
    register_pairs(registry, manager, reserved, {}, [&](const std::string& server) {
        auto it = servers.find(server);
        return it == servers.end() || !it->second.deferred.has_value() || *it->second.deferred;
    });
}

void register_mcp_server_tools(qorva_tools::ToolRegistry& registry, const std::shared_ptr<McpManager>& manager,
                               std::string_view server, const ReservedNames& reserved, bool deferred) {
    // register_pairs would read an empty name as all servers.
    if (server.empty()) return;
    register_pairs(registry, manager, reserved, server, [deferred](const std::string&) { return deferred; });
}

// Adds proxies for newly listed tools of servers that sent a change notice; proxies already held
// are left as they are.
void refresh_mcp_tools(qorva_tools::ToolRegistry& registry, std::span<const std::shared_ptr<McpManager>> session) {
    // (manager, server, tool name as the server lists it) of every proxy held.
    struct Held {
        std::shared_ptr<McpManager> manager;
        std::string server;
        std::string tool;
    };
    // Collected before anything is registered, so that the registry is not walked while proxies
    // are being added to it.
    std::vector<Held> held;
    // The session's own managers, whether or not any of their servers has a tool yet, and any
    // other whose proxies the registry holds.
    std::vector<std::shared_ptr<McpManager>> managers;
    const auto ask = [&](const std::shared_ptr<McpManager>& manager) {
        if (manager && std::find(managers.begin(), managers.end(), manager) == managers.end())
            managers.push_back(manager);
    };
    for (const auto& manager : session) ask(manager);
    for (const auto& tool : registry.tools()) {
        const McpToolProxy* proxy = mcp_server_tool(*tool);
        if (proxy == nullptr) continue;
        held.push_back({proxy->manager(), proxy->server_name(), proxy->tool_name()});
        ask(proxy->manager());
    }
    for (const auto& manager : managers) {
        const auto changed = manager->refresh_changed_tools();
        if (changed.empty()) continue;
        // Built anew for each manager, because proxies registered for the one before have added
        // names to the registry. A new tool whose name is already in use is thus namespaced and
        // leaves the existing one in place.
        ReservedNames reserved;
        for (auto& name : registry.tool_names()) reserved.insert(std::move(name));
        const auto& builtin = qorva_tools::builtin_tool_names();
        reserved.insert(builtin.begin(), builtin.end());
        for (const auto& server : changed) {
            // The flag recorded at registration, so that tools listed later are offered like the
            // server's earlier ones.
            const bool deferred = manager->offered_deferred(server);
            const AlreadyProxied already = [&](std::string_view s, std::string_view t) {
                // All three must match: the same tool name on another server or manager is a
                // different tool and still gets its proxy.
                return std::any_of(held.begin(), held.end(), [&](const Held& h) {
                    return h.manager == manager && h.server == s && h.tool == t;
                });
            };
            register_pairs(registry, manager, reserved, server, [deferred](const std::string&) { return deferred; },
                           already);
        }
    }
}

} // namespace qorva_mcp
