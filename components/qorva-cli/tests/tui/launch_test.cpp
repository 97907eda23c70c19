// What the interactive launch lists beside the conversation: hooks, skill commands and MCP
// servers.

#include <qorva_cli/tui/launch.hpp>

#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

namespace qorva_cli::tui {
namespace {

// Checks the three lists shown at launch, each built by a function that turns configuration or
// live objects into plain rows. Hooks and skills are made in memory, whereas the MCP case starts
// real Python server processes and connects to them. Each test fixes the order of the rows as well
// as their content, and the hook and MCP tests also check that empty input gives an empty list.
qorva_config::HookDef hook(std::string name) {
    qorva_config::HookDef h;
    h.name = std::move(name);
    h.command = "true";
    return h;
}

TEST(Listings, HooksByEventThenConfiguredOrder) {
    qorva_config::HooksConfig hooks;
    // `stop` is filled first yet listed last, which shows that the order of events comes from the
    // listing. Within one event, `lint` stays ahead of `guard` as configured.
    hooks.stop = {hook("notify")};
    hooks.pre_tool_use = {hook("lint"), hook("guard")};
    hooks.post_tool_use = {hook("format")};
    EXPECT_EQ(hook_listing(hooks), (std::vector<HookListEntry>{{"lint", "pre-tool-use"},
                                                               {"guard", "pre-tool-use"},
                                                               {"format", "post-tool-use"},
                                                               {"notify", "stop"}}));
    EXPECT_TRUE(hook_listing({}).empty());
}

TEST(Listings, SkillsThatAreNotHiddenInCatalogOrder) {
    auto skill = [](std::string name, std::string description, bool hidden, bool invocable) {
        qorva_agent::engine::SkillEntry entry;
        entry.name = std::move(name);
        entry.description = std::move(description);
        entry.hidden_from_model = hidden;
        entry.user_invocable = invocable;
        return entry;
    };
    // `secret` is left out because it is hidden from the model, although the user could invoke it.
    // `lint` is the reverse: it stays, with its flag false.
    const std::vector<qorva_agent::engine::SkillEntry> catalog = {
        skill("deploy", "ship it", false, true), skill("secret", "internal", true, true), skill("lint", "check", false, false)};
    EXPECT_EQ(skill_command_listing(catalog),
              (std::vector<SkillCommandEntry>{{"deploy", "ship it", true}, {"lint", "check", false}}));
}

TEST(Listings, McpServersOfEveryManagerInOrder) {
    qorva_testkit::TempDir record;
    auto connect = [&](const std::string& name) {
        qorva_config::McpServerConfig entry;
        entry.command = "python3";
        entry.args = std::vector<std::string>{
            std::string(QORVA_SOURCE_DIR) + "/components/qorva-mcp/tests/fixtures/mcp_stdio_server.py", "normal",
            record.path().string()};
        // Each server gets 30 seconds to connect. A failure is thrown with its message, so the
        // test stops there and no empty connection is inserted.
        auto [server, conn] = qorva_mcp::mcp_connect_with_timeout(name, entry, std::chrono::seconds(30));
        if (!conn) throw std::runtime_error(conn.error().display());
        return std::move(*conn);
    };
    auto first = std::make_shared<qorva_mcp::McpManager>();
    // Inserted as `zeta`, `alpha` but listed as `alpha`, `zeta`: names are sorted within one
    // manager. `mid` still comes last, because managers keep their own order.
    first->insert(connect("zeta"));
    first->insert(connect("alpha"));
    auto second = std::make_shared<qorva_mcp::McpManager>();
    second->insert(connect("mid"));
    // The null entry must be skipped without ending the list, since `second` comes after it.
    const std::vector<std::shared_ptr<qorva_mcp::McpManager>> managers = {first, nullptr, second};
    EXPECT_EQ(mcp_server_listing(managers),
              (std::vector<McpServerStatus>{{"alpha", true}, {"zeta", true}, {"mid", true}}));
    // The managers are shut down while `record` still exists, because the servers were given its
    // path.
    first->shutdown();
    second->shutdown();
    EXPECT_TRUE(mcp_server_listing({std::make_shared<qorva_mcp::McpManager>()}).empty());
}

} // namespace
} // namespace qorva_cli::tui
