// The code-host, issue-tracker and notes tools over their real backends against loopback fakes
// that speak each service's wire format.

#include "backends/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/backends/http_services.hpp>
#include <qorva_agent/backends/service_tools.hpp>
#include <qorva_base/env.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_tools/services/service_tool.hpp>

namespace qorva_agent::backends {
namespace {
namespace http_services_test {

using nlohmann::json;
using qorva_runtime::CancelToken;
using qorva_tools::ToolKind;
using qorva_tools::ToolOutput;
using testing::RecordingPolicy;
using testing::TestResolver;
namespace tk = qorva_testkit;
namespace svc = qorva_tools::services;

using Fields = std::vector<std::pair<std::string, std::string>>;

/// The headers the client chose to send, in order: the transport's own (Host, Content-Length,
/// libcurl's "Accept: */*") left out.
Fields sent_headers(const tk::Request& request) {
    Fields out;
    for (const auto& [name, value] : request.headers.fields()) {
        if (name == "Host" || name == "Content-Length") continue;
        if (name == "Accept" && value == "*/*") continue;
        out.emplace_back(name, value);
    }
    return out;
}

/// The five tools wired to one loopback fake.
struct Rig {
    // The tool environment holds a pointer to this object's own env member, so a Rig has to stay
    // where it was built: in a copied or moved one the pointer would still refer to the old
    // object.
    TestResolver resolver;
    std::shared_ptr<RecordingPolicy> policy = std::make_shared<RecordingPolicy>();
    tk::LoopbackServer server;
    qorva_base::MapEnvironment env;
    qorva_tools::ToolEnvironment tool_env;
    qorva_tools::ToolFactories factories;

