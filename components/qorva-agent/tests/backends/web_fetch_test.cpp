/*
 * Runs the HTTP fetch backend, and then the WebFetch tool on top of it, against a local server
 * reached under the made-up name pages.test. A fetch passes the egress policy, then name
 * resolution with its address guard, then the connection, and the body is finally turned into
 * readable text or an error. The policy, the resolver and the server each keep a record, so the
 * tests can check how far a request got as well as what it returned. Each case builds a new
 * fixture, since queued responses, refusals and records would otherwise carry over.
 */
#include "backends/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/backends/web_fetch.hpp>
#include <qorva_base/env.hpp>
#include <qorva_egress/website_policy.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/web/web_fetch_tool.hpp>

namespace qorva_agent::backends {
namespace {
namespace web_fetch_test {

using nlohmann::json;
using qorva_runtime::CancelToken;
using qorva_tools::WebFetchError;
using qorva_tools::WebFetchRequest;
using qorva_tools::WebFetchResponse;
using testing::RecordingPolicy;
using testing::TestResolver;
namespace tk = qorva_testkit;

/// A fetch backend on a loopback-permitting network where "pages.test" is 127.0.0.1.
struct Fixture {
    TestResolver resolver;
    std::shared_ptr<RecordingPolicy> policy = std::make_shared<RecordingPolicy>();
    tk::LoopbackServer server;
    std::shared_ptr<HttpFetchBackend> backend;

    Fixture() {
        // Tests may replace this answer or add names after construction, and the backend still
        // picks them up, because the resolver is asked at fetch time.
        resolver.answer("pages.test", {{"127.0.0.1"}});
        backend = std::make_shared<HttpFetchBackend>(
            shared_http_client(testing::loopback_network(resolver, policy)));
    }

    std::string url(std::string_view path) const {
        return "http://pages.test:" + std::to_string(server.port()) + std::string(path);
    }

