/*
 * Tests the tool that looks up other tools by a piece of their name or description and returns the
 * matches as JSON. A search is built either from a fixed list of definitions or by
 * register_tool_search, in which case it reads the registry at each call. A call first checks the
 * query, then walks the definitions while watching the cancel token, and ends in matches, a "No
 * tools matching" text or an error. Finding nothing counts as success; a missing query and a
 * cancellation are errors.
 */
#include "fake_tools.hpp"

#include <qorva_tools/framework/catalog.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/framework/tool_search.hpp>
#include <qorva_types/tool_definition.hpp>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using qorva_types::ToolDefinition;
using qorva_tools::ToolOutput;
using qorva_tools::ToolSearch;

// The default schema is the bare object type, and it reappears as "parameters" in the expected
// results.
ToolDefinition def(std::string name, std::string description, bool deferred,
                   json schema = {{"type", "object"}}) {
    return ToolDefinition{std::move(name), std::move(description), std::move(schema), deferred};
}

// The order is part of the fixture, since matches are expected in list order. It mixes deferred
// and ordinary tools, and one description has non-ASCII letters for the case-folding checks.
std::vector<ToolDefinition> sample() {
    return {
        def("Read", "Reads a file from the local filesystem.", false),
        def("EnterPlanMode", "Enter plan mode to focus on code.", true,
            {{"type", "object"}, {"properties", json::object()}}),
        def("mcp__notes__write", "Schreibt eine Notiz für später.", true),
        def("Bash", "Executes a shell command.", false),
        def("ExitPlanMode", "Exit plan mode after completing your plan.", true),
        def("mcp__db__query", "Runs SQL", true),
    };
}

TEST(ToolSearchTest, ToolValues) {
    const ToolSearch search(std::vector<ToolDefinition>{});
    EXPECT_EQ(search.name(), "ToolSearch");
    // Compared with the catalog entry and not with a copied text, so the tool and the catalog
    // cannot drift apart unnoticed.
    EXPECT_EQ(search.description(),
              *qorva_tools::catalog_entry(qorva_tools::ToolKind::ToolSearch).description);
    EXPECT_EQ(search.input_schema(),
              json::parse(R"({"type":"object","properties":{"query":{"type":"string",
                  "description":"Tool name or keyword to search for"}},"required":["query"]})"));
    EXPECT_TRUE(search.is_read_only(json::object()));
    EXPECT_TRUE(search.is_available());
    EXPECT_FALSE(search.supports_streaming());
    EXPECT_FALSE(search.is_deferred());
    EXPECT_EQ(search.max_result_size(), 50000u);
    EXPECT_EQ(search.category(), qorva_tools::ToolCategory::Info);
    EXPECT_EQ(search.category_for({{"query", "x"}}), qorva_tools::ToolCategory::Info);
    EXPECT_EQ(search.tool_call_summary({{"query", "plan"}}), R"(ToolSearch: {"query":"plan"})");
}

// The upper-case query finds both plan tools because case is ignored. The whole text is compared,
// so the two-space indent, the sorted members and the absence of the deferred flag are all fixed
// here.
TEST(ToolSearchTest, MatchesArePrettyJsonInListOrderWithSortedMembers) {
    const ToolSearch search(sample());
    EXPECT_EQ(search.execute({{"query", "PLAN"}}), ToolOutput::success(R"([
  {
    "description": "Enter plan mode to focus on code.",
    "name": "EnterPlanMode",
    "parameters": {
      "properties": {},
      "type": "object"
    }
  },
  {
    "description": "Exit plan mode after completing your plan.",
    "name": "ExitPlanMode",
    "parameters": {
      "type": "object"
    }
  }
])"));
}

TEST(ToolSearchTest, Cases) {
    struct Case {
        std::string label;
        std::vector<ToolDefinition> definitions;
        json input;
        ToolOutput expected;
    };
    // Parses the output as JSON, which throws on the plain "No tools matching" text; the loop
    // below therefore handles an empty expectation before calling it.
    const auto names_of = [](const ToolOutput& output) {
        std::vector<std::string> names;
        for (const auto& match : json::parse(output.output)) {
            names.push_back(match.at("name").get<std::string>());
        }
        return names;
    };
    // The message repeats the query as typed, "PLANS", even though matching ignores case. A
    // missing, non-string or empty query and an input that is no object all end in the same error.
    const std::vector<Case> cases = {
        {"no match, query kept as written",
         {def("Read", "plan", false), def("Bash", "PLAN", false)},
         {{"query", "PLANS"}},
         ToolOutput::success(R"(No tools matching "PLANS" found.)")},
        {"no definitions at all",
         {},
         {{"query", "x"}},
         ToolOutput::success(R"(No tools matching "x" found.)")},
        {"missing query", sample(), json::object(), ToolOutput::error("Error: query is required")},
        {"number query", sample(), {{"query", 7}}, ToolOutput::error("Error: query is required")},
        {"empty query", sample(), {{"query", ""}}, ToolOutput::error("Error: query is required")},
        {"null query",
         sample(),
         {{"query", nullptr}},
         ToolOutput::error("Error: query is required")},
        {"input not an object", sample(), json("plan"),
         ToolOutput::error("Error: query is required")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ToolSearch(c.definitions).execute(c.input), c.expected) << c.label;
    }

    struct MatchCase {
        std::string label;
        std::string query;
        std::vector<std::string> names;
    };
    // Name and description are both searched. "sql" is found only in the description "Runs SQL",
    // and "mcp__DB" only in a name. A single space is a valid query, not an empty one, and it hits
    // each sample description.
    const std::vector<MatchCase> match_cases = {
        {"name match", "mcp__DB", {"mcp__db__query"}},
        {"description match", "sql", {"mcp__db__query"}},
        {"a tool that is not deferred matches too", "read", {"Read"}},
        {"one space matches every tool with a space",
         " ",
         {"Read", "EnterPlanMode", "mcp__notes__write", "Bash", "ExitPlanMode", "mcp__db__query"}},
        {"upper-case non-ASCII query matches its lower-case form",
         "FÜR SPÄTER",
         {"mcp__notes__write"}},
        {"query longer than every text", "Enter plan mode to focus on code. More", {}},
    };
    const ToolSearch search(sample());
    for (const auto& c : match_cases) {
        const auto output = search.execute({{"query", c.query}});
        EXPECT_FALSE(output.is_error) << c.label;
        if (c.names.empty()) {
            EXPECT_EQ(output.output, "No tools matching \"" + c.query + "\" found.")
                << c.label;
        } else {
            EXPECT_EQ(names_of(output), c.names) << c.label;
        }
    }
}

