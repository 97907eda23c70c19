// The Spawn tool: input faults, caps per topology and parent sink, relay labels and events, the
// gathered text, against real child engines talking to a loopback Anthropic server.

#include "agents/anthropic_support.hpp"

#include <qorva_agent/agents/spawn_tool.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <qorva_testkit/temp.hpp>

#include <fstream>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace {

using namespace qorva_agent::spawn_tool;
using namespace subagent_test;
using nlohmann::json;
using qorva_swarm::Topology;
using qorva_testkit::LoopbackServer;
using qorva_testkit::Request;
using qorva_testkit::Response;

struct Rig {
    LoopbackServer server{[](const Request& sent) {
        const std::string prompt = first_user_text(sent);
        if (prompt.starts_with("fail"))
            return Response::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no"}})");
        return answer("did " + prompt, {}, 9, 4);
    }};
    qorva_runtime::Runtime runtime;
    qorva_agent::spawner::SharedAgentSpawner spawner;

    Rig() {
        qorva_agent::engine::AgentSettings settings;
        settings.model = "test-model";
        qorva_agent::spawner::AgentSpawner s(settings, engine_test::loopback_anthropic_provider(server.url()));
        s.with_runtime(runtime);
        spawner = std::make_shared<const qorva_agent::spawner::AgentSpawner>(std::move(s));
    }
    SpawnTool tool(Topology topology, std::shared_ptr<const qorva_protocol::OutputSink> sink = nullptr) {
        return SpawnTool(spawner, qorva_agent::AgentRegistry::create(), std::move(sink), topology);
    }
};

json tasks(std::size_t count) {
    json list = json::array();
    for (std::size_t i = 0; i < count; ++i)
        list.push_back({{"name", "t" + std::to_string(i)}, {"prompt", "p" + std::to_string(i)}});
    return json{{"tasks", list}};
}

TEST(SpawnTool, InputFaultsStartNoChild) {
    Rig rig;
    const SpawnTool tool = rig.tool(Topology::Spawn);
    struct Case {
        json input;
        std::string error;
    };
    for (const Case& c : {
             Case{json{{"tasks", json::array()}}, "No tasks provided"},
             Case{json{{"tasks", json::object()}}, "Missing or invalid 'tasks' array"},
             Case{json::object(), "Missing or invalid 'tasks' array"},
             Case{json("tasks"), "Missing or invalid 'tasks' array"},
             Case{json{{"tasks", {{{"name", "a"}}}}}, "Each task must have a 'prompt' string"},
             Case{json{{"tasks", {{{"prompt", "a"}}}}}, "Each task must have a 'name' string"},
             Case{json{{"tasks", {"plain"}}}, "Each task must have a 'name' string"},
             Case{json{{"tasks", {{{"name", 3}, {"prompt", "a"}}}}}, "Each task must have a 'name' string"},
             Case{tasks(6), "Too many sub-agents for topology spawn: 6 (max 5)"},
         }) {
        EXPECT_EQ(tool.execute(c.input), qorva_tools::ToolOutput::error(c.error)) << c.input.dump();
    }
    EXPECT_EQ(rig.server.request_count(), 0U);
}

TEST(SpawnTool, CapsFollowTheParentSinkAndTheTopology) {
    Rig rig;
    auto sink = std::make_shared<qorva_testkit::RecordingSink>();
    const SpawnTool relayed = rig.tool(Topology::Spawn, sink);
    EXPECT_EQ(relayed.execute(tasks(51)),
              qorva_tools::ToolOutput::error("Too many sub-agents for topology spawn: 51 (max 50)"));
    const auto fifty = relayed.execute(tasks(50));
    EXPECT_FALSE(fifty.is_error);
    EXPECT_EQ(rig.server.request_count(), 50U);

    const SpawnTool fleet = rig.tool(Topology::Fleet);
    const auto hundred = fleet.execute(tasks(100));
    EXPECT_FALSE(hundred.is_error);
    EXPECT_EQ(rig.server.request_count(), 150U);
    // The fleet's order: every task's section is there once.
    std::set<std::string> sections;
    for (std::size_t i = 0; i < 100; ++i)
        if (hundred.output.find("## t" + std::to_string(i) + " [OK]\ndid p" + std::to_string(i) + "\n") !=
            std::string::npos)
            sections.insert("t" + std::to_string(i));
    EXPECT_EQ(sections.size(), 100U);
    EXPECT_EQ(fleet.execute(tasks(101)),
              qorva_tools::ToolOutput::error("Too many sub-agents for topology fleet: 101 (max 100)"));
}

