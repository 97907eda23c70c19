/*
 * Drives mcp_serve_loop and resolve_serve_token through their early exits and through short runs
 * that end by themselves. An environment object and a ServeOptions go in, and the test looks at
 * either the error text or the lines given to the announce callback. A transport name, a bind
 * address and a token are each made wrong in turn while the rest stays valid, so a failure points
 * to one check. Runs that do bind must be stopped from the on_bound callback, or the loop would
 * keep the test waiting.
 */
#include <qorva_mcp/server/serve.hpp>

#include <qorva_server/listener.hpp>
#include <qorva_tools/framework/registry.hpp>

#include <gtest/gtest.h>

#include <memory>

namespace qorva_mcp {
namespace {

class DenyAll final : public McpToolPolicy {
public:
    bool is_allowed(std::string_view) const override { return false; }
};

TEST(McpServeLoop, UnknownTransport) {
    ServeOptions options;
    options.transport = "x";
    auto done = mcp_serve_loop(std::make_shared<DenyAll>(), std::make_shared<qorva_tools::ToolRegistry>(), options);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().display(), "unknown --transport: x");
}

TEST(McpServeLoop, TokenComesFromTheEnvironmentOrIsDrawn) {
    // Spaces and the tab around the value are trimmed, so the token compared later is exactly
    // "chosen".
    qorva_base::MapEnvironment env({{"QUORVEL_MCP_SERVE_TOKEN", "  chosen \t"}});
    EXPECT_EQ(resolve_serve_token(env).token, "chosen");
    EXPECT_TRUE(resolve_serve_token(env).from_environment);

    // A value of only blanks counts as unset. It is resolved twice because the last check needs
    // two draws to show that the token is not a constant.
    qorva_base::MapEnvironment blank({{"QUORVEL_MCP_SERVE_TOKEN", "   "}});
    const auto a = resolve_serve_token(blank);
    const auto b = resolve_serve_token(blank);
    EXPECT_FALSE(a.from_environment);
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters, the last one
    // partly filled.
    EXPECT_EQ(a.token.size(), 43u); // 32 bytes in base64url without padding
    EXPECT_EQ(a.token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_NE(a.token, b.token);
}

TEST(McpServeLoop, BeyondLoopbackNeedsAChosenToken) {
    ServeOptions options;
    options.transport = "sse";
    options.bind = "0.0.0.0:0";
    qorva_base::MapEnvironment none;
    auto refused = mcp_serve_loop(std::make_shared<DenyAll>(), std::make_shared<qorva_tools::ToolRegistry>(),
                                  options, none);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(),
              "refusing to serve 0.0.0.0:0 beyond loopback without QUORVEL_MCP_SERVE_TOKEN");

    // With the operator's token it binds (and the token is not announced).
    qorva_base::MapEnvironment chosen({{"QUORVEL_MCP_SERVE_TOKEN", "t"}});
    std::string announced;
    options.announce = [&](std::string_view line) { announced += line; };
    // Stopping the listener as soon as it is bound lets mcp_serve_loop return, so the test needs
    // neither a second thread nor a client.
    options.on_bound = [](qorva_server::Listener& listener) { listener.stop(); };
    auto served = mcp_serve_loop(std::make_shared<DenyAll>(), std::make_shared<qorva_tools::ToolRegistry>(),
                                 options, chosen);
    EXPECT_TRUE(served.has_value()) << served.error().display();
    EXPECT_EQ(announced, "");

    // A loopback bind without a chosen token announces the drawn one once.
    options.bind = "127.0.0.1:0";
    auto loopback = mcp_serve_loop(std::make_shared<DenyAll>(), std::make_shared<qorva_tools::ToolRegistry>(),
                                   options, none);
    EXPECT_TRUE(loopback.has_value());
    EXPECT_EQ(announced.rfind("mcp-serve: bearer token ", 0), 0u);
    // The callback appends, so a second announcement would make the text longer than prefix, 43
    // token characters and one closing character.
    EXPECT_EQ(announced.size(), std::string("mcp-serve: bearer token ").size() + 43 + 1);
}

TEST(McpServeLoop, BindFailures) {
    ServeOptions options;
    options.transport = "sse";
    // A chosen token is set so that the address alone can cause the failures below.
    qorva_base::MapEnvironment env({{"QUORVEL_MCP_SERVE_TOKEN", "t"}});
    options.bind = "no-port";
    auto bad = mcp_serve_loop(std::make_shared<DenyAll>(), std::make_shared<qorva_tools::ToolRegistry>(), options, env);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().display(), "invalid socket address");

    // This listener must stay alive until the second bind has been tried, since it is what keeps
    // the port occupied.
    auto taken = qorva_server::Listener::bind("127.0.0.1:0");
    ASSERT_TRUE(taken.has_value());
    options.bind = "127.0.0.1:" + std::to_string(taken->port());
    auto busy = mcp_serve_loop(std::make_shared<DenyAll>(), std::make_shared<qorva_tools::ToolRegistry>(), options, env);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error().display(), "Address already in use");
}

} // namespace
} // namespace qorva_mcp
