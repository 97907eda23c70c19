// MCP tool curation: which MCP tools a request offers under the top_k policy.

#include "engine/test_support.hpp"

#include <gtest/gtest.h>
#include <qorva_agent/compaction/summary.hpp>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_agent/engine/mcp_curation.hpp>
#include <qorva_mcp/proxy/tool_proxy.hpp>
#include <qorva_tools/framework/shared_tool.hpp>

namespace {

using namespace engine_test;
namespace qc = qorva_agent::compact;
using qorva_types::ToolDefinition;
using qorva_types::ContentBlock;
using qorva_types::TextBlock;
using qorva_types::ToolResultBlock;
using qorva_types::ToolUseBlock;

// Makes a definition with an empty object schema. The default description shares no word with the
// queries used here, so tools built without one gain no points from it.
ToolDefinition tool(std::string name, std::string description = "a tool") {
    return ToolDefinition{std::move(name), std::move(description), nlohmann::json::object(), false};
}

// Keeps the order of the list, so comparing against its result checks both which tools were kept
// and where they stand.
std::vector<std::string> names(const std::vector<ToolDefinition>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools)
        out.push_back(t.name);
    return out;
}

/// Read, mcp__s__a, Bash, mcp__s__b, mcp__s__c with the descriptions of the scoring example.
std::vector<ToolDefinition> example_tools() {
    // Built-in and MCP tools are interleaved on purpose: a list that was split into built-ins
    // first and MCP tools last can then be told from one left alone.
    return {tool("Read"), tool("mcp__s__a", "Manage calendar entries"), tool("Bash"),
            tool("mcp__s__b", "Weather forecast lookup for any city"),
            tool("mcp__s__c", "Translate text into a city's language")};
}

// Answers that no counts are to be had, so the ranking rests on the words of the query and, where
// scores tie, on the order of the tools.
const qe::ToolUsageSource no_usage = [](const qe::CurationView&) -> std::optional<qe::ToolUsageCounts> {
    return std::nullopt;
};

/// A tool from an MCP server: a proxy of a manager that holds no server (it is never called).
std::unique_ptr<qorva_mcp::McpToolProxy> server_tool(std::string name, std::string description = "a tool") {
    // Each proxy gets a new manager of its own. Curation only has to recognise where the tool
    // comes from, so no connected server is needed.
    return std::make_unique<qorva_mcp::McpToolProxy>(name, name, "s", std::move(description), nlohmann::json::object(),
                                                     std::make_shared<qorva_mcp::McpManager>(), /*deferred=*/false);
}

/// A tool of category Mcp that no MCP server gave, as WebFetch, Browser and plugin tools are.
class McpCategoryTool final : public qorva_tools::Tool {
public:
    explicit McpCategoryTool(std::string name) : m_name(std::move(name)) {}
    std::string_view name() const override { return m_name; }
    std::string_view description() const override { return "a tool"; }
    nlohmann::json input_schema() const override { return nlohmann::json::object(); }
    bool is_read_only(const nlohmann::json&) const override { return false; }
    qorva_tools::ToolOutput execute(nlohmann::json) const override { return {}; }
    // The category is the decoy: it equals that of a server's tool, so curation has to tell the
    // two apart by something else.
    qorva_tools::ToolCategory category() const override { return qorva_tools::ToolCategory::Mcp; }

private:
    std::string m_name;
};

// An engine whose registry knows the three MCP tools of the example and whose conversation is one
// user message, the source of the query. Read and Bash are not registered: the tests pass the
// offered definitions by hand, and the registry serves to tell which of those names belong to a
// server. The registered proxies all have the description "a tool", so the scores expected below
// can only come from the descriptions in the definitions passed in.
struct CurationEngine : TestEngine {
    explicit CurationEngine(qorva_config::McpCurationPolicy policy,
                            std::string request = "weather forecast city please") {
        // The MCP tools are the registry's tools that MCP servers gave, whatever their names.
        for (const char* name : {"mcp__s__a", "mcp__s__b", "mcp__s__c"})
            registry->register_tool(server_tool(name));
        state().mcp_curation = policy;
        // Goes through make_message rather than a bare Message because that stamps the time, which
        // the usage test relies on when it dates calls.
        state().conversation = {state().make_message(Role::User, {TextBlock{std::move(request)}})};
    }
    /// What a request's curation reads of the engine.
    qe::CurationView view() {
        // Built at each call from the current state, so tests call it after their last change to
        // the conversation.
        return qe::curation_view(state(), state().conversation, *state().environment.clock);
    }
};

