/*
 * Maps a JSON tool call to one GitHub REST request and turns the reply into tool output.
 * parse_github_operation validates the input and yields either a typed operation or an error text;
 * build_github_request turns that operation into method, URL, headers and body without any I/O.
 * run joins the two, resolving the token in between and sending last. is_read_only goes through
 * the same parser, so its answer and the request that run builds rest on one reading of the input.
 */
#include <qorva_tools/services/github_tool.hpp>

#include <array>
#include <fmt/format.h>
#include <qorva_base/base64.hpp>
#include <qorva_base/text.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/services/service_tool.hpp>
#include <sodium.h>

namespace qorva_tools::services {
namespace {

using nlohmann::json;

constexpr std::string_view description_text =
    "Operate on the GitHub REST API. Read an issue (get_issue), a pull request "
    "(get_pull_request), or a file's contents (get_file_contents); post a comment on an issue or "
    "PR (create_comment); or create/update a file to produce a commit (create_commit). Auth via "
    "the 'token' argument or the GITHUB_TOKEN environment variable.";

// The parser's gate as well as the schema's enum. A name added here without its own branch in
// parse_github_operation would pass the gate and be parsed as search_repos, which is the
// fall-through case.
constexpr std::array<std::string_view, 6> operation_names{
    "get_issue", "get_pull_request", "get_file_contents", "create_comment", "create_commit",
    "search_repos"};

// Input keys whose values tool_call_summary asks to have masked. A new credential argument has to
// be listed here too.
constexpr std::array<std::string_view, 1> secret_keys{"token"};

// Returns a pointer into input, or null when the key is absent, so the result must not outlive
// input.
const json* member(const json& input, std::string_view key) {
    const auto found = input.find(key);
    return found == input.end() ? nullptr : &*found;
}

/// Whether `text` has a segment (between "/" characters) that is "." or "..".
bool has_dot_segment(std::string_view text) {
    // Whole segments are compared, so "docs/../x" matches while "a..b" and ".github" do not.
    for (const auto segment : qorva_base::split(text, "/")) {
        if (segment == "." || segment == "..") return true;
    }
    return false;
}

std::string dot_segment_text(std::string_view param, std::string_view op) {
    return fmt::format("Invalid parameter '{}' for operation '{}': '.' and '..' segments are not "
                       "allowed",
                       param, op);
}

std::string base64(std::string_view bytes) { return qorva_base::base64_encode(bytes); }

// Owner and repo are encoded one by one, and the slashes joining them are added afterwards so that
// they stay path separators.
std::string repo_path(std::string_view owner, std::string_view repo) {
    return "/repos/" + percent_encode_component(owner) + "/" + percent_encode_component(repo);
}

} // namespace

std::variant<GitHubOperation, std::string> parse_github_operation(const json& input) {
    using Result = std::variant<GitHubOperation, std::string>;
    const auto selected = selector_param(input, "operation");
    if (!selected) return missing_selector_text("operation");
    // Lower-casing makes "Get_Issue" acceptable. Error texts built from op show the lowered form.
    const std::string op = qorva_base::to_ascii_lowercase(*selected);
    if (std::ranges::find(operation_names, op) == operation_names.end()) {
        return unknown_operation_text(op, operation_names);
    }

    // Reads the next required text into `out`; the first failure is kept in `fault`.
    std::optional<std::string> fault;
    const auto text = [&](std::string_view key, std::string& out) {
        // Once a fault is set, later reads do nothing, so the order of the calls decides which
        // parameter is named: get_issue with neither owner nor repo reports owner. Each branch has
        // to test fault before it returns its operation, since out may be only partly filled.
        if (fault) return;
        if (auto value = optional_string_param(input, key)) {
            out = *std::move(value);
        } else {
            fault = missing_parameter_text(key, op);
        }
    };
    const auto number = [&](std::uint64_t& out) {
        if (fault) return;
        // A null pointer for an absent number is passed on as it is, and the one message covers
        // absent, malformed and zero alike, because issue and pull request numbers start at 1.
        const auto n = unsigned_integer_param(member(input, "number"));
        if (!n || *n < 1) {
            fault = fmt::format(
                "Missing or invalid required parameter 'number' (positive integer) for operation "
                "'{}'",
                op);
        } else {
            out = *n;
        }
    };
    // Takes an optional so that ref can be passed directly; an absent value passes. It does
    // nothing after an earlier fault, so a missing path is reported as missing.
    const auto no_dots = [&](std::string_view key, const std::optional<std::string>& value) {
        if (!fault && value && has_dot_segment(*value)) fault = dot_segment_text(key, op);
    };

    // Both operations need the same three inputs and differ only in the type returned, which later
    // selects the URL.
    if (op == "get_issue" || op == "get_pull_request") {
        std::string owner, repo;
        std::uint64_t n = 0;
        text("owner", owner);
        text("repo", repo);
        number(n);
        if (fault) return *fault;
        if (op == "get_issue") return Result(GitHubGetIssue{owner, repo, n});
        return Result(GitHubGetPullRequest{owner, repo, n});
    }
    if (op == "get_file_contents") {
        GitHubGetFileContents out;
        text("owner", out.owner);
        text("repo", out.repo);
        text("path", out.path);
        // Optional parameters never set fault: blank or wrongly typed text simply counts as not
        // given.
        out.ref = optional_string_param(input, "ref");
        no_dots("path", out.path);
        no_dots("ref", out.ref);
        if (fault) return *fault;
        return Result(std::move(out));
    }
    if (op == "create_comment") {
        GitHubCreateComment out;
        text("owner", out.owner);
        text("repo", out.repo);
        number(out.number);
        text("body", out.body);
        if (fault) return *fault;
        return Result(std::move(out));
    }
    if (op == "create_commit") {
        GitHubCreateCommit out;
        text("owner", out.owner);
        text("repo", out.repo);
        text("path", out.path);
        text("message", out.message);
        if (!fault) {
            // Read directly instead of through text(), which trims and refuses blank strings. File
            // content has to survive exactly, including a final newline, and an empty string is
            // valid content for an empty file.
            const json* content = member(input, "content");
            if (content == nullptr || !content->is_string()) {
                fault = missing_parameter_text("content", op);
            } else {
                out.content = content->get<std::string>();
            }
        }
        out.branch = optional_string_param(input, "branch");
        out.sha = optional_string_param(input, "sha");
        // Only path is tested for dot segments, as branch and sha travel in the JSON body and not
        // in the URL.
        no_dots("path", out.path);
        if (fault) return *fault;
        return Result(std::move(out));
    }
    // Only search_repos is left here, because the name check at the top refused everything unknown
    // and the branches above have all returned.
    GitHubSearchRepos out;
    text("query", out.query);
    if (fault) return *fault;
    out.sort = optional_string_param(input, "sort");
    out.order = optional_string_param(input, "order");
    out.per_page = unsigned_integer_param(member(input, "per_page"));
    return Result(std::move(out));
}

// Depends only on its arguments, so the caller resolves the token beforehand. base_url must not
// end in a slash, because each path built here starts with one.
GitHubRequest build_github_request(const GitHubOperation& operation,
                                   const std::optional<std::string>& token,
                                   std::string_view base_url) {
    GitHubRequest request;
    request.headers = {{"Accept", "application/vnd.github+json"},
                       {"User-Agent", "quorvel-core"},
                       {"X-GitHub-Api-Version", "2022-11-28"}};
    if (token) {
        const auto trimmed = qorva_base::trim(*token);
        // A blank token adds no Authorization header at all, so the request goes out
        // unauthenticated instead of with an empty Bearer value. Trimming also drops a newline
        // left at the end of a token.
        if (!trimmed.empty()) request.headers.emplace_back("Authorization", "Bearer " + std::string(trimmed));
    }
    std::string path;
    // Picks the URL by the operation's type. Branches that leave method and body alone rely on
    // GitHubRequest's defaults. The last branch takes any remaining type, so a new alternative
    // without the search fields stops the build here.
    std::visit(
        [&](const auto& op) {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, GitHubGetIssue>) {
                path = repo_path(op.owner, op.repo) + "/issues/" + std::to_string(op.number);
            } else if constexpr (std::is_same_v<T, GitHubGetPullRequest>) {
                path = repo_path(op.owner, op.repo) + "/pulls/" + std::to_string(op.number);
            } else if constexpr (std::is_same_v<T, GitHubGetFileContents>) {
                path = repo_path(op.owner, op.repo) + "/contents/" + percent_encode_path(op.path);
                if (op.ref) path += "?ref=" + percent_encode_path(*op.ref);
            } else if constexpr (std::is_same_v<T, GitHubCreateComment>) {
                // GitHub treats pull requests as issues for general comments, so the issues path
                // serves both.
                path = repo_path(op.owner, op.repo) + "/issues/" + std::to_string(op.number) +
                       "/comments";
                request.method = "POST";
                request.body = json{{"body", op.body}};
            } else if constexpr (std::is_same_v<T, GitHubCreateCommit>) {
                path = repo_path(op.owner, op.repo) + "/contents/" + percent_encode_path(op.path);
                request.method = "PUT";
                // The contents endpoint expects base64, whereas the tool's content argument is raw
                // text; "hi" is sent as "aGk=".
                json body{{"message", op.message}, {"content", base64(op.content)}};
                // Left out of the body when not given, rather than sent as null, so GitHub applies
                // its own default branch.
                if (op.branch) body["branch"] = *op.branch;
                if (op.sha) body["sha"] = *op.sha;
                request.body = std::move(body);
            } else {
                path = "/search/repositories?q=" + percent_encode_path(op.query);
                if (op.sort) path += "&sort=" + percent_encode_component(*op.sort);
                if (op.order) path += "&order=" + percent_encode_component(*op.order);
                if (op.per_page) path += "&per_page=" + std::to_string(*op.per_page);
            }
        },
        operation);
    request.url = std::string(base_url) + path;
    return request;
}

