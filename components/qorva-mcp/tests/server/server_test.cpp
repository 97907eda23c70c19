/*
 * Checks the server side of MCP at three depths: a parsed request through mcp_handle_request, raw
 * text through mcp_handle_message, and a tool registry behind RegistryToolExecutor. Replies are
 * compared as whole JSON strings, so key order, error codes and the form of the id are part of
 * what is fixed here. The policy, executor and tools are small fakes whose answers repeat their
 * input or set a flag, which lets a test tell which path a call took. The cancellation test also
 * depends on a tool that blocks until its token fires.
 */
#include <qorva_mcp/server/server.hpp>

#include <qorva_tools/framework/registry.hpp>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qorva_mcp {
namespace {

// Allows the listed names by exact match, or every name once m_all is set. The transparent
// comparator std::less<> lets contains take the string_view directly, without building a string
// for each lookup.
class NamesPolicy final : public McpToolPolicy {
public:
    explicit NamesPolicy(std::set<std::string, std::less<>> names) : m_names(std::move(names)) {}
    bool is_allowed(std::string_view tool) const override {
        return m_all || m_names.contains(tool);
    }
    // Starts from an empty set, which alone would deny everything, and then sets the flag that
    // is_allowed tests first.
    static std::shared_ptr<NamesPolicy> all() {
        auto p = std::make_shared<NamesPolicy>(std::set<std::string, std::less<>>{});
        p->m_all = true;
        return p;
    }

private:
    std::set<std::string, std::less<>> m_names;
    bool m_all = false;
};

/// Answers {"called": name, "args": arguments}, or fails with a chained error for "Boom".
class RecordingExecutor final : public McpToolExecutor {
public:
    std::expected<Value, qorva_base::Error> call(std::string_view tool, Value arguments) const override {
        // Counted before the "Boom" check, so failed calls are included in the total as well.
        ++calls;
        // The nested error lets the dispatch table check that the whole chain reaches the client,
        // as "outer: inner".
        if (tool == "Boom") return std::unexpected(qorva_base::Error("outer", qorva_base::Error("inner")));
        return Value{{"called", std::string(tool)}, {"args", std::move(arguments)}};
    }
    // Mutable because call is const, yet the test must be able to see that it ran.
    mutable std::atomic<int> calls{0};
};

McpToolDef def(std::string name) { return McpToolDef{std::move(name), "d", Value{{"type", "object"}}}; }

std::string handle(const McpServer& server, std::string_view line) {
    auto request = read_server_request(line);
    EXPECT_TRUE(request.has_value()) << line;
    if (!request) return "";
    auto reply = mcp_handle_request(server, std::move(*request));
    return reply ? write_jsonrpc_response(*reply) : "<none>";
}

TEST(McpHandleRequest, DispatchTable) {
    auto executor = std::make_shared<RecordingExecutor>();
    // The policy allows four names but only two tools are defined. The gap is intended by the
    // cases: "Write" and "quorvel_tool_list" pass the policy without having a definition, while
    // "Bash" already fails at the policy.
    McpServer server = McpServer::make({def("Read"), def("Boom")},
                                       std::make_shared<NamesPolicy>(std::set<std::string, std::less<>>{
                                           "Read", "Boom", "Write", "quorvel_tool_list"}));
    server.executor = executor;
    struct Case {
        std::string request;
        std::string reply;
    };
    // The replies fix the order of the checks. Version comes first, so a "1.0" notification is
    // answered with a null id although a valid one gets nothing. For tools/call, params and name
    // come next, then the policy, then the lookup: "Bash" is neither allowed nor defined and gets
    // -32001, whereas "Write" is allowed but undefined and gets -32601. "quorvel_tool_list" is
    // undefined too, but is reported as lacking a backend with -32002, even with an executor set.
    const Case cases[] = {
        {R"({"jsonrpc":"1.0","id":7,"method":"initialize"})",
         R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""}})"},
        {R"({"jsonrpc":"1.0","method":"notifications/initialized"})",
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""}})"},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "<none>"},
        {R"({"jsonrpc":"2.0","id":1,"method":"Initialize"})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: Initialize"}})"},
        {R"({"jsonrpc":"2.0","id":"p","method":"ping"})", R"({"jsonrpc":"2.0","id":"p","result":{}})"},
        {R"({"jsonrpc":"2.0","id":1,"method":"Ping"})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: Ping"}})"},
        {R"({"jsonrpc":"2.0","method":"ping"})", "<none>"},
        {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})",
         R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"unknown method: resources/list"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call"})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"tools/call requires params with `name`"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":null})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"tools/call requires params with `name`"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"tools/call params.name missing or non-string"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":[]})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"tools/call params.name missing or non-string"}})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":5}})",
         R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"tools/call params.name missing or non-string"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"Bash"}})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32001,"message":"policy denied tool: Bash"}})"},
        {R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"quorvel_memory_recall"}})",
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32001,"message":"policy denied tool: quorvel_memory_recall"}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"Write"}})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"unknown tool: Write"}})"},
        {R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"quorvel_tool_list"}})",
         R"({"jsonrpc":"2.0","id":4,"error":{"code":-32002,"message":"tool `quorvel_tool_list` has no execution backend wired on this server"}})"},
        {R"({"jsonrpc":"2.0","id":"abc","method":"tools/call","params":{"name":"Read","extra":1}})",
         R"({"jsonrpc":"2.0","id":"abc","result":{"args":{},"called":"Read"}})"},
        {R"({"jsonrpc":"2.0","id":0,"method":"tools/call","params":{"name":"Read","arguments":"text"}})",
         R"({"jsonrpc":"2.0","id":0,"result":{"args":"text","called":"Read"}})"},
        {R"({"jsonrpc":"2.0","id":{"o":[1]},"method":"tools/call","params":{"name":"Boom"}})",
         R"({"jsonrpc":"2.0","id":{"o":[1]},"error":{"code":-32603,"message":"tool `Boom` execution failed: outer: inner"}})"},
        {R"({"jsonrpc":"2.0","id":"s","method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
         R"({"jsonrpc":"2.0","id":"s","result":{"capabilities":{"tools":{"listChanged":false}},"protocolVersion":"2024-11-05","serverInfo":{"name":"qorva-mcp","version":"0.10.0"}}})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":{"cursor":"x"}})",
         R"({"jsonrpc":"2.0","id":5,"result":{"tools":[{"description":"d","inputSchema":{"type":"object"},"name":"Read"},{"description":"d","inputSchema":{"type":"object"},"name":"Boom"}]}})"},
    };
    // Method names are case sensitive, absent arguments reach the executor as {}, and a plain
    // string is passed on unchanged. An initialize request asking for protocol 2099-01-01 is still
    // answered with 2024-11-05. The request is printed on failure because the cases have no names.
    for (const auto& c : cases) EXPECT_EQ(handle(server, c.request), c.reply) << c.request;
}

