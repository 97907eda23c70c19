// The sub-agent spawner: child settings, bus events, the child's tools, the result's JSON form,
// and real child engines against a loopback server that speaks the Anthropic Messages format.

#include "agents/anthropic_support.hpp"

#include <qorva_agent/agents/spawn_tool.hpp>
#include <qorva_agent/agents/spawner.hpp>
#include <qorva_agent/orchestration/turn_node_executor.hpp>
#include <qorva_base/time.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/recording_sink.hpp>
#include <qorva_testkit/temp.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <sstream>
#include <map>
#include <thread>
#include <vector>

namespace {

using namespace qorva_agent::spawner;
using namespace subagent_test;
using qorva_agent::agents::AgentBus;
using qorva_agent::agents::AgentBusEvent;
using qorva_agent::engine::AgentSettings;
using nlohmann::json;
using qorva_testkit::LoopbackServer;
using qorva_testkit::Request;
using qorva_testkit::Response;

// Every value here is picked so a test can tell whose setting reached the child. The session,
// workflow detection and live mode are on because a child must lose them, and 8192 differs from
// the 4096 that request() asks for. The cost of 0.5 per input token is what the billing test
// multiplies by.
AgentSettings parent_settings() {
    AgentSettings s;
    s.provider = "anthropic";
    s.model = "test-model";
    s.system_prompt = "parent prompt";
    s.max_tokens = 8192;
    s.session.enabled = true;
    s.session.directory = "/data/sessions";
    s.observability.workflow_detection_enabled = true;
    s.observability.workflow_live_mode = true;
    s.observability.structured_traces = true;
    s.provider_compat.cost_per_input_token = 0.5;
    s.tools.verify_edits = false;
    return s;
}

// The last two values are the child's max_turns (200) and max_tokens (4096), as ChildSettings
// expects them. A test that needs another limit changes the field on the returned request, as the
// max_turns test does.
SubAgentRequest request(std::string name, std::string prompt,
                        std::optional<std::string> system_prompt = std::nullopt) {
    return SubAgentRequest{std::move(name), std::move(prompt), std::move(system_prompt), 200, 4096};
}

// Takes what is already queued and returns at the first empty poll, without waiting for later
// events. Call it after the work that publishes has returned. Events are consumed, so a second
// call on the same receiver yields just the newer ones.
std::vector<AgentBusEvent> drain(qorva_runtime::BroadcastReceiver<AgentBusEvent>& receiver) {
    std::vector<AgentBusEvent> events;
    while (auto next = receiver.try_recv()) events.push_back(*next);
    return events;
}

/// A spawner whose children talk to `server`.
AgentSpawner wire_spawner(const LoopbackServer& server, qorva_runtime::Runtime& runtime) {
    // The provider is handed in already pointing at the loopback URL, while the settings still
    // name the parent's provider and model. Callers declare the server and the runtime before the
    // spawner, so both outlive it.
    AgentSpawner spawner(parent_settings(), engine_test::loopback_anthropic_provider(server.url()));
    spawner.with_runtime(runtime);
    return spawner;
}

/// A spawner whose children ask their terminal questions on `err`, answered from `in`, over the
/// parent's approval state `approval`.
AgentSpawner asking_spawner(const LoopbackServer& server, qorva_runtime::Runtime& runtime, std::istream& in,
                            std::ostream& err, std::shared_ptr<qorva_agent::engine::ApprovalSettings> approval) {
    // The options hold plain pointers to the two streams, so the caller must keep both alive for
    // as long as a child of the returned spawner can run.
    qorva_agent::orchestration::TurnNodeExecutorOptions options;
    options.terminal_in = &in;
    options.terminal_err = &err;
    AgentSpawner spawner = wire_spawner(server, runtime);
    // Replaces the wiring as a whole, positionally: the tool runners, the orchestration, the
    // approval state, and a last slot left null. The order must follow the declaration of
    // ChildWiring.
    spawner.with_child_wiring({std::make_shared<qorva_agent::orchestration::TurnNodeExecutorFactory>(runtime, options),
                               std::make_shared<qorva_agent::orchestration::GraphOrchestration>(runtime),
                               std::move(approval), nullptr});
    return spawner;
}

// Derives the expected child settings from the parent's by changing only the fields a child may
// differ in. Since whole settings are compared, the untouched ones, such as structured traces, the
// token cost and verify_edits, are expected to carry over as well.
TEST(AgentSpawner, ChildSettings) {
    const AgentSettings parent = parent_settings();
    AgentSpawner spawner(parent);
    // Runs once without a system prompt and once with one: in the first pass the child keeps
    // "parent prompt", in the second it gets "own".
    for (const auto& prompt : {std::optional<std::string>(), std::optional<std::string>("own")}) {
        AgentSettings expected = parent;
        expected.max_turns = 200;
        expected.max_tokens = 4096;
        if (prompt) expected.system_prompt = prompt;
        expected.session.enabled = false;
        expected.observability.workflow_detection_enabled = false;
        expected.observability.workflow_live_mode = false;
        EXPECT_EQ(spawner.child_settings(request("r", "p", prompt)), expected);
    }
    // Deriving a child's settings must not alter the spawner's own copy, which later children
    // start from.
    EXPECT_EQ(spawner.settings(), parent);
}

TEST(AgentSpawner, AnnouncementsOnTheBus) {
    // The spawner stamps Spawned events from this clock in milliseconds since the Unix epoch:
    // 09:26:53.589 on that day is 1741944413589, so the fraction .589 shows up as the last three
    // digits.
    qorva_testkit::FakeClock clock(*qorva_base::parse_rfc3339("2025-03-14T09:26:53.589Z"));
    AgentBus bus;
    auto events = bus.subscribe();
    AgentSpawner spawner(parent_settings(), nullptr, clock);
    spawner.with_bus(bus);
    spawner.publish_spawned("reviewer", std::string("call_1"));
    spawner.publish_spawned("helper", std::nullopt);
    // One character over the preview length: 201 characters come out as the first 200 followed by
    // an ellipsis.
    spawner.emit("reviewer", std::string(201, 'p'));
    spawner.publish_errored("reviewer", "provider error: 500");
    namespace a = qorva_agent::agents;
    EXPECT_EQ(drain(events),
              (std::vector<AgentBusEvent>{a::Spawned{"reviewer", "call_1", 1741944413589},
                                          a::Spawned{"helper", std::nullopt, 1741944413589},
                                          a::FirstMessage{"reviewer", std::string(200, 'p') + "…"},
                                          a::Errored{"reviewer", "provider error: 500"}}));

    // One second before the epoch would be -1000 ms. The timestamp is expected to stop at 0
    // instead of going negative or wrapping round to a huge number.
    qorva_testkit::FakeClock before(*qorva_base::parse_rfc3339("1969-12-31T23:59:59Z"));
    AgentSpawner early(parent_settings(), nullptr, before);
    // Uses the same bus and receiver as above. The earlier drain emptied the receiver, so exactly
    // one event is expected now.
    early.with_bus(bus);
    early.publish_spawned("a", std::nullopt);
    EXPECT_EQ(drain(events), (std::vector<AgentBusEvent>{a::Spawned{"a", std::nullopt, 0}}));
}

// The cases pin four rules. An empty list means the three read-only tools, names outside the six
// are dropped, matching is case-sensitive, and the result follows the set's own order, not the
// order asked for.
TEST(ToolAllowSet, OnlyTheSixFileAndShellToolsByExactName) {
    struct Case {
        std::vector<std::string> names;
        std::vector<std::string> tools;
    };
    // Note the difference between no names and no valid names: {} yields Read, Grep and Glob,
    // while {"read"} yields nothing at all. A misspelt grant must not fall back to the default
    // set.
    for (const Case& c : {Case{{}, {"Read", "Grep", "Glob"}},
                          Case{{"Bash"}, {"Bash"}},
                          Case{{"Write", "Glob", "Spawn"}, {"Write", "Glob"}},
                          Case{{"read"}, {}},
                          Case{{"Glob", "Edit", "Read", "Bash", "Grep", "Write", "Delegate"},
                               {"Read", "Write", "Edit", "Bash", "Grep", "Glob"}}}) {
        EXPECT_EQ(tool_allow_set(c.names)->tool_names(), c.tools);
    }
}

// Checks the JSON form in both directions. Writing is compared as a whole object, so an extra key,
// such as one for a stop that did not happen, would fail. Reading must cope with input that is
// partly or wholly of the wrong type.
TEST(SubAgentResultJson, WritesEightKeysAndReadsBackWhatIsWellTyped) {
    // The numbers are all different so that two swapped fields would show: input 10, output 20,
    // cache creation 3, cache read 4, turns 2.
    const SubAgentResult full{"scan", "found it", 10, 20, 3, 4, 2, false};
    EXPECT_EQ(sub_agent_usage_json(full),
              (json{{"name", "scan"}, {"text", "found it"}, {"input_tokens", 10},
                    {"output_tokens", 20}, {"cache_creation_tokens", 3}, {"cache_read_tokens", 4},
                    {"turns", 2}, {"is_error", false}}));
    EXPECT_EQ(sub_agent_result_from_json(sub_agent_usage_json(full)), full);
    struct Case {
        json value;
        SubAgentResult expected;
    };
    // Each field is read on its own, and one that is missing or ill-typed falls back to its
    // default without spoiling the others. A count of -1 or 1.5 becomes 0. is_error defaults to
    // true, so a value that carries no usable result reads as a failure.
    for (const Case& c : {Case{json("text"), {"", "", 0, 0, 0, 0, 0, true}},
                          Case{json{{"turns", -1}}, {"", "", 0, 0, 0, 0, 0, true}},
                          Case{json{{"is_error", false}, {"name", 7}}, {"", "", 0, 0, 0, 0, 0, false}},
                          Case{json{{"join_error", "task was cancelled"}}, {"", "", 0, 0, 0, 0, 0, true}},
                          Case{json{{"turns", 1.5}, {"text", "t"}, {"is_error", "no"}},
                               {"", "t", 0, 0, 0, 0, 0, true}}}) {
        EXPECT_EQ(sub_agent_result_from_json(c.value), c.expected) << c.value.dump();
    }
}

// Follows one child from request to result: what goes over the wire, what comes back, and which
// bus events are seen on the way. Nothing but the defaults is granted, so the tools offered are
// the read-only three.
TEST(SpawnSubAgent, OneChildRunsOneTurnWithTheReadOnlyToolsAndReportsOnTheBus) {
    // The arguments after the text are the tool calls, the input tokens and the output tokens. The
    // 11 and 7 come back in the result below, and the 7 again in the Completed event.
    LoopbackServer server([](const Request&) { return answer("the answer", {}, 11, 7); });
    qorva_runtime::Runtime runtime;
    AgentSpawner spawner = wire_spawner(server, runtime);
    AgentBus bus;
    auto events = bus.subscribe();
    spawner.with_bus(bus);

    const SubAgentResult result = spawn_sub_agent(spawner, request("scan", "look around"));
    EXPECT_EQ(result, (SubAgentResult{"scan", "the answer", 11, 7, 0, 0, 1, false}));
    ASSERT_EQ(server.request_count(), 1U);
    const Request sent = server.requests()[0];
    EXPECT_EQ(tool_names(sent), (std::vector<std::string>{"Read", "Grep", "Glob"}));
    // The request's own limit was sent, not the parent's 8192.
    EXPECT_EQ(sent.json_body()["max_tokens"], 4096);
    EXPECT_EQ(first_user_text(sent), "look around");
    // The request has no system prompt of its own, so the parent's must be somewhere in the body.
    // Searching the dumped JSON leaves open which field carries it.
    EXPECT_NE(sent.json_body().dump().find("parent prompt"), std::string::npos);

    const auto seen = drain(events);
    ASSERT_EQ(seen.size(), 3U);
    namespace a = qorva_agent::agents;
    // spawn_sub_agent takes no parent call id, so the event carries none. The Spawned event is
    // checked by this field alone because its timestamp comes from the real clock here.
    EXPECT_EQ(std::get<a::Spawned>(seen[0]).parent_call_id, std::nullopt);
    EXPECT_EQ(seen[1], AgentBusEvent(a::FirstMessage{"scan", "look around"}));
    // Completed holds the child's name, its turns and its output tokens.
    EXPECT_EQ(seen[2], AgentBusEvent(a::Completed{"scan", 1, 7}));
}

// A provider failure must reach three places: the returned result, the bus and the sink. The
// function returns an error result instead of throwing, so a caller has to look at is_error.
TEST(SpawnSubAgent, AFailingChildIsAnErrorResultWithZeroUsage) {
    LoopbackServer server([](const Request&) {
        return Response::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad model"}})");
    });
    qorva_runtime::Runtime runtime;
    AgentSpawner spawner = wire_spawner(server, runtime);
    AgentBus bus;
    auto events = bus.subscribe();
    spawner.with_bus(bus);
    auto sink = std::make_shared<qorva_testkit::RecordingSink>();

