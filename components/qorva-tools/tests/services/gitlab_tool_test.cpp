/*
 * Checks the GitLab tool's request building, input errors, result text and registration. Tables of
 * inputs run through execute against a FakeGitLab, and the recorded request is compared field by
 * field through its equality operator. Header building is tested on its own, because the recorded
 * request carries the token and not the headers. The last test registers the tool through its
 * builder and calls it from the registry, which shows that the base URL and token given there
 * reach the request.
 */
#include "services/fakes.hpp"

#include <gtest/gtest.h>
#include <qorva_base/text.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/services/service_tool.hpp>

namespace qorva_tools::services {
namespace {

using nlohmann::json;
using testing::FakeGitLab;

TEST(GitLabTool, RequestsPerAction) {
    struct Case {
        json input;
        std::string url;
        std::optional<json> body;
        // False by default, so just the create_note rows have to set it.
        bool post = false;
    };
    // Project id and file path are each encoded as one segment, so their slashes become %2F:
    // g/sub/p turns into g%2Fsub%2Fp. The ref is encoded the same way, and a missing or blank one
    // becomes HEAD. The noteable_type is trimmed and lower-cased, then picks the merge_requests or
    // issues part of the URL. The note body is trimmed.
    const std::vector<Case> cases = {
        {{{"action", " get_issue "}, {"project_id", " g/sub/p "}, {"issue_iid", "12"}},
         "https://gl.test/api/v4/projects/g%2Fsub%2Fp/issues/12", std::nullopt},
        {{{"action", "get_mr"}, {"project_id", "42"}, {"mr_iid", "3"}},
         "https://gl.test/api/v4/projects/42/merge_requests/3", std::nullopt},
        {{{"action", "get_file"}, {"project_id", "42"}, {"file_path", "docs/guide.md"}},
         "https://gl.test/api/v4/projects/42/repository/files/docs%2Fguide.md/raw?ref=HEAD",
         std::nullopt},
        {{{"action", "get_file"}, {"project_id", "42"}, {"file_path", "a"}, {"ref", "  "}},
         "https://gl.test/api/v4/projects/42/repository/files/a/raw?ref=HEAD", std::nullopt},
        {{{"action", "get_file"}, {"project_id", "42"}, {"file_path", "a"}, {"ref", "feat/x"}},
         "https://gl.test/api/v4/projects/42/repository/files/a/raw?ref=feat%2Fx", std::nullopt},
        {{{"action", "create_note"}, {"project_id", "42"}, {"noteable_type", " Merge_Request "},
          {"noteable_iid", "5"}, {"body", " looks good "}},
         "https://gl.test/api/v4/projects/42/merge_requests/5/notes", json{{"body", "looks good"}},
         true},
        {{{"action", "create_note"}, {"project_id", "42"}, {"noteable_type", "ISSUE"},
          {"noteable_iid", "5"}, {"body", "b"}},
         "https://gl.test/api/v4/projects/42/issues/5/notes", json{{"body", "b"}}, true},
    };
    for (const auto& c : cases) {
        auto backend = std::make_shared<FakeGitLab>(ServiceSuccess{json{{"iid", 12}}});
        GitLabTool tool(backend);
        // Both trailing slashes must go, or the expected URLs would contain a doubled slash.
        tool.set_base_url("https://gl.test/api/v4//");
        EXPECT_EQ(tool.execute(c.input), ToolOutput::success(R"({"iid":12})")) << c.input;
        const auto sent = backend->requests();
        ASSERT_EQ(sent.size(), 1U);
        // The request holds the trimmed action name, so the padded " get_issue " is trimmed here
        // as well. The token is empty because none was set on this tool.
        EXPECT_EQ(sent[0], (GitLabRequest{std::string(qorva_base::trim(c.input["action"].get<std::string>())),
                                          c.url, "", c.body, c.post}))
            << c.input;
    }
}

TEST(GitLabTool, InputFaultsSendNothing) {
    struct Case {
        json input;
        std::string output;
    };
    // Unlike noteable_type, the action is case-sensitive, so GET_ISSUE is unknown. Missing
    // parameters are listed together, and the numeric issue_iid 12 counts as missing because a
    // string is needed. The noteable_type value is checked once the required ones are present, and
    // the error shows it trimmed and lower-cased.
    const std::vector<Case> cases = {
        {json::array(), R"({"error":"Missing required parameter: 'action'"})"},
        {{{"action", "  "}}, R"({"error":"Missing required parameter: 'action'"})"},
        {{{"action", "GET_ISSUE"}},
         R"({"available_actions":["get_issue","get_mr","get_file","create_note"],"error":"Unknown action: GET_ISSUE"})"},
        {{{"action", "create_note"}, {"project_id", "p"}},
         R"({"error":"Missing required parameters for 'create_note': noteable_type, noteable_iid, body"})"},
        {{{"action", "get_issue"}, {"project_id", "p"}, {"issue_iid", 12}},
         R"({"error":"Missing required parameters for 'get_issue': issue_iid"})"},
        {{{"action", "create_note"}, {"project_id", "p"}, {"noteable_type", " Note "},
          {"noteable_iid", "1"}, {"body", "b"}},
         R"({"error":"noteable_type must be 'issue' or 'merge_request', got 'note'"})"},
    };
    for (const auto& c : cases) {
        auto backend = std::make_shared<FakeGitLab>(ServiceSuccess{nullptr});
        GitLabTool tool(backend);
        EXPECT_EQ(tool.execute(c.input), ToolOutput::error(c.output)) << c.input;
        EXPECT_TRUE(backend->requests().empty());
    }
}

TEST(GitLabTool, OutcomesBecomeOutputs) {
    struct Case {
        GitLabOutcome outcome;
        ToolOutput output;
    };
    // File content that happens to be JSON stays an escaped string and is not parsed into the
    // result. The status_code key appears when the failure has a status; a transport failure has
    // none, so the key is left out instead of being null.
    const std::vector<Case> cases = {
        {ServiceSuccess{json{{"content", "{\"a\":1}"}}}, ToolOutput::success(R"({"content":"{\"a\":1}"})")},
        {GitLabFailed{404, "404 Project Not Found"},
         ToolOutput::error(R"({"error":"404 Project Not Found","status_code":404})")},
        {GitLabFailed{std::nullopt, "GitLab request transport error: boom"},
         ToolOutput::error(R"({"error":"GitLab request transport error: boom"})")},
    };
    for (const auto& c : cases) {
        GitLabTool tool(std::make_shared<FakeGitLab>(c.outcome));
        EXPECT_EQ(tool.execute({{"action", "get_file"}, {"project_id", "1"}, {"file_path", "a"}}), c.output);
    }
}

TEST(GitLabTool, ReadOnlyHeadersAndBuilder) {
    GitLabTool tool(std::make_shared<FakeGitLab>(ServiceSuccess{nullptr}));
    EXPECT_TRUE(tool.is_read_only({{"action", "get_file"}}));
    // No trimming takes place here, although execute accepts the padded name, so this call is
    // reported as not read-only.
    EXPECT_FALSE(tool.is_read_only({{"action", " get_issue "}}));
    EXPECT_FALSE(tool.is_read_only({{"action", "create_note"}}));
    EXPECT_FALSE(tool.is_read_only({{"action", 1}}));
    EXPECT_EQ(tool.base_url(), "https://gitlab.com/api/v4");
    // The PRIVATE-TOKEN header is sent even when the token is empty.
    EXPECT_EQ(gitlab_request_headers({"get_issue", "u", "", std::nullopt, false}),
              (HeaderList{{"PRIVATE-TOKEN", ""}}));
    // This request has a body and the post flag set, and it gains a Content-Type header after the
    // token.
    EXPECT_EQ(gitlab_request_headers({"create_note", "u", "t", json::object(), true}),
              (HeaderList{{"PRIVATE-TOKEN", "t"}, {"Content-Type", "application/json"}}));
    // Compared word for word, so any edit to an action's signature or summary must be repeated
    // here. The brackets around ref mark it as optional.
    EXPECT_EQ(tool.description(),
              "Query and comment on a GitLab project via the GitLab REST API v4.\n\nAvailable "
              "actions:\n"
              "  get_issue(project_id, issue_iid)  \u2014 read a single issue by its project-scoped IID\n"
              "  get_mr(project_id, mr_iid)  \u2014 read a single merge request by its project-scoped IID\n"
              "  get_file(project_id, file_path[, ref])  \u2014 read raw file contents at a "
              "branch/tag/commit (ref defaults to HEAD)\n"
              "  create_note(project_id, noteable_type, noteable_iid, body)  \u2014 post a "
              "note/comment on an issue or merge request\n\n"
              "project_id is either a numeric project ID or the namespace/project path (e.g. "
              "'group/subgroup/project'); it is URL-encoded automatically. Works against gitlab.com "
              "or a self-hosted instance.");

    // The test keeps its own pointer to the backend, since the tool is created inside the builder
    // and is reachable just through the registry.
    auto backend = std::make_shared<FakeGitLab>(ServiceSuccess{nullptr});
    ToolRegistry registry;
    build_gitlab_tool(registry, backend, "https://self.host/api/v4//", "tok");
    // Must be an ASSERT, because the next line dereferences the pointer that find returns.
    ASSERT_NE(registry.find("gitlab_api"), nullptr);
    (void)registry.find("gitlab_api")->execute({{"action", "get_issue"}, {"project_id", "1"}, {"issue_iid", "2"}});
    // The builder's base URL loses its trailing slashes just as with set_base_url.
    EXPECT_EQ(backend->requests().at(0).url, "https://self.host/api/v4/projects/1/issues/2");
    EXPECT_EQ(backend->requests().at(0).token, "tok");
}

} // namespace
} // namespace qorva_tools::services
