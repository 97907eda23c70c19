/*
 * Checks which of two optional closures a ClosureDispatcher calls, one taking only a name and
 * input and the other also a context, and how a closure made from a core registry finds its tool.
 * The recording closures append a Seen entry to a vector owned by the test and answer with a
 * success or an error carrying their own prefix, so both the output and the vectors show which one
 * ran. The last two tests use real registry dispatch instead and read the choice from the tool's
 * output text.
 */
#include <qorva_tools/framework/dispatcher.hpp>
#include <qorva_tools/framework/registry.hpp>

#include "framework/fake_tools.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using qorva_tools::ClosureDispatcher;
using qorva_tools::DispatcherKind;
using qorva_tools::ToolContext;
using qorva_tools::ToolOutput;

/// What a dispatcher function saw.
struct Seen {
    std::string function;
    std::string name;
    json input;
    // Empty for a plain call and for a detached context alike, so it cannot tell those two apart.
    std::string call_id;
    bool cancelled = false;
    // Kept for comparing addresses only. A context made inside `dispatch` need not outlive that
    // call, so this must not be dereferenced afterwards.
    const qorva_runtime::CancelToken* token = nullptr;
};

// The closure holds the vector by reference, so the vector has to outlive the dispatcher; the
// tests declare it first for that reason.
ClosureDispatcher::PlainFunction plain_into(std::vector<Seen>& seen) {
    return [&seen](std::string name, json input) {
        seen.push_back({"plain", name, input, "", false, nullptr});
        return ToolOutput::success("plain:" + name);
    };
}

ClosureDispatcher::ContextFunction context_into(std::vector<Seen>& seen) {
    return [&seen](std::string name, json input, const ToolContext& context) {
        seen.push_back({"context", name, input, context.call_id, context.cancel.is_cancelled(),
                        &context.cancel});
        // Answering with an error keeps this result distinct from the plain closure's success and
        // shows that the dispatcher hands an error output on as it is.
        return ToolOutput::error("context:" + name);
    };
}

TEST(ClosureDispatcherTest, AnswersThree) {
    EXPECT_EQ(ClosureDispatcher(nullptr, nullptr).dispatcher_kind(), DispatcherKind::Closure);
    // Pins the number itself, so reordering the enumerators fails here even though the comparison
    // by name still passes.
    EXPECT_EQ(static_cast<std::uint8_t>(DispatcherKind::Closure), 3);
}

TEST(ClosureDispatcherTest, OnlyWithContextDispatchUsesAFreshDetachedContext) {
    std::vector<Seen> seen;
    const ClosureDispatcher dispatcher(nullptr, context_into(seen));
    EXPECT_EQ(dispatcher.dispatch("Read", {{"a", 1}}), ToolOutput::error("context:Read"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].name, "Read");
    // The extra parentheses stop the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_EQ(seen[0].input, (json{{"a", 1}}));
    EXPECT_EQ(seen[0].call_id, "");
    EXPECT_FALSE(seen[0].cancelled);
}

TEST(ClosureDispatcherTest, WithContextGetsTheCallersContext) {
    std::vector<Seen> seen;
    std::vector<Seen> plain_seen;
    const ClosureDispatcher dispatcher(plain_into(plain_seen), context_into(seen));
    auto context = ToolContext::for_call("toolu_7", qorva_runtime::CancelToken());
    // Cancelled before the dispatch, so the closure sees true, a value that the fresh context of
    // the previous test does not have.
    context.cancel.cancel();
    EXPECT_EQ(dispatcher.dispatch_with_context("Grep", {{"b", 2}}, context),
              ToolOutput::error("context:Grep"));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].call_id, "toolu_7");
    EXPECT_TRUE(seen[0].cancelled);
    EXPECT_EQ(seen[0].token, &context.cancel) << "the caller's context itself, not a copy";
    EXPECT_TRUE(plain_seen.empty());
}