    const SubAgentResult result =
        spawn_sub_agent_with_sink(spawner, {request("scan", "go"), "call_9", sink});
    EXPECT_TRUE(result.is_error);
    EXPECT_EQ(result.name, "scan");
    ASSERT_TRUE(result.text.starts_with("Sub-agent error: ")) << result.text;
    // The counts are unsigned, so a sum of zero stands for zero in each of them.
    EXPECT_EQ(result.input_tokens + result.output_tokens + result.turns, 0U);
    // The prefix belongs to the result's text alone. The bus event and the sink are compared with
    // the bare error that remains once it is cut off.
    const std::string error = result.text.substr(std::string_view("Sub-agent error: ").size());
    const auto seen = drain(events);
    // Just the first and the last event are checked, so whatever is published between them is left
    // open.
    ASSERT_FALSE(seen.empty());
    namespace a = qorva_agent::agents;
    EXPECT_EQ(std::get<a::Spawned>(seen[0]).parent_call_id, std::optional<std::string>("call_9"));
    EXPECT_EQ(seen.back(), AgentBusEvent(a::Errored{"scan", error}));
    ASSERT_FALSE(sink->errors().empty());
    EXPECT_EQ(sink->errors().back(), (qorva_testkit::sink::Error{error, false}));
}

// Reaching a limit is not an error: is_error stays false, and the reason goes in the separate
// stopped field, while text keeps the last answer the child gave.
TEST(SpawnSubAgent, AChildStoppedByALimitIsReportedStoppedWithWhatItHad) {
    // Every answer reads a file: the child never finishes on its own.
    LoopbackServer server([](const Request&) {
        return answer("reading the notes first", {{"toolu_1", "Read", json{{"file_path", "/nonexistent"}}}});
    });
    qorva_runtime::Runtime runtime;
    AgentSpawner spawner = wire_spawner(server, runtime);
    auto sink = std::make_shared<qorva_testkit::RecordingSink>();
    SubAgentRequest limited = request("scout", "look");
    // With a limit of 2 the child makes exactly two requests. The answer to the second still asks
    // for a Read, but no third request may follow.
    limited.max_turns = 2;
    const SubAgentResult result = spawn_sub_agent_with_sink(spawner, {limited, "call_1", sink});
    EXPECT_FALSE(result.is_error);
    EXPECT_EQ(result.stopped, std::optional<std::string>("Run stopped: reached the configured max_turns limit (2)."));
    EXPECT_EQ(result.text, "reading the notes first");
    EXPECT_EQ(result.turns, 2U);
    EXPECT_EQ(server.request_count(), 2U);
    ASSERT_FALSE(sink->infos().empty());
    EXPECT_EQ(sink->infos().back(),
              "sub-agent 'scout' stopped (2 turns): Run stopped: reached the configured max_turns limit (2).");
    // The stop survives the fleet's JSON form.
    EXPECT_EQ(sub_agent_usage_json(result)["stopped"], *result.stopped);
    EXPECT_EQ(sub_agent_result_from_json(sub_agent_usage_json(result)), result);
}

