/*
 * Checks the GitHub tool from JSON input to the finished HTTP request, and from the backend's
 * outcome back to output text. Each table row is run through execute against a FakeGitHub, and the
 * recorded request is compared as a whole: URL, headers, body and method. Faulty input must give
 * an error and leave the recorder empty. The token comes from the input or from an environment
 * object handed to the tool, so the tests do not depend on the real process environment.
 */
#include "services/fakes.hpp"

#include <gtest/gtest.h>
#include <qorva_tools/services/service_tool.hpp>

namespace qorva_tools::services {
namespace {
namespace github_tool_test {

using nlohmann::json;
using testing::FakeGitHub;

// The header list is compared in order, and the tests expect Authorization after these three, so
// moving a header in the tool breaks them.
const HeaderList fixed_headers = {{"Accept", "application/vnd.github+json"},
                                  {"User-Agent", "quorvel-core"},
                                  {"X-GitHub-Api-Version", "2022-11-28"}};

// The env and backend members are declared before tool because its initialiser uses them. The
// environment is empty, so requests from this rig carry no Authorization header. The base URL ends
// in a slash on purpose: the expected URLs have a single one, so the tool must drop it.
struct Rig {
    qorva_base::MapEnvironment env;
    std::shared_ptr<FakeGitHub> backend =
        std::make_shared<FakeGitHub>(ServiceSuccess{json{{"title", "T"}}});
    GitHubTool tool{backend, "https://gh.test/", env};
};

TEST(GitHubTool, RequestsPerOperation) {
    struct Case {
        json input;
        std::string method, url;
        std::optional<json> body;
    };
    // The operation is trimmed and lower-cased, and " +9 " is read as 9. A slash in owner becomes
    // %2F, while slashes in path, ref and query stay; blanks become %20. Blank or empty optional
    // values such as ref and sha are left out. Message, branch and comment body are trimmed, but
    // content is not: "  hello" keeps its two blanks and is sent as Base64 ICBoZWxsbw==. A
    // per_page of 500 is not clamped, and "many" is dropped.
    const std::vector<Case> cases = {
        {{{"operation", "  GET_Issue "}, {"owner", "o"}, {"repo", "r"}, {"number", "7"}},
         "GET", "https://gh.test/repos/o/r/issues/7", std::nullopt},
        {{{"operation", "get_pull_request"}, {"owner", "o/x"}, {"repo", "r"}, {"number", " +9 "}},
         "GET", "https://gh.test/repos/o%2Fx/r/pulls/9", std::nullopt},
        {{{"operation", "get_file_contents"}, {"owner", "o"}, {"repo", "r"}, {"path", "docs/a b.md"},
          {"ref", "feature/x"}},
         "GET", "https://gh.test/repos/o/r/contents/docs/a%20b.md?ref=feature/x", std::nullopt},
        {{{"operation", "get_file_contents"}, {"owner", "o"}, {"repo", "r"}, {"path", "a.md"},
          {"ref", "   "}},
         "GET", "https://gh.test/repos/o/r/contents/a.md", std::nullopt},
        {{{"operation", "create_comment"}, {"owner", "o"}, {"repo", "r"}, {"number", 3},
          {"body", "  hi  "}},
         "POST", "https://gh.test/repos/o/r/issues/3/comments", json{{"body", "hi"}}},
        {{{"operation", "create_commit"}, {"owner", "o"}, {"repo", "r"}, {"path", "f.txt"},
          {"message", " m "}, {"content", "  hello"}, {"branch", " dev "}, {"sha", ""}},
         "PUT", "https://gh.test/repos/o/r/contents/f.txt",
         json{{"branch", "dev"}, {"content", "ICBoZWxsbw=="}, {"message", "m"}}},
        {{{"operation", "create_commit"}, {"owner", "o"}, {"repo", "r"}, {"path", "e"},
          {"message", "m"}, {"content", ""}, {"sha", "abc"}},
         "PUT", "https://gh.test/repos/o/r/contents/e",
         json{{"content", ""}, {"message", "m"}, {"sha", "abc"}}},
        {{{"operation", "search_repos"}, {"query", "rust async/x"}, {"sort", "stars"},
          {"order", "a b"}, {"per_page", "50"}},
         "GET", "https://gh.test/search/repositories?q=rust%20async/x&sort=stars&order=a%20b&per_page=50",
         std::nullopt},
        {{{"operation", "search_repos"}, {"query", "q"}, {"per_page", "many"}},
         "GET", "https://gh.test/search/repositories?q=q", std::nullopt},
        {{{"operation", "search_repos"}, {"query", "q"}, {"per_page", 500}},
         "GET", "https://gh.test/search/repositories?q=q&per_page=500", std::nullopt},
    };
    for (const auto& c : cases) {
        Rig rig;
        // The fake gives the same answer to each operation, so the output check is the same for
        // all rows and the request check below tells them apart.
        EXPECT_EQ(rig.tool.execute(c.input), ToolOutput::success(R"({"title":"T"})")) << c.input;
        const auto sent = rig.backend->requests();
        ASSERT_EQ(sent.size(), 1U) << c.input;
        EXPECT_EQ(sent[0], (GitHubRequest{c.url, fixed_headers, c.body, c.method})) << c.input;
    }
}

TEST(GitHubTool, TokenFromInputThenEnvironment) {
    struct Case {
        json token;
        qorva_base::MapEnvironment env;
        std::optional<std::string> authorization;
    };
    // The input token wins over GITHUB_TOKEN, and both are trimmed. A blank token or a non-string
    // one such as 7 falls through to the environment. If that is missing or blank too, the request
    // goes out without an Authorization header instead of failing.
    const std::vector<Case> cases = {
        {" in ", {{"GITHUB_TOKEN", "env"}}, "Bearer in"},
        {"  ", {{"GITHUB_TOKEN", " env "}}, "Bearer env"},
        {7, {{"GITHUB_TOKEN", "env"}}, "Bearer env"},
        {nullptr, {}, std::nullopt},
        {nullptr, {{"GITHUB_TOKEN", "   "}}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto backend = std::make_shared<FakeGitHub>(ServiceSuccess{nullptr});
        GitHubTool tool(backend, "https://gh.test", c.env);
        json input{{"operation", "get_issue"}, {"owner", "o"}, {"repo", "r"}, {"number", 1}};
        // A null in the table means that the input has no token key at all.
        if (!c.token.is_null()) input["token"] = c.token;
        EXPECT_EQ(tool.execute(input), ToolOutput::success("null"));
        HeaderList expected = fixed_headers;
        if (c.authorization) expected.emplace_back("Authorization", *c.authorization);
        EXPECT_EQ(backend->requests().at(0).headers, expected) << c.token;
    }
}

TEST(GitHubTool, InputFaultsSendNothing) {
    const std::string number_text =
        "Missing or invalid required parameter 'number' (positive integer) for operation 'get_issue'";
    struct Case {
        json input;
        std::string message;
    };
    const json base{{"operation", "get_issue"}, {"owner", "o"}, {"repo", "r"}};
    // Copies the base before merging, so the rows do not affect each other; a key in extra would
    // replace one of the same name.
    const auto with = [&](json extra) {
        json out = base;
        out.update(extra);
        return out;
    };
    // Checks stop at the first fault: with owner and repo both absent, just owner is named. The
    // unknown operation is echoed trimmed and lower-cased, and its hyphen is not read as an
    // underscore. A number must be a positive integer in type as well, so 4.0 is refused like 4.5.
    // Content must be a string, though the request table shows that an empty one is accepted.
    const std::vector<Case> cases = {
        {json::array(), "Missing required parameter: 'operation'"},
        {{{"operation", "  "}}, "Missing required parameter: 'operation'"},
        {{{"operation", 3}}, "Missing required parameter: 'operation'"},
        {{{"operation", " Get-Issue "}},
         "Unknown operation: 'get-issue'. Supported: get_issue, get_pull_request, "
         "get_file_contents, create_comment, create_commit, search_repos"},
        {{{"operation", "get_issue"}}, "Missing required parameter 'owner' for operation 'get_issue'"},
        {{{"operation", "get_issue"}, {"owner", "o"}},
         "Missing required parameter 'repo' for operation 'get_issue'"},
        {base, number_text},
        {with({{"number", 0}}), number_text},
        {with({{"number", -1}}), number_text},
        {with({{"number", 4.5}}), number_text},
        {with({{"number", 4.0}}), number_text},
        {with({{"number", "x"}}), number_text},
        {{{"operation", "create_comment"}, {"owner", "o"}, {"repo", "r"}, {"number", 1}},
         "Missing required parameter 'body' for operation 'create_comment'"},
        {{{"operation", "create_commit"}, {"owner", "o"}, {"repo", "r"}, {"path", "p"}},
         "Missing required parameter 'message' for operation 'create_commit'"},
        {{{"operation", "create_commit"}, {"owner", "o"}, {"repo", "r"}, {"path", "p"},
          {"message", "m"}, {"content", 5}},
         "Missing required parameter 'content' for operation 'create_commit'"},
        {{{"operation", "search_repos"}}, "Missing required parameter 'query' for operation 'search_repos'"},
    };
    for (const auto& c : cases) {
        Rig rig;
        EXPECT_EQ(rig.tool.execute(c.input), error_only_result_json(c.message)) << c.input;
        EXPECT_TRUE(rig.backend->requests().empty()) << c.input;
    }
}

// Slashes in path and ref are not encoded, so a '..' segment could make the URL resolve to another
// endpoint than the repository's contents. The value is refused, not cleaned up.
TEST(GitHubTool, DotSegmentsInPathOrRefAreRefused) {
    struct Case {
        std::string op, key, value;
    };
    const std::vector<Case> cases = {
        {"create_commit", "path", "../../../user/keys"},
        {"create_commit", "path", "a/./b"},
        {"create_commit", "path", ".."},
        {"get_file_contents", "path", "docs/.."},
        {"get_file_contents", "ref", "main/../../x"},
        {"get_file_contents", "ref", "."},
    };
    for (const auto& c : cases) {
        Rig rig;
        // This input is valid for both operations, so the one key replaced below must be the cause
        // of the refusal.
        json input{{"operation", c.op}, {"owner", "o"}, {"repo", "r"}, {"path", "ok.txt"},
                   {"message", "m"}, {"content", "x"}};
        input[c.key] = c.value;
        EXPECT_EQ(rig.tool.execute(input),
                  error_only_result_json("Invalid parameter '" + c.key + "' for operation '" + c.op +
                                         "': '.' and '..' segments are not allowed"))
            << c.value;
        EXPECT_TRUE(rig.backend->requests().empty());
    }
    // Dots inside a name are no segment of their own.
    Rig rig;
    EXPECT_FALSE(rig.tool
                     .execute({{"operation", "get_file_contents"}, {"owner", "o"}, {"repo", "r"},
                               {"path", ".github/a..b.yml"}, {"ref", "v1.2"}})
                     .is_error);
}

TEST(GitHubTool, OutcomesBecomeOutputs) {
    struct Case {
        GitHubOutcome outcome;
        ToolOutput output;
    };
    // Object keys come out sorted, so b, a is printed as a, b. A string result is printed as JSON
    // and keeps its quotes. HTTP errors get a prefix with the status, while transport errors pass
    // through unchanged.
    const std::vector<Case> cases = {
        {ServiceSuccess{json{{"b", 1}, {"a", 2}}}, ToolOutput::success(R"({"a":2,"b":1})")},
        {ServiceSuccess{"raw text"}, ToolOutput::success(R"("raw text")")},
        {ServiceSuccess{nullptr}, ToolOutput::success("null")},
        {ServiceHttpError{404, "Not Found"}, error_only_result_json("GitHub API error 404: Not Found")},
        {ServiceHttpError{502, "GitHub returned HTTP 502"},
         error_only_result_json("GitHub API error 502: GitHub returned HTTP 502")},
        {ServiceTransportError{"GitHub request transport error: boom"},
         error_only_result_json("GitHub request transport error: boom")},
    };
    for (const auto& c : cases) {
        qorva_base::MapEnvironment env;
        GitHubTool tool(std::make_shared<FakeGitHub>(c.outcome), "https://gh.test", env);
        EXPECT_EQ(tool.execute({{"operation", "get_issue"}, {"owner", "o"}, {"repo", "r"}, {"number", 1}}),
                  c.output);
    }
}

TEST(GitHubTool, ReadOnlyAndSummary) {
    Rig rig;
    EXPECT_FALSE(rig.tool.is_read_only(json::object()));
    // The operation name alone does not decide: get_issue without repo and number is not reported
    // as read-only, while the complete call two lines below is.
    EXPECT_FALSE(rig.tool.is_read_only({{"operation", "get_issue"}, {"owner", "o"}}));
    EXPECT_TRUE(rig.tool.is_read_only({{"operation", "search_repos"}, {"query", "q"}}));
    EXPECT_TRUE(rig.tool.is_read_only({{"operation", "GET_ISSUE"}, {"owner", "o"}, {"repo", "r"}, {"number", 1}}));
    EXPECT_FALSE(rig.tool.is_read_only({{"operation", "create_commit"}, {"owner", "o"}, {"repo", "r"},
                                        {"path", "p"}, {"message", "m"}, {"content", ""}}));
    // The summary masks the token's value but keeps its key, so a reader can still see that one
    // was passed.
    EXPECT_EQ(rig.tool.tool_call_summary({{"operation", "get_issue"}, {"token", "ghp_secret"}}),
              R"(github_api: {"operation":"get_issue","token":"***"})");
    EXPECT_EQ(rig.tool.name(), "github_api");
    EXPECT_TRUE(rig.tool.is_available());
    const json schema = rig.tool.input_schema();
    EXPECT_EQ(schema["required"], json::array({"operation"}));
    // A fixed count, so adding or removing a schema parameter has to be matched here.
    EXPECT_EQ(schema["properties"].size(), 16U);
}

} // namespace github_tool_test
} // namespace
} // namespace qorva_tools::services