TEST(CurateMcpTools, FollowsThePolicy) {
    struct Case {
        std::string name;
        qorva_config::McpCurationPolicy policy;
        std::vector<std::string> expected;
    };
    // Under top_k the built-in tools move to the front even when k has room for every MCP tool;
    // only the off policy keeps the mixed order. The default request also holds "please", which is
    // in none of the descriptions and so changes no score.
    const std::vector<Case> cases = {
        {"off leaves the list alone",
         qorva_config::McpCurationOff{},
         {"Read", "mcp__s__a", "Bash", "mcp__s__b", "mcp__s__c"}},
        {"k beyond the count moves MCP tools last",
         qorva_config::McpCurationTopK{5},
         {"Read", "Bash", "mcp__s__a", "mcp__s__b", "mcp__s__c"}},
        {"k equal to the count",
         qorva_config::McpCurationTopK{3},
         {"Read", "Bash", "mcp__s__a", "mcp__s__b", "mcp__s__c"}},
        {"k = 0 drops every MCP tool", qorva_config::McpCurationTopK{0}, {"Read", "Bash"}},
        // Scores: a 0, b 30 (weather, forecast, city), c 10 (city); b and c stay in their order.
        {"k = 2 keeps the best two",
         qorva_config::McpCurationTopK{2},
         {"Read", "Bash", "mcp__s__b", "mcp__s__c"}},
        {"k = 1 keeps the best", qorva_config::McpCurationTopK{1}, {"Read", "Bash", "mcp__s__b"}},
    };
    for (const auto& c : cases) {
        // The policy is set in the constructor, so each row needs an engine of its own.
        CurationEngine t(c.policy);
        EXPECT_EQ(names(qe::curate_mcp_tools(t.view(), example_tools(), no_usage)), c.expected)
            << c.name;
    }
}

TEST(CurateMcpTools, McpToolsAreToldBySourceNotNameOrCategory) {
    // With k = 0 every tool counted as a server's is dropped, so what remains is exactly the set
    // that curation does not treat as MCP tools.
    CurationEngine t(qorva_config::McpCurationTopK{0});
    t.registry->register_tool(server_tool("search")); // a bare MCP name
    // Tools of the MCP category that no server gave (WebFetch, Browser, a plugin's) are never
    // curated away, nor is a tool that only looks like an MCP tool by its name.
    t.registry->register_tool(std::make_unique<McpCategoryTool>("WebFetch"));
    t.registry->register_tool(std::make_unique<McpCategoryTool>("Browser"));
    // A server's tool behind the registry's shared wrapper is still a server's.
    t.registry->register_tool(std::make_unique<qorva_tools::SharedTool>(std::shared_ptr<const qorva_tools::Tool>(server_tool("wrapped"))));
    // "search" goes although its name has no prefix, and "wrapped" goes although a wrapper hides
    // the proxy. "mcp__fake__x" stays: it is not in the registry, and its prefix alone proves
    // nothing. The tools that stay keep their order.
    EXPECT_EQ(names(qe::curate_mcp_tools(t.view(),
                                         {tool("Read"), tool("search"), tool("WebFetch"), tool("mcp__fake__x"),
                                          tool("Browser"), tool("wrapped")},
                                         no_usage)),
              (std::vector<std::string>{"Read", "WebFetch", "mcp__fake__x", "Browser"}));
}

TEST(CurateMcpTools, AToolOfAServerThatIsGoneIsNotOffered) {
    // The definitions come from the registry here, not from a list made by hand. WebFetch shows
    // that the category alone does not make a tool depend on a server: only the proxy, whose
    // manager has no server to call, is left out.
    qorva_tools::ToolRegistry registry;
    registry.register_tool(std::make_unique<McpCategoryTool>("WebFetch"));
    registry.register_tool(server_tool("orphan")); // its manager holds no live server
    EXPECT_EQ(names(qe::tool_definitions_for_turn(registry)), std::vector<std::string>{"WebFetch"});
}