TEST(SpawnTool, SectionsInTaskOrderAndTheCallFailsOnlyWhenEveryChildFailed) {
    Rig rig;
    const SpawnTool tool = rig.tool(Topology::Spawn);
    const auto mixed = tool.execute(json{{"tasks", {{{"name", "good"}, {"prompt", "ok"}},
                                                    {{"name", "bad"}, {"prompt", "fail now"}}}}});
    EXPECT_FALSE(mixed.is_error);
    EXPECT_TRUE(mixed.output.starts_with("## good [OK]\ndid ok\n[turns: 1 | tokens: 9 in / 4 out]\n\n---\n\n"
                                         "## bad [ERROR]\nSub-agent error: "))
        << mixed.output;
    EXPECT_TRUE(mixed.output.ends_with("\n[turns: 0 | tokens: 0 in / 0 out]")) << mixed.output;
    const auto both = tool.execute(json{{"tasks", {{{"name", "a"}, {"prompt", "fail"}},
                                                   {{"name", "b"}, {"prompt", "fail too"}}}}});
    EXPECT_TRUE(both.is_error);
}

TEST(SpawnTool, AStoppedChildIsLabelledStoppedWithItsReasonAndItsTextSoFar) {
    qorva_agent::spawner::SubAgentResult scout{"scout", "half a map", 5, 2, 0, 0, 3, false};
    scout.stopped = "Run stopped: reached the configured max_turns limit (3).";
    qorva_agent::spawner::SubAgentResult mute = scout;
    mute.name = "mute";
    mute.text.clear();
    EXPECT_EQ(format_results({scout, mute}),
              "## scout [STOPPED]\nRun stopped: reached the configured max_turns limit (3).\nAnswer so far:\n"
              "half a map\n[turns: 3 | tokens: 5 in / 2 out]\n\n---\n\n"
              "## mute [STOPPED]\nRun stopped: reached the configured max_turns limit (3).\nNo answer before "
              "the stop.\n[turns: 3 | tokens: 5 in / 2 out]");
}

TEST(SpawnTool, ChildOutputIsRelayedLiveAndTheNoticesOnceMoreInTaskOrder) {
    Rig rig;
    auto sink = std::make_shared<qorva_testkit::RecordingSink>();
    const SpawnTool tool = rig.tool(Topology::Spawn, sink);
    const auto out = tool.execute(json{{"tasks", {{{"name", "one"}, {"prompt", "first"}},
                                                  {{"name", "two"}, {"prompt", "second"}, {"agent", "reviewer"}},
                                                  {{"name", "three"}, {"prompt", "third"}, {"agent", ""}}}}});
    EXPECT_FALSE(out.is_error);
    const auto events = sink->of<qorva_testkit::sink::SubAgentEvent>();
    std::map<std::string, std::vector<std::string>> kinds;
    for (const auto& e : events) {
        kinds[e.parent_call_id].push_back(e.inner.at("type").get<std::string>());
        EXPECT_EQ(e.agent_name, e.parent_call_id == "spawn:0:anon" ? "one"
                                : e.parent_call_id == "spawn:1:reviewer" ? "two" : "three");
    }
    EXPECT_EQ(kinds.size(), 3U);
    for (const char* label : {"spawn:0:anon", "spawn:1:reviewer", "spawn:2:anon"}) {
        const auto& seen = kinds[label];
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "text_delta"), 1) << label;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), "info"), 2) << label; // live, then drained
        EXPECT_EQ(seen.front(), "stream_start") << label;
    }
    // The drained notices come last, in task order.
    ASSERT_GE(events.size(), 3U);
    EXPECT_EQ(events[events.size() - 3].parent_call_id, "spawn:0:anon");
    EXPECT_EQ(events[events.size() - 1].parent_call_id, "spawn:2:anon");
    EXPECT_EQ(events.back().inner, (json{{"type", "info"}, {"msg_id", ""}, {"message", "sub-agent 'three' completed (1 turns)"}}));
}

std::string system_text(const Request& request) {
    const auto body = request.json_body();
    return body.contains("system") ? body.at("system").dump() : std::string();
}

