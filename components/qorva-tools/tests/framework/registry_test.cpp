/*
 * Drives `ToolRegistry` with fake tools to pin down three things it keeps in step: the ordered
 * list of tools, the lookup by name, and one circuit breaker per name. Registering, replacing and
 * retaining change the list, and the tests then compare order, lookup and breaker state. Recorded
 * call results move a breaker between closed, open and half-open. Tests that depend on elapsed
 * time hand the registry a fake clock and advance it between calls; the last test reads and
 * registers from two threads at once.
 */
#include <qorva_testkit/clock.hpp>
#include <qorva_tools/framework/registry.hpp>

#include "framework/fake_tools.hpp"
#include <qorva_types/tool_definition.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace {

using nlohmann::json;
using qorva_config::CircuitState;
using qorva_tools::CallOutcome;
using qorva_tools::ToolRegistry;
using qorva_tools_test::PlainTool;
using std::chrono::seconds;
using Names = std::vector<std::string>;

// A tool that reports itself unavailable. `register_tool` skips it, while `register_replacing`
// takes it regardless, and the tests rely on both.
class Unavailable final : public PlainTool {
public:
    Unavailable() : PlainTool("spotify_search") {}
    bool is_available() const override { return false; }
};

TEST(ToolRegistryTest, KeepsRegistrationOrderAndBuildsDefinitionsInIt) {
    ToolRegistry registry;
    EXPECT_TRUE(registry.empty());
    EXPECT_TRUE(registry.definitions().empty());
    registry.register_tool(std::make_unique<PlainTool>("Read", "reads"));
    registry.register_tool(std::make_unique<PlainTool>("Bash", "runs"));
    registry.register_tool(std::make_unique<PlainTool>("Glob", "globs"));
    EXPECT_EQ(registry.tool_names(), (Names{"Read", "Bash", "Glob"}));
    const auto definitions = registry.definitions();
    ASSERT_EQ(definitions.size(), 3u);
    // Index 1 is the second tool registered. The schema comes from the fake tool, so this
    // comparison also covers the copy of name, description and schema into the definition.
    EXPECT_EQ(
        definitions[1],
        (qorva_types::ToolDefinition{
            "Bash", "runs", {{"type", "object"}, {"required", json::array({"path"})}}, false}));
    EXPECT_EQ(registry.size(), 3u);
}

TEST(ToolRegistryTest, RetainOnlyKeepsTheNamedToolsInOrderAndTheirBreakers) {
    ToolRegistry registry;
    for (const char* name : {"Read", "Bash", "Glob", "Read", "Write"})
        registry.register_tool(std::make_unique<PlainTool>(name));
    // Three failures are enough to open a breaker. They are recorded back to back, well inside the
    // 30 s window, so no fake clock is needed here.
    for (int i = 0; i < 3; ++i) registry.record_result("Glob", CallOutcome::Failed);
    ASSERT_TRUE(registry.is_circuit_open("Glob"));
    // The order of this list has no effect: the tools stay in registration order. Both tools named
    // "Read" are kept, and a name without a tool is ignored.
    const Names keep{"Glob", "Read", "NotThere"};
    registry.retain_only(keep);
    EXPECT_EQ(registry.tool_names(), (Names{"Read", "Glob", "Read"}));
    EXPECT_EQ(registry.find("Bash"), nullptr);
    EXPECT_TRUE(registry.is_circuit_open("Glob"));
    // An empty list keeps nothing; it does not mean "no filter".
    registry.retain_only(Names{});
    EXPECT_TRUE(registry.empty());
}

TEST(ToolRegistryTest, UnavailableToolIsNotRegisteredAndHasNoBreaker) {
    ToolRegistry registry;
    registry.register_tool(std::make_unique<Unavailable>());
    registry.register_tool(nullptr);
    EXPECT_TRUE(registry.tool_names().empty());
    EXPECT_TRUE(registry.definitions().empty());
    // A name without a breaker counts as not open, so this call alone cannot tell an unknown tool
    // from a healthy one. `circuit_state` can: it gives no value for the unknown one. Recording a
    // result must not create a breaker either.
    EXPECT_FALSE(registry.is_circuit_open("spotify_search"));
    EXPECT_EQ(registry.circuit_state("spotify_search"), std::nullopt);
    registry.record_result("spotify_search", CallOutcome::Failed); // ignored
    EXPECT_EQ(registry.circuit_state("spotify_search"), std::nullopt);
}

