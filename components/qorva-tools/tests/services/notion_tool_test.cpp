/*
 * Drives the Notion tool over a fake backend and compares the exact request each operation
 * produces, the error text for inputs of the wrong kind, and the handling of tokens. An accepted
 * input becomes one NotionRequest of URL, headers, optional body and method, and the backend's
 * outcome becomes the tool's answer. A rejected input must end before the backend is called, which
 * the fake's list of requests shows.
 */
#include "services/fakes.hpp"

#include <gtest/gtest.h>
#include <qorva_tools/services/service_tool.hpp>

namespace qorva_tools::services {
namespace {

using nlohmann::json;
using testing::FakeNotion;

// The headers of a request without a body and without a token. Whole lists are compared, so an
// unexpected extra header fails the tests that use this one.
const HeaderList read_headers = {{"Notion-Version", "2022-06-28"}, {"Accept", "application/json"}};

TEST(NotionTool, RequestsPerOperation) {
    // Requests with a body add the content type after the two read headers.
    HeaderList write_headers = read_headers;
    write_headers.emplace_back("Content-Type", "application/json");
    const json block = {{"type", "paragraph"}};
    struct Case {
        json input;
        NotionRequest request;
    };
    // Ids and cursors are trimmed and then encoded as one URL component, so " a/b c " becomes
    // a%2Fb%20c and its slash cannot start a new path segment. A cursor that is not a string is
    // dropped without an error. An empty `children` array is still sent when appending, while a
    // null one on `create_page` is left out of the body.
    const std::vector<Case> cases = {
        {{{"operation", " GET_PAGE "}, {"page_id", " a/b c "}},
         {"https://n.test/v1/pages/a%2Fb%20c", read_headers, std::nullopt, "GET"}},
        {{{"operation", "get_block_children"}, {"block_id", "b"}, {"start_cursor", " c/1 "}},
         {"https://n.test/v1/blocks/b/children?start_cursor=c%2F1", read_headers, std::nullopt, "GET"}},
        {{{"operation", "get_block_children"}, {"block_id", "b"}, {"start_cursor", 5}},
         {"https://n.test/v1/blocks/b/children", read_headers, std::nullopt, "GET"}},
        {{{"operation", "append_block_children"}, {"block_id", "b"}, {"children", json::array()}},
         {"https://n.test/v1/blocks/b/children", write_headers, json{{"children", json::array()}},
          "PATCH"}},
        {{{"operation", "create_page"}, {"parent", {{"page_id", "p"}}}, {"properties", json::object()},
          {"children", nullptr}},
         {"https://n.test/v1/pages", write_headers,
          json{{"parent", {{"page_id", "p"}}}, {"properties", json::object()}}, "POST"}},
        {{{"operation", "create_page"}, {"parent", {{"page_id", "p"}}}, {"properties", json::object()},
          {"children", json::array({block})}},
         {"https://n.test/v1/pages", write_headers,
          json{{"children", json::array({block})}, {"parent", {{"page_id", "p"}}},
               {"properties", json::object()}},
          "POST"}},
    };
    for (const auto& c : cases) {
        // An empty environment keeps the Authorization header out of the expected lists.
        qorva_base::MapEnvironment env;
        auto backend = std::make_shared<FakeNotion>(ServiceSuccess{json{{"object", "page"}}});
        NotionTool tool(backend, "https://n.test/v1", env);
        EXPECT_EQ(tool.execute(c.input), ToolOutput::success(R"({"object":"page"})")) << c.input;
        // The count must hold before the unchecked index below; it also shows that one call makes
        // one request.
        ASSERT_EQ(backend->requests().size(), 1U);
        EXPECT_EQ(backend->requests()[0], c.request) << c.input;
    }
}

TEST(NotionTool, KindChecksInOrder) {
    struct Case {
        json input;
        std::string message;
    };
    // Several rows break more than one rule, and the message shows which check comes first:
    // appending with neither `children` nor `block_id` complains about `children`. For
    // `create_page` the order is parent, properties, children. Only the kind of `parent` is
    // tested, so an empty object passes on to the next check. A null `children` is an error when
    // appending, though `create_page` takes it as absent. The unknown operation is quoted in its
    // lowercased form.
    const std::vector<Case> cases = {
        {"get_page", "Missing required parameter: 'operation'"},
        {{{"operation", "GET-PAGE"}},
         "Unknown operation: 'get-page'. Supported: get_page, get_block_children, "
         "append_block_children, create_page"},
        {{{"operation", "get_page"}, {"page_id", 5}},
         "Missing required parameter 'page_id' for operation 'get_page'"},
        {{{"operation", "get_page"}, {"page_id", "  "}},
         "Missing required parameter 'page_id' for operation 'get_page'"},
        {{{"operation", "append_block_children"}},
         "Missing required parameter 'children' for operation 'append_block_children'"},
        {{{"operation", "append_block_children"}, {"children", nullptr}},
         "Parameter 'children' must be a JSON array of Notion block objects"},
        {{{"operation", "append_block_children"}, {"children", json::array()}},
         "Missing required parameter 'block_id' for operation 'append_block_children'"},
        {{{"operation", "create_page"}, {"parent", "p"}},
         "Parameter 'parent' must be a JSON object (a Notion parent reference, e.g. {\"page_id\": ...})"},
        {{{"operation", "create_page"}, {"parent", json::object()}},
         "Missing required parameter 'properties' for operation 'create_page'"},
        {{{"operation", "create_page"}, {"parent", json::object()}, {"properties", json::array()}},
         "Parameter 'properties' must be a JSON object of Notion page properties"},
        {{{"operation", "create_page"}, {"parent", json::object()}, {"properties", json::object()},
          {"children", "x"}},
         "Parameter 'children', when present, must be a JSON array of Notion block objects"},
    };
    for (const auto& c : cases) {
        qorva_base::MapEnvironment env;
        // The fake would answer with success, so an input that slipped past the checks would fail
        // both expectations below.
        auto backend = std::make_shared<FakeNotion>(ServiceSuccess{nullptr});
        NotionTool tool(backend, "https://n.test/v1", env);
        EXPECT_EQ(tool.execute(c.input), error_only_result_json(c.message)) << c.input;
        EXPECT_TRUE(backend->requests().empty());
    }
}

TEST(NotionTool, TokenOutcomesReadOnlyAndSummary) {
    // The spaces around the value must be gone from the header checked below.
    qorva_base::MapEnvironment env{{"NOTION_TOKEN", " env-token "}};
    auto backend = std::make_shared<FakeNotion>(ServiceHttpError{404, "Could not find page"});
    NotionTool tool(backend, "https://n.test/v1", env);
    // A blank token in the input counts as none, which lets the environment's token through.
    const json input{{"operation", "get_page"}, {"page_id", "p"}, {"token", "  "}};
    EXPECT_EQ(tool.execute(input), error_only_result_json("Notion API error 404: Could not find page"));
    // Unlike the Linear key, the token is sent with a Bearer prefix.
    EXPECT_EQ(backend->requests().at(0).headers.back(),
              (std::pair<std::string, std::string>{"Authorization", "Bearer env-token"}));
    json given = input;
    given["token"] = "secret_x";
    (void)tool.execute(given);
    // A token in the input wins over the one in the environment.
    EXPECT_EQ(backend->requests().at(1).headers.back().second, "Bearer secret_x");
    EXPECT_EQ(tool.tool_call_summary(given),
              R"(notion_api: {"operation":"get_page","page_id":"p","token":"***"})");

    // With no token from either side the request still goes out, just without Authorization.
    qorva_base::MapEnvironment none;
    auto transport = std::make_shared<FakeNotion>(ServiceTransportError{"Notion request transport error: x"});
    NotionTool bare(transport, "https://n.test/v1", none);
    EXPECT_EQ(bare.execute({{"operation", "get_page"}, {"page_id", "p"}}),
              error_only_result_json("Notion request transport error: x"));
    EXPECT_EQ(transport->requests().at(0).headers, read_headers);

    // The answer depends on the whole input, not just on the operation's name: `get_page` without
    // its `page_id` is not counted as read only, while a complete `get_block_children` is.
    EXPECT_TRUE(tool.is_read_only({{"operation", "get_block_children"}, {"block_id", "b"}}));
    EXPECT_FALSE(tool.is_read_only({{"operation", "get_page"}}));
    EXPECT_FALSE(tool.is_read_only({{"operation", "append_block_children"}, {"block_id", "b"},
                                    {"children", json::array()}}));
}

} // namespace
} // namespace qorva_tools::services