TEST(SpawnTool, ANamedAgentGivesItsChildItsPromptAndTools) {
    qorva_testkit::TempHome home;
    const auto agents = home.quorvel_home() / "agents";
    std::filesystem::create_directories(agents);
    std::ofstream(agents / "vx-helper.toml") << "name = \"vx-helper\"\ndescription = \"Mine.\"\n"
                                                "system_prompt = \"You are vx, the helper.\"\n"
                                                "allowed_tools = [\"Read\", \"Bash\"]\n";
    std::ofstream(agents / "broken.toml") << "name = [\n";
    Rig rig;
    auto registry = qorva_agent::AgentRegistry::create();
    qorva_agents_pack::AgentDefinition plugin_agent{"lint-bot", "Lints.", std::nullopt, "You are the lint bot.",
                                                    {"Grep"}, std::nullopt};
    ASSERT_TRUE(registry->insert_plugin_agent(plugin_agent));
    for (auto sink : {std::shared_ptr<qorva_testkit::RecordingSink>(), std::make_shared<qorva_testkit::RecordingSink>()}) {
        const std::size_t before = rig.server.requests().size();
        const SpawnTool tool(rig.spawner, registry, sink, Topology::Spawn);
        const auto out = tool.execute(json{{"tasks", {{{"name", "one"}, {"prompt", "user agent"}, {"agent", "vx-helper"}},
                                                      {{"name", "two"}, {"prompt", "plugin agent"}, {"agent", "lint-bot"}},
                                                      {{"name", "three"}, {"prompt", "unknown"}, {"agent", "nobody"}},
                                                      {{"name", "four"}, {"prompt", "builtin"}, {"agent", "debugger"}}}}});
        ASSERT_FALSE(out.is_error) << out.output;
        std::map<std::string, Request> sent;
        const auto requests = rig.server.requests();
        for (std::size_t i = before; i < requests.size(); ++i) sent.emplace(first_user_text(requests[i]), requests[i]);
        ASSERT_EQ(sent.size(), 4U);
        EXPECT_NE(system_text(sent.at("user agent")).find("You are vx, the helper."), std::string::npos);
        EXPECT_EQ(tool_names(sent.at("user agent")), (std::vector<std::string>{"Read", "Bash"}));
        EXPECT_NE(system_text(sent.at("plugin agent")).find("You are the lint bot."), std::string::npos);
        EXPECT_EQ(tool_names(sent.at("plugin agent")), (std::vector<std::string>{"Grep"}));
        EXPECT_EQ(tool_names(sent.at("unknown")), (std::vector<std::string>{"Read", "Grep", "Glob"}));
        EXPECT_EQ(system_text(sent.at("unknown")).find("You are vx"), std::string::npos);
        EXPECT_NE(system_text(sent.at("builtin")).find(qorva_agents_pack::find_builtin_agent("debugger")->system_prompt.substr(0, 20)),
                  std::string::npos);
    }
    const SpawnTool tool(rig.spawner, registry, nullptr, Topology::Spawn);
    const auto broken = tool.execute(json{{"tasks", {{{"name", "x"}, {"prompt", "p"}, {"agent", "broken"}}}}});
    EXPECT_TRUE(broken.is_error);
    EXPECT_TRUE(broken.output.starts_with("agent 'broken': failed to parse manifest: ")) << broken.output;
}

TEST(SpawnTool, DescriptionSchemaSummaryAndTopologyRule) {
    Rig rig;
    const SpawnTool tool = rig.tool(Topology::Spawn);
    EXPECT_EQ(tool.description().size(), 421U);
    EXPECT_NE(tool.description().find("- Maximum 5 sub-agents per call."), std::string_view::npos);
    EXPECT_EQ(tool.input_schema()["required"], json{"tasks"});
    EXPECT_EQ(tool.input_schema()["properties"]["tasks"]["items"]["required"], (json{"name", "prompt"}));
    EXPECT_EQ(tool.tool_call_summary(tasks(2)), "Spawn: sub-agent");
    EXPECT_EQ(tool.tool_call_summary(json{{"task", std::string(90, 'x')}}), "Spawn: " + std::string(80, 'x'));
    EXPECT_EQ(tool.category(), qorva_tools::ToolCategory::Exec);
    EXPECT_FALSE(tool.is_read_only(json::object()));
    EXPECT_EQ(topology_for(10), Topology::Spawn);
    EXPECT_EQ(topology_for(11), Topology::Fleet);
    EXPECT_EQ(relay_label(4, std::nullopt), "spawn:4:anon");
}

} // namespace