// Names match byte for byte, including case and a trailing space. A second tool of the same name
// stays in the list and in the definitions, but `find` goes on answering with the first.
TEST(ToolRegistryTest, LookupIsExactAndFindsTheFirstOfTwoToolsWithOneName) {
    qorva_testkit::FakeClock clock;
    ToolRegistry registry(clock);
    registry.register_tool(std::make_unique<PlainTool>("Dup", "first"));
    registry.register_tool(std::make_unique<PlainTool>("Other"));
    registry.register_tool(std::make_unique<PlainTool>("Dup", "second"));
    EXPECT_EQ(registry.tool_names(), (Names{"Dup", "Other", "Dup"}));
    EXPECT_EQ(registry.definitions().size(), 3u);
    ASSERT_NE(registry.find("Dup"), nullptr);
    EXPECT_EQ(registry.find("Dup")->description(), "first");
    EXPECT_EQ(registry.find("dup"), nullptr);
    EXPECT_EQ(registry.find("Dup "), nullptr);
    EXPECT_FALSE(registry.contains("Missing"));

    // One breaker for the name: failures of "either" tool add up.
    for (int i = 0; i < 3; ++i) {
        registry.record_result("Dup", CallOutcome::Failed);
    }
    EXPECT_TRUE(registry.is_circuit_open("Dup"));
    EXPECT_FALSE(registry.is_circuit_open("Other"));
}

// If a repeated registration made a new breaker, a failing tool could close its circuit just by
// being registered again.
TEST(ToolRegistryTest, RegisteringANameAgainKeepsItsBreakerState) {
    qorva_testkit::FakeClock clock;
    ToolRegistry registry(clock);
    registry.register_tool(std::make_unique<PlainTool>("Dup"));
    for (int i = 0; i < 3; ++i) {
        registry.record_result("Dup", CallOutcome::Failed);
    }
    registry.register_tool(std::make_unique<PlainTool>("Dup"));
    EXPECT_TRUE(registry.is_circuit_open("Dup"));
}

TEST(ToolRegistryTest, RegisterReplacingMovesTheNameToTheEndAndKeepsAnOpenBreaker) {
    qorva_testkit::FakeClock clock;
    ToolRegistry registry(clock);
    registry.register_tool(std::make_unique<PlainTool>("first"));
    registry.register_tool(std::make_unique<PlainTool>("send_message", "placeholder"));
    registry.register_tool(std::make_unique<PlainTool>("third"));
    // Shared ownership, taken before the replacement, keeps the old tool alive after the registry
    // has let go of it.
    auto held = registry.find("send_message");
    for (int i = 0; i < 3; ++i) {
        registry.record_result("send_message", CallOutcome::Failed);
    }

    registry.register_replacing(std::make_unique<PlainTool>("send_message", "channels"));

    EXPECT_EQ(registry.tool_names(), (Names{"first", "third", "send_message"}));
    EXPECT_EQ(registry.find("send_message")->description(), "channels");
    // The breaker belongs to the name, not to the tool object, so the new tool starts with the
    // circuit its predecessor opened.
    EXPECT_EQ(registry.circuit_state("send_message"), CircuitState::Open);
    EXPECT_TRUE(registry.is_circuit_open("send_message"));
    // A caller that found the old tool can still finish with it.
    EXPECT_EQ(held->description(), "placeholder");
}

TEST(ToolRegistryTest, RegisterReplacingDropsEveryToolOfTheNameAndIgnoresAvailability) {
    ToolRegistry registry;
    registry.register_tool(std::make_unique<PlainTool>("a"));
    registry.register_tool(std::make_unique<PlainTool>("spotify_search"));
    registry.register_tool(std::make_unique<PlainTool>("b"));
    registry.register_tool(std::make_unique<PlainTool>("spotify_search"));
    // Both earlier tools of this name go and a single one is added at the end, even though it says
    // it is unavailable.
    registry.register_replacing(std::make_unique<Unavailable>());
    EXPECT_EQ(registry.tool_names(), (Names{"a", "b", "spotify_search"}));
    // A fresh name gets a fresh breaker.
    registry.register_replacing(std::make_unique<PlainTool>("new"));
    // Closed is a real state and differs from the empty answer for a name that has no breaker.
    EXPECT_EQ(registry.circuit_state("new"), CircuitState::Closed);
}