TEST(ToolSearchTest, FullUnicodeLowerCasingOfNameAndDescription) {
    // Greek capitals with a final sigma on both sides of the comparison.
    const ToolSearch search({def("mcp__x__ΣΟΦΙΑ", "ΟΔΟΣ", true)});
    // The name holds its sigma at the start, so its capitals are compared with a query typed in
    // lower case.
    EXPECT_FALSE(search.execute({{"query", "σοφια"}}).output.starts_with("No tools"));
    // The word ends in sigma, whose lower-case form can depend on its position. Query and
    // description are the same text, so they match as long as both are lowered by the same rule.
    EXPECT_FALSE(search.execute({{"query", "ΟΔΟΣ"}}).output.starts_with("No tools"));
}

TEST(ToolSearchTest, CancelledTokenStopsTheSearch) {
    const auto cancelled = ToolOutput::error("ToolSearch cancelled by cancellation token");
    auto context = qorva_tools::ToolContext::detached();
    // Cancelled before a search starts, so the expected results do not depend on timing.
    context.cancel.cancel();
    // Asked before the first definition: nothing found so far is returned.
    EXPECT_EQ(ToolSearch(sample()).execute_with_context({{"query", "plan"}}, context), cancelled);
    // Asked once more at the end, even when there was nothing to walk.
    EXPECT_EQ(ToolSearch(std::vector<ToolDefinition>{}).execute_with_context({{"query", "plan"}}, context), cancelled);
    // A missing query is reported before the token is looked at.
    EXPECT_EQ(ToolSearch(sample()).execute_with_context(json::object(), context),
              ToolOutput::error("Error: query is required"));
    // A live token finds the matches.
    EXPECT_FALSE(
        ToolSearch(sample())
            .execute_with_context({{"query", "plan"}}, qorva_tools::ToolContext::detached())
            .is_error);
}

// Uses a list long enough to pass more than the first check of the token. The live search has to
// come first, because the same token is cancelled afterwards.
TEST(ToolSearchTest, CancellationNoticedAtTheCheckpointsOfAManyToolList) {
    std::vector<ToolDefinition> many;
    for (int i = 0; i < 250; ++i) {
        many.push_back(def("mcp__s__t" + std::to_string(i), "tool", true));
    }
    const ToolSearch search(many);
    qorva_runtime::CancelToken token;
    // The query matches t24 and t240 to t249, which makes 11.
    EXPECT_EQ(json::parse(search.search({{"query", "mcp__s__t24"}}, token).output).size(), 11u);
    token.cancel();
    // All 250 descriptions would match, yet only the error comes back: a cancelled search gives no
    // partial list.
    EXPECT_EQ(search.search({{"query", "tool"}}, token),
              ToolOutput::error("ToolSearch cancelled by cancellation token"));
}

TEST(ToolSearchTest, ALiveSearchFindsWhatItsRegistryHoldsAtEachCallButItself) {
    qorva_tools::ToolRegistry registry;
    registry.register_tool(std::make_unique<qorva_tools_test::PlainTool>("Read", "Reads a file"));
    qorva_tools::register_tool_search(registry);
    const auto search = registry.find("ToolSearch");
    ASSERT_NE(search, nullptr);
    // Registered after the search, as a server added during a session is.
    registry.register_tool(
        std::make_unique<qorva_tools_test::PlainTool>("read_graph", "Read the knowledge graph"));

    const auto found = search->execute({{"query", "read"}});
    ASSERT_FALSE(found.is_error) << found.output;
    const auto matches = json::parse(found.output);
    ASSERT_EQ(matches.size(), 2u);
    EXPECT_EQ(matches[0].at("name"), "Read");
    // The expected schema comes from a PlainTool with another name, so this also relies on that
    // schema not depending on the name.
    EXPECT_EQ(matches[1], json({{"name", "read_graph"},
                                {"description", "Read the knowledge graph"},
                                {"parameters", qorva_tools_test::PlainTool("x").input_schema()}}));
    // Its own name and description find nothing of itself.
    EXPECT_EQ(search->execute({{"query", "ToolSearch"}}),
              ToolOutput::success(R"(No tools matching "ToolSearch" found.)"));
    // searchable() is reached through the concrete type. The raw pointer owns nothing; the shared
    // pointer in search keeps the tool alive.
    const auto* tool_search = dynamic_cast<const ToolSearch*>(search.get());
    ASSERT_NE(tool_search, nullptr);
    std::vector<std::string> names;
    for (const auto& definition : tool_search->searchable()) names.push_back(definition.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Read", "read_graph"}));
}

} // namespace
