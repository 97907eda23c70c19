/*
 * Runs an MCP server as a child process and offers the tools it lists as plugin tools, with
 * JSON-RPC messages sent one per line over the child's standard input and output. Loading settles
 * the program from the manifest, spawns it and greets it in a fixed order: initialize, the
 * initialized notification, tools/list. A request files a slot under its id and waits until the
 * reader on the child's monitor thread delivers the response with that id. Tool handlers share
 * ownership of the client, so the child outlives the runner while a handler remains. Nothing here
 * restarts a server that has ended.
 */
#include <qorva_plugin_subprocess/mcp_bridge.hpp>

#include "channel.hpp"

#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_mcp/records/mcp.hpp>

#include <fmt/format.h>

#include <system_error>

#ifndef QORVA_PROGRAM_VERSION
// Stands in when the build defines no version; the value is sent to the server in the initialize
// request.
#define QORVA_PROGRAM_VERSION "0.0.0"
#endif

namespace qorva_plugin_subprocess {
namespace {

namespace fs = std::filesystem;
using qorva_mcp::JsonRpcResponse;
constexpr std::string_view target = bridge_log_target;

// The reader keeps a plain pointer to this table for as long as the child's output is read, so the
// table has to be static.
const detail::ReaderProtocol<JsonRpcResponse>& reader_protocol() {
    static const detail::ReaderProtocol<JsonRpcResponse> protocol{
        target,
        "mcp-bridge stdout closed",
        "mcp-bridge server sent over-length line (no newline within cap) \u2014 dropping transport",
        "mcp-bridge server sent unparseable line",
        "mcp-bridge response for unknown id (dropping)",
        "mcp-bridge notification ignored (no id)",
        [](std::string_view text) -> std::expected<std::pair<std::optional<std::uint64_t>, JsonRpcResponse>, std::string> {
            auto response = qorva_mcp::read_jsonrpc_response(text);
            if (!response) return std::unexpected(response.error().display());
            // The id is copied out before the response is moved into the pair. An empty id marks a
            // notification, which the reader logs at debug level and drops.
            auto id = response->id;
            return std::pair<std::optional<std::uint64_t>, JsonRpcResponse>{id, std::move(*response)};
        }};
    return protocol;
}

} // namespace

namespace detail {
// One running server with its reply table and its input. The member order matters: the input keeps
// a pointer obtained from the process member, so the process has to be constructed first.
struct BridgeConnection {
    std::shared_ptr<ReplySlots<JsonRpcResponse>> slots;
    qorva_runtime::Process process;
    ChildInput input;

