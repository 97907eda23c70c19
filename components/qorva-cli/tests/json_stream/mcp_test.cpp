// The MCP side of the JSON-stream mode: transports, the announcement order, and a whole run in
// this process with a connector of the test's own, so that servers added by the host are
// announced, reported in the capabilities and closed on every way the run ends.

#include <qorva_cli/json_stream/mcp.hpp>
#include <qorva_cli/json_stream/run.hpp>

#include <qorva_config/loader.hpp>
#include <qorva_protocol/writer.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/framework/registry.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qorva_cli::json_stream {
namespace {

using nlohmann::json;

// The streamable transport has two accepted spellings, with hyphen or underscore. Case and spaces
// count for all of them, and the error repeats the input as given, so an empty name leaves nothing
// after the colon.
TEST(McpTransport, ExactSpellingsOnly) {
    EXPECT_EQ(parse_mcp_transport("stdio"), qorva_config::McpTransportKind::Stdio);
    EXPECT_EQ(parse_mcp_transport("sse"), qorva_config::McpTransportKind::Sse);
    EXPECT_EQ(parse_mcp_transport("streamable-http"), qorva_config::McpTransportKind::StreamableHttp);
    EXPECT_EQ(parse_mcp_transport("streamable_http"), qorva_config::McpTransportKind::StreamableHttp);
    for (const char* bad : {"Stdio", "SSE", "http", "", " stdio"})
        EXPECT_EQ(parse_mcp_transport(bad).error(), std::string("unknown transport: ") + bad);
}

TEST(McpTransport, TheUnavailableConnectorRefusesEveryServer) {
    auto connected = unavailable_mcp_connector()->connect_all({{"x", {}}});
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "MCP servers are not available in this build");
}

/// What the fake servers went through, in order.
struct Journal {
    // Guards the entries, so that servers may be recorded from whichever thread the run uses.
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string entry) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(entry));
    }
    // Returns a copy, which the test can compare without holding the lock.
    std::vector<std::string> get() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

// A server group that starts nothing and records in the journal how it is used. Shutdown and
// destruction are recorded separately, because some ways of ending a run do the first and others
// only the second.
class FakeGroup final : public McpServerGroup {
public:
    FakeGroup(std::vector<std::string> servers, std::vector<std::pair<std::string, std::string>> tools,
              std::shared_ptr<Journal> journal)
        : m_servers(std::move(servers)), m_tools(std::move(tools)), m_journal(std::move(journal)) {}
    // Runs when the last owner lets go of the group. Like shutdown, it names the group by its
    // first server, so the list must not be empty.
    ~FakeGroup() override { m_journal->add("released " + m_servers.front()); }

    std::vector<std::string> server_names() const override { return m_servers; }
    std::vector<std::pair<std::string, std::string>> list_all_tools() const override {
        return m_tools;
    }
    // Adds nothing to the registry; only the call and its arguments are recorded.
    void register_tools(qorva_tools::ToolRegistry&, std::string_view server,
                        const std::vector<std::string>& taken, bool deferred) override {
        m_journal->add(fmt_register(server, taken, deferred));
    }
    void shutdown() override { m_journal->add("shutdown " + m_servers.front()); }

private:
    static std::string fmt_register(std::string_view server, const std::vector<std::string>& taken,
                                    bool deferred) {
        // Finding "Bash" among the taken names shows that the caller passed the names of the
        // built-in tools along.
        const bool has_bash = std::find(taken.begin(), taken.end(), "Bash") != taken.end();
        return std::string("register ") + std::string(server) + (has_bash ? " over built-ins" : "") +
               (deferred ? " deferred" : "");
    }

    std::vector<std::string> m_servers;
    std::vector<std::pair<std::string, std::string>> m_tools;
    std::shared_ptr<Journal> m_journal;
};

// Stands in for the real connector and gives out a FakeGroup per call, sharing one journal so that
// connecting, registering and closing end up in a single order.
class FakeConnector final : public McpConnector {
public:
    explicit FakeConnector(std::shared_ptr<Journal> journal) : m_journal(std::move(journal)) {}
    std::expected<std::shared_ptr<McpServerGroup>, std::string>
    connect_all(const std::map<std::string, qorva_config::McpServerConfig>& servers) override {
        // Looks at the first server only, so it needs a map that is not empty; each add_mcp_server
        // command in these tests names one.
        const auto& [name, config] = *servers.begin();
        m_journal->add("connect " + name + " " + config.command.value_or("-"));
        // The attempt is already in the journal at this point; this name takes the failing path
        // without a process being started.
        if (name == "broken") return std::unexpected(std::string("spawn failed: no such program"));
        // "echo" comes before "add" on purpose: sorted tool names would show up in the
        // announcement.
        return std::make_shared<FakeGroup>(
            std::vector<std::string>{name},
            std::vector<std::pair<std::string, std::string>>{{name, "echo"}, {name, "add"}},
            m_journal);
    }

private:
    std::shared_ptr<Journal> m_journal;
};

TEST(McpAnnouncements, ServersInByteOrderWithTheirToolsInListingOrder) {
    auto journal = std::make_shared<Journal>();
    // Byte order puts "Alpha" before "beta", as capitals come first. "empty" has no tools and is
    // still announced, "ghost" is announced for its tool alone though it is no listed server, and
    // "beta" keeps b2 before b1.
    FakeGroup group({"zeta", "Alpha", "empty", "beta"},
                    {{"zeta", "z1"}, {"beta", "b2"}, {"beta", "b1"}, {"ghost", "g"}}, journal);
    const auto announced = mcp_announcements(group);
    using Entry = std::pair<std::string, std::vector<std::string>>;
    EXPECT_EQ(announced, (std::vector<Entry>{{"Alpha", {}},
                                             {"beta", {"b2", "b1"}},
                                             {"empty", {}},
                                             {"ghost", {"g"}},
                                             {"zeta", {"z1"}}}));
}

