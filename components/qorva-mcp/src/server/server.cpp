/*
 * Answers MCP messages for a set of tools. mcp_handle_message turns away batches and unreadable
 * text, and mcp_handle_request then picks the answer by method name. A tools/call passes the
 * shape, policy and tool list checks before it reaches the executor. RegistryToolExecutor runs the
 * tool on a detached thread and waits for its output, a cancel or the time limit, whichever comes
 * first; the two threads meet in a shared CallState.
 */
#include <qorva_mcp/server/server.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_tools/framework/registry.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace qorva_mcp {

#ifndef QORVA_PROGRAM_VERSION
#define QORVA_PROGRAM_VERSION "0.0.0"
#endif

// Sets no executor: until one is assigned, a call to a listed tool is answered with no_backend.
// from_registry adds one.
McpServer McpServer::make(std::vector<McpToolDef> tools, std::shared_ptr<const McpToolPolicy> policy) {
    McpServer server;
    server.tools = std::move(tools);
    server.version = QORVA_PROGRAM_VERSION;
    server.policy = std::move(policy);
    return server;
}

McpServer McpServer::from_registry(std::shared_ptr<const qorva_tools::ToolRegistry> registry,
                                   std::shared_ptr<const McpToolPolicy> policy) {
    std::vector<McpToolDef> tools;
    for (auto& def : registry->definitions()) {
        tools.push_back(McpToolDef{std::move(def.name), std::move(def.description),
                                   std::move(def.input_schema)});
    }
    McpServer server = make(std::move(tools), std::move(policy));
    // The registry is moved away only here, after the loop above has read its definitions.
    server.executor = std::make_shared<RegistryToolExecutor>(std::move(registry));
    return server;
}

McpServer build_mcp_server(std::shared_ptr<const qorva_tools::ToolRegistry> registry,
                           std::shared_ptr<const McpToolPolicy> policy) {
    return McpServer::from_registry(std::move(registry), std::move(policy));
}

// The answer does not depend on what the client sent: the protocol version it asked for is not
// looked at, and this server's own is returned.
ServerJsonRpcResponse McpServer::initialize_result(const std::optional<Value>& id) const {
    Value result = {
        {"capabilities", {{"tools", {{"listChanged", false}}}}},
        {"protocolVersion", protocol_version},
        {"serverInfo", {{"name", name}, {"version", version}}},
    };
    return ServerJsonRpcResponse::success(id, std::move(result));
}

// A tool without a description is listed with an empty string, so the member is present for every
// tool. Policy is not applied here but in handle_tools_call.
ServerJsonRpcResponse McpServer::tools_list_result(const std::optional<Value>& id) const {
    Value list = Value::array();
    for (const auto& tool : tools) {
        list.push_back(Value{{"name", tool.name},
                             {"description", tool.description.value_or(std::string())},
                             {"inputSchema", tool.input_schema}});
    }
    return ServerJsonRpcResponse::success(id, Value{{"tools", std::move(list)}});
}

// The fallback for executors that do not override this form: the token is dropped, so a cancel
// does not reach the tool.
std::expected<Value, qorva_base::Error> McpToolExecutor::call(std::string_view tool, Value arguments,
                                                              const qorva_runtime::CancelToken&) const {
    return call(tool, std::move(arguments));
}

RegistryToolExecutor::RegistryToolExecutor(std::shared_ptr<const qorva_tools::ToolRegistry> registry)
    : m_registry(std::move(registry)) {}

// With a token that is never cancelled, only the tool's return or the time limit ends the wait.
std::expected<Value, qorva_base::Error> RegistryToolExecutor::call(std::string_view tool,
                                                                    Value arguments) const {
    return call(tool, std::move(arguments), qorva_runtime::CancelToken::never());
}

namespace {

/// How long a cancelled call is waited for: its tool stops at its next wait and ends its
/// children on the way, so that the answer (and the end of the transport) comes after them.
constexpr std::chrono::seconds kCancelledCallWait{5};

/// What a call's thread and its caller share: the output once the tool has returned.
struct CallState {
    std::mutex mutex;
    std::condition_variable done;
    // Guarded by mutex. Empty means the tool has not returned yet, which is what the waits in call
    // test.
    std::optional<qorva_tools::ToolOutput> output;