    // The writer is taken from the member, not from the parameter, which has been moved from by
    // then.
    BridgeConnection(std::shared_ptr<ReplySlots<JsonRpcResponse>> s, qorva_runtime::Process p)
        : slots(std::move(s)), process(std::move(p)), input(process.stdin_writer()) {}
};
} // namespace detail

McpBridgeClient::McpBridgeClient(std::unique_ptr<detail::BridgeConnection> connection,
                                 std::shared_ptr<const void> host_context, RunnerOptions options)
    : m_connection(std::move(connection)), m_host_context(std::move(host_context)), m_options(options) {}

// Defaulted here because the connection type is incomplete in the header, and a unique_ptr can
// destroy only a complete type.
McpBridgeClient::~McpBridgeClient() = default;

pid_t McpBridgeClient::child_pid() const { return m_connection->process.pid(); }

// Sends one request and waits for its reply, both under a single deadline counted from now. The
// writer lock is released once the line is written, so requests from several threads may be in
// flight together and their replies may arrive in another order.
std::expected<std::optional<Value>, SubprocessError> McpBridgeClient::request(std::string_view method,
                                                                            std::optional<Value> params) {
    const std::uint64_t id = m_next_id.fetch_add(1);
    std::string line = qorva_mcp::write_jsonrpc_request({"2.0", id, std::string(method), std::move(params)});
    line += '\n';
    auto reply = detail::exchange(m_connection->input, *m_connection->slots, id, line,
                                  std::chrono::steady_clock::now() + m_options.reply_deadline);
    if (!reply) return std::unexpected(reply.error());
    // The server's numeric code becomes the text code of a protocol error: code -32601 is
    // displayed as "subprocess plugin protocol error [-32601]: " and the server's message.
    if (reply->error) {
        return std::unexpected(SubprocessError::protocol(std::to_string(reply->error->code), reply->error->message));
    }
    // A response with neither error nor result comes back as a success holding no value; the
    // callers that need a result turn that into an error of their own.
    return std::move(reply->result);
}

// The message carries no id and files no slot, so success means only that the line was written,
// not that the server acted on it.
std::expected<void, SubprocessError> McpBridgeClient::notify(std::string_view method) {
    std::string line = qorva_mcp::write_jsonrpc_request({"2.0", std::nullopt, std::string(method), std::nullopt});
    line += '\n';
    return m_connection->input.write_line(line, std::chrono::steady_clock::now() + m_options.reply_deadline);
}

std::expected<McpBridgePluginRunner, SubprocessError>
McpBridgePluginRunner::load(const qorva_plugin_api::PluginSpec& manifest, const fs::path& manifest_path,
                            const std::optional<fs::path>& verified, std::shared_ptr<const void> host_context) {
    auto program = detail::manifest_program(manifest, manifest_path, verified, "mcp-bridge ");
    if (!program) return std::unexpected(program.error());
    // The runtime and subprocess tables can be dereferenced without a check, because
    // manifest_program fails when either is absent.
    return start(manifest.plugin.name, std::move(*program), manifest.runtime->subprocess->args, std::move(host_context));
}

std::expected<McpBridgePluginRunner, SubprocessError>
McpBridgePluginRunner::start(std::string name, fs::path program, std::vector<std::string> args,
                             std::shared_ptr<const void> host_context, RunnerOptions options) {
    auto builder = plugin_child_builder(program, args);
    QLOG_INFO(target, "mcp-bridge subprocess spawning with cleared env",
              {{"plugin", name},
               {"binary", program.string()},
               {"forwarded_env", qorva_base::log_display(forwarded_env_text())}});
    // The table is shared by the reader and the connection, so a late line still finds it alive,
    // whichever of the two goes first.
    auto slots = std::make_shared<detail::ReplySlots<JsonRpcResponse>>();
    detail::read_stdout_with(builder, &reader_protocol(), slots, program.string());
    auto process = builder.spawn();
    if (!process) return std::unexpected(detail::spawn_error(process.error()));
    // Checked before the connection is built, since every later step has to write to the child.
    if (process->stdin_writer() == nullptr) return std::unexpected(SubprocessError::broken_pipe());
    std::shared_ptr<McpBridgeClient> client(new McpBridgeClient(
        std::make_unique<detail::BridgeConnection>(std::move(slots), std::move(*process)), std::move(host_context),
        options));

    // Every failure below drops the client, which kills the server.
    qorva_mcp::InitializeParams params{"2025-03-26", Value::object(), {"quorvel-mcp-bridge", QORVA_PROGRAM_VERSION}};
    auto initialized = client->request("initialize", params.to_value());
    if (!initialized) return std::unexpected(initialized.error());
    if (!*initialized) {
        return std::unexpected(
            SubprocessError::protocol("mcp_initialize_no_result", "MCP server initialize returned no result"));
    }
    // MCP expects this notification after the initialize reply and before ordinary requests, so it
    // cannot move below tools/list.
    if (auto sent = client->notify("notifications/initialized"); !sent) return std::unexpected(sent.error());
    auto listed = client->request("tools/list", std::nullopt);
    if (!listed) return std::unexpected(listed.error());
    if (!*listed) {
        return std::unexpected(
            SubprocessError::protocol("mcp_tools_list_no_result", "MCP server tools/list returned no result"));
    }
    auto tools = qorva_mcp::read_tools_list(**listed);
    if (!tools) return std::unexpected(SubprocessError::rpc_parse("parse ToolsListResult: " + tools.error().display()));

    McpBridgePluginRunner runner;
    for (auto& def : tools->tools) {
        qorva_plugin_api::PluginTool tool;
        // The fallback text, the handler and the name all read def.name, so the move out of it has
        // to come after the other two.
        tool.description = def.description ? *def.description
                                            : fmt::format("MCP tool `{}` (synthesized by mcp-bridge plugin)", def.name);
        tool.input_schema = std::move(def.input_schema);
        tool.handler = mcp_bridge_tool_handler(def.name, client);
        tool.name = std::move(def.name);
        tool.max_result_size = 50000;
        tool.is_deferred = false;
        tool.timeout_class = qorva_plugin_api::TimeoutClass::Mcp;
        tool.mcp_server = name;
        runner.tools.push_back(std::move(tool));
    }
    // The handlers made above already hold copies of this pointer; the runner takes the last local
    // one.
    runner.client = std::move(client);
    return runner;
}

std::expected<std::optional<Value>, SubprocessError> mcp_bridge_request(McpBridgeClient& client,
                                                                       std::string_view method,
                                                                       std::optional<Value> params) {
    return client.request(method, std::move(params));
}

// Flattens a tools/call result into one text, a line feed between pieces. A text item "a" followed
// by an image of type image/png gives "a\n[image: image/png]". Malformed items are skipped and add
// no separator.
McpToolCallOutput mcp_bridge_tool_output(const Value& result) {
    McpToolCallOutput out;
    if (!result.is_object()) return out;
    // Read before the content, so a result without a content array still reports its error flag.
    if (auto flag = result.find("isError"); flag != result.end() && flag->is_boolean()) out.is_error = flag->get<bool>();
    auto content = result.find("content");
    if (content == result.end() || !content->is_array()) return out;
    // A flag rather than a test for empty text: if the first piece is an empty string, the second
    // still gets its line feed.
    bool first = true;
    auto add = [&](std::string_view piece) {
        if (!first) out.text += '\n';
        out.text += piece;
        first = false;
    };
    for (const auto& item : *content) {
        if (!item.is_object()) continue;
        auto type = item.find("type");
        if (type == item.end() || !type->is_string()) continue;
        const auto& kind = type->get_ref<const std::string&>();
        if (kind == "text") {
            if (auto text = item.find("text"); text != item.end() && text->is_string()) {
                add(text->get_ref<const std::string&>());
            }
        } else if (kind == "image") {
            auto mime = item.find("mimeType");
            add(fmt::format("[image: {}]", mime != item.end() && mime->is_string()
                                               ? mime->get_ref<const std::string&>()
                                               : std::string("application/octet-stream")));
        } else if (kind == "resource") {
            add("[resource]");
        } else {
            add(fmt::format("[unknown content type: {}]", kind));
        }
    }
    return out;
}

// An error returned here means that the exchange failed or the server refused the request. A tool
// that ran and reported failure comes back as a success with is_error set.
std::expected<McpToolCallOutput, SubprocessError> mcp_bridge_call_tool(McpBridgeClient& client, std::string_view name,
                                                                      const Value& arguments) {
    Value params = Value::object();
    params["arguments"] = arguments;
    params["name"] = std::string(name);
    auto result = client.request("tools/call", std::move(params));
    if (!result) return std::unexpected(result.error());
    if (!*result) {
        return std::unexpected(SubprocessError::protocol(
            "mcp_tools_call_no_result", fmt::format("MCP server tools/call for '{}' returned no result", name)));
    }
    return mcp_bridge_tool_output(**result);
}

// Turns both kinds of failure into a tool output: a failed exchange becomes an error text naming
// the tool, while a failure reported by the tool keeps its own text and flag.
std::shared_ptr<const qorva_plugin_api::PluginToolHandler> mcp_bridge_tool_handler(std::string name,
                                                                                  std::shared_ptr<McpBridgeClient> client) {
    return qorva_plugin_api::make_tool_handler(
        [name = std::move(name), client = std::move(client)](qorva_plugin_api::PluginToolRequest request) {
            auto called = mcp_bridge_call_tool(*client, name, request.input);
            if (!called) {
                return qorva_plugin_api::PluginToolOutput::error(
                    fmt::format("mcp-bridge tool `{}` failed: {}", name, called.error().display()));
            }
            return qorva_plugin_api::PluginToolOutput{std::move(called->text), called->is_error};
        });
}

} // namespace qorva_plugin_subprocess
