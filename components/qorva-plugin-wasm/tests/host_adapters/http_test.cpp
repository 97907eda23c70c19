/*
 * Exercises the HTTP access a plugin is given, first piece by piece and then end to end. The early
 * tests call the header parser, host globs, address checks and secret templates directly. The
 * later ones share a fixture in which GatedHttp talks to a local server, so both the reply and
 * what arrived at the server can be checked. A request has to pass the allowlist, the header
 * checks and the address guard before it is sent. Secret values are filled in on the way out and
 * masked on the way back.
 */
#include <qorva_plugin_wasm/host_adapters/http.hpp>

#include <qorva_base/log.hpp>
#include <qorva_testkit/http_server.hpp>

#include <gtest/gtest.h>

#include <map>

namespace qorva_plugin_wasm::host_adapters {
namespace {

using qorva_egress::IpAddress;

// The parse result is dereferenced unchecked, so pass only valid address literals.
IpAddress ip(const std::string& text) { return *IpAddress::parse(text); }

// Keeps secrets in a map and reports a missing name as nullopt, which callers can tell from a
// secret whose value is empty. The transparent comparator lets find take the string_view without
// building a std::string.
class MapSource final : public SecretSource {
public:
    explicit MapSource(std::map<std::string, std::string, std::less<>> values) : m_values(std::move(values)) {}
    std::optional<std::string> get(std::string_view name) const override {
        auto it = m_values.find(name);
        if (it == m_values.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, std::string, std::less<>> m_values;
};

// Pairs come back ordered by name, not as written, and a repeated name keeps its last value: b
// then a yields a, b, and x given as 1 then 2 yields x=2. Text made of blanks counts as no headers
// rather than as malformed JSON.
TEST(ParseHeadersJson, BlankOrEmptyObjectsGiveNoHeadersAndBadShapesAreNamed) {
    struct Case {
        std::string text;
        std::expected<HeaderList, std::string> result;
    };
    const std::vector<Case> cases = {
        {"", HeaderList{}},
        {"   \n", HeaderList{}},
        {"  {}  ", HeaderList{}},
        {R"({"b":"2","a":"1"})", HeaderList{{"a", "1"}, {"b", "2"}}},
        {R"({"x":"1","x":"2"})", HeaderList{{"x", "2"}}},
        {"[]", std::unexpected(std::string("http_request: headers-json must be a JSON object"))},
        {R"({"y":"ok","x":1})", std::unexpected(std::string("http_request: header 'x' value must be a JSON string"))},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_headers_json(c.text), c.result) << c.text;
    auto malformed = parse_headers_json("{oops");
    ASSERT_FALSE(malformed);
    EXPECT_EQ(malformed.error().rfind("http_request: malformed headers-json: ", 0), 0u) << malformed.error();
}

TEST(Globs, ShellSyntaxOverWholeHosts) {
    struct Case {
        std::string pattern;
        std::string host;
        bool matches;
    };
    // Matching is case-sensitive and a star may span dots, so *.example.com takes a.b.example.com
    // but not the bare example.com, which lacks the dot. A trailing dot has to be matched like
    // other characters, and [[] stands for a literal opening bracket.
    const std::vector<Case> cases = {
        {"*.example.com", "example.com", false},   {"*.example.com", "api.example.com", true},
        {"*.example.com", "a.b.example.com", true}, {"*.Example.com", "api.example.com", false},
        {"API.example.com", "api.example.com", false}, {"**", "anything.at.all", true},
        {"api.example.com.", "api.example.com.", true}, {"api.example.com", "api.example.com.", false},
        {"h?st.test", "host.test", true},          {"h[a-c]st.test", "hbst.test", true},
        {"h[!a-c]st.test", "hbst.test", false},    {"h[!a-c]st.test", "host.test", true},
        {"[[]::1]", "[::1]", true},
    };
    for (const auto& c : cases) {
        // Checked first so that an expected non-match cannot come from a pattern that failed to
        // compile.
        ASSERT_TRUE(compile_glob(c.pattern)) << c.pattern;
        EXPECT_EQ(glob_matches(c.pattern, c.host), c.matches) << c.pattern << " ~ " << c.host;
    }
    // A double star is accepted as the whole pattern, as above, but not when joined to other text.
    for (const std::string bad : {"**.example.com", "a[bc", "x**"}) EXPECT_FALSE(compile_glob(bad)) << bad;
}

TEST(Globs, InvalidEntriesAreDroppedWithAWarning) {
    qorva_base::LogCapture logs;
    // The capture is opened before the client is built, so a warning raised while the allowlist is
    // compiled is not missed.
    GatedHttp http("p", {"**.example.com", "*.example.com"}, {}, nullptr);
    EXPECT_EQ(http.allowlist_size(), 1u);
    auto records = logs.records_for(http_target);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "gated http: dropping invalid allowlist pattern");
}

TEST(AddressGuard, PrivateAndInternalAddresses) {
    const std::vector<std::string> refused = {
        "0.0.0.0", "0.1.2.3", "10.0.0.1", "100.64.0.1", "127.0.0.1", "169.254.169.254", "169.254.170.2",
        "172.16.0.1", "172.31.255.255", "192.0.0.192", "192.0.2.1", "192.168.1.1", "198.18.0.1", "198.51.100.7",
        "203.0.113.9", "224.0.0.1", "240.0.0.1", "255.255.255.255", "100.100.100.200", "10.96.0.1",
        "::1", "::", "fc00::1", "fd00:ec2::254", "fe80::1", "ff02::1", "::ffff:10.0.0.1", "::ffff:127.0.0.1",
        "::127.0.0.1", "::0.0.0.0",
    };
    const std::vector<std::string> public_ = {"8.8.8.8", "1.1.1.1", "172.32.0.1", "2606:4700::1111", "::ffff:8.8.8.8",
                                              "::8.8.8.8"};
    for (const auto& a : refused) EXPECT_TRUE(is_private_or_internal_ip(ip(a))) << a;
    for (const auto& a : public_) EXPECT_FALSE(is_private_or_internal_ip(ip(a))) << a;
}

TEST(AddressGuard, UrlsAreJudgedBeforeAnythingIsSent) {
    // Other spellings of an internal host must be caught too: upper case, a trailing dot, or the
    // number 2130706433, which is 127 * 2^24 + 1 and so 127.0.0.1. The ftp case is refused
    // although its address is public.
    const std::vector<std::string> refused = {
        "http://METADATA./latest", "http://metadata.google.internal/", "http://2130706433/", "http://127.0.0.1:8080/",
        "http://[::ffff:192.168.0.1]/", "http://[::127.0.0.1]/", "ftp://8.8.8.8/", "mailto:someone@example.com",
        "not a url", "http://kubernetes.default.svc/",
    };
    for (const auto& url : refused) EXPECT_FALSE(url_is_public(url)) << url;
    EXPECT_TRUE(url_is_public("http://[::ffff:8.8.8.8]/"));
    EXPECT_TRUE(url_is_public("https://8.8.8.8/"));
}

TEST(AddressGuard, PinnedAddressesCarryThePortAndAMixedAnswerIsRefused) {
    // Knows its names in lower case without a trailing dot, so the lookup of Public.Test. below
    // succeeds only if the host is normalised before the resolver is called. Other names get an
    // empty answer.
    auto resolver = [](const std::string& host) -> std::vector<IpAddress> {
        if (host == "public.test") return {ip("8.8.8.8"), ip("2606:4700::1111")};
        if (host == "mixed.test") return {ip("8.8.8.8"), ip("10.0.0.1")};
        return {};
    };
    auto pinned = resolve_pinned("Public.Test.", 443, resolver);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(*pinned, (std::vector<qorva_egress::SocketAddress>{{ip("8.8.8.8"), 443}, {ip("2606:4700::1111"), 443}}));
    // One private address spoils the whole answer, even beside a public one. An empty answer is
    // refused as well.
    EXPECT_FALSE(resolve_pinned("mixed.test", 443, resolver));
    EXPECT_FALSE(resolve_pinned("nowhere.test", 443, resolver));
    EXPECT_FALSE(resolve_pinned("[::1]", 80, resolver));
    // The resolver has no answer for a bracketed literal, so this result shows that IPv6 literals
    // are parsed directly and not looked up.
    EXPECT_EQ(resolve_pinned("[2606:4700::1111]", 8443, resolver),
              (std::vector<qorva_egress::SocketAddress>{{ip("2606:4700::1111"), 8443}}));
}

TEST(SecretTemplates, FilledForPermittedKnownNamesOnly) {
    // OTHER has a value but is not permitted, UNKNOWN is permitted but has no value, and BLANK is
    // permitted with an empty value, which is filled in as nothing.
    auto source = std::make_shared<MapSource>(std::map<std::string, std::string, std::less<>>{
        {"KEY", "k-123"}, {"OTHER", "o"}, {"NESTED", "{{secret:KEY}}"}, {"", "empty-name"}, {"BLANK", ""}});
    GatedHttp http("p", {"**"}, {"KEY", "NESTED", "BLANK", "UNKNOWN"}, source);
    struct Case {
        std::string text;
        std::string result;
    };
    // Text that cannot be filled stays exactly as written, including an unclosed template. Filling
    // is a single pass: NESTED yields the literal text {{secret:KEY}}, which is not expanded
    // again.
    const std::vector<Case> cases = {
        {"Bearer {{secret:KEY}} end", "Bearer k-123 end"},
        {"{{secret:OTHER}}", "{{secret:OTHER}}"},
        {"{{secret:UNKNOWN}}", "{{secret:UNKNOWN}}"},
        {"{{secret:}}", "{{secret:}}"},
        {"a {{secret:KEY", "a {{secret:KEY"},
        {"{{secret:KEY}}{{secret:KEY}}", "k-123k-123"},
        {"{{secret:NESTED}}", "{{secret:KEY}}"},
        {"x{{secret:BLANK}}y", "xy"},
        {"plain", "plain"},
    };
    for (const auto& c : cases) EXPECT_EQ(http.substitute_secrets(c.text), c.result) << c.text;
}

TEST(SecretTemplates, AnswersAreMaskedAndTheHitsLogged) {
    auto source = std::make_shared<MapSource>(std::map<std::string, std::string, std::less<>>{{"KEY", "k-123"}, {"BLANK", ""}});
    GatedHttp http("p", {"**"}, {"KEY", "BLANK"}, source);
    qorva_base::LogCapture logs;
    // The three occurrences give one record with a hit count of 3, not three records. The
    // permitted secret with an empty value adds no hits.
    EXPECT_EQ(http.redact_secrets("k-123 and k-123, k-123!"), "<REDACTED> and <REDACTED>, <REDACTED>!");
    auto records = logs.records_for(http_target);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, "gated http: secret value detected in response body, redacted");
    EXPECT_EQ(records[0].fields.at(1), (std::pair<std::string, qorva_base::LogValue>{"hits", std::uint64_t(3)}));
    logs.clear();
    // Without a source nothing can be looked up, so templates stay, bodies pass unmasked and no
    // record is written.
    GatedHttp empty("p", {"**"}, {"KEY"}, nullptr);
    EXPECT_EQ(empty.substitute_secrets("{{secret:KEY}}"), "{{secret:KEY}}");
    EXPECT_EQ(empty.redact_secrets("k-123"), "k-123");
    EXPECT_TRUE(logs.records_for(http_target).empty());
}

// Connects a GatedHttp to a local server under an allowlisted name. Members are initialised in the
// order declared, so server must stay ahead of port, and source and guard ahead of http.
struct LoopbackHttp : ::testing::Test {
    qorva_testkit::LoopbackServer server;
    std::string port = server.url().substr(server.url().rfind(':') + 1);
    // Maps the one test name to loopback. Other names resolve to no address, which the client
    // reports as a blocked target.
    qorva_egress::AddressGuard guard = qorva_egress::AddressGuard::allowing_loopback([](const std::string& host) {
        if (host == "api.example.test") return std::vector<IpAddress>{ip("127.0.0.1")};
        return std::vector<IpAddress>{};
    });
    std::shared_ptr<MapSource> source = std::make_shared<MapSource>(
        std::map<std::string, std::string, std::less<>>{{"KEY", "k-123"}});
    GatedHttp http{"p", {"*.example.test"}, {"KEY"}, source, guard};