// The environment is kept by address, not copied, so it has to outlive the tool. Trailing slashes
// are stripped from the base URL, however many there are, to fit the paths of
// build_github_request.
GitHubTool::GitHubTool(std::shared_ptr<const GitHubBackend> backend, std::string base_url,
                       const qorva_base::Environment& env)
    : CatalogTool(ToolKind::GithubApi, std::string(description_text)),
      m_backend(std::move(backend)), m_base_url(std::move(base_url)), m_env(&env) {
    while (!m_base_url.empty() && m_base_url.back() == '/') m_base_url.pop_back();
}

json GitHubTool::input_schema() const {
    const auto text = [](std::string_view description) {
        return json{{"type", "string"}, {"description", description}};
    };
    json properties = json::object();
    properties["operation"] = {{"type", "string"},
                               {"enum", operation_names},
                               {"description", "Which GitHub operation to perform."}};
    properties["owner"] = text("Repository owner (user or organization). Required for all "
                               "operations except search_repos.");
    properties["repo"] = text("Repository name. Required for all operations except search_repos.");
    properties["number"] = {{"type", "integer"},
                            {"minimum", 1},
                            {"description", "Issue or pull-request number. Required for "
                                            "get_issue, get_pull_request, create_comment."}};
    properties["path"] =
        text("File path within the repository. Required for get_file_contents and create_commit.");
    properties["ref"] = text("Optional branch, tag, or commit SHA for get_file_contents.");
    properties["body"] = text("Comment text. Required for create_comment.");
    properties["message"] = text("Commit message. Required for create_commit.");
    properties["content"] = text("Raw file content (un-encoded). Required for create_commit.");
    properties["branch"] = text("Optional target branch for create_commit (defaults to the "
                                "repository default branch).");
    properties["sha"] = text("Blob SHA of the file being replaced. Required by GitHub when "
                             "create_commit updates an existing file.");
    properties["token"] = text("GitHub access token. Falls back to the GITHUB_TOKEN env var.");
    properties["query"] = text("Search query string. Required for search_repos (e.g. \"rust "
                               "async\" or \"topic:cli language:rust\").");
    properties["sort"] = text("Sort field for search_repos: stars, forks, help-wanted-issues, or "
                              "updated. Defaults to best-match.");
    properties["order"] = text("Sort order for search_repos: asc or desc (default desc).");
    properties["per_page"] = {
        {"type", "integer"},
        {"minimum", 1},
        {"maximum", 100},
        {"description", "Results per page for search_repos (max 100, default 30)."}};
    return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"operation"}}};
}