TEST(CurateMcpTools, TheToolsLeftOutAreNamedInTheSystemText) {
    // The notice names the offered tools missing from the sent ones, in offered order: a and c
    // here, since b was sent. The text starts with two newlines, so it can follow other system
    // text directly.
    const std::vector<ToolDefinition> offered = example_tools();
    const std::vector<ToolDefinition> sent = {tool("Read"), tool("Bash"), tool("mcp__s__b")};
    EXPECT_EQ(qe::left_out_tools_notice(offered, sent),
              "\n\n# Tools not in this request\n"
              "These tools are available but left out of this request's tool list to keep it short. "
              "To use one, call ToolSearch with its name to load its schema, then call it by that name: "
              "mcp__s__a, mcp__s__c");
    // With nothing left out the result is empty, heading included, so the system text gains
    // nothing.
    EXPECT_EQ(qe::left_out_tools_notice(offered, offered), "");
}

TEST(CurateMcpTools, TheRankingChoosesButDoesNotReorder) {
    // c matches two words, b one: both stay, b still before c.
    CurationEngine t(qorva_config::McpCurationTopK{2}, "translate language weather");
    // The ranked order would be c, b. The expected list has b first because curation uses the
    // ranking only to choose and then keeps the order of the offered list.
    EXPECT_EQ(names(qe::curate_mcp_tools(t.view(), example_tools(), no_usage)),
              (std::vector<std::string>{"Read", "Bash", "mcp__s__b", "mcp__s__c"}));
    // Asking the ranking directly shows the order by score: "translate" and "language" give c 20,
    // "weather" gives b 10. A tool with no match is still returned with 0.0 as long as k has room.
    const auto ranked = qe::rank_mcp_tools(
        3, "translate language weather",
        std::vector<qe::McpToolCandidate>{{"s", "mcp__s__a", "Manage calendar entries"},
                                          {"s", "mcp__s__b", "Weather forecast lookup for any city"},
                                          {"s", "mcp__s__c", "Translate text into a city's language"}},
        {});
    EXPECT_EQ(ranked, (std::vector<qe::RankedMcpTool>{
                          {"s", "mcp__s__c", 20.0}, {"s", "mcp__s__b", 10.0}, {"s", "mcp__s__a", 0.0}}));
}

