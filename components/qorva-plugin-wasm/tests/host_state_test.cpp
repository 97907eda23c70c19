/*
 * Checks how a plugin's permissions decide which host services it receives, and then how a real
 * guest uses them. The first test builds the state from hand-made plugin records and probes the
 * adapters in it. The second loads a guest component and steers it with text commands, so a call
 * travels from call_tool into the guest and from there out to the host adapters. A local server
 * and log captures show the effects.
 */
#include <qorva_plugin_wasm/host_state.hpp>
#include <qorva_plugin_wasm/runner.hpp>

#include "guest_components.hpp"

#include <qorva_base/log.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <algorithm>

namespace qorva_plugin_wasm {
namespace {

// Fills in a plugin record directly, without a component behind it, which is enough for
// build_host_state. ready tells whether the workspace root was prepared; it is on unless a case
// turns it off.
WasmPlugin plugin_with(bool network, bool read, bool write, bool invoke, std::vector<std::string> secrets,
                       const std::filesystem::path& root, bool ready = true) {
    WasmPlugin p;
    p.name = "grid";
    p.allow_network = network;
    p.allow_workspace_read = read;
    p.allow_workspace_write = write;
    p.allow_tool_invoke = invoke;
    p.permitted_secrets = std::move(secrets);
    p.http_allowlist = {"*.example.com"};
    p.workspace_root = root;
    p.workspace_ready = ready;
    return p;
}

TEST(HostState, AdaptersFollowThePermissions) {
    qorva_testkit::TempDir root{"grid"};
    root.write("f.txt", "data");
    const auto denied_ws = std::unexpected(std::string("permission denied: workspace"));
    struct Case {
        std::string name;
        WasmPlugin plugin;
        bool http_denied;
        std::expected<std::string, std::string> read;
        bool write_ok;
        bool secret;
        std::string invoke;
    };
    // Each case grants a different mix. Without a prepared root both workspace directions are
    // refused although the flags allow them, and a secret's existence can be asked without network
    // access.
    const std::vector<Case> cases = {
        {"nothing granted", plugin_with(false, false, false, false, {}, root.path()), true, denied_ws, false, false,
         "permission denied: tool-invoke"},
        {"write only", plugin_with(false, false, true, false, {}, root.path()), true, denied_ws, true, false,
         "permission denied: tool-invoke"},
        {"read only", plugin_with(false, true, false, false, {}, root.path()), true, "data", false, false,
         "permission denied: tool-invoke"},
        {"root not prepared", plugin_with(false, true, true, false, {}, root.path(), false), true, denied_ws, false,
         false, "permission denied: tool-invoke"},
        {"secrets without network", plugin_with(false, false, false, false, {"S"}, root.path()), true, denied_ws, false,
         true, "permission denied: tool-invoke"},
        // The host lets no plugin call its tools, whatever its manifest asks.
        {"everything", plugin_with(true, true, true, true, {"S"}, root.path()), false, "data", true, true,
         "permission denied: tool-invoke"},
    };
    for (const auto& c : cases) {
        WasmHostState state = build_host_state(c.plugin);
        // The host is outside *.example.com, so even a plugin with network access gets a refusal
        // here.
        auto http = state.http->http_request("https://elsewhere.org/", "GET", {}, "");
        ASSERT_FALSE(http) << c.name;
        // A gated client refuses a host outside the allowlist the same way, so look at the kind.
        EXPECT_EQ(dynamic_cast<const host_adapters::DeniedHttp*>(state.http.get()) != nullptr, c.http_denied) << c.name;
        EXPECT_EQ(state.workspace->workspace_read("f.txt"), c.read) << c.name;
        EXPECT_EQ(state.workspace->workspace_write("g.txt", "x").has_value(), c.write_ok) << c.name;
        EXPECT_EQ(state.secrets->exists("S"), c.secret) << c.name;
        EXPECT_EQ(state.tool_invoke->invoke("t", "{}").error(), c.invoke) << c.name;
        EXPECT_EQ(state.limiter.memory_limit(), 10'485'760u) << c.name;
        EXPECT_EQ(state.limiter.used(), 0u) << c.name;
        // Clears what a permitted write left behind, so that the cases stay independent. Removing
        // a file that is not there is not an error.
        std::filesystem::remove(root.file("g.txt"));
    }
}

TEST(HostState, AGuestReachesAllowedHostsThroughTheGatedClient) {
    auto bytes = testing::guest_component();
    if (!bytes) GTEST_SKIP() << bytes.error();
    qorva_testkit::TempHome home;
    auto runner = WasmPluginRunner::create();
    ASSERT_TRUE(runner);
    qorva_plugin_api::PluginSpec spec;
    spec.plugin.name = "net";
    spec.permissions.allow_network = true;
    spec.permissions.http_allowlist = {"*.example.test"};
    spec.permissions.allow_tool_invoke = true;
    spec.permissions.permitted_secrets = {"API_KEY"};
    qorva_base::LogCapture load_logs;
    auto plugin = (*runner)->load(*bytes, spec, nullptr);
    ASSERT_TRUE(plugin) << plugin.error().display();
    // The permission is warned about once, at load.
    const auto warned = load_logs.records_for("qorva_plugin_wasm::runner");
    // Asking for tool calls does not make the load fail. It produces exactly one warning, and the
    // invoke command below is still refused.
    ASSERT_EQ(std::count_if(warned.begin(), warned.end(),
                            [](const auto& r) { return r.message == qorva_plugin_api::tool_invoke_unsupported_text; }),
              1);
    // Loopback is refused by the default guard, so the loaded plugin gets one that maps a single
    // name to it. This has to happen before the first HTTP call.
    qorva_testkit::LoopbackServer server;
    const std::string port = server.url().substr(server.url().rfind(':') + 1);
    (*plugin)->http_guard = qorva_egress::AddressGuard::allowing_loopback([](const std::string& host) {
        if (host == "api.example.test") return std::vector<qorva_egress::IpAddress>{*qorva_egress::IpAddress::parse("127.0.0.1")};
        return std::vector<qorva_egress::IpAddress>{};
    });
    qorva_testkit::Response answer = qorva_testkit::Response::text(201, "created");
    answer.headers.add("X-Server", "yes");
    server.enqueue(answer);
    const std::string url = "http://api.example.test:" + port + "/items";
    auto call = [&](const std::string& input) { return call_tool(**plugin, "t", input, "c", std::nullopt); };
    // The command carries method, URL, headers as JSON and body, the last parts divided by bars.
    // The reply shows empty headers although the server sent X-Server, so response headers do not
    // reach the guest.
    EXPECT_EQ(call("http:POST " + url + R"(|{"x-token":"t1"}|payload)")->stdout_text,
              "status:201 headers:{} body:7 bytes:created");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path(), "/items");
    EXPECT_EQ(requests[0].header("x-token"), "t1");
    EXPECT_EQ(requests[0].body, "payload");
    // Headers are read before anything else; a bad text sends nothing.
    EXPECT_EQ(call("http:GET " + url + "|[1]")->stdout_text, "err:http_request: headers-json must be a JSON object");
    EXPECT_EQ(call("http:GET https://other.org/|")->stdout_text, "err:permission denied: network");
    // Still the one request from before, so the call with bad headers sent nothing.
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(call("secret:API_KEY")->stdout_text, "true");
    EXPECT_EQ(call("secret:api_key")->stdout_text, "false");
    EXPECT_EQ(call("invoke")->stdout_text, "err:permission denied: tool-invoke");

    qorva_base::LogCapture logs;
    EXPECT_EQ(call("emit:hello there")->stdout_text, "emitted");
    EXPECT_EQ(call("log:Warn:careful")->stdout_text, "logged");
    auto records = logs.records_for(host_adapters::log_target);
    // An emitted message is logged at Info with its role in the text, while the log command keeps
    // the level the guest asked for.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].level, qorva_base::LogLevel::Info);
    EXPECT_EQ(records[0].message, "emit-message role=assistant: hello there");
    EXPECT_EQ(records[1].level, qorva_base::LogLevel::Warn);
    EXPECT_EQ(records[1].message, "careful");
}

} // namespace
} // namespace qorva_plugin_wasm