// Input that does not parse counts as not read-only, so a malformed call gets the cautious answer.
// A new writing operation has to be added to this test, since anything not excluded here is
// reported as read-only.
bool GitHubTool::is_read_only(const json& input) const {
    const auto parsed = parse_github_operation(input);
    const auto* op = std::get_if<GitHubOperation>(&parsed);
    if (op == nullptr) return false;
    return !std::holds_alternative<GitHubCreateComment>(*op) &&
           !std::holds_alternative<GitHubCreateCommit>(*op);
}

ToolOutput GitHubTool::execute(json input) const {
    return run(input, qorva_runtime::CancelToken());
}

ToolOutput GitHubTool::execute_with_context(json input, const ToolContext& context) const {
    return run(input, context.cancel);
}

std::string GitHubTool::tool_call_summary(const json& input) const {
    return masked_call_summary(name(), input, secret_keys);
}

// Passes the same argument key and variable name that run gives to resolve_credential. The two
// have to change together, or the question would concern a different credential from the one used.
std::optional<std::string> GitHubTool::question_in_every_mode(const json& input) const {
    return model_credential_question(name(), input, "token", *m_env, "GITHUB_TOKEN");
}

ToolOutput GitHubTool::run(const json& input, const qorva_runtime::CancelToken& cancel) const {
    auto parsed = parse_github_operation(input);
    if (auto* fault = std::get_if<std::string>(&parsed)) return error_only_result_json(*fault);
    // Resolved only after parsing succeeded, so a malformed call returns without the credential
    // being looked up.
    const auto token = resolve_credential(input, "token", *m_env, "GITHUB_TOKEN");
    const auto request = build_github_request(std::get<GitHubOperation>(parsed), token, m_base_url);
    const auto outcome = m_backend->send(request, cancel);
    if (const auto* ok = std::get_if<ServiceSuccess>(&outcome)) return value_to_json_text(ok->body);
    if (const auto* http = std::get_if<ServiceHttpError>(&outcome)) {
        // A reply with an HTTP error keeps its status number in the text, while a transport
        // failure below has no status and gives its message alone.
        return error_only_result_json(fmt::format("GitHub API error {}: {}", http->status, http->message));
    }
    return error_only_result_json(std::get<ServiceTransportError>(outcome).message);
}

} // namespace qorva_tools::services