TEST(McpHandleRequest, NotificationCallStillRunsItsTool) {
    auto executor = std::make_shared<RecordingExecutor>();
    McpServer server = McpServer::make({def("Read")}, NamesPolicy::all());
    server.executor = executor;
    // Without an id there is nothing to answer, but the call must still take effect, and only the
    // executor's counter can show that.
    EXPECT_EQ(handle(server, R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"Read"}})"), "<none>");
    EXPECT_EQ(executor->calls.load(), 1);
}

TEST(McpHandleRequest, KnownToolWithoutExecutor) {
    // McpServer::make leaves the executor unset, so a tool that is both defined and allowed still
    // ends in -32002 until one is assigned.
    McpServer server = McpServer::make({def("Read")}, NamesPolicy::all());
    EXPECT_EQ(handle(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Read"}})"),
              R"({"jsonrpc":"2.0","id":1,"error":{"code":-32002,"message":"tool `Read` has no execution backend wired on this server"}})");
}

// Returns its fixed output with the received input appended as JSON, so the reply shows both which
// tool ran and which arguments reached it.
class FixedTool final : public qorva_tools::Tool {
public:
    FixedTool(std::string name, qorva_tools::ToolOutput output) : m_name(std::move(name)), m_output(std::move(output)) {}
    std::string_view name() const override { return m_name; }
    std::string_view description() const override { return "fixed"; }
    nlohmann::json input_schema() const override { return {{"type", "object"}}; }
    bool is_read_only(const nlohmann::json&) const override { return true; }
    qorva_tools::ToolOutput execute(nlohmann::json input) const override {
        // Works on a copy, since execute is const and a later call must not see the input of an
        // earlier one.
        auto out = m_output;
        out.output += input.dump();
        return out;
    }

private:
    std::string m_name;
    qorva_tools::ToolOutput m_output;
};