// Drives a child through two tool turns and a final answer, with a real Glob over a temporary
// directory, and expects a single notice at the end and not one per turn.
TEST(SpawnSubAgentWithSink, ThreeTurnsWithTheReadOnlyToolsAreReportedToTheSink) {
    qorva_testkit::TempDir dir;
    dir.write("notes.txt", "alpha\n");
    LoopbackServer server([&](const Request& sent) {
        const auto results = last_tool_results(sent).size();
        // The message count tells the turns apart. The first request holds 1 message, and each
        // tool turn adds the assistant's call and its result, giving 3 and then 5. So 1 and 3 get
        // a Glob (ids toolu_1 and toolu_3), and 5 gets the final text.
        const std::size_t previous = sent.json_body()["messages"].size();
        if (previous < 5) {
            return answer("", {{"toolu_" + std::to_string(previous), "Glob",
                                json{{"pattern", "*.txt"}, {"path", dir.path().string()}}}});
        }
        (void)results;
        return answer("found notes.txt", {}, 4, 2);
    });
    qorva_runtime::Runtime runtime;
    AgentSpawner spawner = wire_spawner(server, runtime);
    auto sink = std::make_shared<qorva_testkit::RecordingSink>();
    const SubAgentResult result = spawn_sub_agent_with_sink(spawner, {request("scan", "find the notes"), std::nullopt, sink});
    EXPECT_FALSE(result.is_error) << result.text;
    EXPECT_EQ(result.turns, 3U);
    EXPECT_EQ(result.text, "found notes.txt");
    EXPECT_EQ(sink->infos(), std::vector<std::string>{"sub-agent 'scan' completed (3 turns)"});
    ASSERT_EQ(server.request_count(), 3U);
    // Never a mutating tool through these runs.
    for (const auto& sent : server.requests())
        EXPECT_EQ(tool_names(sent), (std::vector<std::string>{"Read", "Grep", "Glob"}));
}

// A fleet worker wraps one child run into an outcome for the swarm. The outcome is named after the
// slot it was given ("7"), while the request's own name ("w") survives inside the payload.
TEST(FleetWorkerRun, TheParentCallNamesTheFleetSlotAndTheOutcomeCarriesTheResult) {
    LoopbackServer server([](const Request& sent) {
        if (first_user_text(sent) == "fail")
            return Response::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no"}})");
        return answer("worked", {}, 6, 2);
    });
    qorva_runtime::Runtime runtime;
    AgentSpawner spawner = wire_spawner(server, runtime);
    AgentBus bus;
    auto events = bus.subscribe();
    spawner.with_bus(bus);

    const FleetOutcome good = fleet_worker_run(FleetWorker{spawner, request("w", "go")}, "7");
    EXPECT_EQ(good.name, "7");
    EXPECT_TRUE(good.success);
    EXPECT_EQ(good.payload, sub_agent_usage_json(SubAgentResult{"w", "worked", 6, 2, 0, 0, 1, false}));
    const auto seen = drain(events);
    ASSERT_FALSE(seen.empty());
    // The slot id gets the prefix "fleet:" and stands in for a parent call id, which lets a
    // listener trace the child back to its slot.
    EXPECT_EQ(std::get<qorva_agent::agents::Spawned>(seen[0]).parent_call_id, std::optional<std::string>("fleet:7"));

    // A failed child still yields an outcome with a payload. The failure shows both in success and
    // in the payload's is_error, with zero turns since no answer was completed.
    const FleetOutcome bad = fleet_worker_run(FleetWorker{spawner, request("w", "fail")}, "8");
    EXPECT_EQ(bad.name, "8");
    EXPECT_FALSE(bad.success);
    EXPECT_EQ(bad.payload["is_error"], true);
    EXPECT_EQ(bad.payload["turns"], 0);
}

// The reducer counts successes and failures and collects the payloads into one array. A failed
// outcome is counted but its payload is kept too, so no child's result drops out.
TEST(FleetReducer, CountsAndKeepsTheOutputsInOrder) {
    std::vector<FleetOutcome> outcomes{{"a", json{{"n", 1}}, true}, {"b", json{{"n", 2}}, false}, {"c", json{{"n", 3}}, true}};
    // Runs the same checks on the plain function and on the reducer the factory returns, so the
    // two cannot drift apart. The explicit ShardReducer gives both list elements one type.
    for (const auto& reduce : {qorva_swarm::ShardReducer(reduce_fleet_outcomes), fleet_reducer_factory()("any")}) {
        const auto reduced = reduce(4, outcomes);
        EXPECT_EQ(reduced.shard, 4U);
        EXPECT_EQ(reduced.total, 3U);
        EXPECT_EQ(reduced.succeeded, 2U);
        EXPECT_EQ(reduced.failed, 1U);
        EXPECT_EQ(reduced.payload, (json::array({json{{"n", 1}}, json{{"n", 2}}, json{{"n", 3}}})));
    }
    const auto empty = reduce_fleet_outcomes(0, {});
    EXPECT_EQ(empty.total, 0U);
    // An empty shard must give an empty array, not null, so that a reader can iterate over it
    // without a special case.
    EXPECT_EQ(empty.payload, json::array());
}

// Separates two orders that are easily confused: results are placed by the position of their item,
// while notices reach the sink as each child ends.
TEST(SpawnParallel, ResultsInItemOrderWhenTheLastFinishesFirst) {
    LoopbackServer server([](const Request& sent) {
        const std::string prompt = first_user_text(sent);
        // The steps of 200 ms make the children finish in reverse: third at once, second after 200
        // ms, first after 400 ms. Smaller gaps would make the order of the notices below depend on
        // scheduling.
        const auto delay = prompt == "first" ? std::chrono::milliseconds(400)
                           : prompt == "second" ? std::chrono::milliseconds(200)
                                                : std::chrono::milliseconds(0);
        return answer("answer to " + prompt, {}, 5, 3, delay);
    });
    qorva_runtime::Runtime runtime;
    AgentSpawner spawner = wire_spawner(server, runtime);
    auto sink = std::make_shared<qorva_testkit::RecordingSink>();
    std::vector<SubAgentSinkRequest> items;
    for (const char* prompt : {"first", "second", "third"})
        items.push_back({request(std::string("task-") + prompt, prompt), "p", sink});

    const auto results = spawn_parallel(spawner, std::move(items));
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results[0], (SubAgentResult{"task-first", "answer to first", 5, 3, 0, 0, 1, false}));
    EXPECT_EQ(results[1].text, "answer to second");
    EXPECT_EQ(results[2].text, "answer to third");
    // The completion notices arrived in finishing order.
    EXPECT_EQ(sink->infos(), (std::vector<std::string>{"sub-agent 'task-third' completed (1 turns)",
                                                       "sub-agent 'task-second' completed (1 turns)",
                                                       "sub-agent 'task-first' completed (1 turns)"}));
}