/// The first listed tool of `name`, found by walking the list: what `find` must answer.
std::shared_ptr<const qorva_tools::Tool> first_listed(const ToolRegistry& registry,
                                                      std::string_view name) {
    // The shared pointer itself is returned, so comparing it with the result of `find` checks for
    // the same object. Two tools with equal names would not pass for each other.
    for (const auto& tool : registry.tools())
        if (tool->name() == name) return tool;
    return nullptr;
}

// Each step changes which tool is first for some name or where it stands in the list, and the
// lookup must follow. A name with no tool has to give null on both sides.
TEST(ToolRegistryTest, TheNameIndexAgreesWithTheListThroughEveryChange) {
    ToolRegistry registry;
    const Names every{"a", "b", "c", "d", "gone"};
    const auto agrees = [&](std::string_view step) {
        for (const auto& name : every)
            EXPECT_EQ(registry.find(name), first_listed(registry, name)) << step << " " << name;
    };
    registry.register_tool(std::make_unique<PlainTool>("a", "a1"));
    registry.register_tool(std::make_unique<PlainTool>("b", "b1"));
    registry.register_tool(std::make_unique<PlainTool>("a", "a2"));
    registry.register_tool(std::make_unique<Unavailable>());
    agrees("registered");
    EXPECT_EQ(registry.find("a")->description(), "a1");
    // Removes "a1" and "a2" together, leaving "b1" and then "a3". The later "a4" must not take
    // over from "a3".
    registry.register_replacing(std::make_unique<PlainTool>("a", "a3"));
    agrees("replaced");
    EXPECT_EQ(registry.find("a")->description(), "a3");
    registry.register_tool(std::make_unique<PlainTool>("a", "a4"));
    registry.register_tool(std::make_unique<PlainTool>("c"));
    registry.register_tool(std::make_unique<PlainTool>("gone"));
    agrees("added after a replacement");
    EXPECT_EQ(registry.find("a")->description(), "a3");
    // Dropping "b" from the front moves the tools behind it up by one, and "gone" disappears from
    // the end. The lookup has to reflect both the new positions and the missing names.
    registry.retain_only(Names{"a", "c"});
    agrees("retained");
    EXPECT_EQ(registry.find("b"), nullptr);
    EXPECT_EQ(registry.find("gone"), nullptr);
    registry.register_tool(std::make_unique<PlainTool>("b", "b2"));
    registry.register_replacing(std::make_unique<PlainTool>("d"));
    agrees("registered again");
    EXPECT_EQ(registry.find("b")->description(), "b2");
    EXPECT_EQ(registry.tool_names(), (Names{"a", "a", "c", "b", "d"}));
}

/// One step of a breaker timeline: move the clock to `at` seconds, then act.
struct Step {
    enum Action { Fail, Succeed, AskOpen } action;
    int at;
    bool expect_open = false; ///< for AskOpen
};

// The final state is read after the last step without moving the clock again.
struct TimelineCase {
    std::string label;
    std::vector<Step> steps;
    CircuitState final_state;
};