    std::expected<WebFetchResponse, WebFetchError>
    fetch(std::string_view path, bool readable = true, std::uint32_t timeout_ms = 30000) {
        // The default timeout is generous so that a slow machine does not fail unrelated tests;
        // the timeout case passes its own short one.
        return backend->fetch(WebFetchRequest{url(path), timeout_ms, readable}, CancelToken());
    }
};

// Built by hand because the text helper takes a content type, and a missing header must be told
// apart from an empty one: the first is reported as application/octet-stream, the second stays
// empty.
tk::Response without_content_type(std::string body) {
    tk::Response response;
    response.status = 200;
    response.chunks = {{std::move(body)}};
    return response;
}

TEST(HttpFetch, RequestHeadersAndPlainAnswer) {
    Fixture f;
    f.server.enqueue(tk::Response::text(200, "plain words", "text/plain; charset=utf-8"));
    EXPECT_EQ(f.fetch("/a.txt"),
              (WebFetchResponse{f.url("/a.txt"), 200, "text/plain; charset=utf-8", "plain words",
                                false}));
    const auto request = f.server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.header("Accept"),
              "text/html,application/xhtml+xml,text/plain,application/json;q=0.9,*/*;q=0.5");
    EXPECT_THAT(request.header("User-Agent").value_or(""),
                ::testing::StartsWith("quorvel-core/WebFetch ("));
    // The policy is shown the method and the full URL, and a fetch without redirects consults it
    // once.
    EXPECT_EQ(f.policy->hops(), (std::vector<std::string>{"GET " + f.url("/a.txt")}));
}

TEST(HttpFetch, ContentTypesAndReadability) {
    const std::string page =
        "<html><head><title>T</title><style>p{}</style></head><body>"
        "<nav>Menu</nav><p>First &amp; foremost</p><p>Second</p></body></html>";
    struct Case {
        tk::Response response;
        bool readable;
        std::string content_type;
        std::string text;
    };
    // Extraction needs both the readable flag and a text/html type, matched without regard to case
    // or parameters. XHTML, JSON and untyped bodies come back as sent, tags included. In the last
    // case the byte FF is not valid UTF-8 and becomes the replacement character U+FFFD.
    const std::vector<Case> cases = {
        {tk::Response::text(200, page, "text/html; charset=utf-8"), true,
         "text/html; charset=utf-8", "T\n\nFirst & foremost\n\nSecond"},
        {tk::Response::text(200, page, "TEXT/HTML"), true, "TEXT/HTML", "T\n\nFirst & foremost\n\nSecond"},
        {tk::Response::text(200, page, "text/html"), false, "text/html", page},
        {tk::Response::text(200, page, "application/xhtml+xml"), true, "application/xhtml+xml",
         page},
        {tk::Response::json(200, R"({"a":"<p>x</p>"})"), true, "application/json",
         R"({"a":"<p>x</p>"})"},
        {without_content_type("<p>raw</p>"), true, "application/octet-stream", "<p>raw</p>"},
        {tk::Response::text(200, "x", ""), true, "", "x"},
        {tk::Response::text(200, "bytes \xff!", "text/plain"), true, "text/plain", "bytes \uFFFD!"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.server.enqueue(c.response);
        const auto fetched = f.fetch("/p", c.readable);
        ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
        EXPECT_EQ(fetched->content_type, c.content_type);
        EXPECT_EQ(fetched->text, c.text) << c.content_type;
        EXPECT_FALSE(fetched->truncated);
    }
}

TEST(HttpFetch, TextIsCappedAtACharacterBoundary) {
    // 300 KiB of two-byte characters after one ASCII byte: the cap falls inside a character.
    std::string body = "a";
    while (body.size() < 300 * 1024)
        body += "\u00e9";
    Fixture f;
    f.server.enqueue(tk::Response::text(200, body, "text/plain"));
    const auto fetched = f.fetch("/big");
    ASSERT_TRUE(fetched.has_value());
    EXPECT_TRUE(fetched->truncated);
    // The two-byte characters start at odd offsets (1, 3, 5), so an even cap lands between the two
    // bytes of one. The cut steps back a single byte to keep the text valid UTF-8, which leaves
    // the cap minus 1.
    EXPECT_EQ(fetched->text.size(), web_fetch_text_cap - 1);
    EXPECT_EQ(fetched->text, body.substr(0, web_fetch_text_cap - 1));
}

TEST(HttpFetch, LargeHtmlFeedsTheExtractorAtMostTheCap) {
    std::string body = "<html><body><p>start</p>";
    while (body.size() < 300 * 1024)
        body += "<p>filler text</p>";
    body += "<p>beyond the cap</p></body></html>";
    Fixture f;
    f.server.enqueue(tk::Response::text(200, body, "text/html"));
    const auto fetched = f.fetch("/long.html");
    ASSERT_TRUE(fetched.has_value());
    // Each paragraph is 18 bytes of HTML but 13 bytes of text with its blank line, so the
    // extracted text stays below the cap. The flag therefore remains false even though the end of
    // the page never reached the extractor.
    EXPECT_FALSE(fetched->truncated);
    EXPECT_TRUE(fetched->text.starts_with("start\n\nfiller text\n\nfiller text\n"));
    EXPECT_EQ(fetched->text.find("beyond"), std::string::npos);
}

TEST(HttpFetch, ErrorStatusCarriesTheExtractedText) {
    Fixture f;
    f.server.enqueue(tk::Response::text(
        404, "<html><body><h1>Not found</h1>" + std::string(600, 'x') + "</body></html>",
        "text/html"));
    // The body excerpt is limited to 500 characters. The heading with its marker and line break
    // takes 12, which leaves 488 of the 600 x's.
    EXPECT_EQ(f.fetch("/missing"),
              std::unexpected(WebFetchError::http_status(404, "HTTP 404 \u2014 # Not found\n" +
                                                                  std::string(488, 'x'))));
}

TEST(HttpFetch, RedirectsEndAtTheLastUrl) {
    Fixture f;
    f.resolver.answer("other.test", {{"127.0.0.1"}});
    const std::string other = "http://other.test:" + std::to_string(f.server.port()) + "/end";
    // The first Location is relative and is resolved against the current URL; the second is
    // absolute and changes the host. Both names lead to the same server, so the queued responses
    // are used up in order.
    f.server.enqueue(tk::Response::text(302, "").with_header("Location", "/step"));
    f.server.enqueue(tk::Response::text(301, "").with_header("Location", other));
    f.server.enqueue(tk::Response::text(200, "done", "text/plain"));
    const auto fetched = f.fetch("/start");
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    EXPECT_EQ(fetched->url, other);
    EXPECT_EQ(fetched->text, "done");
    // The policy sees each hop and not just the first URL, so a redirect cannot lead to a host it
    // was not asked about.
    EXPECT_EQ(f.policy->hops(),
              (std::vector<std::string>{"GET " + f.url("/start"), "GET " + f.url("/step"),
                                        "GET " + other}));
}

TEST(HttpFetch, FailureTexts) {
    struct Case {
        std::function<void(Fixture&)> arrange;
        std::string path;
        std::uint32_t timeout_ms;
        std::string prefix;
    };
    const std::vector<Case> cases = {
        {[](Fixture& f) {
             f.server.enqueue(
                 tk::Response::text(302, "").with_header("Location", "http://169.254.169.254/"));
         },
         "/r", 30000,
         "too many redirects: error following redirect: redirect blocked \u2014 target URL is a "
         "private or internal network address: http://169.254.169.254/ for url ("},
        {[](Fixture& f) {
             // Each answer redirects to a path one character longer, so no URL repeats. It is the
             // limit on the number of hops that ends the chain, not the detection of a loop.
             f.server.set_handler([&f](const tk::Request& request) {
                 return tk::Response::text(302, "").with_header("Location",
                                                                f.url(request.path() + "x"));
             });
         },
         "/loop", 30000, "too many redirects: error following redirect: too many redirects"},
        {[](Fixture& f) { f.policy->refuse("GET"); }, "/", 30000,
         "transport error: egress denied: no GET here"},
        {[](Fixture& f) { f.resolver.answer("pages.test", {{"10.0.0.7"}}); }, "/", 30000,
         "could not connect to host: error trying to connect: SSRF guard: host has no safe "
         "(public) address to dial for url ("},
        {[](Fixture& f) { f.server.enqueue(tk::Response::no_answer()); }, "/slow", 1000,
         "request timed out after 1000ms"},
        {[](Fixture& f) {
             // The status and the first chunk arrive before the connection is cut. The fetch still
             // fails as a whole, and the part already read is not returned as a page.
             f.server.enqueue(
                 tk::Response::stream(200, "text/plain", {{"part"}, {"rest"}}).cut_after(1));
         },
         "/cut", 30000, "could not read response body: "},
    };
    for (const auto& c : cases) {
        Fixture f;
        c.arrange(f);
        const auto fetched = f.fetch(c.path, true, c.timeout_ms);
        ASSERT_FALSE(fetched.has_value()) << c.prefix;
        // The address guard's refusal is a kind of its own, which the tool words as it words a
        // private literal.
        const bool guard_refusal = c.prefix.find("SSRF guard") != std::string::npos;
        // Just the refusal made while connecting gets the PrivateAddress kind. The blocked
        // redirect also speaks of a private address, but it counts as Failed like the remaining
        // cases.
        EXPECT_EQ(fetched.error().kind(), guard_refusal ? WebFetchError::Kind::PrivateAddress
                                                        : WebFetchError::Kind::Failed)
            << c.prefix;
        EXPECT_THAT(fetched.error().message(), ::testing::StartsWith(c.prefix));
    }
}

TEST(WebFetchReadable, HtmlGoesThroughTheMainContentExtractor) {
    // Fetched HTML is read by the browser's extractor in article mode: the first article (else
    // main, else the largest div) as light Markdown, noise elements dropped.
    struct Case {
        std::string html;
        std::string text;
    };
    // The first page shows that a line break inside a paragraph survives while the indentation
    // after it goes, and that &nbsp; is decoded but the numeric &#233; is left alone. The third
    // has no tags at all, and its unknown entity stays as written. In the last, three line breaks
    // in a row collapse into one blank line.
    const std::vector<Case> cases = {
        {"<html><body><header>Site</header><article><h1>Title</h1><p>One\n  two</p>"
         "<script>var x = '<p>';</script><p>Three&nbsp;&#233;</p></article>"
         "<footer>(c)</footer></body></html>",
         "# Title\n\nOne\ntwo\n\nThree &#233;"},
        {"<main><div>A</div><!-- hidden <p>no</p> --><div>B</div></main><aside>ad</aside>", "A\n\nno --B"},
        {"plain &lt;text&gt; &unknown; &amp;", "plain <text> &unknown; &"},
        {"<body><ul><li>a</li><li>b</li></ul><br><br><br><p>c</p></body>", "- a\n- b\n\nc"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.server.enqueue(tk::Response::text(200, c.html, "text/html; charset=utf-8"));
        const auto fetched = f.fetch("/page", true, 30000);
        ASSERT_TRUE(fetched.has_value()) << c.html;
        EXPECT_EQ(fetched->text, c.text) << c.html;
    }
}

// ---- the WebFetch tool over the real backend ----

struct ToolFixture : Fixture {
    tk::TempDir home;
    // Points the website policy at the temporary home, so a config.yaml written there takes effect
    // and the user's own settings stay out of the tests. It must be declared after `home` and
    // before `tool`, since members are initialised in that order.
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", home.path().string()}};
    tk::FakeClock clock;
    qorva_egress::AddressGuard guard =
        qorva_egress::AddressGuard::allowing_loopback(resolver.hook());
    qorva_tools::WebFetchTool tool{
        backend, qorva_tools::BackendState::Configured,
        qorva_tools::WebUrlChecks{std::make_shared<qorva_egress::WebsitePolicyCache>(clock, env)}};
};

TEST(WebFetchToolOverHttp, PageReachesTheModel) {
    ToolFixture f;
    f.server.enqueue(tk::Response::text(200, "<body><p>Hello</p></body>", "text/html"));
    // The spaces around the URL are trimmed before use, as the url in the result shows. The output
    // is compared as text, so the order of the JSON keys matters too.
    EXPECT_EQ(
        f.tool.execute({{"url", " " + f.url("/hello") + " "}}),
        qorva_tools::ToolOutput::success(
            R"({"content_type":"text/html","status":200,"text":"Hello","truncated":false,"url":")" +
            f.url("/hello") + R"("})"));
}

TEST(WebFetchToolOverHttp, NotFoundIsAnHttpError) {
    ToolFixture f;
    f.server.enqueue(tk::Response::text(404, "gone", "text/plain"));
    // The status appears twice because the tool puts its own prefix in front of the backend's
    // message, which already starts with it.
    EXPECT_EQ(
        f.tool.execute({{"url", f.url("/gone")}}),
        qorva_tools::ToolOutput::error("{\"error\":\"WebFetch HTTP 404: HTTP 404 \u2014 gone\"}"));
}

// The tool judges the host by name; the connection resolves it once, after the egress policy
// allowed the request, and a private answer is refused with the tool's own words.
TEST(WebFetchToolOverHttp, NameThatResolvesPrivateIsRefusedAfterThePolicyWithTheToolsWords) {
    // The second answer mixes loopback, which this fixture permits, with a private address. One
    // private address is enough to refuse the whole name, so the connection does not fall back to
    // the permitted one.
    for (const std::vector<std::string>& answer :
         {std::vector<std::string>{"169.254.169.254"}, std::vector<std::string>{"127.0.0.1", "10.1.1.1"}}) {
        ToolFixture f;
        f.resolver.answer("pages.test", {answer});
        // This body would be served if a connection were made, so a missing block would show up in
        // the output as well as in the connection count.
        f.server.enqueue(tk::Response::text(200, "secret metadata", "text/plain"));
        EXPECT_EQ(
            f.tool.execute({{"url", f.url("/latest/meta-data/")}}),
            qorva_tools::ToolOutput::error(
                R"({"error":"WebFetch: blocked - URL targets a private or internal network address"})"));
        // One policy entry, one lookup and no connection together fix the order: the policy first,
        // then the resolver, then the refusal before dialling.
        EXPECT_EQ(f.policy->hops().size(), 1u);
        EXPECT_EQ(f.resolver.lookups(), (std::vector<std::string>{"pages.test"}));
        EXPECT_EQ(f.server.connection_count(), 0u);
    }
}

// A request the egress policy refuses (or the user declines) leaves no lookup of its name.
TEST(WebFetchToolOverHttp, RefusedRequestIsNeverLookedUp) {
    ToolFixture f;
    f.policy->refuse("GET");
    const auto out = f.tool.execute({{"url", f.url("/p")}});
    EXPECT_TRUE(out.is_error);
    // Looking up a name already tells a DNS server which host was wanted, so a refusal has to come
    // before the resolver is asked.
    EXPECT_TRUE(f.resolver.lookups().empty());
    EXPECT_EQ(f.server.connection_count(), 0u);
}

TEST(WebFetchToolOverHttp, WebsitePolicyBlocksBeforeAnyTraffic) {
    ToolFixture f;
    // Written after the tool was built and still applied, so the policy is read when the tool runs
    // and not at construction. The rule '*.test' matches pages.test by its ending.
    f.home.write("config.yaml", "security:\n  website_blocklist:\n    domains: ['*.test']\n");
    EXPECT_EQ(
        f.tool.execute({{"url", f.url("/")}}),
        qorva_tools::ToolOutput::error(
            R"({"error":"WebFetch: Blocked by website policy: 'pages.test' matched rule '*.test' from config"})"));
    EXPECT_EQ(f.server.connection_count(), 0u);
}

} // namespace web_fetch_test
} // namespace
} // namespace qorva_agent::backends
