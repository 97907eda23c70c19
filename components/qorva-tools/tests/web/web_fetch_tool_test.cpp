#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <qorva_base/env.hpp>
#include <qorva_egress/website_policy.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/web/web_fetch_tool.hpp>

namespace qorva_tools {
namespace {
namespace web_fetch_tool_test {

using nlohmann::json;

class RecordingFetch final : public WebFetchBackend {
public:
    std::expected<WebFetchResponse, WebFetchError> answer =
        WebFetchResponse{"https://example.test/final", 200, "text/html", "Hello", false};

    std::expected<WebFetchResponse, WebFetchError>
    fetch(const WebFetchRequest& request, const qorva_runtime::CancelToken&) const override {
        const std::lock_guard lock(m_mutex);
        m_requests.push_back(request);
        return answer;
    }

    std::vector<WebFetchRequest> requests() const {
        const std::lock_guard lock(m_mutex);
        return m_requests;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::vector<WebFetchRequest> m_requests;
};

struct Fixture {
    qorva_testkit::TempDir dir;
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", (dir.path() / "data").string()},
                                   {"HOME", (dir.path() / "home").string()}};
    qorva_testkit::FakeClock clock;
    std::shared_ptr<qorva_egress::WebsitePolicyCache> website =
        std::make_shared<qorva_egress::WebsitePolicyCache>(clock, env);
    std::shared_ptr<RecordingFetch> backend = std::make_shared<RecordingFetch>();
    WebFetchTool tool{backend, BackendState::Configured, WebUrlChecks{website}};
};

ToolOutput error_output(std::string message) {
    return ToolOutput::error(json{{"error", message}}.dump());
}

TEST(WebFetchTool, DescriptionSchemaAndClassification) {
    Fixture f;
    EXPECT_EQ(f.tool.name(), "WebFetch");
    EXPECT_EQ(f.tool.description(),
              "Fetch a single URL over HTTP/HTTPS and return its readable text. Prefer this for "
              "ANY read-only page fetch - news articles, docs, README files, GitHub pages, "
              "search-result pages, JSON APIs. Set `readable: false` when the response is JSON / "
              "plain text and you want the raw body. Use the `Browser` tool only when you need "
              "interactive behavior the page requires (clicking, filling forms, multi-step "
              "navigation through a JS-heavy SPA).");
    EXPECT_EQ(f.tool.input_schema(), json::parse(R"({
        "properties": {
            "readable": {"default": true,
                         "description": "When true (default), HTML is run through a readability extractor and returned as text. When false, the raw body is returned verbatim (use for JSON / plain text).",
                         "type": "boolean"},
            "timeout_ms": {"description": "Per-request wall-clock timeout in milliseconds. Defaults to 30000. Hard ceiling is 90000.",
                           "maximum": 90000, "minimum": 1000, "type": "integer"},
            "url": {"description": "Absolute http:// or https:// URL to fetch.", "type": "string"}
        },
        "required": ["url"],
        "type": "object"
    })"));
    EXPECT_EQ(f.tool.max_result_size(), 50000u);
    EXPECT_TRUE(f.tool.is_read_only(json::object()));
    EXPECT_TRUE(f.tool.is_available());
    EXPECT_EQ(f.tool.category(), ToolCategory::Mcp);
    EXPECT_EQ(f.tool.category_for(json::object()), ToolCategory::Mcp);
    EXPECT_FALSE(WebFetchTool(f.backend, BackendState::NotConfigured).is_available());
}

TEST(WebFetchTool, RefusalsBeforeAnyTraffic) {
    const std::string exact(4096 - std::string("https://example.test/").size(), 'a');
    struct Case {
        json input;
        std::string message;
    };
    const std::vector<Case> cases = {
        {json::array(), "WebFetch: missing required `url` field"},
        {{{"url", 5}}, "WebFetch: missing required `url` field"},
        {{{"url", "  \n "}}, "WebFetch: `url` is empty"},
        {{{"url", "https://example.test/" + exact + "b"}},
         "WebFetch: URL too long (4097 bytes, limit 4096)"},
        {{{"url", "HTTPS://example.test/"}},
         "WebFetch: only http:// and https:// URLs are supported"},
        {{{"url", "file:///etc/passwd"}}, "WebFetch: only http:// and https:// URLs are supported"},
        {{{"url", "http://127.0.0.1:8080/"}},
         "WebFetch: blocked - URL targets a private or internal network address"},
        {{{"url", "http://[::ffff:10.0.0.1]/"}},
         "WebFetch: blocked - URL targets a private or internal network address"},
        {{{"url", "https://api.github.com/x?k=ghp_0123456789abcdefghijABCDEFGHIJ"}},
         "WebFetch: Blocked: URL contains what appears to be an API key or token. Secrets must "
         "not be sent in URLs."},
        {{{"url", "https://api.github.com/x?k=sk-ant-api03-abc%5Fdef"}},
         "WebFetch: Blocked: URL contains what appears to be an API key or token. Secrets must "
         "not be sent in URLs."},
        {{{"url", "http://metadata.google.internal/computeMetadata/v1/"}},
         "WebFetch: blocked - URL targets a private or internal network address"},
        {{{"url", "https://blocked.test/page"}},
         "WebFetch: Blocked by website policy: 'blocked.test' matched rule 'blocked.test' from "
         "config"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.dir.write("data/config.yaml",
                    "security:\n  website_blocklist:\n    domains: [blocked.test]\n");
        EXPECT_EQ(f.tool.execute(c.input), error_output(c.message)) << c.input.dump();
        EXPECT_TRUE(f.backend->requests().empty()) << c.input.dump();
    }
    Fixture f;
    EXPECT_FALSE(f.tool.execute({{"url", "https://example.test/" + exact}}).is_error);
}

TEST(WebFetchTool, RequestRules) {
    struct Case {
        json extra;
        std::uint32_t timeout_ms;
        bool readable;
    };
    const std::vector<Case> cases = {
        {json::object(), 30000, true},
        {{{"timeout_ms", 500}}, 1000, true},
        {{{"timeout_ms", 120000}}, 90000, true},
        {{{"timeout_ms", 45000}}, 45000, true},
        {{{"timeout_ms", 45000.5}}, 30000, true},
        {{{"timeout_ms", -1}}, 30000, true},
        {{{"timeout_ms", "5000"}}, 30000, true},
        {{{"readable", false}}, 30000, false},
        {{{"readable", "false"}}, 30000, true},
    };
    for (const auto& c : cases) {
        Fixture f;
        json input = c.extra;
        // a token-like query parameter is no reason to refuse: WebFetch has no secret check
        input["url"] = "  https://example.test/doc?api_key=sk-abcdefghijklmnopqrstuvwx ";
        EXPECT_FALSE(f.tool.execute(input).is_error) << input.dump();
        EXPECT_EQ(f.backend->requests(),
                  (std::vector<WebFetchRequest>{
                      {"https://example.test/doc?api_key=sk-abcdefghijklmnopqrstuvwx", c.timeout_ms,
                       c.readable}}))
            << input.dump();
    }
}

TEST(WebFetchTool, OutputForms) {
    struct Case {
        std::expected<WebFetchResponse, WebFetchError> answer;
        ToolOutput output;
    };
    const std::vector<Case> cases = {
        {WebFetchResponse{"https://example.test/final", 200, "text/html", "Hi \"there\"", true},
         ToolOutput::success(R"({"content_type":"text/html","status":200,"text":"Hi \"there\"",)"
                             R"("truncated":true,"url":"https://example.test/final"})")},
        {std::unexpected(WebFetchError::http_status(404, "HTTP 404 \u2014 Not here")),
         error_output("WebFetch HTTP 404: HTTP 404 \u2014 Not here")},
        {std::unexpected(WebFetchError::failed("request timed out after 1000ms")),
         error_output("WebFetch error: request timed out after 1000ms")},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.backend->answer = c.answer;
        EXPECT_EQ(f.tool.execute({{"url", "https://example.test/"}}), c.output);
    }
}

} // namespace web_fetch_tool_test
} // namespace
} // namespace qorva_tools