// Covers the rules of the breaker: three failures within 30 s open it, it stays open for 60 s,
// then it is half-open and lets calls through. In half-open a single failure opens it again and a
// success closes it.
TEST(ToolBreakerTest, Timelines) {
    // The window includes its edge: with failures at 0, 10 and 30 the first is exactly 30 s old
    // and counts, but at 0, 20 and 31 it is 31 s old and two remain. A reopening at 70 starts a
    // new 60 s, so 129 is still open and 130 is not. A failure at 50 while open does not extend
    // the time: the breaker opened at 0 still turns half-open at 60, not at 110.
    const std::vector<TimelineCase> cases = {
        {"three failures inside 30 s open",
         {{Step::Fail, 0}, {Step::Fail, 10}, {Step::Fail, 29}, {Step::AskOpen, 29, true}},
         CircuitState::Open},
        {"a failure exactly 30 s old still counts",
         {{Step::Fail, 0}, {Step::Fail, 10}, {Step::Fail, 30}, {Step::AskOpen, 30, true}},
         CircuitState::Open},
        {"the first failure aged out",
         {{Step::Fail, 0}, {Step::Fail, 20}, {Step::Fail, 31}, {Step::AskOpen, 31, false}},
         CircuitState::Closed},
        {"a success between failures restarts the count",
         {{Step::Fail, 0},
          {Step::Fail, 1},
          {Step::Succeed, 2},
          {Step::Fail, 3},
          {Step::AskOpen, 3, false},
          {Step::Fail, 4},
          {Step::Fail, 5},
          {Step::AskOpen, 5, true}},
         CircuitState::Open},
        {"open until 60 s, then half-open, and a failure reopens for another 60 s",
         {{Step::Fail, 0},
          {Step::Fail, 0},
          {Step::Fail, 0},
          {Step::AskOpen, 59, true},
          {Step::AskOpen, 60, false},
          {Step::AskOpen, 61, false},
          {Step::Fail, 70},
          {Step::AskOpen, 70, true},
          {Step::AskOpen, 129, true},
          {Step::AskOpen, 130, false}},
         CircuitState::HalfOpen},
        {"a success in half-open closes",
         {{Step::Fail, 0},
          {Step::Fail, 0},
          {Step::Fail, 0},
          {Step::AskOpen, 60, false},
          {Step::Succeed, 61},
          {Step::AskOpen, 61, false},
          {Step::Fail, 62},
          {Step::Fail, 63},
          {Step::AskOpen, 63, false}},
         CircuitState::Closed},
        {"a failure while open moves neither the state nor the opening time",
         {{Step::Fail, 0},
          {Step::Fail, 0},
          {Step::Fail, 0},
          {Step::Fail, 50},
          {Step::AskOpen, 59, true},
          {Step::AskOpen, 60, false}},
         CircuitState::HalfOpen},
        {"a success while open closes at once",
         {{Step::Fail, 0},
          {Step::Fail, 0},
          {Step::Fail, 0},
          {Step::Succeed, 5},
          {Step::AskOpen, 5, false}},
         CircuitState::Closed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case gets its own clock and registry so that no failures carry over. The clock is
        // declared first and so outlives the registry that was built with it.
        qorva_testkit::FakeClock clock;
        ToolRegistry registry(clock);
        registry.register_tool(std::make_unique<PlainTool>("t"));
        int now = 0;
        for (const auto& step : c.steps) {
            ASSERT_GE(step.at, now);
            // The clock moves by differences: going from a step at 10 to one at 29 advances it by
            // 19 s, and two steps at the same second advance it by nothing.
            clock.advance(seconds(step.at - now));
            now = step.at;
            switch (step.action) {
            case Step::Fail:
                registry.record_result("t", CallOutcome::Failed);
                break;
            case Step::Succeed:
                registry.record_result("t", CallOutcome::Succeeded);
                break;
            case Step::AskOpen:
                EXPECT_EQ(registry.is_circuit_open("t"), step.expect_open)
                    << "at " << step.at << " s";
                break;
            }
        }
        EXPECT_EQ(registry.circuit_state("t"), c.final_state);
    }
}

TEST(ToolRegistryTest, ToolsAddedWhileOthersReadAppearToLaterLookups) {
    ToolRegistry registry;
    registry.register_tool(std::make_unique<PlainTool>("Read"));
    // The flag and the registry are declared before the thread, so both still exist while it runs.
    std::atomic<bool> stop{false};
    std::jthread reader([&] {
        while (!stop.load()) {
            // A fatal assertion in the lambda returns from the lambda only: it ends the reader,
            // and the registering loop carries on.
            ASSERT_NE(registry.find("Read"), nullptr);
            (void)registry.is_circuit_open("Read");
            (void)registry.definitions();
        }
    });
    for (int i = 0; i < 200; ++i) {
        registry.register_tool(std::make_unique<PlainTool>("mcp__srv__t" + std::to_string(i)));
        // Writes to the breaker the reader is asking about, so breaker access overlaps as well as
        // changes to the list.
        registry.record_result("Read", CallOutcome::Succeeded);
    }
    // The reader loops until it sees this flag, so it has to be set before `join`, which would
    // otherwise wait forever. The thread's own stop token is not used.
    stop = true;
    reader.join();
    // The first tool plus the 200 added in the loop; none may be lost to the concurrent reads.
    EXPECT_EQ(registry.size(), 201u);
    EXPECT_NE(registry.find("mcp__srv__t199"), nullptr);
}

} // namespace
