/*
 * Drives the web search backends over HTTP against a scripted loopback server and checks both
 * directions: the exact request that goes out, and the JSON or error text that comes back. A
 * typical test builds a fresh Net, then a server with queued answers, then a backend pointed at
 * the server's URL, and after the call reads what the server received. Two table tests cover the
 * text helpers that clean titles and unwrap links. The last three tests go one layer up and run
 * the web tool itself, so trimming, limits and the success or error envelope are covered too.
 * Queued answers are used up in call order, so the order of the searches in a test matters.
 */
#include "backends/test_support.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/backends/web_search.hpp>
#include <qorva_agent/backends/web_tools.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/log.hpp>
#include <qorva_egress/website_policy.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <qorva_tools/framework/registry.hpp>
#include <qorva_tools/web/web_tool.hpp>

namespace qorva_agent::backends {
namespace {
namespace web_search_test {

using nlohmann::json;
using qorva_runtime::CancelToken;
using testing::RecordingPolicy;
using testing::TestResolver;
namespace tk = qorva_testkit;

// The network side of one test. The policy is held by shared_ptr so that the test keeps its own
// handle on it and can still read hops() once a backend has used the network. Tests declare a Net
// before the server and the backends, so it is destroyed after them.
struct Net {
    TestResolver resolver;
    std::shared_ptr<RecordingPolicy> policy = std::make_shared<RecordingPolicy>();
    BackendNetwork network() { return testing::loopback_network(resolver, policy); }
};

TEST(SelectWebSearchBackend, FirstKeyThatCountsWins) {
    const std::string duck = "web search: using DuckDuckGo (free default; set TAVILY_API_KEY / "
                             "BRAVE_SEARCH_API_KEY for premium)";
    const std::string brave = "web search: using Brave (BRAVE_SEARCH_API_KEY found)";
    const std::string tavily = "web search: using Tavily (TAVILY_API_KEY found)";
    struct Case {
        // A map instead of the process environment, so keys set on the developer's machine cannot
        // change which backend is chosen.
        qorva_base::MapEnvironment env;
        std::string_view name;
        std::string line;
    };
    // A key counts only if it is usable text. Three blanks are treated like no key, and "\xfe",
    // which is not valid UTF-8, is passed over so that the Brave key behind it wins. With two
    // usable keys Tavily goes before Brave, and with none the choice falls to DuckDuckGo.
    const std::vector<Case> cases = {
        {{}, "duckduckgo", duck},
        {{{"TAVILY_API_KEY", "   "}}, "duckduckgo", duck},
        {{{"BRAVE_SEARCH_API_KEY", "b"}}, "brave", brave},
        {{{"TAVILY_API_KEY", "\xfe"}, {"BRAVE_SEARCH_API_KEY", "b"}}, "brave", brave},
        {{{"TAVILY_API_KEY", "t"}, {"BRAVE_SEARCH_API_KEY", "b"}}, "tavily", tavily},
    };
    for (const auto& c : cases) {
        Net net;
        qorva_base::LogCapture capture;
        EXPECT_EQ(select_web_search_backend(c.env, net.network())->name(), c.name);
        // The whole list of records is compared, so a second log line, another level or an added
        // field fails as much as a wrong text.
        EXPECT_EQ(capture.records_for("qorva_agent::tool_backends"),
                  (std::vector<qorva_base::LogRecord>{
                      {qorva_base::LogLevel::Info, "qorva_agent::tool_backends", c.line, {}}}));
    }
}

TEST(TavilySearch, RequestAndResults) {
    Net net;
    tk::LoopbackServer server;
    // Three entries of falling quality: a complete one, one whose url is a number and whose
    // content is null, and a bare string. A field that is not a string turns into an empty string,
    // and even the bare entry keeps its place as a result with three empty fields, so three go in
    // and three come out.
    server.enqueue(tk::Response::json_value(
        200, json{{"results",
                   {{{"title", "T1"}, {"url", "https://a.example/"}, {"content", "C1"}},
                    {{"title", "T2"}, {"url", 7}, {"content", nullptr}},
                    "bare"}}}));
    // The key reaches the service exactly as set, blanks included.
    const qorva_base::MapEnvironment env{{"TAVILY_API_KEY", " tv-key "}};
    const auto backend = select_web_search_backend(
        env, net.network(), {.tavily = server.url(), .brave = {}, .duckduckgo = {}});
    // A count of 0 is raised to 1 before it is sent, which is why the body below carries
    // "max_results":1.
    const auto found = backend->search("rust async", 0, CancelToken());
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, (json{{"web",
                             {{{"snippet", "C1"}, {"title", "T1"}, {"url", "https://a.example/"}},
                              {{"snippet", ""}, {"title", "T2"}, {"url", ""}},
                              {{"snippet", ""}, {"title", ""}, {"url", ""}}}}}));
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/search");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The body is compared as text, not as parsed JSON, so this also fixes the compact form and
    // the alphabetical order of the keys.
    EXPECT_EQ(
        request.body,
        R"({"api_key":" tv-key ","max_results":1,"query":"rust async","search_depth":"basic"})");
    // The policy saw one hop, written as the method, a space and the full URL. A request that
    // bypassed the policy would leave this list empty even though the server had answered.
    EXPECT_EQ(net.policy->hops(), (std::vector<std::string>{"POST " + server.url() + "/search"}));
}

TEST(KeyedSearch, CountIsClampedIntoOneToTwenty) {
    // Pairs of the count asked for and the count sent. Both ends are covered: 0 is below the range
    // and becomes 1, 20 is the last value passed through, and 50 is cut to 20.
    for (const auto& [asked, sent] :
         std::vector<std::pair<std::uint32_t, int>>{{0, 1}, {7, 7}, {20, 20}, {50, 20}}) {
        Net net;
        tk::LoopbackServer server;
        // A handler answers any number of requests, which suits two backends sharing one server.
        // The empty object holds no results, yet a search over it still succeeds, so the
        // has_value() checks below pass.
        server.set_handler([](const tk::Request&) { return tk::Response::json(200, "{}"); });
        TavilySearchBackend tavily("k", shared_http_client(net.network()), server.url());
        BraveSearchBackend brave("k", shared_http_client(net.network()), server.url());
        ASSERT_TRUE(tavily.search("q", asked, CancelToken()).has_value());
        ASSERT_TRUE(brave.search("q", asked, CancelToken()).has_value());
        const auto requests = server.requests();
        // Stops the test before the indexing below if a request is missing. The searches run one
        // after the other, so index 0 is Tavily's and index 1 is Brave's.
        ASSERT_EQ(requests.size(), 2u);
        // The same clamped number travels in two ways: as a JSON number in Tavily's body and as
        // text in Brave's query string.
        EXPECT_EQ(requests[0].json_body()["max_results"], sent);
        EXPECT_EQ(requests[1].query(), "q=q&count=" + std::to_string(sent));
    }
}

TEST(BraveSearch, RequestAndResults) {
    Net net;
    tk::LoopbackServer server;
    // The results sit one level deeper than in Tavily's answer, under "web", and the snippet comes
    // from "description". The extra "age" field must not reach the output.
    server.enqueue(tk::Response::json_value(
        200, json{{"web",
                   {{"results",
                     {{{"title", "T"}, {"url", "U"}, {"description", "D"}, {"age", "1d"}}}}}}}));
    BraveSearchBackend brave("br-token", shared_http_client(net.network()), server.url());
    // The query holds the characters that need encoding: a blank becomes "+", the ampersand "%26"
    // and the accented letter its two UTF-8 bytes "%C3%A9". Left as it is, the ampersand would end
    // the q parameter after "a b".
    const auto found = brave.search("a b&c \u00e9", 5, CancelToken());
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(qorva_json::to_compact(*found), R"({"web":[{"snippet":"D","title":"T","url":"U"}]})");
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/res/v1/web/search?q=a+b%26c+%C3%A9&count=5");
    EXPECT_EQ(request.header("X-Subscription-Token"), "br-token");
    EXPECT_EQ(request.header("Accept"), "application/json");
}

TEST(KeyedSearch, Failures) {
    // 999 one-byte letters and a two-byte one make 1001 bytes, so the last character lies across
    // the 1000-byte mark. The expected message keeps just the first 300 letters, and the cut must
    // not leave half a character behind.
    const std::string long_body = std::string(999, 'x') + "\u00e9";
    struct Case {
        bool brave;
        tk::Response response;
        qorva_tools::WebBackendResult expected;
    };
    // Three kinds of outcome. A status such as 429 or 401 gives an error that quotes the body, and
    // a 200 that does not parse gives an error with the parser's position, where an empty body is
    // reported at column 0. Valid JSON of the wrong shape is no error: without the results list,
    // with an array at the top, or with an object where the list belongs, the search succeeds with
    // an empty list.
    const std::vector<Case> cases = {
        {true, tk::Response::text(429, long_body),
         std::unexpected("brave returned HTTP 429: " + std::string(300, 'x'))},
        {false, tk::Response::text(401, "bad key \u00e9"),
         std::unexpected(std::string("tavily returned HTTP 401: bad key \u00e9"))},
        {true, tk::Response::text(200, "<html></html>"),
         std::unexpected(
             std::string("brave response was not JSON: expected value at line 1 column 1"))},
        {false, tk::Response::text(200, ""),
         std::unexpected(std::string(
             "tavily response was not JSON: EOF while parsing a value at line 1 column 0"))},
        {true, tk::Response::json(200, R"({"query":{}})"), json{{"web", json::array()}}},
        {false, tk::Response::json(200, R"([1,2])"), json{{"web", json::array()}}},
        {false, tk::Response::json(200, R"({"results":{"a":1}})"), json{{"web", json::array()}}},
    };
    for (const auto& c : cases) {
        Net net;
        tk::LoopbackServer server;
        // The case is const, so its response stays intact and can still be printed if the
        // comparison below fails.
        server.enqueue(c.response);
        const auto client = shared_http_client(net.network());
        const auto found =
            c.brave ? BraveSearchBackend("k", client, server.url()).search("q", 5, CancelToken())
                    : TavilySearchBackend("k", client, server.url()).search("q", 5, CancelToken());
        EXPECT_EQ(found, c.expected) << c.response.body();
    }
}

TEST(KeyedSearch, TransportFailureAndEgressRefusal) {
    Net net;
    // Refuses by method, so one policy serves both halves: Tavily searches with POST and is
    // stopped, while Brave searches with GET and gets past the policy to fail later, on the
    // address.
    net.policy->refuse("POST");
    // Nothing has to listen on this port. The expected text is the policy's refusal, not a
    // connection error, which shows that the policy is asked before any connection is made.
    TavilySearchBackend tavily("k", shared_http_client(net.network()), "http://127.0.0.1:9");
    EXPECT_EQ(tavily.search("q", 5, CancelToken()),
              std::unexpected(std::string("tavily request failed: egress denied: no POST here")));
    BraveSearchBackend brave("k", shared_http_client(net.network()), "http://unknown.test");
    const auto failed = brave.search("q", 5, CancelToken());
    ASSERT_FALSE(failed.has_value());
    // Checked by prefix, which leaves the wording after the guard's reason open.
    EXPECT_THAT(failed.error(),
                ::testing::StartsWith("brave request failed: error trying to connect: SSRF guard: "
                                      "host has no safe (public) address to dial"));
}

// The three search backends share an interface with extract and crawl but cannot do either. Each
// call must come back with its own advice on what to use instead, and must do so without touching
// the network.
TEST(SearchBackends, ExtractAndCrawlRefuseWithoutTraffic) {
    Net net;
    tk::LoopbackServer server;
    const auto client = shared_http_client(net.network());
    const TavilySearchBackend tavily("k", client, server.url());
    const BraveSearchBackend brave("k", client, server.url());
    const DuckDuckGoSearchBackend duck(client, server.url());
    const qorva_tools::WebExtractRequest extract{{"https://a.example/"}, std::nullopt, true};
    const qorva_tools::WebCrawlRequest crawl{"https://a.example/", std::nullopt, "basic", true};
    using Texts = std::vector<qorva_tools::WebBackendResult>;
    // All six answers are compared as one list, so the expected texts have to stay in the order of
    // the calls: extract then crawl, for Tavily, Brave and DuckDuckGo in turn.
    EXPECT_EQ((Texts{tavily.extract(extract, CancelToken()), tavily.crawl(crawl, CancelToken()),
                     brave.extract(extract, CancelToken()), brave.crawl(crawl, CancelToken()),
                     duck.extract(extract, CancelToken()), duck.crawl(crawl, CancelToken())}),
              (Texts{std::unexpected(std::string(
                         "Tavily extract not yet wired \u2014 use WebFetch on individual URLs")),
                     std::unexpected(std::string("Tavily crawl not supported")),
                     std::unexpected(std::string("extract not supported by Brave Search; set "
                                                 "FIRECRAWL_API_KEY or use WebFetch")),
                     std::unexpected(
                         std::string("crawl not supported by Brave Search; set FIRECRAWL_API_KEY")),
                     std::unexpected(std::string(
                         "web extract is not supported by the free DuckDuckGo backend. Set "
                         "FIRECRAWL_API_KEY or TAVILY_API_KEY in your env (or use the `WebFetch` "
                         "tool to fetch a single URL).")),
                     std::unexpected(std::string(
                         "web crawl is not supported by the free DuckDuckGo backend. Set "
                         "FIRECRAWL_API_KEY in your env to enable crawling."))}));
    // The two checks complement each other: no connection reached the server, and the policy was
    // not even asked about one.
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_TRUE(net.policy->hops().empty());
}

// ---- DuckDuckGo ----

std::string result_link(std::string_view href, std::string_view title) {
    // The title goes in as raw HTML, so callers can pass markup. The rel attribute ahead of the
    // class, and the second class name "big", make sure a link is recognised by one name among
    // several and not by a fixed tag text. The div stays open here, since result_snippet() closes
    // it; a link without a snippet leaves it open.
    return "<div class=\"result\"><h2><a rel=\"nofollow\" class=\"result__a big\" href=\"" +
           std::string(href) + "\">" + std::string(title) + "</a></h2>\n";
}

std::string result_snippet(std::string_view text) {
    // The snippet is itself an anchor, so the parser has to tell it from a result link by its
    // class. It also closes the div that result_link() opened.
    return "<a class=\"result__snippet\" href=\"#\">" + std::string(text) + "</a></div>\n";
}

TEST(CleanResultHtml, Table) {
    struct Case {
        std::string html;
        std::string text;
    };
    // Tags go first and entities are decoded afterwards, which is why "&lt;b&gt;" survives as a
    // visible "<b>". A lone ">" is dropped but the blanks on both sides stay, so "a > b" keeps
    // two. An unclosed "<" takes the rest of the text with it, an entity outside the known set is
    // left as written, and blanks at the ends are trimmed last, including the one from "&nbsp;".
    const std::vector<Case> cases = {
        {"<b>Rust</b> &amp; Cargo&#x27;s", "Rust & Cargo's"},
        {"&lt;b&gt;kept&lt;/b&gt;", "<b>kept</b>"},
        {"a > b", "a  b"},
        {"  <i> </i>\n ", ""},
        {"&amp;lt;", "<"},
        {"x <unclosed tail", "x"},
        {"&quot;q&quot; &#39;s&#39;&nbsp;", "\"q\" 's'"},
        {"&eacute;", "&eacute;"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clean_result_html(c.html), c.text) << c.html;
}

TEST(UnwrapResultUrl, Table) {
    struct Case {
        std::string href;
        std::string url;
    };
    // The target is the decoded uddg parameter, cut at the next separator whether that is written
    // "&" or "&amp;". An empty parameter gives an empty URL, and a link without one is kept, with
    // "https:" put before a leading "//". In decoding, "+" becomes a blank, a broken escape such
    // as "%zz" or a cut "%4" stays as text, and a byte that is not valid UTF-8 turns into U+FFFD.
    const std::vector<Case> cases = {
        {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fa%20b&rut=abc",
         "https://example.com/a b"},
        {"//duckduckgo.com/l/?uddg=https%3A%2F%2Fexample.com%2Fx&amp;rut=abc",
         "https://example.com/x"},
        {"https://plain.example/page", "https://plain.example/page"},
        {"/l/?kh=1&uddg=", ""},
        {"//x.test/?a=1", "https://x.test/?a=1"},
        {"/l/?uddg=a+b%zz%4", "a b%zz%4"},
        {"/l/?uddg=%C3%A9%FF", "\u00e9\uFFFD"},
        {"/", "/"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unwrap_result_url(c.href), c.url) << c.href;
}

TEST(DuckDuckGoSearch, PairsLinksWithSnippetsByPosition) {
    std::string page = "<html><body>";
    // Five links but snippets for the first three only, so results 4 and 5 have no partner and
    // must come out with an empty snippet instead of being dropped.
    for (int i = 1; i <= 5; ++i) {
        page += result_link("//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite" + std::to_string(i) +
                                ".example%2F&rut=r",
                            "<b>Title</b> " + std::to_string(i));
        if (i <= 3) page += result_snippet("Snippet &amp; " + std::to_string(i));
    }
    page += "</body></html>";
    struct Case {
        std::uint32_t max_results;
        std::size_t count;
    };
    // The count is raised from 0 to 1, passed as 4, and with 10 limited by the page, which has
    // just five links.
    for (const Case c : {Case{0, 1}, Case{4, 4}, Case{10, 5}}) {
        Net net;
        tk::LoopbackServer server;
        server.enqueue(tk::Response::text(200, page, "text/html"));
        DuckDuckGoSearchBackend duck(shared_http_client(net.network()), server.url());
        const auto found = duck.search("rust async", c.max_results, CancelToken());
        ASSERT_TRUE(found.has_value()) << found.error();
        json expected = json::array();
        for (std::size_t i = 1; i <= c.count; ++i) {
            // The expected values are the cleaned forms: the bold tags are gone from the title,
            // "&amp;" is decoded in the snippet, and the URL is the redirect's target without its
            // rut parameter.
            expected.push_back(
                {{"snippet", i <= 3 ? "Snippet & " + std::to_string(i) : std::string()},
                 {"title", "Title " + std::to_string(i)},
                 {"url", "https://site" + std::to_string(i) + ".example/"}});
        }
        EXPECT_EQ(*found, (json{{"web", expected}})) << c.max_results;
        const auto request = server.requests().at(0);
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/html/");
        // The body carries the query alone. The wanted count is not sent, so the limit has to be
        // applied to the links found on the page.
        EXPECT_EQ(request.body, "q=rust+async");
        EXPECT_EQ(request.header("Content-Type"), "application/x-www-form-urlencoded");
        EXPECT_EQ(request.header("Accept"), "text/html,application/xhtml+xml");
        // value_or turns an absent header into an empty string, which then fails the match instead
        // of reading an empty optional.
        EXPECT_THAT(request.header("User-Agent").value_or(""),
                    ::testing::StartsWith("Mozilla/5.0 (compatible; quorvel-core/WebSearch; "));
    }
}

// Here the cap is 50, not the 20 of the keyed backends. The answer's status is 202, which the
// backend must accept like a 200.
TEST(DuckDuckGoSearch, AtMostFiftyResults) {
    std::string page;
    for (int i = 0; i < 60; ++i)
        page += result_link("https://r.example/" + std::to_string(i), "t");
    Net net;
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(202, page, "text/html"));
    DuckDuckGoSearchBackend duck(shared_http_client(net.network()), server.url());
    const auto found = duck.search("q", 60, CancelToken());
    ASSERT_TRUE(found.has_value()) << found.error();
    // Asked for 60 with 60 links on the page, the search returns 50. Numbering starts at 0, so
    // index 49 holding link 49 shows that the first fifty were kept in page order.
    EXPECT_EQ((*found)["web"].size(), 50u);
    EXPECT_EQ((*found)["web"][49]["url"], "https://r.example/49");
}

// Pages that make a backtracking search retry the same stretch from every "<a" in it (anchors
// that never close, a run of "<a" without any ">") still give exactly the ordinary matches: the
// results before the junk stand, and nothing in it counts.
TEST(DuckDuckGoSearch, JunkAnchorsAfterTheResults) {
    struct Case {
        std::string junk;
        std::string tail;
    };
    // The first junk looks like a real result link but is never closed. The second has no ">" of
    // its own, so the first one after the run is in the tail's "<p>", and the tail also supplies
    // the closing tag.
    for (const auto& [junk, tail] :
         {Case{"<a class=\"result__a\" href=\"https://junk.example/\">open ", ""},
          Case{"<a x ", "<p>tail</p></a>"}}) {
        std::string page =
            result_link("https://kept.example/", "Kept") + result_snippet("It stays");
        // The repetition is what makes rescanning costly: starting over at each of 3000 anchors
        // and reading to the end would pass about 3000 * 3000 / 2 = 4.5 million pieces of junk.
        for (int i = 0; i < 3000; ++i)
            page += junk;
        page += tail;
        Net net;
        tk::LoopbackServer server;
        server.enqueue(tk::Response::text(200, page, "text/html"));
        DuckDuckGoSearchBackend duck(shared_http_client(net.network()), server.url());
        // The limit of 5 leaves room for four more results, so junk that counted would show up in
        // the list and not be hidden by the limit.
        const auto found = duck.search("q", 5, CancelToken());
        ASSERT_TRUE(found.has_value()) << found.error();
        EXPECT_EQ(*found, (json{{"web",
                                 {{{"snippet", "It stays"},
                                   {"title", "Kept"},
                                   {"url", "https://kept.example/"}}}}}))
            << junk;
    }
}

// The search resumes after a failed start exactly where an ordinary search would find the next
// match: a later anchor in the same tag, or a tag whose quoted class holds a ">".
TEST(DuckDuckGoSearch, MatchesAsAnOrdinarySearchWould) {
    // Three matches that must neither merge nor swallow each other. The last one is an ordinary
    // link with markup in its title, which shows that the search is back in step after the two odd
    // ones. The page has no snippet anchors, so the snippets are empty.
    const std::string page =
        "<a href=\"#\"><a x <a class=\"result__a\" href=\"https://one.example/\">One</a>"
        "<a class=\"x>y result__a\" href=\"https://two.example/\">Two</a>"
        "<a class=\"result__a\" href=\"https://three.example/\"><b>Three</b></a>";
    Net net;
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(200, page, "text/html"));
    DuckDuckGoSearchBackend duck(shared_http_client(net.network()), server.url());
    const auto found = duck.search("q", 10, CancelToken());
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found,
              (json{{"web",
                     {{{"snippet", ""}, {"title", "One"}, {"url", "https://one.example/"}},
                      {{"snippet", ""}, {"title", "Two"}, {"url", "https://two.example/"}},
                      {{"snippet", ""}, {"title", "Three"}, {"url", "https://three.example/"}}}}}));
}

TEST(DuckDuckGoSearch, Failures) {
    // A page without a single result link is an error here, while the keyed backends answer a
    // reply without results with an empty list.
    const std::string no_results =
        "duckduckgo returned no parseable results (their HTML format may have changed; try "
        "setting BRAVE_SEARCH_API_KEY for a structured API)";
    struct Case {
        tk::Response response;
        // The full message, or empty where only the prefix of a failed body read is checked.
        std::string error;
    };
    // A snippet alone is not a result, so the first page counts as having none. The second shows
    // the length limit on the quoted body: 200 of its 250 letters are kept, fewer than the 300 of
    // the keyed backends.
    const std::vector<Case> cases = {
        {tk::Response::text(200, "<html><a class=\"result__snippet\">only</a></html>", "text/html"),
         no_results},
        {tk::Response::text(503, std::string(250, 'z')),
         "duckduckgo returned HTTP 503 (body sniff: " + std::string(200, 'z') + ")"},
        // the body breaks off after its first chunk
        {tk::Response::stream(200, "text/html", {{"<html>"}, {"more"}}, tk::Framing::Chunked)
             .cut_after(1),
         ""},
    };
    for (const auto& c : cases) {
        Net net;
        tk::LoopbackServer server;
        server.enqueue(c.response);
        DuckDuckGoSearchBackend duck(shared_http_client(net.network()), server.url());
        const auto found = duck.search("q", 5, CancelToken());
        ASSERT_FALSE(found.has_value());
        if (c.error.empty()) {
            EXPECT_THAT(found.error(), ::testing::StartsWith("duckduckgo body read failed: "));
        } else {
            EXPECT_EQ(found.error(), c.error);
        }
    }
}

// The web tool over the free backend, end to end against a loopback "search engine".
TEST(WebToolOverDuckDuckGo, SearchResultReachesTheModel) {
    Net net;
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(
        200, result_link("https://docs.example/", "Docs") + result_snippet("All of it"),
        "text/html; charset=utf-8"));
    qorva_testkit::TempDir home;
    // Holds no search key, so the selection ends at DuckDuckGo. The data home is a temporary
    // folder, which keeps the website policy apart from the one on the developer's machine.
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", home.path().string()}};
    qorva_testkit::FakeClock clock;
    qorva_tools::WebUrlChecks checks{std::make_shared<qorva_egress::WebsitePolicyCache>(clock, env)};
    qorva_tools::WebTool web(
        select_web_search_backend(env, net.network(),
                                  {.tavily = {}, .brave = {}, .duckduckgo = server.url()}),
        std::move(checks));
    EXPECT_EQ(
        web.execute({{"operation", "search"}, {"query", " docs "}, {"limit", 3}}),
        qorva_tools::ToolOutput::success(
            R"({"data":{"web":[{"snippet":"All of it","title":"Docs","url":"https://docs.example/"}]},"success":true})"));
    // The tool trims the query: " docs " goes in and "docs" is sent.
    EXPECT_EQ(server.requests().at(0).body, "q=docs");
    // A refusal by the backend reaches the model word for word inside the error envelope. No
    // further answer is queued, as this call sends nothing.
    EXPECT_EQ(
        web.execute({{"operation", "extract"}, {"urls", {"https://docs.example/"}}}).output,
        R"({"error":"web extract is not supported by the free DuckDuckGo backend. Set FIRECRAWL_API_KEY or TAVILY_API_KEY in your env (or use the `WebFetch` tool to fetch a single URL).","success":false})");
}

TEST(WebToolOverKeyedBackends, LimitsAndErrorTextsReachTheModel) {
    Net net;
    tk::LoopbackServer server;
    // Answers are handed out in the order queued, so the Tavily call has to run first to get the
    // 401 and the Brave call second to get the results.
    server.enqueue(tk::Response::text(401, "nope"));
    server.enqueue(tk::Response::json(200, R"({"web":{"results":[{"title":"T","url":"U"}]}})"));
    const auto client = shared_http_client(net.network());
    qorva_tools::WebTool tavily(std::make_shared<TavilySearchBackend>("k", client, server.url()));
    // The website policy comes from an empty data home, not the user's.
    qorva_testkit::TempDir home;
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", home.path().string()}};
    qorva_testkit::FakeClock clock;
    qorva_tools::WebTool brave(
        std::make_shared<BraveSearchBackend>("k", client, server.url()),
        {std::make_shared<qorva_egress::WebsitePolicyCache>(clock, env)});
    EXPECT_EQ(tavily.execute({{"operation", "search"}, {"query", "q"}}),
              qorva_tools::ToolOutput::error(
                  R"({"error":"tavily returned HTTP 401: nope","success":false})"));
    EXPECT_EQ(brave.execute({{"operation", "search"}, {"query", "q"}, {"limit", 500}}),
              qorva_tools::ToolOutput::success(
                  R"({"data":{"web":[{"snippet":"","title":"T","url":"U"}]},"success":true})"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The two limits meet here: without a limit argument the tool asks for 5, and a limit of 500
    // ends up as 20 in the request. Brave's entry has no description, which gives the empty
    // snippet above.
    EXPECT_EQ(requests[0].json_body()["max_results"], 5);
    EXPECT_EQ(requests[1].query(), "q=q&count=20");
    // A literal public address needs no name lookup, so the call gets through the URL checks and
    // the answer is the backend's own refusal.
    EXPECT_EQ(
        brave.execute({{"operation", "crawl"}, {"url", "https://8.8.8.8/"}}).output,
        R"({"error":"crawl not supported by Brave Search; set FIRECRAWL_API_KEY","success":false})");
}

// The bootstrap's hook-up: both web tools are registered, the search backend chosen from the
// registry's environment.
TEST(WebToolFactories, RegisterBothToolsOverTheChosenBackend) {
    Net net;
    tk::LoopbackServer brave;
    brave.enqueue(tk::Response::json(200, R"({"web":{"results":[]}})"));
    const qorva_base::MapEnvironment variables{{"BRAVE_SEARCH_API_KEY", "bk"}};
    qorva_tools::ToolEnvironment env;
    // The environment holds a plain pointer and does not own the map, so the map is declared first
    // and outlives it.
    env.variables = &variables;
    qorva_tools::ToolFactories factories;
    set_web_tool_factories(factories, net.network(),
                           {.tavily = {}, .brave = brave.url(), .duckduckgo = {}});
    qorva_tools::ToolRegistry registry;
    qorva_tools::register_builtin_tools(registry, factories, env, {});
    // The exact list, so a tool registered in addition to these two would fail the test as well.
    EXPECT_EQ(registry.tool_names(), (std::vector<std::string>{"WebFetch", "web"}));
    const auto web = registry.find("web");
    ASSERT_NE(web, nullptr);
    EXPECT_EQ(web->execute({{"operation", "search"}, {"query", "x"}}).output,
              R"({"data":{"web":[]},"success":true})");
    // The key was set only in the registry's variables, so finding it in the request proves that
    // the backend was chosen and set up from there. The address came from the factories.
    EXPECT_EQ(brave.requests().at(0).header("X-Subscription-Token"), "bk");
}

} // namespace web_search_test
} // namespace
} // namespace qorva_agent::backends