TEST(RegistryServer, ListsInRegistrationOrderAndWrapsOutputs) {
    auto registry = std::make_shared<qorva_tools::ToolRegistry>();
    // "Zed" is registered before "Alpha", so a list sorted by name would fail the order checks
    // below.
    registry->register_tool(std::make_unique<FixedTool>("Zed", qorva_tools::ToolOutput::success("ok ")));
    registry->register_tool(std::make_unique<FixedTool>("Alpha", qorva_tools::ToolOutput::error("bad ")));
    McpServer server = build_mcp_server(registry, NamesPolicy::all());
    ASSERT_EQ(server.tools.size(), 2u);
    EXPECT_EQ(server.tools[0].name, "Zed");
    EXPECT_EQ(server.tools[1].name, "Alpha");

    // A tool that reports an error still produces a JSON-RPC result, with isError true. The text
    // is the fixed "bad " followed by the dumped input {"k":1}.
    EXPECT_EQ(handle(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"Alpha","arguments":{"k":1}}})"),
              R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"bad {\"k\":1}","type":"text"}],"isError":true}})");
    // With no arguments in the request the tool receives an empty object, which gives "ok {}".
    EXPECT_EQ(handle(server, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"Zed"}})"),
              R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"text":"ok {}","type":"text"}],"isError":false}})");

    // Asked directly, the executor answers an unregistered name with an error value, not with a
    // result whose isError is true.
    RegistryToolExecutor executor(registry);
    auto missing = executor.call("Nope", Value::object());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "tool `Nope` is not registered");

    // An empty registry must list as an empty array, not as null or a missing field.
    McpServer empty = build_mcp_server(std::make_shared<qorva_tools::ToolRegistry>(), NamesPolicy::all());
    EXPECT_EQ(handle(empty, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
              R"({"jsonrpc":"2.0","id":1,"result":{"tools":[]}})");
}


TEST(McpHandleMessage, IdsAreEchoedByteForByteWhateverTheirSize) {
    McpServer server = McpServer::make({}, NamesPolicy::all());
    // Kept as text because parsing them into numbers would lose what is tested:
    // 18446744073709551617 is 2^64 + 1, and 1.50 would come back as 1.5.
    const std::vector<std::string> ids = {
        "18446744073709551617",          // past 64 bits
        "-92233720368547758080",         // past 64 bits, negative
        "1.50",                          // a float with its own digits
        "123456789012345678901234567890.5e-3",
        R"("\u0041b")",                 // a string with an escape
        "0",
        R"({"k":[1,2]})",
    };
    for (const auto& id : ids) {
        // The same request in three layouts: the usual order, the id in the middle with blanks
        // around it, and a positional array holding version, id and method. The blanks must not
        // end up in the echoed id.
        for (const std::string& line : {R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})",
                                        R"({"method":"ping","id" : )" + id + R"( ,"jsonrpc":"2.0"})",
                                        R"(["2.0",)" + id + R"(,"ping"])"}) {
            auto reply = mcp_handle_message(server, line);
            ASSERT_TRUE(reply) << line;
            EXPECT_EQ(write_jsonrpc_response(*reply), R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{}})") << line;
        }
    }
    // Errors echo it too.
    auto unknown = mcp_handle_message(server, R"({"jsonrpc":"2.0","id":18446744073709551617,"method":"x"})");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(write_jsonrpc_response(*unknown),
              R"({"jsonrpc":"2.0","id":18446744073709551617,"error":{"code":-32601,"message":"unknown method: x"}})");
    // The version is rejected before the method is looked at, and the long id has to survive on
    // that path too.
    auto version = mcp_handle_message(server, R"({"jsonrpc":"1.0","id":18446744073709551617,"method":"ping"})");
    ASSERT_TRUE(version);
    EXPECT_EQ(write_jsonrpc_response(*version),
              R"({"jsonrpc":"2.0","id":18446744073709551617,"error":{"code":-32600,"message":"jsonrpc must be \"2.0\""}})");
}

TEST(McpHandleMessage, ABatchGetsAClearRefusalAndOtherTextAParseError) {
    McpServer server = McpServer::make({}, NamesPolicy::all());
    const std::string refusal =
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"invalid request: batches are not supported; send one JSON-RPC request per message"}})";
    // Unlike the positional array accepted above, these arrays hold objects and are refused as
    // batches. The second starts with blanks and a line break and contains a notification and an
    // empty object, yet it gets one refusal with a null id and no reply per element.
    for (const std::string batch : {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
                                    " \n[ {\"jsonrpc\":\"2.0\",\"method\":\"ping\"}, {}]"}) {
        auto reply = mcp_handle_message(server, batch);
        ASSERT_TRUE(reply) << batch;
        EXPECT_EQ(write_jsonrpc_response(*reply), refusal) << batch;
    }
    auto broken = mcp_handle_message(server, "{");
    ASSERT_TRUE(broken);
    EXPECT_EQ(write_jsonrpc_response(*broken),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: EOF while parsing an object at line 1 column 1"}})");
}