    void finish(qorva_tools::ToolOutput result) {
        {
            // Storing under the lock keeps a waiter from missing the output between testing its
            // condition and going to sleep. The notify comes after the unlock, so the woken thread
            // does not run straight into a held mutex.
            std::lock_guard lock(mutex);
            output = std::move(result);
        }
        done.notify_all();
    }
};

// A tool's own failure travels as a normal result, such as {"content":[{"type":"text","text":"no
// such file"}],"isError":true}, and not as a JSON-RPC error.
Value tool_result(std::string text, bool is_error) {
    Value item = {{"type", "text"}, {"text", std::move(text)}};
    return Value{{"content", Value::array({std::move(item)})}, {"isError", is_error}};
}

} // namespace

std::expected<Value, qorva_base::Error> RegistryToolExecutor::call(std::string_view tool, Value arguments,
                                                                    const qorva_runtime::CancelToken& cancel) const {
    auto found = m_registry->find(tool);
    if (!found) {
        return std::unexpected(qorva_base::Error("tool `" + std::string(tool) + "` is not registered"));
    }
    // Must come before the thread is started, because the category is worked out from arguments
    // and those are moved into the thread. A set m_time_limit wins over the category's timeout.
    const std::chrono::milliseconds limit =
        m_time_limit.value_or(qorva_tools::category_timeout(found->category_for(arguments)));
    // The call's own token: cancelled with the caller's, and past the time limit.
    const qorva_runtime::CancelToken call_token = cancel.child();
    auto state = std::make_shared<CallState>();
    // Everything the thread touches is its own: a call given up on leaves nothing dangling.
    qorva_base::start_thread_or_throw([found, arguments = std::move(arguments), call_token, state]() mutable {
        const auto context = qorva_tools::ToolContext::for_call(std::string(), call_token);
        // An exception leaving a thread's function would end the whole program, so both handlers
        // turn it into an error output. That also wakes the caller, which would otherwise wait
        // until the limit.
        try {
            state->finish(found->execute_with_context(std::move(arguments), context));
        } catch (const std::exception& error) {
            state->finish(qorva_tools::ToolOutput::error(std::string("tool panicked: ") + error.what()));
        } catch (...) {
            state->finish(qorva_tools::ToolOutput::error("tool panicked"));
        }
    }).detach();

    // Registered before the lock is taken: on a token cancelled already it runs at once.
    const auto wake = call_token.on_cancel([state] {
        // Taking the mutex before notifying means the waiter is either asleep or has yet to test
        // its condition; without it, a cancel landing between the two would go unnoticed until the
        // deadline.
        std::lock_guard woken(state->mutex);
        state->done.notify_all();
    });
    // Declared after wake, so on return the mutex is released before wake is destroyed, and a
    // handler still waiting for it can finish.
    std::unique_lock lock(state->mutex);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    (void)state->done.wait_until(lock, deadline, [&] { return state->output || call_token.is_cancelled(); });
    // The answer is decided by the client's token, not by which side saw the cancel first: a
    // tool that noticed the client's cancel and returned its own "cancelled" answers the same as
    // one the executor stopped.
    const std::string name(tool);
    if (cancel.is_cancelled()) {
        // The on_cancel handler locks this same mutex, so cancelling while holding it could
        // deadlock. The wait that follows only gives the tool time to stop; its output is not
        // used.
        lock.unlock();
        call_token.cancel();
        lock.lock();
        (void)state->done.wait_for(lock, kCancelledCallWait, [&] { return state->output.has_value(); });
        return tool_result("Tool '" + name + "' was cancelled: its client went away", true);
    }
    if (state->output) return tool_result(std::move(state->output->output), state->output->is_error);
    // Reached when the limit passes without output. The tool is told to stop and gets the same
    // grace period, so with a limit of 30 seconds the caller may wait up to 35. Output that
    // arrives in that time does not change the timeout answer.
    lock.unlock();
    call_token.cancel();
    lock.lock();
    (void)state->done.wait_for(lock, kCancelledCallWait, [&] { return state->output.has_value(); });
    return tool_result(qorva_tools::timed_out_text(name, limit), true);
}

