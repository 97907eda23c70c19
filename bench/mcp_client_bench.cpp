// MCP client: sequential tool calls to the reference "everything" server over stdio, through the
// stdio transport alone and through the tool proxy (the proxy's own share is the difference).
// The reference SDK client's figure for the same server comes from bench/mcp_bench.py.
//
//     build/release/bin/mcp_client_bench --benchmark_min_time=1

#include <qorva_mcp/client/manager.hpp>
#include <qorva_mcp/proxy/tool_proxy.hpp>
#include <qorva_tools/framework/registry.hpp>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>

namespace {

// The adjacent literals join into one relative path under the source directory. The node package
// has to be installed there before the benchmarks can connect.
const std::filesystem::path kEverything = std::filesystem::path(QORVA_SOURCE_DIR) /
                                          "build/third_party/mcp-node/node_modules/@modelcontextprotocol/"
                                          "server-everything/dist/index.js";

// Also leaves the entry in the caller's map, because the proxy benchmark passes that same map on
// when it registers the tools.
std::shared_ptr<qorva_mcp::McpManager> connect(std::map<std::string, qorva_config::McpServerConfig>& servers) {
    qorva_config::McpServerConfig config;
    config.command = "node";
    config.args = std::vector<std::string>{kEverything.string(), "stdio"};
    servers["everything"] = config;
    return qorva_mcp::mcp_connect_all(servers);
}

void BM_EchoThroughTransport(benchmark::State& state) {
    std::map<std::string, qorva_config::McpServerConfig> servers;
    auto manager = connect(servers);
    // The pointer is looked up through the manager, so the manager must stay alive while it is
    // used. Null means there is no such connection, and the benchmark then reports an error
    // instead of dereferencing it.
    auto* conn = manager->find("everything");
    if (conn == nullptr) {
        state.SkipWithError("server-everything did not connect (run scripts/setup)");
        return;
    }
    for (auto _ : state) {
        auto reply = conn->transport->send_request(
            {"2.0", 0, "tools/call", nlohmann::json{{"name", "echo"}, {"arguments", {{"message", "hi"}}}}});
        benchmark::DoNotOptimize(reply);
    }
    manager->shutdown();
}
// An explicit iteration count overrides the minimum time option, so each run makes exactly 1000
// calls.
BENCHMARK(BM_EchoThroughTransport)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_EchoThroughProxy(benchmark::State& state) {
    std::map<std::string, qorva_config::McpServerConfig> servers;
    auto manager = connect(servers);
    qorva_tools::ToolRegistry registry;
    qorva_mcp::register_mcp_tools(registry, manager, {}, servers);
    // The tool is found by its bare name. A null result ends the run before the loop, whether the
    // server or only this tool is absent.
    auto echo = registry.find("echo");
    if (echo == nullptr) {
        state.SkipWithError("server-everything did not connect (run scripts/setup)");
        return;
    }
    for (auto _ : state) {
        // Only the arguments are passed, since the lookup has already fixed the tool. They match
        // those of the transport benchmark, which keeps the two times comparable.
        auto out = echo->execute({{"message", "hi"}});
        benchmark::DoNotOptimize(out);
    }
    manager->shutdown();
}
BENCHMARK(BM_EchoThroughProxy)->Iterations(1000)->Unit(benchmark::kMicrosecond);

} // namespace
