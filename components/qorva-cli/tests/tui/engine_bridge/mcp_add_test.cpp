// The server entry of "/mcp add": URLs, command lines and blank texts.

#include <qorva_cli/tui/engine_bridge/mcp_add.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

using qorva_config::McpServerConfig;
using qorva_config::McpTransportKind;

McpServerConfig http(std::string url) {
    McpServerConfig c;
    c.transport = McpTransportKind::StreamableHttp;
    c.url = std::move(url);
    c.deferred = false;
    return c;
}

McpServerConfig stdio(std::string command, std::optional<std::vector<std::string>> args) {
    McpServerConfig c;
    c.transport = McpTransportKind::Stdio;
    c.command = std::move(command);
    c.args = std::move(args);
    c.deferred = false;
    return c;
}

TEST(ParseMcpServerSpec, Table) {
    struct Case {
        std::string spec;
        std::expected<McpServerConfig, std::string> expected;
    };
    const std::string blank = "expected a URL or a command after the server name";
    const Case cases[] = {
        {"https://mcp.example.com/sse", http("https://mcp.example.com/sse")},
        {"  http://127.0.0.1:9000/mcp \t", http("http://127.0.0.1:9000/mcp")},
        {"npx -y some-server /tmp", stdio("npx", std::vector<std::string>{"-y", "some-server", "/tmp"})},
        {"npx", stdio("npx", std::nullopt)},
        {"python3\u00a0\u3000server.py   --port 1", stdio("python3", std::vector<std::string>{"server.py", "--port", "1"})},
        // Only the scheme's exact spelling makes a URL.
        {"HTTPS://x", stdio("HTTPS://x", std::nullopt)},
        {"http:/x", stdio("http:/x", std::nullopt)},
        {"   ", std::unexpected(blank)},
        {"", std::unexpected(blank)},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_mcp_server_spec(c.spec), c.expected) << c.spec;
}

TEST(ParseMcpServerSpec, ErrorText) {
    EXPECT_EQ(mcp_add_error_text("fs", "expected a command"), "Can't add MCP server 'fs': expected a command");
}

} // namespace
} // namespace qorva_cli::tui
