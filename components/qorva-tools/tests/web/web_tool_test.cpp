#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/secrets.hpp>
#include <qorva_egress/website_policy.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/web/web_tool.hpp>

namespace qorva_tools {
namespace {
namespace web_tool_test {

using nlohmann::json;
using namespace std::chrono_literals;

/// Records every call and answers with what the test scripted.
class RecordingSearch final : public WebSearchBackend {
public:
    explicit RecordingSearch(std::string name = "duckduckgo") : m_name(std::move(name)) {}

    WebBackendResult answer = json{{"web", json::array()}};

    WebBackendResult search(std::string_view query, std::uint32_t max_results,
                            const qorva_runtime::CancelToken&) const override {
        record("search " + std::string(query) + " " + std::to_string(max_results));
        return answer;
    }
    WebBackendResult extract(WebExtractRequest request,
                             const qorva_runtime::CancelToken&) const override {
        std::string line = "extract";
        for (const auto& url : request.urls)
            line += " " + url;
        line += " format=" + request.format.value_or("-");
        line += request.use_llm_processing ? " llm" : " no-llm";
        record(line);
        return answer;
    }
    WebBackendResult crawl(WebCrawlRequest request,
                           const qorva_runtime::CancelToken&) const override {
        record("crawl " + request.url + " " + request.instructions.value_or("-") + " " +
               request.depth + (request.use_llm_processing ? " llm" : " no-llm"));
        return answer;
    }
    std::string_view name() const override { return m_name; }

    std::vector<std::string> calls() const {
        const std::lock_guard lock(m_mutex);
        return m_calls;
    }

private:
    void record(std::string line) const {
        const std::lock_guard lock(m_mutex);
        m_calls.push_back(std::move(line));
    }
    std::string m_name;
    mutable std::mutex m_mutex;
    mutable std::vector<std::string> m_calls;
};

/// A web tool over a recording backend, with the website policy
/// read from a temporary data home on a fake clock.
struct Fixture {
    qorva_testkit::TempDir dir;
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", (dir.path() / "data").string()},
                                   {"HOME", (dir.path() / "home").string()}};
    qorva_testkit::FakeClock clock;
    std::shared_ptr<qorva_egress::WebsitePolicyCache> website =
        std::make_shared<qorva_egress::WebsitePolicyCache>(clock, env);
    std::shared_ptr<RecordingSearch> backend = std::make_shared<RecordingSearch>();
    WebTool tool{backend, WebUrlChecks{website}};

