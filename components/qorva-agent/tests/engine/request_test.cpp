/*
 * Checks how an engine's state becomes the request sent to a provider. Assembly first repairs the
 * conversation, then picks the tools for the current mode, lets curation filter them and builds
 * the system text. From the result it estimates the size, refuses what is too large, and chooses
 * the cache mode and a route hint. It also changes the engine: missing tool results are added to
 * the conversation, and the tracker's current fingerprint moves to previous. The request borrows
 * the engine's conversation instead of copying it, so it stays tied to that list until it is
 * copied.
 */
#include "engine/test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_agent/engine/mcp_curation.hpp>
#include <qorva_providers/anthropic/shared.hpp>
#include <qorva_base/utf8.hpp>

namespace {

using namespace engine_test;

// Keeps the order of the request, because the tests compare order as well as membership.
std::vector<std::string> tool_names(const qp::ChatRequest& request) {
    std::vector<std::string> out;
    for (const auto& tool : request.tools)
        out.push_back(tool.name);
    return out;
}

TEST(RequestAssembly, CopiesTheSettingsAndMarksOnlyTheLastMessage) {
    TestEngine t;
    t->system_prompt = "SYS";
    t->effort = "high";
    t->thinking = qp::ThinkingConfig::enabled(2048);
    t->max_tokens = 777;
    // Lets the vendor body carry cache markers on messages, which the checks on `cache_control`
    // below depend on.
    t->provider_compat.cache_message_breakpoints = true;
    Message first = Message::text(Role::User, "a");
    // An old marker on the first message; if the body followed the conversation's own flags, it
    // would land here instead of on the last message.
    first.cache_breakpoint = qorva_types::CacheBreakpoint::Breakpoint;
    t->conversation = {first, Message::text(Role::Assistant, "b"), Message::text(Role::User, "c")};

    auto assembled = qe::assemble_request(qe::request_parts(t.run()));
    ASSERT_TRUE(assembled.has_value());
    const auto& request = assembled->request;
    EXPECT_EQ(request.model, "test-model");
    EXPECT_EQ(request.system, "SYS");
    EXPECT_EQ(request.effort, std::optional<std::string>("high"));
    EXPECT_EQ(request.thinking, qp::ThinkingConfig::enabled(2048));
    EXPECT_EQ(request.max_tokens, 777U);
    // The request reads the conversation where it is, and puts the breakpoint on the last
    // message alone; the conversation keeps its own flags.
    ASSERT_EQ(request.messages.size(), 3U);
    EXPECT_TRUE(request.messages.borrows());
    // Comparing addresses, not contents, proves that no copy was made.
    EXPECT_EQ(&request.messages.view(), &t->conversation);
    EXPECT_TRUE(request.breakpoint_on_last_message);
    EXPECT_TRUE(t->conversation[0].cache_breakpoint.has_value());
    EXPECT_FALSE(t->conversation[2].cache_breakpoint.has_value());

    // What the vendor receives: the marker on the last message, not on the first.
    const auto body = qorva_providers::anthropic_shared::anthropic_build_body(
        request, t->provider_compat);
    const auto& messages = body.at("messages");
    ASSERT_EQ(messages.size(), 3U);
    EXPECT_FALSE(messages[0]["content"][0].contains("cache_control"));
    EXPECT_TRUE(messages[2]["content"][0].contains("cache_control"));

    // A copy of the request is a list of its own, unchanged by what the conversation gets later.
    const qp::ChatRequest copy = request;
    EXPECT_FALSE(copy.messages.borrows());
    // The borrowed request would see this fourth message, while the copy must stay at three.
    t->conversation.push_back(Message::text(Role::Assistant, "d"));
    EXPECT_EQ(copy.messages.size(), 3U);
}

TEST(RequestAssembly, CacheModeSwitchesOnAt1024EstimatedTokens) {
    struct Case {
        std::size_t system_bytes;
        qe::PromptCacheMode mode;
        qp::CacheTtl ttl;
    };
    // The estimate is one token per four bytes and nothing but the system text counts here: 4092 /
    // 4 = 1023 stays below the limit, 4096 / 4 = 1024 reaches it.
    const Case cases[] = {{4092, qe::PromptCacheMode::Off, qp::CacheTtl::Disabled},
                          {4096, qe::PromptCacheMode::EphemeralOneHour, qp::CacheTtl::OneHour}};
    for (const auto& c : cases) {
        TestEngine t;
        t->system_prompt = std::string(c.system_bytes, 's');
        auto assembled = qe::assemble_request(qe::request_parts(t.run()));
        ASSERT_TRUE(assembled.has_value());
        EXPECT_EQ(assembled->estimate, c.system_bytes / 4);
        EXPECT_EQ(assembled->cache_mode, c.mode);
        EXPECT_EQ(assembled->request.cache_ttl, c.ttl);
    }
}

TEST(RequestAssembly, SizeGuardRefusesAtTheCeiling) {
    struct Case {
        std::uint64_t context_window, output_reserve, emergency_buffer;
        std::size_t system_bytes;
        std::optional<qe::RequestTooLarge> refused;
    };
    // The ceiling is the window less the reserve and the buffer: 1100 - 50 - 50 = 1000. A system
    // text of 4000 bytes is estimated at 1000 tokens and refused, one of 3996 bytes at 999 and
    // accepted.
    const Case cases[] = {
        {0, 20000, 3000, 400000, std::nullopt},                // a zero window switches it off
        {1000, 600, 400, 0, qe::RequestTooLarge{0, 0}},        // ceiling 0 refuses everything
        {1100, 50, 50, 4000, qe::RequestTooLarge{1000, 1000}}, // equal to the ceiling
        {1100, 50, 50, 3996, std::nullopt},                    // just below
    };
    for (const auto& c : cases) {
        TestEngine t;
        t->compact.context_window = c.context_window;
        t->compact.output_reserve = c.output_reserve;
        t->compact.emergency_buffer = c.emergency_buffer;
        t->system_prompt = std::string(c.system_bytes, 's');
        auto assembled = qe::assemble_request(qe::request_parts(t.run()));
        if (c.refused) {
            ASSERT_FALSE(assembled.has_value());
            EXPECT_EQ(assembled.error(), *c.refused);
        } else {
            EXPECT_TRUE(assembled.has_value());
        }
    }
}

TEST(RequestAssembly, RouteHintByEstimateAndToolUses) {
    // Both limits are tried from each side: 8000 tokens are still cheap and 8001 are not, two tool
    // uses are still cheap and three are not.
    EXPECT_EQ(qe::route_hint_for(8000, 2), "cheap:simple");
    EXPECT_EQ(qe::route_hint_for(8001, 0), "premium:large_context");
    EXPECT_EQ(qe::route_hint_for(8000, 3), "premium:tool_heavy");
    EXPECT_EQ(qe::route_hint_for(0, 0), "cheap:simple");

    TestEngine t;
    Message calls;
    calls.role = Role::Assistant;
    // Three calls inside one message are enough, so the uses are counted by block and not by
    // message.
    for (const char* id : {"a", "b", "c"})
        calls.content.push_back(
            qorva_types::ToolUseBlock{id, "Read", nlohmann::json::object(), std::nullopt});
    t->conversation = {Message::text(Role::User, "q"), calls};
    auto assembled = qe::assemble_request(qe::request_parts(t.run()));
    ASSERT_TRUE(assembled.has_value());
    EXPECT_EQ(assembled->route_hint, "premium:tool_heavy");
}

TEST(RequestAssembly, BackfillsBeforeCopyingTheConversation) {
    TestEngine t;
    Message calls;
    calls.role = Role::Assistant;
    calls.content.push_back(
        qorva_types::ToolUseBlock{"a", "Read", nlohmann::json::object(), std::nullopt});
    t->conversation = {Message::text(Role::User, "q"), calls};
    auto assembled = qe::assemble_request(qe::request_parts(t.run()));
    ASSERT_TRUE(assembled.has_value());
    // The unanswered call "a" gets an error result in a user message right after it, so that no
    // tool use goes out without its result.
    EXPECT_EQ(describe(assembled->request.messages),
              (std::vector<std::string>{"user[text:q]", "assistant[tool_use:a:Read]",
                                        "user[tool_result:a:error:Tool result missing \xE2\x80\x94 "
                                        "backfilled before sending to provider.]"}));
    // The engine's own conversation holds the added message too, so the next request starts from
    // the repaired list.
    EXPECT_EQ(assembled->request.messages, t->conversation);
}

TEST(RequestAssembly, PlanModeToolListAndSystemText) {
    TestEngine t;
    t.registry->register_tool(std::make_unique<FakeTool>("Read"));
    t.registry->register_tool(std::make_unique<FakeTool>("Bash", qorva_tools::ToolCategory::Exec));
    t.registry->register_tool(std::make_unique<FakeTool>("EnterPlanMode"));
    t.registry->register_tool(std::make_unique<FakeTool>("ExitPlanMode"));
    t->system_prompt = "SYS";
    auto normal = qe::assemble_request(qe::request_parts(t.run()));
    ASSERT_TRUE(normal.has_value());
    // Outside plan mode the tool for leaving it is held back.
    EXPECT_EQ(tool_names(normal->request),
              (std::vector<std::string>{"Read", "Bash", "EnterPlanMode"}));
    EXPECT_EQ(normal->request.system, "SYS");

    t->plan_mode = true;
    t->skill_router = std::shared_ptr<qe::SkillRouter>(); // no router: no hint
    auto planning = qe::assemble_request(qe::request_parts(t.run()));
    ASSERT_TRUE(planning.has_value());
    // Planning removes Bash for its Exec category and exchanges the tool for entering the mode for
    // the one that leaves it.
    EXPECT_EQ(tool_names(planning->request), (std::vector<std::string>{"Read", "ExitPlanMode"}));
    EXPECT_EQ(planning->request.system, "SYS\n\n" + std::string(qe::plan_mode_block()));
    EXPECT_TRUE(qe::plan_mode_block().starts_with("# Plan Mode\n\nPlan mode is active."));
    // Pins the length of the text in code points, not bytes, so any edit that changes it has to
    // update this number.
    EXPECT_EQ(qorva_base::code_point_count(qe::plan_mode_block()), 1475U);
}

// Never suggests a skill, so any hint in the test can come only from the picked skill.
class FixedRouter final : public qe::SkillRouter {
public:
    std::expected<std::optional<std::string>, std::string>
    route_skill(std::string_view, const std::vector<std::string>&) override {
        return std::optional<std::string>{};
    }
};

TEST(RequestAssembly, SkillHintForAVisiblePickedSkillAndASystemTextWithoutIt) {
    struct Case {
        std::string picked;
        bool hint;
    };
    // Leading slashes are ignored, but case is not. The entry "secret" differs from "deploy" only
    // in its name and its third field, and that field keeps it from being hinted.
    const Case cases[] = {
        {"//deploy", true}, {"Deploy", false}, {"secret", false}, {"missing", false}};
    const std::vector<qe::SkillEntry> catalog{{"deploy", "", false, std::nullopt, false},
                                              {"secret", "", true, std::nullopt, false}};
    const std::string hint =
        "<system-reminder>\nSkill hint: based on what has worked before, the \"deploy\" skill may "
        "help with this request \xE2\x80\x94 use it only if genuinely "
        "relevant.\n</system-reminder>";
    for (const auto& c : cases) {
        TestEngine t;
        t->system_prompt = "SYS";
        t->plan_mode = true;
        t->skill_router = std::make_shared<FixedRouter>();
        t->skill_catalog = std::make_shared<const std::vector<qe::SkillEntry>>(catalog);
        t->picked_skill = c.picked;
        EXPECT_EQ(qe::skill_hint(&c.picked, &catalog), c.hint ? std::optional(hint) : std::nullopt)
            << c.picked;
        // The pick never reaches the system text: it stays the same from turn to turn.
        EXPECT_EQ(qe::request_system_text(qe::system_text_parts(t.run())),
                  "SYS\n\n" + std::string(qe::plan_mode_block()))
            << c.picked;
    }
    // A missing pick or a missing catalog gives no hint, and neither null pointer is an error.
    const std::string picked = "deploy";
    EXPECT_EQ(qe::skill_hint(&picked, nullptr), std::nullopt);
    EXPECT_EQ(qe::skill_hint(nullptr, &catalog), std::nullopt);
}

TEST(RequestAssembly, FingerprintsMoveToPreviousAndMcpCurationApplies) {
    TestEngine t;
    t.registry->register_tool(std::make_unique<FakeTool>("Read"));
    t.registry->register_tool(std::make_unique<FakeTool>("mcp__srv__x"));
    t->curate_mcp_tools = [](std::vector<qorva_types::ToolDefinition> tools,
                             const qe::CurationView&) {
        std::erase_if(tools, [](const auto& d) { return d.name.starts_with("mcp__"); });
        return tools;
    };
    ASSERT_TRUE(qe::assemble_request(qe::request_parts(t.run())).has_value());
    const auto first = t->cache_tracker.current;
    // The first assembly has nothing to move, so the previous fingerprint stays unset.
    EXPECT_FALSE(t->cache_tracker.previous.has_value());
    t->system_prompt = "changed";
    auto second = qe::assemble_request(qe::request_parts(t.run()));
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(tool_names(second->request), (std::vector<std::string>{"Read"}));
    // The second assembly moves the first fingerprint to previous. Only the system text was
    // changed, so the system hash differs and the tools hash stays the same.
    EXPECT_EQ(t->cache_tracker.previous, first);
    EXPECT_NE(t->cache_tracker.current->system, first->system);
    EXPECT_EQ(t->cache_tracker.current->tools, first->tools);
    // The tool curation left out is named in the system text.
    EXPECT_EQ(second->request.system,
              "changed" + qe::left_out_tools_notice(
                              std::vector<qorva_types::ToolDefinition>{qorva_tools::definition_of(FakeTool("mcp__srv__x"))},
                              {}));
    // The fingerprint covers what is sent, after curation and with the notice included, not the
    // list as first offered.
    EXPECT_EQ(*t->cache_tracker.current, qe::fingerprint_prompt(second->request.system, second->request.tools));
}

/// Tools of both categories, the plan-mode tools and one MCP tool that the engine's curation
/// drops; every tool counts the schemas it makes into `made`.
void register_counting_tools(TestEngine& t, const std::shared_ptr<std::atomic<int>>& made) {
    using qorva_tools::ToolCategory;
    for (const auto& [name, category] :
         std::vector<std::pair<std::string, ToolCategory>>{{"Read", ToolCategory::Info},
                                                           {"Bash", ToolCategory::Exec},
                                                           {"EnterPlanMode", ToolCategory::Info},
                                                           {"ExitPlanMode", ToolCategory::Info},
                                                           {"mcp__srv__x", ToolCategory::Info}})
        t.registry->register_tool(std::make_unique<FakeTool>(name, category, "a tool", made));
    t->curate_mcp_tools = [](std::vector<qorva_types::ToolDefinition> tools,
                             const qe::CurationView&) {
        std::erase_if(tools, [](const auto& d) { return d.name.starts_with("mcp__"); });
        return tools;
    };
}

TEST(RequestAssembly, ATurnMakesEveryToolDefinitionOnceAndSendsWhatAssemblyBuilds) {
    for (const bool plan_mode : {false, true}) {
        const auto made = std::make_shared<std::atomic<int>>(0);
        TestEngine t;
        register_counting_tools(t, made);
        t->system_prompt = "SYS";
        t->plan_mode = plan_mode;
        t.provider->push(answer("ok"));
        ASSERT_TRUE(qe::engine_turn_body(*t.engine, "hello", "m1").has_value());
        const auto sent = t.provider->requests();
        ASSERT_EQ(sent.size(), 1U);
        // One schema per tool offered before curation: the estimate and the request share them.
        const int during_turn = made->load();
        // The count was read into a variable first because `offered_tools` makes definitions as
        // well and would raise it. Outside plan mode the tool that curation drops is part of the
        // count, though it is not sent.
        EXPECT_EQ(static_cast<std::size_t>(during_turn), qe::offered_tools(t.run().tools).definitions.size())
            << plan_mode;

        // The same conversation assembled on its own gives the request the turn sent.
        const auto alone_made = std::make_shared<std::atomic<int>>(0);
        TestEngine alone;
        register_counting_tools(alone, alone_made);
        alone->system_prompt = "SYS";
        alone->plan_mode = plan_mode;
        // Starts from the user message exactly as the turn sent it, so the two requests can differ
        // only by the way they were assembled.
        alone->conversation = {sent[0].messages.at(0)};
        auto assembled = qe::assemble_request(qe::request_parts(alone.run()));
        ASSERT_TRUE(assembled.has_value());
        EXPECT_EQ(assembled->request, sent[0]) << plan_mode;
        EXPECT_EQ(alone->cache_tracker.current, t->cache_tracker.current) << plan_mode;
        const std::vector<std::string> names =
            plan_mode ? std::vector<std::string>{"Read", "ExitPlanMode"}
                      : std::vector<std::string>{"Read", "Bash", "EnterPlanMode"};
        EXPECT_EQ(tool_names(sent[0]), names);
    }
}

TEST(RequestAssembly, AssemblyOverToolsMadeAheadEqualsAssemblyThatMakesThem) {
    const auto made = std::make_shared<std::atomic<int>>(0);
    TestEngine t;
    register_counting_tools(t, made);
    // 5000 bytes are about 1250 tokens, above the 1024 where caching starts, so the cache modes
    // compared below are not merely both off.
    t->system_prompt = std::string(5000, 's');
    t->conversation = {Message::text(Role::User, "q")};
    auto itself = qe::assemble_request(qe::request_parts(t.run()));
    // Copied before the second assembly, which replaces the tracker's current fingerprint.
    const auto fingerprints = t->cache_tracker.current;
    // The second argument hands over the tools already offered, with their schemas, instead of
    // letting assembly make them again.
    auto ahead = qe::assemble_request(qe::request_parts(t.run()), qe::offered_tools(t.run().tools));
    ASSERT_TRUE(itself.has_value());
    ASSERT_TRUE(ahead.has_value());
    EXPECT_EQ(ahead->request, itself->request);
    EXPECT_EQ(ahead->estimate, itself->estimate);
    EXPECT_EQ(ahead->cache_mode, itself->cache_mode);
    EXPECT_EQ(t->cache_tracker.current, fingerprints);
    EXPECT_EQ(*t->cache_tracker.current,
              qe::fingerprint_prompt(itself->request.system, itself->request.tools));
}

TEST(RequestAssembly, TheFingerprintAndEstimateFollowWhatCurationKept) {
    using Curator = std::function<std::vector<qorva_types::ToolDefinition>(
        std::vector<qorva_types::ToolDefinition>, const qe::CurationView&)>;
    struct Case {
        const char* what;
        Curator curate;
        std::vector<std::string> names;
    };
    // Curation may keep, reorder or remove tools, and the schemas made ahead must follow. If they
    // stayed in the offered order, the "reorders" row would hash tools in an order that was not
    // sent.
    const Case cases[] = {
        {"keeps all", [](auto tools, const auto&) { return tools; }, {"Read", "Bash", "mcp__srv__x"}},
        {"reorders",
         [](auto tools, const auto&) {
             std::ranges::reverse(tools);
             return tools;
         },
         {"mcp__srv__x", "Bash", "Read"}},
        {"drops one",
         [](auto tools, const auto&) {
             // The last tool registered is mcp__srv__x, so this is the one the notice has to name.
             tools.pop_back();
             return tools;
         },
         {"Read", "Bash"}}};
    for (const auto& c : cases) {
        TestEngine t;
        for (const char* name : {"Read", "Bash", "mcp__srv__x"})
            t.registry->register_tool(std::make_unique<FakeTool>(name));
        t->system_prompt = "SYS";
        t->conversation = {Message::text(Role::User, "q")};
        t->curate_mcp_tools = c.curate;
        auto assembled = qe::assemble_request(qe::request_parts(t.run()), qe::offered_tools(t.run().tools));
        ASSERT_TRUE(assembled.has_value()) << c.what;
        const auto& request = assembled->request;
        EXPECT_EQ(tool_names(request), c.names) << c.what;
        // A tool left out is named in the system text; reordering leaves none out.
        const std::string system = std::string_view(c.what) == "drops one"
                                       ? "SYS" + qe::left_out_tools_notice(
                                                     std::vector<qorva_types::ToolDefinition>{
                                                         qorva_tools::definition_of(FakeTool("mcp__srv__x"))},
                                                     {})
                                       : "SYS";
        EXPECT_EQ(request.system, system) << c.what;
        EXPECT_EQ(*t->cache_tracker.current, qe::fingerprint_prompt(system, request.tools)) << c.what;
        // The estimate is taken over the kept tools and the final system text, so a dropped tool
        // no longer counts but the notice about it does.
        EXPECT_EQ(assembled->estimate,
                  qe::estimate_request_tokens(request.messages, system, request.tools))
            << c.what;
    }
}

} // namespace