    // All five services share one server and differ by path prefix: GitHub sits at the root and
    // the others below /api/v4, /graphql, /v1 and /api/v10. The prefix in a recorded target thus
    // shows which base URL the tool used.
    explicit Rig(qorva_base::MapEnvironment variables = {}) : env(std::move(variables)) {
        tool_env.variables = &env;
        set_service_tool_factories(factories, testing::loopback_network(resolver, policy),
                                   {.github = server.url(),
                                    .gitlab = server.url("/api/v4"),
                                    .linear = server.url("/graphql"),
                                    .notion = server.url("/v1"),
                                    .discord = server.url("/api/v10")});
    }
    // Builds a new tool on each call and hands it to the caller. The build context is a temporary
    // around this rig's environment, with the other members left empty.
    std::unique_ptr<qorva_tools::Tool> tool(ToolKind kind) {
        return factories.build(kind, qorva_tools::ToolBuildContext{tool_env, nullptr, {}, nullptr, nullptr});
    }
};

TEST(CodeHostTools, RequestsOnTheWire) {
    // One tool call and the single request it must cause. The environment is part of the case
    // because credentials are read from it.
    struct Case {
        ToolKind kind;
        qorva_base::MapEnvironment env;
        json input;
        std::string request_line;
        // Compared as an ordered list, so an additional, missing or moved header fails the case.
        Fields headers;
        std::string body;
    };
    // Credentials differ by service. Without GITHUB_TOKEN there is no Authorization header, while
    // GitLab without a token still sends an empty PRIVATE-TOKEN. Linear's key goes out bare,
    // without "Bearer". Slashes in a GitLab project or Notion block id are escaped to %2F so the
    // id stays one path segment, whereas the slash in the GitHub file path stays. The commit
    // content "hi\n" is sent as base64, "aGkK".
    const std::vector<Case> cases = {
        {ToolKind::GithubApi, {},
         {{"operation", "get_issue"}, {"owner", "o"}, {"repo", "r"}, {"number", 7}},
         "GET /repos/o/r/issues/7",
         {{"Accept", "application/vnd.github+json"},
          {"User-Agent", "quorvel-core"},
          {"X-GitHub-Api-Version", "2022-11-28"}},
         ""},
        {ToolKind::GithubApi, {{"GITHUB_TOKEN", "ghp_env"}},
         {{"operation", "create_commit"}, {"owner", "o"}, {"repo", "r"}, {"path", "d/f.txt"},
          {"message", "m"}, {"content", "hi\n"}, {"branch", "dev"}, {"sha", "abc"}},
         "PUT /repos/o/r/contents/d/f.txt",
         {{"Accept", "application/vnd.github+json"},
          {"User-Agent", "quorvel-core"},
          {"X-GitHub-Api-Version", "2022-11-28"},
          {"Authorization", "Bearer ghp_env"},
          {"Content-Type", "application/json"}},
         R"({"branch":"dev","content":"aGkK","message":"m","sha":"abc"})"},
        {ToolKind::GitlabApi, {},
         {{"action", "get_issue"}, {"project_id", "g/sub/p"}, {"issue_iid", "12"}},
         "GET /api/v4/projects/g%2Fsub%2Fp/issues/12", {{"PRIVATE-TOKEN", ""}}, ""},
        {ToolKind::GitlabApi, {},
         {{"action", "create_note"}, {"project_id", "1"}, {"noteable_type", "issue"},
          {"noteable_iid", "3"}, {"body", "b"}},
         "POST /api/v4/projects/1/issues/3/notes",
         {{"PRIVATE-TOKEN", ""}, {"Content-Type", "application/json"}}, R"({"body":"b"})"},
        {ToolKind::LinearApi, {{"LINEAR_API_KEY", "lin_k"}},
         {{"operation", "query_teams"}, {"first", 2}}, "POST /graphql",
         {{"Content-Type", "application/json"}, {"Accept", "application/json"}, {"Authorization", "lin_k"}},
         R"({"query":"query Teams($first: Int!) { teams(first: $first) { nodes { id key name description private } } }","variables":{"first":2}})"},
        {ToolKind::NotionApi, {{"NOTION_TOKEN", "secret_n"}},
         {{"operation", "append_block_children"}, {"block_id", "b/1"}, {"children", json::array({1})}},
         "PATCH /v1/blocks/b%2F1/children",
         {{"Notion-Version", "2022-06-28"},
          {"Accept", "application/json"},
          {"Authorization", "Bearer secret_n"},
          {"Content-Type", "application/json"}},
         R"({"children":[1]})"},
    };
    for (const auto& c : cases) {
        // A new rig for each case gives it its own environment and an empty request log, which the
        // count of one below depends on.
        Rig rig(c.env);
        // The answer has its keys out of order at both levels and the expected output has them
        // sorted, so the tool parses and re-serialises the JSON instead of passing the text on.
        rig.server.enqueue(tk::Response::json(200, R"({"z":1,"a":{"y":2,"b":3}})"));
        EXPECT_EQ(rig.tool(c.kind)->execute(c.input), ToolOutput::success(R"({"a":{"b":3,"y":2},"z":1})"))
            << c.input;
        ASSERT_EQ(rig.server.request_count(), 1U);
        // Copies the recorded request, so it stays valid after the list returned by requests() is
        // gone.
        const auto sent = rig.server.requests()[0];
        EXPECT_EQ(sent.method + " " + sent.target, c.request_line);
        EXPECT_EQ(sent_headers(sent), c.headers) << c.input;
        EXPECT_EQ(sent.body, c.body);
    }
}

// Covers how each service's answer turns into a success or an error. The requests themselves are
// not checked here, as the test above does that.
TEST(CodeHostTools, AnswersBecomeOutputs) {
    const json github_input{{"operation", "get_issue"}, {"owner", "o"}, {"repo", "r"}, {"number", 1}};
    const json gitlab_input{{"action", "get_mr"}, {"project_id", "1"}, {"mr_iid", "2"}};
    // Files take a different path from other GitLab answers: the text is wrapped as a string under
    // "content" even when, as in this case, it happens to be valid JSON.
    const json gitlab_file{{"action", "get_file"}, {"project_id", "1"}, {"file_path", "a.json"}};
    // Linear can report failure inside an HTTP 200, so its cases turn on the "errors" member. A
    // non-empty array is an error with the messages joined by "; ", and a fixed sentence is used
    // if no entry has a message. An empty array or null lets the whole body through as a success.
    const json linear_input{{"operation", "query_issues"}};
    const json notion_input{{"operation", "get_page"}, {"page_id", "p"}};
    // An HTML error page must not end up in the tool's output; the expected message gives the
    // status instead.
    const std::string html = "<html><body>Bad gateway</body></html>";
    struct Case {
        ToolKind kind;
        json input;
        tk::Response answer;
        ToolOutput output;
    };
    // A 200 body that is not JSON becomes a JSON string, and an empty or blank one becomes null.
    // For GitLab errors a string "message" wins over "error", and a "message" that is an object is
    // skipped, so the text falls back to the status. GitLab also reports status_code as a separate
    // member, while the others put the status into the message.
    const std::vector<Case> cases = {
        {ToolKind::GithubApi, github_input, tk::Response::text(200, "raw file"),
         ToolOutput::success(R"("raw file")")},
        {ToolKind::GithubApi, github_input, tk::Response::status_only(204), ToolOutput::success("null")},
        {ToolKind::GithubApi, github_input,
         tk::Response::json(404, R"({"message":"Not Found","documentation_url":"https://d"})"),
         ToolOutput::error(R"({"error":"GitHub API error 404: Not Found"})")},
        {ToolKind::GithubApi, github_input, tk::Response::text(502, html, "text/html"),
         ToolOutput::error(R"({"error":"GitHub API error 502: GitHub returned HTTP 502"})")},
        {ToolKind::GitlabApi, gitlab_file, tk::Response::text(200, R"({"a":1})"),
         ToolOutput::success(R"({"content":"{\"a\":1}"})")},
        {ToolKind::GitlabApi, gitlab_input, tk::Response::json(401, R"({"error":"invalid_token"})"),
         ToolOutput::error(R"({"error":"invalid_token","status_code":401})")},
        {ToolKind::GitlabApi, gitlab_input, tk::Response::json(401, R"({"message":{"base":["x"]}})"),
         ToolOutput::error(R"({"error":"GitLab returned HTTP 401","status_code":401})")},
        {ToolKind::GitlabApi, gitlab_input,
         tk::Response::json(404, R"({"message":"404 Not found","error":"e"})"),
         ToolOutput::error(R"({"error":"404 Not found","status_code":404})")},
        {ToolKind::LinearApi, linear_input,
         tk::Response::json(200, R"({"data":null,"errors":[{"message":"a"},{"message":"b"}]})"),
         ToolOutput::error(R"({"error":"Linear GraphQL error: a; b"})")},
        {ToolKind::LinearApi, linear_input, tk::Response::json(200, R"({"errors":[{"code":1}]})"),
         ToolOutput::error(R"({"error":"Linear GraphQL error: Linear GraphQL returned an errors array"})")},
        {ToolKind::LinearApi, linear_input,
         tk::Response::json(200, R"({"data":{"issues":{}},"errors":[]})"),
         ToolOutput::success(R"({"data":{"issues":{}},"errors":[]})")},
        {ToolKind::LinearApi, linear_input, tk::Response::json(200, R"({"data":1,"errors":null})"),
         ToolOutput::success(R"({"data":1,"errors":null})")},
        {ToolKind::LinearApi, linear_input, tk::Response::text(502, ""),
         ToolOutput::error(R"({"error":"Linear API error 502: Linear returned HTTP 502"})")},
        {ToolKind::NotionApi, notion_input, tk::Response::text(200, "  \n"), ToolOutput::success("null")},
        {ToolKind::NotionApi, notion_input,
         tk::Response::json(404, R"({"object":"error","message":"Could not find page"})"),
         ToolOutput::error(R"({"error":"Notion API error 404: Could not find page"})")},
    };
    // One rig per case keeps a queued answer from leaking into the next one if a tool fails before
    // sending.
    for (const auto& c : cases) {
        Rig rig;
        rig.server.enqueue(c.answer);
        EXPECT_EQ(rig.tool(c.kind)->execute(c.input), c.output) << c.input << " " << c.answer.body();
    }
}

TEST(CodeHostTools, TransportFailuresNameTheServiceAndTheUrl) {
    // A port nobody listens on makes the connection fail, so there is no HTTP status to report.
    const auto dead = "http://127.0.0.1:" + std::to_string(tk::unused_loopback_port());
    TestResolver resolver;
    const auto network = testing::loopback_network(resolver, std::make_shared<RecordingPolicy>());
    // The backends are called directly, without the tools, so the error types are visible before
    // they are turned into output text.
    const auto backends = build_http_backends(network);
    const auto github = backends.github->send({dead + "/x", {}, std::nullopt, "GET"}, CancelToken());
    const auto* failed = std::get_if<svc::ServiceTransportError>(&github);
    // The variant is checked before use in this first case. The later ones use std::get, which
    // throws if the result holds another alternative, and gtest reports that as a failure.
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->message.starts_with("GitHub request transport error: ")) << failed->message;
    // The beginning and the end are fixed and the text between them comes from the transport, so
    // the test leaves that part open.
    EXPECT_TRUE(failed->message.ends_with(" for url (" + dead + "/x)")) << failed->message;
    const auto gitlab =
        backends.gitlab->send({"get_issue", dead + "/y", "glpat-secret", std::nullopt, false}, CancelToken());
    const auto& gitlab_failed = std::get<svc::GitLabFailed>(gitlab);
    // GitLab's failure type has a place for a status, and it must stay empty when no answer
    // arrived.
    EXPECT_EQ(gitlab_failed.status, std::nullopt);
    EXPECT_TRUE(gitlab_failed.message.starts_with("GitLab request transport error: "));
    // The token is a field of the request itself, so this checks that describing the failed
    // request does not repeat it.
    EXPECT_EQ(gitlab_failed.message.find("glpat-secret"), std::string::npos);
    const auto linear = backends.linear->send({dead, {}, json::object()}, CancelToken());
    EXPECT_TRUE(std::get<svc::ServiceTransportError>(linear).message.starts_with(
        "Linear request transport error: "));
    const auto notion = backends.notion->send({dead, {}, std::nullopt, "PATCH"}, CancelToken());
    EXPECT_TRUE(std::get<svc::ServiceTransportError>(notion).message.starts_with(
        "Notion request transport error: "));
}

TEST(CodeHostTools, CredentialsStayWithTheirOriginAcrossARedirect) {
    // A second server has a different port and so counts as another origin, even though both run
    // on loopback.
    tk::LoopbackServer elsewhere;
    elsewhere.set_handler([](const tk::Request&) { return tk::Response::json(200, R"({"ok":true})"); });
    // GITLAB credentials are left unset on purpose: the GitLab tool still sends its PRIVATE-TOKEN
    // header, with an empty value, and that is enough to check whether the header travels.
    Rig rig({{"GITHUB_TOKEN", "ghp_secret"}});
    // Each request to the first server is sent on to the same place. The handler refers to the
    // second server, which is declared earlier and therefore outlives the rig.
    rig.server.set_handler([&](const tk::Request&) {
        return tk::Response::text(302, "").with_header("Location", elsewhere.url("/landed"));
    });
    // Success here means the redirect was followed: the {"ok":true} body exists just on the second
    // server.
    EXPECT_EQ(rig.tool(ToolKind::GitlabApi)->execute({{"action", "get_issue"}, {"project_id", "1"}, {"issue_iid", "2"}}),
              ToolOutput::success(R"({"ok":true})"));
    EXPECT_EQ(rig.tool(ToolKind::GithubApi)->execute({{"operation", "get_issue"}, {"owner", "o"}, {"repo", "r"}, {"number", 1}}),
              ToolOutput::success(R"({"ok":true})"));
    ASSERT_EQ(rig.server.request_count(), 2U);
    // The first origin did receive both headers, so their absence below is due to the redirect and
    // not to a tool that left them out. Index 0 is the GitLab call and index 1 the GitHub one.
    EXPECT_TRUE(rig.server.requests()[0].headers.contains("PRIVATE-TOKEN"));
    EXPECT_EQ(rig.server.requests()[1].header("Authorization"), "Bearer ghp_secret");
    ASSERT_EQ(elsewhere.request_count(), 2U);
    // Both headers are looked for on both requests, so the order of arrival does not matter.
    for (const auto& request : elsewhere.requests()) {
        EXPECT_FALSE(request.headers.contains("PRIVATE-TOKEN")) << request;
        EXPECT_FALSE(request.headers.contains("Authorization")) << request;
    }
}

TEST(CodeHostTools, PathsAreSentExactlyAsBuilt) {
    Rig rig;
    // A handler is used instead of a queue because both calls take the same answer. Their outputs
    // are ignored; the recorded targets are what counts.
    rig.server.set_handler([](const tk::Request&) { return tk::Response::json(200, "{}"); });
    (void)rig.tool(ToolKind::GitlabApi)->execute({{"action", "get_issue"}, {"project_id", ".."}, {"issue_iid", ".."}});
    (void)rig.tool(ToolKind::NotionApi)->execute({{"operation", "get_page"}, {"page_id", ".."}});
    const auto requests = rig.server.requests();
    ASSERT_EQ(requests.size(), 2U);
    // libcurl removes dot segments from a URL by default, which would shorten this path to
    // /api/v4/ and reach a different endpoint. The id ".." has no character that percent-encoding
    // would change, so the path must be sent as it is.
    EXPECT_EQ(requests[0].target, "/api/v4/projects/../issues/..");
    EXPECT_EQ(requests[1].target, "/v1/pages/..");
}

TEST(CodeHostTools, DotSegmentsInGitHubPathsSendNothing) {
    Rig rig({{"GITHUB_TOKEN", "ghp_secret"}});
    // Covers a path that starts with "..", one with ".." in the middle, and a single "." segment.
    // The GitHub tool keeps slashes as separators, so it refuses such segments instead of escaping
    // them.
    for (const auto& path : {"../../../user/keys", "a/../../b", "./x"}) {
        const auto output = rig.tool(ToolKind::GithubApi)
                                ->execute({{"operation", "create_commit"}, {"owner", "o"}, {"repo", "r"},
                                           {"path", path}, {"message", "m"}, {"content", "k"}});
        // The message names both the parameter and the operation, and the helper puts it into the
        // error-only output form.
        EXPECT_EQ(output, qorva_tools::error_only_result_json(
                              "Invalid parameter 'path' for operation 'create_commit': '.' and '..' "
                              "segments are not allowed"));
    }
    EXPECT_EQ(rig.server.request_count(), 0U);
    // Not even the egress policy was asked, so the refusal comes from checking the input and not
    // from the network layer.
    EXPECT_TRUE(rig.policy->hops().empty());
}

} // namespace http_services_test
} // namespace
} // namespace qorva_agent::backends