/// A tool that runs until its call is cancelled, and says when it saw that.
class WaitingTool final : public qorva_tools::Tool {
public:
    // The flag is shared because the registry takes ownership of the tool, while the test still
    // has to read the flag after each call.
    explicit WaitingTool(std::shared_ptr<std::atomic<bool>> stopped) : m_stopped(std::move(stopped)) {}
    std::string_view name() const override { return "Wait"; }
    std::string_view description() const override { return "waits"; }
    nlohmann::json input_schema() const override { return {{"type", "object"}}; }
    bool is_read_only(const nlohmann::json&) const override { return true; }
    // Gives a text of its own, so a call that arrived here without a cancel token would not match
    // the expected replies and would leave the flag unset.
    qorva_tools::ToolOutput execute(nlohmann::json) const override { return qorva_tools::ToolOutput::error("no context"); }
    qorva_tools::ToolOutput execute_with_context(nlohmann::json, const qorva_tools::ToolContext& context) const override {
        // Blocks with no limit of its own. If the executor failed to cancel the token, the test
        // would hang here and not fail.
        context.cancel.wait();
        // Stored before returning, so a caller that waits for the tool to finish is certain to
        // find the flag set.
        m_stopped->store(true);
        return qorva_tools::ToolOutput::error("cancelled");
    }

private:
    std::shared_ptr<std::atomic<bool>> m_stopped;
};

TEST(RegistryToolExecutor, ACallPastItsTimeLimitOrOfAClientGoneIsCancelled) {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto registry = std::make_shared<qorva_tools::ToolRegistry>();
    registry->register_tool(std::make_unique<WaitingTool>(stopped));
    RegistryToolExecutor executor(registry);
    // 50 milliseconds appear as "0.05s" in the message below.
    executor.set_time_limit(std::chrono::milliseconds(50));
    auto timed_out = executor.call("Wait", Value::object());
    ASSERT_TRUE(timed_out);
    // A timeout is a result with isError true, not an error value, and the executor's message
    // replaces the tool's own "cancelled" text.
    EXPECT_EQ(*timed_out, (Value{{"content", Value::array({Value{{"type", "text"}, {"text",
        "Tool 'Wait' timed out after 0.05s and was cancelled. The operation may be hung; consider a narrower request."}}})},
                                 {"isError", true}}));
    EXPECT_TRUE(stopped->load()); // the call was waited for once cancelled

    // Cleared before each scenario, or the true left by the previous one would satisfy the next
    // check.
    stopped->store(false);
    // An hour is far beyond the test's run time, so only the client's token can end this call.
    executor.set_time_limit(std::chrono::hours(1));
    qorva_runtime::CancelToken client;
    // Cancels from another thread because call blocks this one. Whether the cancel lands before or
    // during the wait makes no difference to the expected reply.
    std::thread leaving([&] { client.cancel(); });
    auto gone = executor.call("Wait", Value::object(), client);
    // Joined before the next ASSERT, which may return early: destroying a thread that is still
    // joinable ends the program.
    leaving.join();
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["content"][0]["text"], "Tool 'Wait' was cancelled: its client went away");
    EXPECT_TRUE(stopped->load());

    // Through the server, the client's token reaches the tool.
    stopped->store(false);
    McpServer server = build_mcp_server(registry, NamesPolicy::all());
    qorva_runtime::CancelToken gone_client;
    // Cancelled before the message is even handled. The tool is still started, as the flag shows
    // at the end, and its wait returns at once.
    gone_client.cancel();
    auto reply = mcp_handle_message(server, R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"Wait"}})",
                                    gone_client);
    ASSERT_TRUE(reply);
    EXPECT_EQ(write_jsonrpc_response(*reply),
              R"({"jsonrpc":"2.0","id":7,"result":{"content":[{"text":"Tool 'Wait' was cancelled: its client went away","type":"text"}],"isError":true}})");
    EXPECT_TRUE(stopped->load());
}

} // namespace
} // namespace qorva_mcp