/// Runs `items` in parallel and stops the turn once a child has finished (its notice reached
/// `sink`) and `asked` requests have reached `server`.
std::vector<SubAgentResult> spawn_then_stop(const AgentSpawner& spawner,
                                            std::vector<SubAgentSinkRequest> items,
                                            const qorva_testkit::RecordingSink& sink,
                                            const LoopbackServer& server, std::size_t asked) {
    qorva_runtime::CancelToken stop;
    // spawn_parallel blocks the calling thread until its children are done, so the stop has to
    // come from another one.
    std::thread stopper([&] {
        // Polls every 10 ms for at most 6000 rounds, about a minute, and then cancels anyway, so a
        // child that hangs leads to failed expectations and not to a test that waits forever.
        for (int i = 0; i < 6000 && (sink.infos().empty() || server.request_count() < asked); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.cancel();
    });
    auto results = spawn_parallel(spawner, std::move(items), stop);
    // The thread uses the local token and the parameters by reference, so it must be joined before
    // they go out of scope. Destroying a joinable std::thread would also end the process.
    stopper.join();
    return results;
}

// A stop must not discard finished work. The quick child keeps its answer, and the slow one comes
// back in its own position with its name and a stop reason, not as an error.
TEST(SpawnParallel, AStopKeepsTheFinishedChildsAnswerAndNamesTheStoppedOne) {
    auto held = qorva_testkit::make_gate();
    LoopbackServer server([held](const Request& sent) {
        const std::string prompt = first_user_text(sent);
        Response reply = answer("answer to " + prompt, {}, 5, 3);
        // The slow child's answer waits until the test has stopped the turn.
        if (prompt == "slow") reply.with_gate(held);
        return reply;
    });
    qorva_runtime::Runtime runtime;
    AgentSpawner spawner = wire_spawner(server, runtime);
    auto sink = std::make_shared<qorva_testkit::RecordingSink>();
    std::vector<SubAgentSinkRequest> items;
    for (const char* prompt : {"quick", "slow"})
        items.push_back({request(std::string("task-") + prompt, prompt), "p", sink});
    // Once the quick child has finished and the slow one is asking, the turn is stopped.
    const auto results = spawn_then_stop(spawner, std::move(items), *sink, server, 2);
    // Opened after the results are in, so the slow answer cannot have arrived in time to count as
    // finished.
    held->open();
    ASSERT_EQ(results.size(), 2U);
    EXPECT_EQ(results[0].text, "answer to quick");
    EXPECT_FALSE(results[0].stopped);
    EXPECT_EQ(results[1].name, "task-slow");
    EXPECT_FALSE(results[1].is_error) << results[1].text;
    EXPECT_EQ(results[1].stopped, std::optional<std::string>("Stopped before it finished: the turn was stopped."));
    // The formatted text opens with the quick child's heading and answer, so the order of the
    // items holds in what the parent's model reads as well.
    EXPECT_TRUE(qorva_agent::spawn_tool::format_results(results).starts_with("## task-quick [OK]\nanswer to quick\n"));
    EXPECT_NE(qorva_agent::spawn_tool::format_results(results).find(
                  "## task-slow [STOPPED]\nStopped before it finished: the turn was stopped.\nNo answer before the stop."),
              std::string::npos);
}

/// A spawner whose children charge each request to `ledger`, as a session's do.
AgentSpawner billing_spawner(const LoopbackServer& server, qorva_runtime::Runtime& runtime,
                             std::shared_ptr<qorva_agent::engine::SideRequestLedger> ledger) {
    // Starts from wire_spawner and sets nothing but the ledger, leaving the rest of the wiring at
    // its defaults. The caller keeps its own shared pointer so it can read the charges afterwards.
    AgentSpawner spawner = wire_spawner(server, runtime);
    ChildWiring wiring;
    wiring.side_requests = std::move(ledger);
    spawner.with_child_wiring(std::move(wiring));
    return spawner;
}

// A child's requests are its parent's spend as each is answered, not when the child returns: a
// stop loses none of them, and the results' figures are what the parent was charged.
TEST(SpawnParallel, EachChildRequestIsChargedToTheParentAsItIsAnswered) {
    auto held = qorva_testkit::make_gate();
    // The children spend different amounts: quick makes one request of 5 in and 3 out. Slow is
    // answered once with 20 in and 4 out, and its second request is then held, so its 1 and 1 must
    // not be charged.
    LoopbackServer server([held](const Request& sent) {
        const std::string prompt = first_user_text(sent);
        if (prompt == "quick") return answer("done quick", {}, 5, 3);
        // The slow child reads first; its second request waits until the turn is stopped.
        if (last_tool_results(sent).empty())
            return answer("", {{"toolu_1", "Read", json{{"file_path", "/nonexistent"}}}}, 20, 4);
        Response reply = answer("never", {}, 1, 1);
        reply.with_gate(held);
        return reply;
    });
    qorva_runtime::Runtime runtime;
    auto ledger = std::make_shared<qorva_agent::engine::SideRequestLedger>();
    AgentSpawner spawner = billing_spawner(server, runtime, ledger);
    auto sink = std::make_shared<qorva_testkit::RecordingSink>();
    std::vector<SubAgentSinkRequest> items;
    for (const char* prompt : {"quick", "slow"})
        items.push_back({request(prompt, prompt), "p", sink});
    // Three requests are awaited: one from quick and two from slow. Slow can send its second only
    // after its first answer has arrived, so by the time of the stop that answer is known to have
    // been received.
    const auto results = spawn_then_stop(spawner, std::move(items), *sink, server, 3);
    held->open();
    ASSERT_EQ(results.size(), 2U);
    EXPECT_FALSE(results[0].stopped);
    EXPECT_TRUE(results[1].stopped);
    const auto billed = ledger->take();
    // 5 + 20 = 25 tokens in and 3 + 4 = 7 out. A charge made only when a child returns normally
    // would miss slow's 20 and 4.
    EXPECT_EQ(billed.usage, (qorva_types::TokenUsage{25, 7, 0, 0}));
    EXPECT_EQ(results[0].input_tokens + results[1].input_tokens, billed.usage.input_tokens);
    EXPECT_EQ(results[0].output_tokens + results[1].output_tokens, billed.usage.output_tokens);
    // At the parent's rate of 0.5 a token in.
    EXPECT_DOUBLE_EQ(billed.cost_usd, 12.5);
}

// The parent's session ceiling holds its children: the child whose answer crosses it ends as
// the parent would, the others are stopped naming the ceiling, and no new child starts.
TEST(SpawnParallel, ACeilingOneChildReachesStopsTheOthersAndNoNewChildStarts) {
    // Two gates order the answers. "spent" lets the big child's answer go once both requests are
    // in, while "held" keeps the other child waiting until the run is over.
    auto held = qorva_testkit::make_gate();
    auto spent = qorva_testkit::make_gate();
    LoopbackServer server([held, spent](const Request& sent) {
        // The big answer costs 30 input tokens against a session limit of 20, so this single
        // answer crosses the ceiling. The other child would have cost 2.
        const bool big = first_user_text(sent) == "big";
        Response reply = big ? answer("spent", {}, 30, 0) : answer("never", {}, 1, 1);
        reply.with_gate(big ? spent : held);
        return reply;
    });
    qorva_runtime::Runtime runtime;
    auto ledger = std::make_shared<qorva_agent::engine::SideRequestLedger>();
    auto budget = std::make_shared<qorva_agent::engine::SharedSessionBudget>(
        qorva_agent::budget::SessionBudget(20, std::nullopt));
    // Ties the budget to the ledger the children charge, before any of them is spawned. That link
    // is how one child's spending comes to stop another.
    ledger->open_turn(budget, "s1", std::nullopt);
    AgentSpawner spawner = billing_spawner(server, runtime, ledger);
    std::vector<SubAgentSinkRequest> items;
    for (const char* prompt : {"big", "waiting"})
        items.push_back({request(prompt, prompt)});
    // The big answer comes once both children are asking.
    std::thread opener([&] {
        // Were the big answer sent earlier, the ceiling might be reached before the second child
        // had asked, and the test would no longer show a running child being stopped.
        for (int i = 0; i < 6000 && server.request_count() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        spent->open();
    });
    // No cancel token is passed, so the spending ceiling is the sole cause that can stop the
    // waiting child here.
    const auto results = spawn_parallel(spawner, std::move(items));
    opener.join();
    held->open();
    const std::string cap =
        "Run stopped: budget cap 'per_session_tokens' exceeded (limit 20 tokens, observed 30 "
        "tokens). The session has reached its configured spend ceiling.";
    ASSERT_EQ(results.size(), 2U);
    // The child that crosses the ceiling gets the plain budget message, as its own run ended on
    // it. The one cut off from outside has "Stopped before it finished: " in front of the same
    // message.
    EXPECT_EQ(results[0].stopped, std::optional<std::string>(cap));
    EXPECT_FALSE(results[0].is_error);
    EXPECT_EQ(results[1].stopped, std::optional<std::string>("Stopped before it finished: " + cap));
    EXPECT_FALSE(results[1].is_error) << results[1].text;

    // The ceiling outlasts the parallel call. A child spawned afterwards comes back stopped, and
    // the unchanged request count shows that it was refused before it asked the provider anything.
    const std::size_t asked = server.request_count();
    const SubAgentResult late = spawn_sub_agent(spawner, request("late", "late"));
    EXPECT_EQ(late.stopped, std::optional<std::string>("Stopped before it finished: " + cap));
    EXPECT_EQ(server.request_count(), asked);
}

TEST(SpawnerInterface, TheAllowListModelAndEffortReachTheChild) {
    LoopbackServer server([](const Request&) { return answer("ok"); });
    qorva_runtime::Runtime runtime;
    const AgentSpawner spawner = wire_spawner(server, runtime);
    // Calls through the base interface, the way a delegating tool would, to check that the options
    // given there reach the request on the wire.
    const qorva_tools::delegate::Spawner& as_interface = spawner;
    const auto result = as_interface.spawn(request("d", "run it"),
                                           {{"Bash"}, std::string("other-model"), std::nullopt},
                                           qorva_runtime::CancelToken::never());
    EXPECT_FALSE(result.is_error) << result.text;
    ASSERT_EQ(server.request_count(), 1U);
    EXPECT_EQ(tool_names(server.requests()[0]), std::vector<std::string>{"Bash"});
    // The model named in the options replaces the parent's "test-model" for this child.
    EXPECT_EQ(server.requests()[0].json_body()["model"], "other-model");
}

TEST(DispatchFleet, EveryRequestComesBackAndTooManyIsOneFleetFailure) {
    LoopbackServer server([](const Request& sent) { return answer("done " + first_user_text(sent)); });
    qorva_runtime::Runtime runtime;
    const AgentSpawner spawner = wire_spawner(server, runtime);
    AgentBus bus;
    auto events = bus.subscribe();
    // Only the copy gets the bus. The original spawner stays without one and is used for the
    // refused fleet further down.
    AgentSpawner with_bus = spawner;
    with_bus.with_bus(bus);
    std::vector<SubAgentRequest> requests;
    for (int i = 0; i < 12; ++i) requests.push_back(request("w" + std::to_string(i), "job " + std::to_string(i)));
    auto results = dispatch_fleet(with_bus, "run-1", requests);
    ASSERT_EQ(results.size(), 12U);
    std::vector<std::string> texts;
    for (const auto& r : results) {
        EXPECT_FALSE(r.is_error) << r.text;
        texts.push_back(r.text);
    }
    // Sorted so the check does not rest on the order in which the fleet returns its results. As
    // text, "done job 0" sorts before "done job 1" and "done job 10".
    std::sort(texts.begin(), texts.end());
    EXPECT_EQ(texts.front(), "done job 0");
    // The children's Spawned events name their fleet slot.
    std::vector<std::string> calls;
    for (const auto& e : drain(events))
        if (const auto* s = std::get_if<qorva_agent::agents::Spawned>(&e)) calls.push_back(*s->parent_call_id);
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls.size(), 12U);
    // The slot name is the run id, then the shard, then the position in it, behind the "fleet:"
    // prefix. The 12 children give 12 such events.
    EXPECT_EQ(calls.front(), "fleet:run-1-shard-0-0");

    // One more than the limit of 100. The whole fleet is refused with a single result named
    // "fleet", not with 101 failures, and callers must therefore not expect one result per request
    // in this case.
    std::vector<SubAgentRequest> too_many(101, request("x", "y"));
    const auto refused = dispatch_fleet(spawner, "run-2", too_many);
    EXPECT_EQ(refused, (std::vector<SubAgentResult>{
                           {"fleet", "Fleet dispatch failed: Fleet topology supports at most 100 agents; requested 101",
                            0, 0, 0, 0, 0, true}}));
    // Still the 12 requests of the first fleet, so none of the 101 children was started far enough
    // to ask.
    EXPECT_EQ(server.request_count(), 12U);
}

/// A fleet names every child whatever ends its shard: the finished one with its answer, the
/// failing one with its error, and the one still running as past the limit, or as stopped when
/// the turn is stopped.
TEST(DispatchFleet, EveryChildIsNamedWithItsStatusWhenTheLimitPassesOrTheTurnStops) {
    // Both cases run the same three children and differ in what ends the shard, and so in the
    // status the slow child is given.
    struct Case {
        const char* name;
        bool stop_the_turn;
        std::string slow_status;
    };
    const std::vector<Case> cases{
        {"the shard's limit", false, "Not finished within the fleet's limit of 2s."},
        {"a stop", true, "Stopped before it finished: the turn was stopped."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = qorva_testkit::make_gate();
        LoopbackServer server([held](const Request& sent) {
            const std::string prompt = first_user_text(sent);
            if (prompt == "fail")
                return Response::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"no"}})");
            Response reply = answer("answer to " + prompt);
            if (prompt == "slow") reply.with_gate(held); // answers only once the fleet has ended
            return reply;
        });
        qorva_runtime::Runtime runtime;
        AgentSpawner spawner = wire_spawner(server, runtime);
        AgentBus bus;
        auto events = bus.subscribe();
        spawner.with_bus(bus);
        qorva_runtime::CancelToken stop;
        std::thread stopper;
        if (c.stop_the_turn) {
            stopper = std::thread([&] {
                // Once the quick one has finished and all three have asked, the slow one
                // waiting, the turn is stopped: an answer received is not yet a child finished.
                bool quick_done = false;
                // Both conditions are needed: the Completed event shows that quick's result
                // exists, and three requests show that slow is waiting at the gate. With just one
                // of them the stop could cut off quick or arrive before slow had begun.
                const auto ready = [&] { return quick_done && server.requests().size() >= 3; };
                for (int i = 0; i < 6000 && !ready(); ++i) {
                    // This thread is the sole reader of the bus receiver in the test. Events for
                    // the other children are read and dropped.
                    while (auto event = events.try_recv()) {
                        const auto* completed = std::get_if<qorva_agent::agents::Completed>(&*event);
                        if (completed != nullptr && completed->agent == "quick") quick_done = true;
                    }
                    if (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
                stop.cancel();
            });
        }
        // In the stop case the fleet keeps its ordinary timeout, so the stop comes first. In the
        // other case the limit is 2 seconds, the figure the expected status text prints as "2s",
        // and the token is passed but not cancelled.
        const auto limit = c.stop_the_turn ? std::chrono::nanoseconds(fleet_shard_timeout) : std::chrono::seconds(2);
        auto results = dispatch_fleet(spawner, "run-3", {request("quick", "quick"), request("failing", "fail"),
                                                          request("slow", "slow")},
                                      stop, limit);
        // The thread exists in one case only, hence the test for joinable. The join comes before
        // the ASSERT lines because those return early, and leaving the scope with a joinable
        // thread would end the process.
        if (stopper.joinable()) stopper.join();
        held->open();
        ASSERT_EQ(results.size(), 3U);
        std::map<std::string, SubAgentResult> by_name;
        for (auto& r : results) by_name[r.name] = r;
        // Checks that no child is missing or listed twice. It has to precede the lookups below,
        // since operator[] on a map would add an empty result for a missing name.
        ASSERT_EQ(by_name.size(), 3U);
        EXPECT_EQ(by_name["quick"].text, "answer to quick");
        EXPECT_FALSE(by_name["quick"].is_error);
        EXPECT_FALSE(by_name["quick"].stopped);
        EXPECT_TRUE(by_name["failing"].is_error);
        EXPECT_TRUE(by_name["failing"].text.starts_with("Sub-agent error: ")) << by_name["failing"].text;
        EXPECT_FALSE(by_name["slow"].is_error) << by_name["slow"].text;
        EXPECT_EQ(by_name["slow"].stopped, std::optional<std::string>(c.slow_status));
        const std::string shown = qorva_agent::spawn_tool::format_results(results);
        EXPECT_NE(shown.find("## quick [OK]\nanswer to quick\n"), std::string::npos) << shown;
        EXPECT_NE(shown.find("## failing [ERROR]"), std::string::npos) << shown;
        EXPECT_NE(shown.find("## slow [STOPPED]\n" + c.slow_status), std::string::npos) << shown;
    }
}

/// A child granted Bash under a parent whose posture asks before Bash, with nobody to answer.
TEST(ChildApproval, AMutatingCallTheParentWouldAskAboutIsDeniedWithNoOneToAsk) {
    // The shell has to work out 6 * 7, so "ran-42" can appear only in the output of a command that
    // ran. The command text itself, echoed in a refusal, would not contain it.
    LoopbackServer server([&](const Request& sent) {
        if (last_tool_results(sent).empty())
            return answer("", {{"toolu_1", "Bash", json{{"command", "echo ran-$((6 * 7))"}}}});
        return answer("finished");
    });
    qorva_runtime::Runtime runtime;
    struct Run {
        std::vector<json> results;
        bool ran = false;
    };
    // Runs one child with the given auto-approve setting and returns the tool results it sent back
    // to the provider. Both runs share the server, so requests are counted relative to the number
    // before.
    auto run_with = [&](bool auto_approve) {
        // An empty stream is at its end from the first read, which is how these tests model a
        // terminal with nobody at it.
        std::istringstream nobody;
        std::ostringstream asked;
        qorva_agent::orchestration::TurnNodeExecutorOptions options;
        options.terminal_in = &nobody;
        options.terminal_err = &asked;
        auto approval = std::make_shared<qorva_agent::engine::ApprovalSettings>();
        approval->terminal.auto_approve = auto_approve;
        AgentSpawner spawner = wire_spawner(server, runtime);
        spawner.with_child_wiring(
            {std::make_shared<qorva_agent::orchestration::TurnNodeExecutorFactory>(runtime, options),
             std::make_shared<qorva_agent::orchestration::GraphOrchestration>(runtime), approval,
             nullptr});
        const auto before = server.request_count();
        const auto result = spawner.spawn(request("d", "make a marker"), {{"Bash"}},
                                          qorva_runtime::CancelToken::never());
        EXPECT_FALSE(result.is_error) << result.text;
        EXPECT_EQ(server.request_count(), before + 2);
        // The child's second and last request carries the result of the Bash call, whether the
        // call ran or was refused.
        auto results = last_tool_results(server.requests().back());
        const bool ran = !results.empty() && results[0].dump().find("ran-42") != std::string::npos;
        return Run{std::move(results), ran};
    };
    // The refusal goes to the child's model as an error result, and the child then finishes
    // normally. That is why run_with expects no error from the child in either run.
    const Run denied = run_with(false);
    ASSERT_EQ(denied.results.size(), 1U);
    EXPECT_EQ(denied.results[0]["is_error"], true) << denied.results[0].dump();
    EXPECT_EQ(denied.results[0]["content"],
              "Refused: this call needs the user's answer and no one can be asked.");
    EXPECT_FALSE(denied.ran);

    const Run allowed = run_with(true);
    ASSERT_EQ(allowed.results.size(), 1U);
    EXPECT_NE(allowed.results[0]["is_error"], true) << allowed.results[0].dump();
    EXPECT_TRUE(allowed.ran);
}

// A workflow stage's child whose call did not run, for want of an executor or of anyone to ask,
// failed: its run must not report work that did not happen. A call that ran and failed (a Read
// that finds no file) is an ordinary answer, and a spawner that answers such calls keeps the
// child's answer as it is.
TEST(ChildWiring, AChildWhoseCallsDidNotRunFailsWhereTheSpawnerSaysSo) {
    // The prompt picks the call: "mark" leads to Bash, anything else to a Read of a file that does
    // not exist. Once a tool result is present, the child answers "finished".
    LoopbackServer server([&](const Request& sent) {
        if (last_tool_results(sent).empty()) {
            const std::string prompt = first_user_text(sent);
            if (prompt == "mark")
                return answer("", {{"toolu_1", "Bash", json{{"command", "echo ran-$((6 * 7))"}}}});
            return answer("", {{"toolu_1", "Read", json{{"file_path", "no-such-notes.txt"}}}});
        }
        return answer("finished");
    });
    qorva_runtime::Runtime runtime;
    // None leaves the runners, the orchestration and the approval unset. NobodyToAsk installs all
    // three but declares that questions cannot be answered.
    enum class Runners : std::uint8_t { None, NobodyToAsk };
    struct Case {
        const char* name;
        Runners runners;
        bool auto_approve;
        UnrunCalls unrun;
        const char* prompt;
        std::vector<std::string> tools;
        bool failed;
        std::string line; ///< what the failed child's text ends with
    };
    // Neighbouring cases differ in one setting. The first two change only how unrun calls are
    // treated, the third and fourth only auto-approval. The last one is a call that did run and
    // failed, which must not fail the child even under FailTheChild.
    const std::vector<Case> cases{
        {"no executor", Runners::None, false, UnrunCalls::FailTheChild, "read", {}, true,
         "Tool 'Read' did not run: no tool executor is installed."},
        {"no executor, answered", Runners::None, false, UnrunCalls::Answer, "read", {}, false, ""},
        {"nobody to ask", Runners::NobodyToAsk, false, UnrunCalls::FailTheChild, "mark", {"Bash"}, true,
         "Tool 'Bash' did not run: it needed an answer and nobody could be asked."},
        {"auto-approved", Runners::NobodyToAsk, true, UnrunCalls::FailTheChild, "mark", {"Bash"}, false, ""},
        {"a read that finds nothing", Runners::NobodyToAsk, false, UnrunCalls::FailTheChild, "read", {}, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qorva_agent::orchestration::TurnNodeExecutorOptions options;
        options.questions = qorva_agent::orchestration::TurnNodeExecutorOptions::Questions::NobodyToAsk;
        // The configuration's default allow list lets the reads through.
        auto approval = std::make_shared<qorva_agent::engine::ApprovalSettings>();
        // Bash is not on this list, so it runs only when auto_approve is set. Otherwise it needs
        // an answer that nobody can give.
        approval->terminal = qorva_agent::engine::TerminalApproval::from_config(c.auto_approve, {"Read", "Grep", "Glob"});
        ChildWiring wiring;
        if (c.runners == Runners::NobodyToAsk) {
            wiring.tool_runners = std::make_shared<qorva_agent::orchestration::TurnNodeExecutorFactory>(runtime, options);
            wiring.orchestration = std::make_shared<qorva_agent::orchestration::GraphOrchestration>(runtime);
            wiring.approval = approval;
        }
        wiring.unrun_calls = c.unrun;
        AgentSpawner spawner = wire_spawner(server, runtime);
        spawner.with_child_wiring(std::move(wiring));
        const auto result = spawner.spawn(request("stage", c.prompt), {c.tools}, qorva_runtime::CancelToken::never());
        EXPECT_EQ(result.is_error, c.failed) << result.text;
        if (c.failed) {
            // The child's own answer is kept, and the reason follows it after a blank line, so a
            // reader sees both what the child claimed and which call did not run.
            EXPECT_EQ(result.text, "finished\n\n" + c.line);
        } else {
            EXPECT_EQ(result.text, "finished");
        }
    }
}

/// Runners that answer every call "ok" at once, except Bash, which runs until its phase is
/// stopped.
class BashUntilStopped final : public qorva_agent::engine::ToolPhaseRunnerFactory {
public:
    // Shared with each runner that make() creates and read by the test from another thread, hence
    // the shared pointer and the atomic.
    std::shared_ptr<std::atomic<bool>> bash_started = std::make_shared<std::atomic<bool>>(false);

    // Gives the runner the cancel token of its phase, which is what later ends the wait in the
    // Bash call.
    std::shared_ptr<qorva_agent::engine::ToolPhaseRunner> make(qorva_agent::engine::ToolPhaseContext context) const override {
        return std::make_shared<Runner>(context.cancel, bash_started);
    }

private:
    class Runner final : public qorva_agent::engine::ToolPhaseRunner {
    public:
        Runner(qorva_runtime::CancelToken cancel, std::shared_ptr<std::atomic<bool>> started)
            : m_cancel(std::move(cancel)), m_started(std::move(started)) {}
        std::expected<qorva_agent::engine::ToolPhaseOutcome, std::string>
        run_node_tools(const qorva_agent::engine::ToolPhaseCalls& phase) override {
            qorva_agent::engine::ToolPhaseResults results;
            // Calls are handled one after another, so a call listed behind a Bash in the same
            // phase would wait until the stop as well.
            for (const auto& call : phase.calls) {
                const bool bash = call.name == "Bash";
                if (bash) {
                    // Set before the wait: the test cancels only after seeing this flag, so the
                    // other way round the runner would block until the test's polling ran out.
                    m_started->store(true);
                    m_cancel.wait();
                }
                results.results.push_back({{call.id, bash ? "cut by the stop" : "ok", bash}, {}});
                // One directive is added per result, which keeps the two lists at the same length
                // and in step.
                results.directives.emplace_back();
            }
            return results;
        }

    private:
        qorva_runtime::CancelToken m_cancel;
        std::shared_ptr<std::atomic<bool>> m_started;
    };
};

// A child stopped in its Bash call comes back with what it did: its requests as its turns, the
// file it wrote and the command it was running.
TEST(SpawnParallel, AChildStoppedInItsCommandSaysWhatItWroteAndWasRunning) {
    // The first answer asks for a Write and the second for a Bash call. Each costs 1000 tokens in
    // and 100 out, so the totals show whether the second, unfinished turn was counted.
    LoopbackServer server([](const Request& sent) {
        if (last_tool_results(sent).empty())
            return answer("", {{"toolu_1", "Write", json{{"file_path", "notes.txt"}, {"content", "x"}}}}, 1000, 100);
        return answer("", {{"toolu_2", "Bash", json{{"command", "sleep 30"}}}}, 1000, 100);
    });
    qorva_runtime::Runtime runtime;
    auto runners = std::make_shared<BashUntilStopped>();
    ChildWiring wiring;
    wiring.tool_runners = runners;
    AgentSpawner spawner = wire_spawner(server, runtime);
    spawner.with_child_wiring(std::move(wiring));
    std::vector<SubAgentSinkRequest> items;
    // Write and Bash must be granted explicitly, since an empty list would give the child just the
    // read-only tools. No call id and no sink are passed.
    items.push_back({request("writer", "write then run"), std::nullopt, nullptr, SpawnOptions{{"Write", "Bash"}}});
    qorva_runtime::CancelToken stop;
    std::thread stopper([&] {
        for (int i = 0; i < 6000 && !runners->bash_started->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.cancel();
    });
    const auto results = spawn_parallel(spawner, std::move(items), stop);
    stopper.join();
    ASSERT_EQ(results.size(), 1U);
    // The runner above answers "ok" without touching the disk, so the written file is reported
    // from the child's calls and their results, not from the file system.
    EXPECT_EQ(results[0].stopped, std::optional<std::string>("Stopped before it finished: the turn was stopped.\n"
                                                             "Files it wrote: notes.txt.\nIt was running: sleep 30"));
    // The turn cut off in its Bash call counts too, because its request was answered: 2 turns, 2 x
    // 1000 tokens in and 2 x 100 out.
    EXPECT_EQ(results[0].turns, 2U);
    EXPECT_EQ(results[0].input_tokens, 2000U);
    EXPECT_NE(qorva_agent::spawn_tool::format_results(results).find("[turns: 2 | tokens: 2000 in / 200 out]"),
              std::string::npos);
}

/// A parent's bound: whatever the request names, a child gets only what its parent may use, and
/// its answer says what was withheld.
TEST(ParentToolBound, AChildNeverGetsAToolItsParentLacks) {
    LoopbackServer server([](const Request&) { return answer("ok"); });
    qorva_runtime::Runtime runtime;
    struct Case {
        std::optional<std::vector<std::string>> parent; ///< absent: no bound set
        std::vector<std::string> asked;
        std::vector<std::string> offered;
        std::string withheld; ///< empty: no line
    };
    // With no tools asked for, the default three are bounded in the same way, leaving Read and
    // withholding Grep and Glob. In the last case nothing is left, and the child runs without
    // tools instead of falling back to the defaults.
    const std::vector<Case> cases = {
        {std::vector<std::string>{"Read", "Spawn", "Delegate"}, {"Write", "Bash", "Read"}, {"Read"}, "Write, Bash"},
        {std::vector<std::string>{"Read", "Spawn", "Delegate"}, {}, {"Read"}, "Grep, Glob"},
        {std::vector<std::string>{"Read", "Write", "Edit", "Bash", "Grep", "Glob", "Spawn"}, {"Write"}, {"Write"}, ""},
        {std::nullopt, {"Write", "Bash"}, {"Write", "Bash"}, ""},
        {std::vector<std::string>{"Spawn"}, {"Write"}, {}, "Write"},
    };
    for (const auto& c : cases) {
        AgentSpawner spawner = wire_spawner(server, runtime);
        auto bound = std::make_shared<ParentToolBound>();
        // For the case without a parent list the bound is still wired in but never limited, and
        // such a bound must let every requested tool through.
        if (c.parent) bound->limit_to(*c.parent);
        ChildWiring wiring;
        wiring.tool_bound = bound;
        spawner.with_child_wiring(std::move(wiring));
        const auto before = server.request_count();
        const auto result = spawner.spawn(request("scan", "look"), {c.asked}, qorva_runtime::CancelToken::never());
        EXPECT_FALSE(result.is_error) << result.text;
        ASSERT_EQ(server.request_count(), before + 1);
        EXPECT_EQ(tool_names(server.requests().back()), c.offered);
        if (c.withheld.empty()) {
            EXPECT_EQ(result.text, "ok");
        } else {
            EXPECT_EQ(result.text, "ok\n\nTools withheld from sub-agent 'scan' because its parent may not use them: " +
                                       c.withheld + ".");
        }
    }
}

/// A child's "always" on the line prompt is the child's: its parent and its siblings are still
/// asked, while what the parent granted covers every child.
TEST(ChildApproval, AChildsAlwaysStaysWithTheChild) {
    // Each child calls Bash twice, one reply after the other.
    LoopbackServer server([&](const Request& sent) {
        // Requests are told apart by their message count: 1 for the first, 3 after one tool turn,
        // 5 after two. Each child thus makes three requests and two Bash calls.
        const auto messages = sent.json_body().at("messages").size();
        if (messages == 1) return answer("", {{"toolu_1", "Bash", json{{"command", "true"}}}});
        if (messages == 3) return answer("", {{"toolu_2", "Bash", json{{"command", "true"}}}});
        return answer("finished");
    });
    qorva_runtime::Runtime runtime;
    // One approval state serves as the parent of all three children in turn, so anything a child
    // leaked into it would show in the next one.
    auto parent = std::make_shared<qorva_agent::engine::ApprovalSettings>();
    // Spawns a child whose terminal holds the given answers, and returns everything it was asked.
    // The returned text is how the checks below count the questions.
    auto spawn_answering = [&](std::string name, std::string answers) {
        std::istringstream in(answers);
        std::ostringstream asked;
        const AgentSpawner spawner = asking_spawner(server, runtime, in, asked, parent);
        const auto result = spawner.spawn(request(name, "run"), {{"Bash"}}, qorva_runtime::CancelToken::never());
        EXPECT_FALSE(result.is_error) << result.text;
        return asked.str();
    };
    // The child's own "always" covers its second call.
    const std::string first = spawn_answering("one", "a\n");
    EXPECT_NE(first.find("[tool] sub-agent 'one' asks: Bash("), std::string::npos) << first;
    // Searches again from just past the first "[tool]". Finding none means a single question for
    // two calls, so the "a" given to the first also covered the second.
    EXPECT_EQ(first.find("[tool]", first.find("[tool]") + 1), std::string::npos) << first;
    {
        std::lock_guard lock(parent->mutex);
        EXPECT_FALSE(parent->terminal.allows("Bash"));
        EXPECT_TRUE(parent->terminal.allowed.empty());
    }
    // A sibling is asked: the first child's "always" was not the parent's.
    const std::string sibling = spawn_answering("two", "y\ny\n");
    EXPECT_NE(sibling.find("[tool] sub-agent 'two' asks: Bash("), std::string::npos) << sibling;
    // The parent's grant covers its children: no question.
    {
        // The mutex guards the settings while they are changed, and the block ends the lock before
        // the next child is spawned.
        std::lock_guard lock(parent->mutex);
        parent->terminal.allowed.insert("Bash");
    }
    // The third child has no answers to read, so its calls can succeed only through the parent's
    // grant.
    const std::string covered = spawn_answering("three", "");
    EXPECT_EQ(covered.find("[tool]"), std::string::npos) << covered;
    // Three children with three requests each.
    EXPECT_EQ(server.request_count(), 9U);
}

/// A child asks the host through a layer of the parent's registry: the front end answers it where
/// it answers the parent's calls, and its "always" stays with the child.
TEST(ChildApproval, AChildsHostAlwaysStaysWithTheChild) {
    auto parent = std::make_shared<qorva_agent::engine::ApprovalSettings>();
    auto registry = std::make_shared<qorva_protocol::ApprovalRegistry>(std::chrono::seconds(300));
    parent->host_attached = true;
    parent->host_registry = registry;
    auto child = qorva_agent::engine::ApprovalSettings::layer_over(parent);
    ASSERT_TRUE(child->host_registry);
    EXPECT_NE(child->host_registry, registry);
    EXPECT_TRUE(child->host_attached);
    // The layer has its own registry and its own grants but uses the very same mutex as the
    // parent, so locking either one guards both.
    EXPECT_EQ(&child->mutex, &parent->mutex);
    auto reply = child->host_registry->register_call("k1", qorva_protocol::ToolCategory::Edit, "Write");
    // The approval is given on the parent's registry for a call registered with the child's. It
    // has to travel down to the child by its key, which is what the wait below confirms.
    registry->approve("k1", qorva_protocol::ApprovalScope::always(), std::nullopt);
    ASSERT_TRUE(reply.recv_for(std::chrono::seconds(30), qorva_runtime::CancelToken::never()));
    EXPECT_TRUE(child->host_registry->is_always_allowed("Write"));
    // The "always" was given through the parent's registry, yet it must be recorded in the child's
    // alone. Otherwise one child's grant would open the tool to its siblings.
    EXPECT_FALSE(registry->is_always_allowed("Write"));
}

/// With several children waiting, each terminal question says which child asks.
TEST(ChildApproval, TheQuestionNamesTheChildAndItsAgent) {
    LoopbackServer server([&](const Request& sent) {
        if (last_tool_results(sent).empty())
            return answer("", {{"toolu_1", "Bash", json{{"command", "true"}}}});
        return answer("finished");
    });
    qorva_runtime::Runtime runtime;
    std::istringstream nobody;
    std::ostringstream asked;
    // The approval settings are new and grant nothing, so the Bash call has to raise a question
    // even though the empty input cannot answer it.
    const AgentSpawner spawner =
        asking_spawner(server, runtime, nobody, asked, std::make_shared<qorva_agent::engine::ApprovalSettings>());
    qorva_tools::delegate::SpawnOptions with_agent;
    with_agent.allowed_tools = {"Bash"};
    with_agent.agent = "debugger";
    (void)spawner.spawn(request("fix-it", "run"), with_agent, qorva_runtime::CancelToken::never());
    // An agent name in the options is added in brackets after the child's name. Without one the
    // question shows the child's name alone, as the test of the line prompt expects.
    EXPECT_NE(asked.str().find("[tool] sub-agent 'fix-it' (agent debugger) asks: Bash("), std::string::npos)
        << asked.str();
}

} // namespace