namespace {

ServerJsonRpcResponse handle_tools_call(const McpServer& server, const std::optional<Value>& id,
                                        std::optional<Value> params, const qorva_runtime::CancelToken& cancel) {
    using namespace error_code;
    if (!params || params->is_null()) {
        return ServerJsonRpcResponse::failure(id, invalid_params, "tools/call requires params with `name`");
    }
    // The order matters: contains is asked only of an object, and operator[] is reached only once
    // the member exists, as it would otherwise insert a null one.
    if (!params->is_object() || !params->contains("name") || !(*params)["name"].is_string()) {
        return ServerJsonRpcResponse::failure(id, invalid_params,
                                            "tools/call params.name missing or non-string");
    }
    const std::string name = (*params)["name"].get<std::string>();
    // A server without a policy denies every tool. As this comes before the lookup, a denied name
    // gets the same answer whether or not the tool exists.
    if (!server.policy || !server.policy->is_allowed(name)) {
        return ServerJsonRpcResponse::failure(id, policy_denied, "policy denied tool: " + name);
    }
    const bool known = std::any_of(server.tools.begin(), server.tools.end(),
                                   [&](const McpToolDef& t) { return t.name == name; });
    const bool reserved = std::find(std::begin(reserved_tool_names), std::end(reserved_tool_names),
                                    name) != std::end(reserved_tool_names);
    // A reserved name that is not in the list passes this test and gets no_backend below, which
    // tells the client that the name is recognised but cannot be run here.
    if (!known && !reserved) {
        return ServerJsonRpcResponse::failure(id, method_not_found, "unknown tool: " + name);
    }
    if (!known || !server.executor) {
        return ServerJsonRpcResponse::failure(
            id, no_backend, "tool `" + name + "` has no execution backend wired on this server");
    }
    Value arguments = Value::object();
    // Missing arguments become an empty object; a member that is present is passed on as it is,
    // even when null.
    if (auto it = params->find("arguments"); it != params->end()) arguments = std::move(*it);
    auto result = server.executor->call(name, std::move(arguments), cancel);
    // Only a failure of the executor itself, such as an unregistered tool, lands here. A tool that
    // failed, timed out or was cancelled comes back as a result with isError true.
    if (!result) {
        return ServerJsonRpcResponse::failure(
            id, internal_error,
            "tool `" + name + "` execution failed: " + result.error().display_chain());
    }
    return ServerJsonRpcResponse::success(id, std::move(*result));
}

} // namespace

// The reply is built before the id is checked, so a tools/call sent as a notification still runs
// its tool and only the answer is dropped. A wrong jsonrpc version is refused even when there is
// no id.
std::optional<ServerJsonRpcResponse> mcp_handle_request(const McpServer& server, ServerJsonRpcRequest request,
                                                        const qorva_runtime::CancelToken& cancel) {
    const std::optional<Value> id = request.id;
    if (request.jsonrpc != "2.0") {
        auto refused = ServerJsonRpcResponse::failure(id, error_code::invalid_request, "jsonrpc must be \"2.0\"");
        refused.id_text = request.id_text;
        return refused;
    }
    ServerJsonRpcResponse reply;
    if (request.method == "initialize") {
        reply = server.initialize_result(id);
    } else if (request.method == "tools/list") {
        reply = server.tools_list_result(id);
    } else if (request.method == "tools/call") {
        reply = handle_tools_call(server, id, std::move(request.params), cancel);
    } else if (request.method == "ping") {
        // Clients ping to keep a connection alive or to probe it; the answer is an empty result.
        reply = ServerJsonRpcResponse::success(id, Value::object());
    } else {
        reply = ServerJsonRpcResponse::failure(id, error_code::method_not_found,
                                             "unknown method: " + request.method);
    }
    if (!id) return std::nullopt; // a notification: its work is done, nothing is answered
    // Carries the client's own spelling of the id to write_jsonrpc_response.
    reply.id_text = std::move(request.id_text);
    return reply;
}

std::optional<ServerJsonRpcResponse> mcp_handle_message(const McpServer& server, std::string_view text,
                                                        const qorva_runtime::CancelToken& cancel) {
    // Tested before reading, because the request reader would take the batch's outer array for a
    // single request in array form.
    if (is_jsonrpc_batch(text)) return batch_refusal();
    auto request = read_server_request(text);
    if (!request) return ServerJsonRpcResponse::parse_error("parse error: " + request.error().display());
    return mcp_handle_request(server, std::move(*request), cancel);
}

} // namespace qorva_mcp