    void block(std::string_view domain) const {
        dir.write("data/config.yaml",
                  "security:\n  website_blocklist:\n    domains: [" + std::string(domain) + "]\n");
    }
};

ToolOutput error_form(std::string message) {
    return ToolOutput::error(json{{"error", message}, {"success", false}}.dump());
}

TEST(WebTool, DescriptionSchemaAndClassification) {
    Fixture f;
    EXPECT_EQ(f.tool.name(), "web");
    EXPECT_EQ(f.tool.description(),
              "Search the web, extract content from specific URLs, or crawl a site. Set "
              "`operation` to one of `search`, `extract`, or `crawl`. SSRF defense and "
              "website-policy blocklist are enforced on every URL; private addresses, blocked "
              "hosts, and URLs that contain apparent API keys are rejected before any backend "
              "call.");
    const json schema = f.tool.input_schema();
    EXPECT_EQ(schema["required"], json::array({"operation"}));
    EXPECT_EQ(schema["properties"]["limit"],
              (json{{"description", "Max number of search results. Default 5."},
                    {"maximum", 50},
                    {"minimum", 1},
                    {"type", "integer"}}));
    EXPECT_EQ(schema["properties"]["depth"]["description"],
              "Crawl depth \u2014 'basic' or 'advanced'. Default 'basic'.");
    EXPECT_EQ(schema["properties"]["urls"]["items"], (json{{"type", "string"}}));
    EXPECT_EQ(schema["properties"].size(), 9u);
    EXPECT_TRUE(f.tool.is_read_only(json::object()));
    EXPECT_TRUE(f.tool.is_available());
    EXPECT_EQ(f.tool.category(), ToolCategory::Info);
    EXPECT_EQ(f.tool.max_result_size(), 50000u);
    EXPECT_FALSE(WebTool(std::make_shared<RecordingSearch>("null")).is_available());
}

TEST(WebTool, InputErrors) {
    struct Case {
        json input;
        std::string message;
    };
    const std::vector<Case> cases = {
        {json::array(), "Missing required parameter: 'operation' (one of: search, extract, crawl)"},
        {{{"operation", 1}},
         "Missing required parameter: 'operation' (one of: search, extract, crawl)"},
        {{{"operation", "Search"}},
         "Unknown operation 'Search'. Expected one of: search, extract, crawl"},
        {{{"operation", "search"}}, "Missing required parameter: 'query'"},
        {{{"operation", "search"}, {"query", " \t\n "}}, "Search query is empty"},
        {{{"operation", "search"}, {"query", std::string(4097, 'q')}},
         "Search query too long: 4097 bytes (limit 4096)"},
        {{{"operation", "extract"}}, "Missing required parameter: 'urls' (array of strings)"},
        {{{"operation", "extract"}, {"urls", "https://example.test/"}},
         "Missing required parameter: 'urls' (array of strings)"},
        {{{"operation", "extract"}, {"urls", json::array()}},
         "Parameter 'urls' must contain at least one URL"},
        {{{"operation", "extract"}, {"urls", {1, true}}},
         "Parameter 'urls' must contain at least one URL"},
        {{{"operation", "extract"},
          {"urls", std::vector<std::string>(33, "https://example.test/")}},
         "Too many URLs: 33 (limit 32)"},
        {{{"operation", "crawl"}}, "Missing required parameter: 'url'"},
        {{{"operation", "crawl"}, {"url", "10.0.0.5/docs"}},
         "Blocked: URL targets a private or internal network address"},
        {{{"operation", "crawl"}, {"url", "https://example.test/"}, {"depth", ""}},
         "Parameter 'depth' must be 'basic' or 'advanced'"},
        {{{"operation", "crawl"}, {"url", "https://example.test/"}, {"depth", "deep"}},
         "Parameter 'depth' must be 'basic' or 'advanced'"},
    };
    for (const auto& c : cases) {
        Fixture f;
        EXPECT_EQ(f.tool.execute(c.input), error_form(c.message)) << c.input.dump();
        EXPECT_TRUE(f.backend->calls().empty()) << c.input.dump();
    }
}

TEST(WebTool, WholeInputSchema) {
    Fixture f;
    const json expected = json::parse(R"({
        "properties": {
            "depth": {"description": "Crawl depth — 'basic' or 'advanced'. Default 'basic'.",
                      "enum": ["basic", "advanced"], "type": "string"},
            "format": {"description":
                           "Optional output format hint for extract (e.g. 'markdown', 'html').",
                       "type": "string"},
            "instructions": {"description": "Optional natural-language instructions for a crawl.",
                             "type": "string"},
            "limit": {"description": "Max number of search results. Default 5.",
                      "maximum": 50, "minimum": 1, "type": "integer"},
            "operation": {"description": "Which web operation to run.",
                          "enum": ["search", "extract", "crawl"], "type": "string"},
            "query": {"description": "Search query. Required when operation=search.",
                      "type": "string"},
            "url": {"description": "Base URL to crawl. Required when operation=crawl.",
                    "type": "string"},
            "urls": {"description":
                         "URLs to extract content from. Required when operation=extract.",
                     "items": {"type": "string"}, "type": "array"},
            "use_llm_processing": {"description":
                "Whether the backend should run an LLM summarization pass. Default true.",
                "type": "boolean"}
        },
        "required": ["operation"],
        "type": "object"
    })");
    EXPECT_EQ(f.tool.input_schema(), expected);
}

TEST(WebTool, ThirtyTwoUrlsAreAccepted) {
    Fixture f;
    const std::vector<std::string> urls(32, "https://example.test/");
    EXPECT_FALSE(f.tool.execute({{"operation", "extract"}, {"urls", urls}}).is_error);
    std::string line = "extract";
    for (const auto& url : urls)
        line += " " + url;
    EXPECT_EQ(f.backend->calls(), (std::vector<std::string>{line + " format=- llm"}));
}

TEST(WebTool, SearchLimitRule) {
    struct Case {
        json limit; // null: absent
        std::uint32_t sent;
    };
    const std::vector<Case> cases = {
        {nullptr, 5},       {0, 5},  {3, 3},   {50, 50},  {500, 50},
        {3.0, 5},           {-2, 5}, {"7", 5}, {true, 5}, {4294967296ULL + 7, 7},
        {4294967296ULL, 5},
    };
    for (const auto& c : cases) {
        Fixture f;
        json input{{"operation", "search"}, {"query", "  rust  async "}};
        if (!c.limit.is_null()) input["limit"] = c.limit;
        ASSERT_FALSE(f.tool.execute(input).is_error) << c.limit.dump();
        EXPECT_EQ(f.backend->calls(),
                  (std::vector<std::string>{"search rust  async " + std::to_string(c.sent)}))
            << c.limit.dump();
    }
}

TEST(WebTool, SearchWrapsTheBackendValueOrItsError) {
    Fixture f;
    f.backend->answer = json{{"web", {{{"snippet", "s"}, {"title", "t"}, {"url", "u"}}}}};
    EXPECT_EQ(f.tool.execute({{"operation", "search"}, {"query", "q"}}),
              ToolOutput::success(
                  R"({"data":{"web":[{"snippet":"s","title":"t","url":"u"}]},"success":true})"));
    f.backend->answer = std::unexpected(std::string("brave returned HTTP 429: slow down"));
    EXPECT_EQ(f.tool.execute({{"operation", "search"}, {"query", "q"}}),
              error_form("brave returned HTTP 429: slow down"));
}

TEST(WebTool, ExtractSendsAllowedUrlsAndAppendsRefusals) {
    Fixture f;
    f.backend->answer = json{{"results", {{{"url", "https://example.test/a"}}}}, {"extra", 1}};
    const json input{
        {"operation", "extract"},
        {"urls",
         {" https://example.test/a ", 7, "ftp://example.test/", "", "https://10.0.0.5/x",
          "https://example.test/?key=sk-abcdefghijklmnop1234"}},
        {"format", "markdown"},
        {"use_llm_processing", "no"}};
    const ToolOutput out = f.tool.execute(input);
    EXPECT_EQ(f.backend->calls(),
              (std::vector<std::string>{"extract https://example.test/a format=markdown llm"}));
    const json expected = {
        {"results",
         {{{"url", "https://example.test/a"}},
          {{"content", ""},
           {"error", "Only http:// and https:// URLs are supported"},
           {"title", ""},
           {"url", "ftp://example.test/"}},
          {{"content", ""}, {"error", "URL is empty"}, {"title", ""}, {"url", ""}},
          {{"content", ""},
           {"error", "Blocked: URL targets a private or internal network address"},
           {"title", ""},
           {"url", "https://10.0.0.5/x"}},
          {{"content", ""},
           {"error", "Blocked: URL contains what appears to be an API key or token. Secrets must "
                     "not be sent in URLs."},
           {"title", ""},
           {"url", "https://example.test/?key=sk-abcdefghijklmnop1234"}}}},
        {"success", true}};
    EXPECT_EQ(out, ToolOutput::success(expected.dump()));
}

TEST(WebTool, ExtractWithEveryUrlRefusedNeverCallsTheBackend) {
    Fixture f;
    const ToolOutput out = f.tool.execute(
        {{"operation", "extract"}, {"urls", {"https://10.0.0.5/", "http://127.0.0.1/"}}});
    EXPECT_TRUE(f.backend->calls().empty());
    const std::string refusal = "Blocked: URL targets a private or internal network address";
    EXPECT_EQ(
        out,
        ToolOutput::success(json{
            {"results",
             {{{"content", ""},
               {"error", refusal},
               {"title", ""},
               {"url", "https://10.0.0.5/"}},
              {{"content", ""}, {"error", refusal}, {"title", ""}, {"url", "http://127.0.0.1/"}}}},
            {"success", true}}.dump()));
}

// The checks judge a host by its name: nothing is looked up, so a secret in a host label reaches
// no name server (the service the backend speaks to fetches the page, and the egress guard
// judges that request).
TEST(WebTool, UrlChecksLookNothingUp) {
    qorva_base::clear_registered_secrets();
    Fixture f;
    const ToolOutput out = f.tool.execute(
        {{"operation", "crawl"}, {"url", "https://s3cr3t-label.unresolvable.invalid/docs"}});
    EXPECT_FALSE(out.is_error) << out.output;
    EXPECT_EQ(f.backend->calls(),
              (std::vector<std::string>{
                  "crawl https://s3cr3t-label.unresolvable.invalid/docs - basic llm"}));
    // Internal names and private literals are refused all the same.
    for (const std::string url : {"http://metadata.google.internal/", "http://[::1]/",
                                  "http://2130706433/", "http://169.254.169.254/latest"}) {
        EXPECT_EQ(f.tool.execute({{"operation", "crawl"}, {"url", url}}),
                  error_form("Blocked: URL targets a private or internal network address"))
            << url;
    }
}

// A query goes to the search service as it is: one holding a key the process registered or a
// credential shape is refused before the backend sees it, and so is such a URL.
TEST(WebTool, SecretsInQueriesAndUrlsAreRefused) {
    qorva_base::clear_registered_secrets();
    qorva_base::register_secret("hunter2-user-secret-4821");
    const std::string url_refusal =
        "Blocked: URL contains what appears to be an API key or token. Secrets must not be sent "
        "in URLs.";
    const std::vector<std::string> secrets = {
        "hunter2-user-secret-4821",
        "sk-ant-api03-abcdef",
        "ghp_0123456789abcdefghijABCDEF",
        "AKIAABCDEFGHIJKLMNOP",
        "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
    };
    for (const std::string& secret : secrets) {
        Fixture f;
        EXPECT_EQ(f.tool.execute({{"operation", "search"}, {"query", "look up " + secret}}),
                  error_form(std::string(web_search_secret_message)))
            << secret;
        EXPECT_EQ(f.tool.execute({{"operation", "crawl"}, {"url", "https://example.test/?q=" + secret}}),
                  error_form(url_refusal))
            << secret;
        EXPECT_TRUE(f.backend->calls().empty()) << secret;
    }
    Fixture f;
    EXPECT_FALSE(f.tool.execute({{"operation", "search"}, {"query", "hunter2 user secret"}}).is_error);
    qorva_base::clear_registered_secrets();
}

TEST(WebTool, ExtractResultShapes) {
    struct Case {
        json backend_value;
        std::string output;
    };
    const std::vector<Case> cases = {
        // no "results" array: the refusal entries are lost
        {json{{"results", "text"}}, R"({"results":"text","success":true})"},
        {json::array({1}), R"({"results":[],"success":true})"},
        {json{{"other", 1}}, R"({"results":[],"success":true})"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.backend->answer = c.backend_value;
        EXPECT_EQ(f.tool.execute({{"operation", "extract"},
                                  {"urls", {"https://example.test/", "https://10.0.0.5/"}}}),
                  ToolOutput::success(c.output))
            << c.backend_value.dump();
    }
    Fixture f;
    f.backend->answer = std::unexpected(std::string("extract not supported"));
    EXPECT_EQ(f.tool.execute({{"operation", "extract"}, {"urls", {"https://example.test/"}}}),
              error_form("extract not supported"));
}

TEST(WebTool, CrawlPrefixesTheSchemeAndPassesItsOptions) {
    Fixture f;
    f.backend->answer = json{{"results", {1, 2}}, {"dropped", true}};
    EXPECT_EQ(f.tool.execute({{"operation", "crawl"},
                              {"url", "docs.example.test/start"},
                              {"instructions", "only the API pages"},
                              {"depth", 2},
                              {"use_llm_processing", false}}),
              ToolOutput::success(R"({"results":[1,2],"success":true})"));
    EXPECT_EQ(f.tool.execute(
                  {{"operation", "crawl"}, {"url", "http://example.test/"}, {"depth", "advanced"}}),
              ToolOutput::success(R"({"results":[1,2],"success":true})"));
    EXPECT_EQ(f.backend->calls(),
              (std::vector<std::string>{
                  "crawl https://docs.example.test/start only the API pages basic no-llm",
                  "crawl http://example.test/ - advanced llm"}));
}

TEST(WebTool, WebsitePolicyIsReadOncePerThirtySeconds) {
    Fixture f;
    f.block("blocked.test");
    const json input{{"operation", "crawl"}, {"url", "https://blocked.test/"}};
    const std::string message =
        "Blocked by website policy: 'blocked.test' matched rule 'blocked.test' from config";
    EXPECT_EQ(f.tool.execute(input), error_form(message));
    f.block("other.test");
    f.clock.advance(29s);
    EXPECT_EQ(f.tool.execute(input), error_form(message)); // still the cached policy
    f.clock.advance(1s);
    EXPECT_FALSE(f.tool.execute(input).is_error);
    EXPECT_EQ(f.backend->calls(),
              (std::vector<std::string>{"crawl https://blocked.test/ - basic llm"}));
}

TEST(WebTool, UnreadablePolicyAllowsTheUrl) {
    Fixture f;
    f.dir.write("data/config.yaml", "security: [unclosed\n");
    EXPECT_FALSE(
        f.tool.execute({{"operation", "crawl"}, {"url", "https://blocked.test/"}}).is_error);
}

} // namespace web_tool_test
} // namespace
} // namespace qorva_tools