TEST(RankMcpTools, ScoresWordsAndUsesOnly) {
    // The order matters, since candidates with equal scores are expected back in this order. The
    // server in each entry is carried over to the result.
    const std::vector<qe::McpToolCandidate> candidates = {
        {"s", "mcp__s__a", "Manage calendar entries"},
        {"s", "mcp__s__b", "Weather forecast lookup for any city"},
        {"t", "mcp__t__c", "Translate text into a city's language"},
        {"u", "Read", "Reads files"}, // a built-in name earns nothing extra
    };
    struct Case {
        std::string name;
        std::uint64_t k;
        std::string query;
        // Counts are keyed by the full tool name, not by the server.
        qe::ToolUsageCounts usage;
        // Scores are multiples of 0.5, which a double holds exactly, so they can be compared
        // without a tolerance.
        std::vector<qe::RankedMcpTool> expected;
    };
    // A query word found in the description earns 10 points and a recorded use 0.5, so three uses
    // give 1.5. In the first row b gets 30 for "weather", "forecast" and "city", and c gets 10
    // because "city's" contains "city". The second row shows that three letters are too few:
    // "any", "for" and "cit" all occur in b's text, yet b stays at 0. Four are enough, as "cast"
    // inside "forecast" shows.
    const std::vector<Case> cases = {
        {"the example",
         3,
         "Weather forecast for my city",
         {},
         {{"s", "mcp__s__b", 30.0}, {"t", "mcp__t__c", 10.0}, {"s", "mcp__s__a", 0.0}}},
        {"short words never match",
         4,
         "any for cit",
         {},
         {{"s", "mcp__s__a", 0.0}, {"s", "mcp__s__b", 0.0}, {"t", "mcp__t__c", 0.0}, {"u", "Read", 0.0}}},
        {"repeated words count again, case folded",
         2,
         "WEATHER weather",
         {},
         {{"s", "mcp__s__b", 20.0}, {"s", "mcp__s__a", 0.0}}},
        {"uses count half a point",
         4,
         "",
         {{"mcp__t__c", 3}, {"mcp__s__a", 1}},
         {{"t", "mcp__t__c", 1.5}, {"s", "mcp__s__a", 0.5}, {"s", "mcp__s__b", 0.0}, {"u", "Read", 0.0}}},
        {"k = 0", 0, "weather", {}, {}},
        {"a word inside a longer word matches", 1, "cast", {}, {{"s", "mcp__s__b", 10.0}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qe::rank_mcp_tools(c.k, c.query, candidates, c.usage), c.expected) << c.name;
    // The server is the part between the first two double underscores; the single underscore in
    // "create_issue" does not split the name.
    EXPECT_EQ(qe::mcp_server_of("mcp__github__create_issue"), "github");
    // A name without the prefix has no server part, and the answer is an empty string.
    EXPECT_EQ(qe::mcp_server_of("Read"), "");
}

// The query is the text of the latest user message that holds words of the user's own. Tool
// results travel in messages of the user role too, so the role alone does not identify a request;
// the rows below cover the texts that must be skipped on the way back.
TEST(CurationQuery, UsesTheLastUserText) {
    const Message request = Message::text(Role::User, "weather forecast please");
    const Message calls{Role::Assistant,
                        {ToolUseBlock{"c1", "mcp__s__b", nlohmann::json::object(), {}}},
                        std::nullopt,
                        std::nullopt};
    // Holds no text block at all, so the search goes on to an earlier message.
    const Message results{
        Role::User, {ToolResultBlock{"c1", "sunny", false}}, std::nullopt, std::nullopt};
    // The notice is an ordinary text block beside the result, so it counts as the latest user text
    // and replaces the request as the query.
    const Message results_with_notice{
        Role::User,
        {ToolResultBlock{"c1", "sunny", false}, TextBlock{"The user edited notes.txt"}},
        std::nullopt,
        std::nullopt};
    // After a compaction, results without their calls are kept as text blocks. Each of them,
    // success or error, has to be recognised by its form, as does the header; otherwise "sunny" or
    // "rain" would be ranked in place of the request.
    const Message orphaned{
        Role::User,
        {TextBlock{qc::compaction_header_text(qc::CompactMetadata{"auto", 1, 2})},
         qc::orphaned_result_as_text(ToolResultBlock{"c1", "sunny", false}),
         qc::orphaned_result_as_text(ToolResultBlock{"c2", "rain", true})},
        std::nullopt,
        std::nullopt};
    const Message two_texts{
        Role::User, {TextBlock{"first"}, TextBlock{"second"}}, std::nullopt, std::nullopt};
    // The user's own text is the third block, behind the header and the summary. "weather" appears
    // in the summary, so counting that block would pull the ranking toward an old topic.
    const Message compacted{
        Role::User,
        {TextBlock{qc::compaction_header_text(qc::CompactMetadata{"auto", 170000, 4})},
         TextBlock{
             qc::continuation_message("Summary:\nweather talk", qc::ResumeInstruction::Include)},
         TextBlock{"translate this"}},
        std::nullopt,
        std::nullopt};
    // Reuses the first two blocks by index, so the header and the summary must stay in front of
    // the request in the message above.
    const Message summary_only{
        Role::User, {compacted.content[0], compacted.content[1]}, std::nullopt, std::nullopt};
    struct Case {
        std::string name;
        std::vector<Message> messages;
        std::string expected;
    };
    // Two rules meet in these rows. Messages are passed over until one has text that counts, and
    // within that message the blocks that count are joined by a space while the others are
    // dropped. With no such message the query is empty, and the ranking is left to uses and order.
    const std::vector<Case> cases = {
        {"empty conversation", {}, ""},
        {"after a compaction only the request counts", {compacted}, "translate this"},
        {"the summary texts alone give no query", {summary_only}, ""},
        {"a message of summary texts alone is passed over",
         {request, summary_only},
         "weather forecast please"},
        {"the request", {request}, "weather forecast please"},
        {"after a tool step", {request, calls, results}, "weather forecast please"},
        {"after a tool step with an edit notice",
         {request, calls, results_with_notice},
         "The user edited notes.txt"},
        {"a request after an interrupted tool step",
         {request, calls,
          Message{Role::User,
                  {ToolResultBlock{"c1", "cancelled", true}, TextBlock{"translate instead"}},
                  std::nullopt,
                  std::nullopt}},
         "translate instead"},
        {"results kept as text after a compaction are passed over",
         {request, orphaned},
         "weather forecast please"},
        {"text blocks joined by a space", {two_texts}, "first second"},
        {"the turn's skill hint is no word of the user's",
         {Message{
             Role::User,
             {TextBlock{"weather forecast please"},
              TextBlock{
                  "<system-reminder>\nSkill hint: the \"translate\" skill\n</system-reminder>"}},
             std::nullopt,
             std::nullopt}},
         "weather forecast please"},
        {"only results", {calls, results}, ""},
        {"assistant text is not a query", {Message::text(Role::Assistant, "weather")}, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qe::curation_query(c.messages), c.expected) << c.name;
}

// The newest user message here holds only a tool result, so the query must fall back to "translate
// this". "translate" gives c 10 points and k = 1 keeps it; with an empty query all would tie at 0
// and a, the first in the list, would be kept instead.
TEST(CurateMcpTools, AfterAToolStepTheRunRequestStillRanks) {
    CurationEngine t(qorva_config::McpCurationTopK{1}, "translate this");
    t->conversation.push_back(t->make_message(
        Role::Assistant, {ToolUseBlock{"c1", "Read", nlohmann::json::object(), {}}}));
    t->conversation.push_back(
        t->make_message(Role::User, {ToolResultBlock{"c1", "contents", false}}));
    EXPECT_EQ(names(qe::curate_mcp_tools(t.view(), example_tools(), no_usage)),
              (std::vector<std::string>{"Read", "Bash", "mcp__s__c"}));
}

TEST(ConversationToolUsage, CountsCallsOfTheLastDay) {
    // The request is empty so that no word earns points and the recorded uses alone can separate
    // the tools.
    CurationEngine t(qorva_config::McpCurationTopK{1}, "");
    Message old_call = t->make_message(
        Role::Assistant, {ToolUseBlock{"c0", "mcp__s__a", nlohmann::json::object(), {}}});
    // One second more than the 86400 of a day puts this call just outside the window. The
    // timestamp is an optional and is read without a check, which holds because make_message sets
    // it.
    old_call.timestamp = *old_call.timestamp - std::chrono::seconds(86401);
    t->conversation.push_back(old_call);
    // Two calls in one message count as two uses: the count goes by tool-use block, not by
    // message.
    t->conversation.push_back(t->make_message(
        Role::Assistant, {ToolUseBlock{"c1", "mcp__s__c", nlohmann::json::object(), {}},
                          ToolUseBlock{"c2", "mcp__s__c", nlohmann::json::object(), {}}}));
    // A call without a timestamp cannot be placed within the last day, so it is not counted.
    Message unstamped{Role::Assistant,
                      {ToolUseBlock{"c3", "mcp__s__b", nlohmann::json::object(), {}}},
                      std::nullopt,
                      std::nullopt};
    t->conversation.push_back(unstamped);
    // Tools without a counted use are absent from the map rather than present with 0.
    EXPECT_EQ(qe::conversation_tool_usage(t.view()), (qe::ToolUsageCounts{{"mcp__s__c", 2}}));

    // With an empty query the uses decide: c is kept although a comes first.
    t->curate_mcp_tools = qe::mcp_tool_curator();
    // The two counted uses give c 2 x 0.5 = 1.0 against 0 for a and b, so c takes the single
    // place. The curator gets no usage source from the test and reads the counts from the
    // conversation in the view.
    EXPECT_EQ(names(t->curate_mcp_tools(example_tools(), t.view())),
              (std::vector<std::string>{"Read", "Bash", "mcp__s__c"}));
    // Without usage the registration order decides.
    EXPECT_EQ(names(qe::curate_mcp_tools(t.view(), example_tools(), no_usage)),
              (std::vector<std::string>{"Read", "Bash", "mcp__s__a"}));
}

} // namespace