    std::string url(const std::string& path = "/x") { return "http://api.example.test:" + port + path; }
};

TEST_F(LoopbackHttp, ARequestGoesOutWithItsHeadersAndTheAnswerComesBackMasked) {
    server.enqueue(qorva_testkit::Response::text(200, "echo k-123"));
    // The template is filled in both the header and the body. The server echoes the real value so
    // that masking on the way back is seen as well.
    auto reply = http.http_request(url(), "POST", {{"Authorization", "Bearer {{secret:KEY}}"}}, "body {{secret:KEY}}");
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(*reply, (HttpReply{200, "echo <REDACTED>"}));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.header("authorization"), "Bearer k-123");
    EXPECT_EQ(request.header("accept"), "*/*");
    EXPECT_EQ(request.header("user-agent"), std::nullopt);
    EXPECT_EQ(request.body, "body k-123");
}

TEST_F(LoopbackHttp, RedirectsAreReturnedNotFollowed) {
    qorva_testkit::Response moved = qorva_testkit::Response::text(302, "moved");
    // Points back at the same server, so a followed redirect would show up as a second request.
    moved.headers.add("Location", url("/elsewhere"));
    server.enqueue(moved);
    auto reply = http.http_request(url(), "GET", {}, "");
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(*reply, (HttpReply{302, "moved"}));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(LoopbackHttp, BodiesAreCappedAtTenMebibytes) {
    // The limit is inclusive: a body of exactly http_max_body_bytes passes, and one more byte
    // turns the whole reply into an error rather than a shortened body.
    server.enqueue(qorva_testkit::Response::text(200, std::string(http_max_body_bytes, 'a')));
    auto exact = http.http_request(url(), "GET", {}, "");
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(exact->body.size(), http_max_body_bytes);
    server.enqueue(qorva_testkit::Response::text(200, std::string(http_max_body_bytes + 1, 'a')));
    auto over = http.http_request(url(), "GET", {}, "");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().display(), "response body too large");
}

TEST_F(LoopbackHttp, MethodsAreStandardOrExtensionTokens) {
    server.enqueue(qorva_testkit::Response::text(200, "ok"));
    ASSERT_TRUE(http.http_request(url(), "get", {}, ""));
    EXPECT_EQ(server.requests().at(0).method, "get");
    EXPECT_EQ(http.http_request(url(), "", {}, "").error().display(), "invalid method");
    EXPECT_EQ(http.http_request(url(), "GE T", {}, "").error().display(), "invalid method");
}

TEST_F(LoopbackHttp, RefusalsSendNothing) {
    qorva_base::LogCapture logs;
    struct Case {
        std::string url;
        HeaderList headers;
        std::string error;
        std::string warning;
    };
    // An empty warning means that nothing may be logged. The ftp URL has an allowlisted host and
    // so gets as far as the address check, while example.test itself lacks the dot and label that
    // the star pattern asks for.
    const std::vector<Case> cases = {
        {"http://other.test/", {}, "permission denied: network", "gated http: host not in allowlist; denying"},
        {"http://example.test/", {}, "permission denied: network", "gated http: host not in allowlist; denying"},
        {"mailto:a@example.test", {}, "invalid url", ""},
        {"not a url", {}, "invalid url", ""},
        {"ftp://api.example.test/", {}, "blocked: url targets a private or internal network address",
         "gated http: url targets a private/internal address; denying"},
        {"http://nowhere.example.test/", {}, "blocked: url targets a private or internal network address",
         "gated http: url targets a private/internal address; denying"},
        {"http://api.example.test/", {{"bad name", "v"}}, "invalid header: name 'bad name': invalid HTTP header name", ""},
        {"http://api.example.test/", {{"x-a", "line\nbreak"}},
         "invalid header: value for 'x-a': failed to parse header value", ""},
    };
    for (const auto& c : cases) {
        // One capture serves the whole loop, so the records of the case before must go first.
        logs.clear();
        auto reply = http.http_request(c.url, "GET", c.headers, "");
        ASSERT_FALSE(reply) << c.url;
        EXPECT_EQ(reply.error().display(), c.error) << c.url;
        auto records = logs.records_for(http_target);
        if (c.warning.empty()) {
            EXPECT_TRUE(records.empty()) << c.url;
        } else {
            ASSERT_EQ(records.size(), 1u) << c.url;
            EXPECT_EQ(records[0].message, c.warning) << c.url;
        }
    }
    EXPECT_TRUE(server.requests().empty());

    // The program's own guard never lets loopback through, allowlisted or not.
    GatedHttp program("p", {"127.0.0.1"}, {}, nullptr);
    EXPECT_EQ(program.http_request("http://127.0.0.1:" + port + "/", "GET", {}, "").error().display(),
              "blocked: url targets a private or internal network address");
    // A header error is reported before the address check.
    EXPECT_EQ(program.http_request("http://127.0.0.1:" + port + "/", "GET", {{"bad name", "v"}}, "").error().display(),
              "invalid header: name 'bad name': invalid HTTP header name");
    // The denying client does not judge the URL; otherwise the answer would be 'invalid url'.
    EXPECT_EQ(DeniedHttp().http_request("not a url", "GET", {}, "").error().display(), "permission denied: network");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(LoopbackHttp, ABodyThatIsNotTextGoesOutUnchanged) {
    server.enqueue(qorva_testkit::Response::text(200, "ok"));
    // The byte 0xff never occurs in UTF-8, so the body is not text and its template is left
    // unfilled. The length is 1 byte plus the 14 of {{secret:KEY}}.
    const std::string body("\xff{{secret:KEY}}", 15);
    ASSERT_TRUE(http.http_request(url(), "PUT", {}, body));
    EXPECT_EQ(server.requests().at(0).body, body);
}

} // namespace
} // namespace qorva_plugin_wasm::host_adapters