/// One run of the mode in this process: `commands` on its input, its events back.
struct InProcessRun {
    qorva_testkit::TempHome home;
    qorva_testkit::LoopbackServer server;
    std::shared_ptr<Journal> journal = std::make_shared<Journal>();

    // Runs the mode from start to end on the calling thread. All commands are written and the
    // writing end is closed before it starts, so the run meets the end of its input after the last
    // command and returns.
    std::vector<json> run(const std::vector<json>& commands) {
        qorva_config::ConfigOverrides overrides;
        overrides.provider = "anthropic";
        overrides.api_key = "test";
        overrides.base_url = server.url();
        auto config = qorva_config::load_config(overrides);
        EXPECT_TRUE(config.has_value());
        if (!config) return {};
        int fds[2];
        EXPECT_EQ(::pipe(fds), 0);
        std::string input;
        for (const auto& command : commands) input += command.dump() + "\n";
        // Nothing reads the pipe yet, so the commands together must fit into its buffer; more
        // would block here forever.
        EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        ::close(fds[1]);
        auto output = std::make_shared<qorva_protocol::MemoryOutput>();
        // Declared before the inputs, which hold only a pointer to it, so it outlives the run.
        qorva_runtime::Runtime runtime;
        std::filesystem::create_directories(home.root() / "work");
        JsonStreamInputs inputs;
        inputs.config = std::move(*config);
        inputs.working_dir = home.root() / "work";
        inputs.runtime = &runtime;
        inputs.mcp = std::make_shared<FakeConnector>(journal);
        // The test closes this end itself once the run has returned.
        inputs.input_fd = fds[0];
        inputs.output = output;
        auto done = run_json_stream(std::move(inputs));
        EXPECT_TRUE(done.has_value()) << done.error().message();
        ::close(fds[0]);
        std::vector<json> events;
        for (const auto& line : output->lines()) events.push_back(json::parse(line));
        return events;
    }
};

// Builds the command that adds a stdio server. Its program is "server-" plus the name, which is
// what the journal shows after "connect", as in "connect files server-files".
json add(const std::string& name) {
    return json{{"type", "add_mcp_server"}, {"name", name}, {"transport", "stdio"},
                {"command", "server-" + name}};
}

// The commands cover the whole window for adding servers: one that works, one that fails without
// ending the run, and one that comes too late. In this sequence the ping is already enough to
// close the window, although no message was sent.
TEST(JsonStreamMcp, ServersAddedBeforeTheFirstMessageAreAnnouncedRegisteredAndClosed) {
    InProcessRun r;
    const auto events = r.run({add("files"), add("broken"), json{{"type", "ping"}},
                               add("late"), json{{"type", "set_mode"}, {"mode", "force"}}});
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[0].at("type"), "ready");
    // The ready event goes out before the commands are handled, so it cannot count servers the
    // host adds later.
    EXPECT_EQ(events[0].at("capabilities").at("mcp"), false);
    // The keys are in alphabetical order because the event was parsed and dumped again, not
    // because it was sent that way.
    EXPECT_EQ(events[1].dump(), R"({"name":"files","tools":["echo","add"],"type":"mcp_ready"})");
    EXPECT_EQ(events[2].at("error").at("message"),
              "AddMcpServer 'broken' failed: spawn failed: no such program");
    EXPECT_EQ(events[3].at("type"), "pong");
    EXPECT_EQ(events[4].at("error").at("message"),
              "AddMcpServer 'late': rejected \xE2\x80\x94 only allowed before first Message");
    // Changing the mode gives two events, this notice and then the changed capabilities, which
    // brings the total to seven.
    EXPECT_EQ(events[5].at("message"), "mode updated: force");
    EXPECT_EQ(events[6].at("type"), "config_changed");
    // The host added a server: the capabilities say so from now on.
    EXPECT_EQ(events[6].at("capabilities").at("mcp"), true);
}

// Compares the full journal for four ways to end a run. An exact match also rules out a second
// shutdown or a group that is still held once the run is over.
TEST(JsonStreamMcp, AddedServersEndWithTheRunOnEveryPath) {
    struct Case {
        std::string name;
        std::vector<json> commands;
        std::vector<std::string> journal;
    };
    const std::vector<Case> cases = {
        {"end of input", {add("files")},
         {"connect files server-files", "register files over built-ins", "shutdown files",
          "released files"}},
        {"stop", {add("files"), json{{"type", "ping"}}, json{{"type", "stop"}}},
         {"connect files server-files", "register files over built-ins", "shutdown files",
          "released files"}},
        // No explicit shutdown on these two; releasing the group ends its servers.
        {"stop before the first message", {add("files"), json{{"type", "stop"}}},
         {"connect files server-files", "register files over built-ins", "released files"}},
        {"an exit command",
         {add("files"), json{{"type", "message"}, {"msg_id", "e"}, {"content", "/exit"}}},
         {"connect files server-files", "register files over built-ins", "released files"}},
    };
    for (const auto& c : cases) {
        // A fresh run for each case, so its journal starts empty.
        InProcessRun r;
        (void)r.run(c.commands);
        EXPECT_EQ(r.journal->get(), c.journal) << c.name;
    }
}

} // namespace
} // namespace qorva_cli::json_stream
