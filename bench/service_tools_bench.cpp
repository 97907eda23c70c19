// The service tools' own cost around a network call: one `github_api` get_issue through the real
// HTTP backend against a loopback server (answer of about 4 KiB), the same with a 1 MiB search
// answer (read, parsed and written again with sorted keys), and the input checks and request
// building of `github_api` and `discord_server` with nothing sent.

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/backends/discord.hpp>
#include <qorva_agent/backends/http_services.hpp>
#include <qorva_egress/address_guard.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_tools/services/github_tool.hpp>
#include <string>

namespace {

using nlohmann::json;
namespace svc = qorva_tools::services;

// With 3,500 filler characters for the body and a few short fields around it, the dumped text
// stays below 4 KiB, so this answer costs little to parse beside the network call.
std::string issue_body() {
    json issue{{"number", 7}, {"title", "Crash on start"}, {"state", "open"}};
    issue["body"] = std::string(3500, 'x');
    issue["labels"] = json::array({json{{"name", "bug"}}, json{{"name", "p1"}}});
    return issue.dump();
}

// An item is 400 bytes of description plus roughly 80 bytes of keys and other values, so 2,000
// items come to just under 1 MB of text.
std::string search_body() {
    json items = json::array();
    for (int i = 0; i < 2000; ++i) {
        items.push_back({{"id", i}, {"full_name", "owner/repo-" + std::to_string(i)},
                         {"description", std::string(400, 'd')}, {"stargazers_count", i * 3}});
    }
    return json{{"total_count", 2000}, {"items", items}}.dump();
}

// Sets up server, backend and tool once, outside the timed loop. The handler gives the same 200
// answer to whatever request arrives, so the input decides which request the tool builds but not
// what comes back. The handler holds the answer by reference, so the caller's string must outlive
// the server; a temporary argument does, since it lasts until this call returns.
void run_calls(benchmark::State& state, const std::string& answer, const json& input) {
    qorva_testkit::LoopbackServer server(
        [&](const qorva_testkit::Request&) { return qorva_testkit::Response::json(200, answer); });
    // The server listens on loopback, so the backend is given the guard that admits such
    // addresses.
    const qorva_agent::backends::BackendNetwork network{
        qorva_egress::AddressGuard::allowing_loopback(), nullptr};
    // An empty map stands in for the process environment, so variables set on the machine do not
    // reach the tool through it.
    qorva_base::MapEnvironment env;
    svc::GitHubTool tool(qorva_agent::backends::build_http_backends(network).github, server.url(), env);
    for (auto _ : state) {
        auto output = tool.execute(input);
        if (output.is_error) state.SkipWithError(output.output.c_str());
        benchmark::DoNotOptimize(output);
    }
    // Counts the answer's bytes per iteration; the bytes of the request are left out of the rate.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}

void BM_GitHubGetIssueOverLoopback(benchmark::State& state) {
    run_calls(state, issue_body(),
              {{"operation", "get_issue"}, {"owner", "o"}, {"repo", "r"}, {"number", 7}});
}
BENCHMARK(BM_GitHubGetIssueOverLoopback)->Unit(benchmark::kMicrosecond);

void BM_GitHubSearchOfOneMebibyte(benchmark::State& state) {
    run_calls(state, search_body(), {{"operation", "search_repos"}, {"query", "rust async"}});
}
BENCHMARK(BM_GitHubSearchOfOneMebibyte)->Unit(benchmark::kMillisecond);

void BM_GitHubParseAndBuild(benchmark::State& state) {
    const json input{{"operation", "create_commit"}, {"owner", "o"}, {"repo", "r"},
                     {"path", "src/deep/dir/file.cpp"}, {"message", "m"},
                     {"content", std::string(4096, 'c')}, {"branch", "dev"}};
    for (auto _ : state) {
        auto parsed = svc::parse_github_operation(input);
        // The input above has to stay valid: if the parser returned its other alternative,
        // std::get would throw and end the run.
        auto request = svc::build_github_request(std::get<svc::GitHubOperation>(parsed), "ghp_x");
        benchmark::DoNotOptimize(request);
    }
}
BENCHMARK(BM_GitHubParseAndBuild);

void BM_DiscordParseAndRoute(benchmark::State& state) {
    // The ids are JSON strings, as Discord itself sends them; both are above 2^53, where a double
    // no longer holds each integer exactly.
    const json input{{"action", "fetch_messages"}, {"channel_id", "123456789012345678"},
                     {"before", "223456789012345678"}, {"limit", 20}};
    for (auto _ : state) {
        auto parsed = svc::parse_discord_args(input);
        auto route = qorva_agent::backends::discord_route(std::get<svc::DiscordArgs>(parsed));
        benchmark::DoNotOptimize(route);
    }
}
BENCHMARK(BM_DiscordParseAndRoute);

} // namespace