TEST(ClosureDispatcherTest, BothPresentPlainDispatchNeverInventsAContext) {
    std::vector<Seen> context_seen;
    std::vector<Seen> plain_seen;
    // Each closure gets its own vector, so a call that went to the wrong one would show up as an
    // entry in `context_seen`.
    const ClosureDispatcher dispatcher(plain_into(plain_seen), context_into(context_seen));
    EXPECT_EQ(dispatcher.dispatch("Bash", json::object()), ToolOutput::success("plain:Bash"));
    EXPECT_EQ(plain_seen.size(), 1u);
    EXPECT_TRUE(context_seen.empty());
}

TEST(ClosureDispatcherTest, OnlyPlainIgnoresTheGivenContext) {
    std::vector<Seen> seen;
    const ClosureDispatcher dispatcher(plain_into(seen), nullptr);
    EXPECT_EQ(dispatcher.dispatch_with_context("Glob", {{"p", "*"}}, ToolContext::detached()),
              ToolOutput::success("plain:Glob"));
    EXPECT_EQ(dispatcher.dispatch("Glob", {{"p", "*"}}), ToolOutput::success("plain:Glob"));
    // Has to be an ASSERT: the next line indexes the vector and must not run if nothing was
    // recorded.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].input, (json{{"p", "*"}}));
}

TEST(ClosureDispatcherTest, NeitherFunctionAnswersTheErrorOutput) {
    const ClosureDispatcher dispatcher(nullptr, nullptr);
    const auto expected = ToolOutput::error("ClosureDispatcher built with no backing function");
    EXPECT_EQ(dispatcher.dispatch("Read", json::object()), expected);
    EXPECT_EQ(dispatcher.dispatch_with_context("Read", json::object(), ToolContext::detached()),
              expected);
}

TEST(CoreRegistryDispatchTest, RunsTheFirstToolOfTheNameWithTheContext) {
    // Overrides only the call with a context. If dispatch went through the inherited `execute`,
    // the text would start with "Read ran: " instead of the description. The mere presence of the
    // key "fail" makes the output an error, whatever its value.
    class ContextEcho final : public qorva_tools_test::PlainTool {
    public:
        explicit ContextEcho(std::string description) : PlainTool("Read", std::move(description)) {}
        ToolOutput execute_with_context(json input, const ToolContext& context) const override {
            return ToolOutput{std::string(description()) + " " + context.call_id + " " +
                                  input.dump(),
                              input.contains("fail")};
        }
    };
    auto core = std::make_shared<qorva_tools::ToolRegistry>();
    core->register_tool(std::make_unique<ContextEcho>("first"));
    // Both tools are called "Read" and differ only in their description, which the output repeats,
    // so "first" in the expected text proves which one was picked.
    core->register_tool(std::make_unique<ContextEcho>("second"));
    const ClosureDispatcher dispatcher(nullptr, qorva_tools::core_registry_dispatch(core));

    const auto context = ToolContext::for_call("toolu_1", qorva_runtime::CancelToken());
    // The text is description, call id and compact input joined by single spaces. In the second
    // dispatch below the call id is empty, which leaves two spaces in a row after "first".
    EXPECT_EQ(dispatcher.dispatch_with_context("Read", {{"x", 1}}, context),
              ToolOutput::success(R"(first toolu_1 {"x":1})"));
    // The tool's error output passes through unchanged.
    EXPECT_EQ(dispatcher.dispatch("Read", {{"fail", true}}),
              ToolOutput::error(R"(first  {"fail":true})"));
}

TEST(CoreRegistryDispatchTest, NameOutsideTheCoreRegistryIsAnErrorOutput) {
    auto core = std::make_shared<qorva_tools::ToolRegistry>();
    core->register_tool(std::make_unique<qorva_tools_test::PlainTool>("Read"));
    const ClosureDispatcher dispatcher(nullptr, qorva_tools::core_registry_dispatch(core));
    EXPECT_EQ(dispatcher.dispatch("Skill", {{"skill", "x"}}),
              ToolOutput::error("tool 'Skill' not in registry"));
    // The name is matched with its case: "Read" is registered, "read" is not found.
    EXPECT_EQ(dispatcher.dispatch("read", json::object()),
              ToolOutput::error("tool 'read' not in registry"));
}

} // namespace
