#include <gtest/gtest.h>
#include <qorva_egress/client.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/http_server.hpp>

#include <string>
#include <vector>

namespace {

TEST(UrlEncoding, PathSegmentsKeepOnlyUnreservedBytes) {
    EXPECT_EQ(qorva_egress::percent_encode_unreserved("!abc:srv"), "%21abc%3Asrv");
    EXPECT_EQ(qorva_egress::percent_encode_unreserved("19:abc;x"), "19%3Aabc%3Bx");
    EXPECT_EQ(qorva_egress::percent_encode_unreserved("a-._~Z9"), "a-._~Z9");
    EXPECT_EQ(qorva_egress::percent_encode_unreserved("a b/\u00e9"), "a%20b%2F%C3%A9");
    EXPECT_EQ(qorva_egress::percent_encode_unreserved(""), "");
}

// Each place that keeps other marks names them; letters and digits always stay.
TEST(UrlEncoding, PercentEncodingKeepsTheNamedMarks) {
    struct Case {
        std::string text;
        std::string kept;
        std::string encoded;
    };
    const std::vector<Case> cases = {
        {"a/b c", "-._~/", "a/b%20c"},          // a path
        {"a/b c", "-._~", "a%2Fb%20c"},         // one component
        {"models/gemini:1.5", "-._~:", "models%2Fgemini:1.5"},
        {"..", "-_~", "%2E%2E"},                // a segment that cannot walk the path
        {"x~y_z-1.2", "-_~", "x~y_z-1%2E2"},
        {std::string("\0", 1), "-._~", "%00"},
        {"\u00e9", "", "%C3%A9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qorva_egress::percent_encode(c.text, c.kept), c.encoded);
    }
    EXPECT_EQ(qorva_egress::percent_encode("a-._~ b", "-._~"), qorva_egress::percent_encode_unreserved("a-._~ b"));
}

TEST(UrlEncoding, FormBodiesFollowTheWhatwgSerializer) {
    EXPECT_EQ(qorva_egress::form_urlencode({{"From", "+1555"}, {"Body", "fish & chips"}}),
              "From=%2B1555&Body=fish+%26+chips");
    EXPECT_EQ(qorva_egress::form_urlencode({{"a*-._", "~\u00e9="}}), "a*-._=%7E%C3%A9%3D");
    EXPECT_EQ(qorva_egress::form_urlencode({}), "");
    EXPECT_EQ(qorva_egress::form_urlencode({{"k", ""}}), "k=");
    EXPECT_EQ(qorva_egress::form_urlencode({{"grant_type", "urn:ietf:params:oauth:grant-type:jwt-bearer"},
                                            {"a b", "x/y+z*~"}}),
              "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&a+b=x%2Fy%2Bz*%7E");
}

// The two sets of kept marks differ in "*" and "~" only; the rest is the same encoding.
TEST(UrlEncoding, FormValuesKeepTheirMarks) {
    struct Case {
        std::string text;
        std::string whatwg;
        std::string unreserved;
    };
    const std::vector<Case> cases = {
        {"", "", ""},
        {"aZ09", "aZ09", "aZ09"},
        {"-._", "-._", "-._"},
        {"*", "*", "%2A"},
        {"~", "%7E", "~"},
        {"x y", "x+y", "x+y"},
        {"+", "%2B", "%2B"},
        {"a b&c=d", "a+b%26c%3Dd", "a+b%26c%3Dd"},
        {"/?#%", "%2F%3F%23%25", "%2F%3F%23%25"},
        {std::string("\0\x7f", 2), "%00%7F", "%00%7F"},
        {"\u00e9", "%C3%A9", "%C3%A9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(qorva_egress::form_encode(c.text), c.whatwg);
        EXPECT_EQ(qorva_egress::form_encode(c.text, qorva_egress::FormMarks::Whatwg), c.whatwg);
        EXPECT_EQ(qorva_egress::form_encode(c.text, qorva_egress::FormMarks::Unreserved), c.unreserved);
    }
}

TEST(UrlEncoding, BasicAuthorisationIsSentAsASensitiveHeader) {
    qorva_testkit::LoopbackServer server;
    server.enqueue(qorva_testkit::Response::status_only(204));
    auto builder = qorva_egress::EgressClient::make_default().get(server.url("/x"));
    builder.basic_auth("AC1", "tok:en");
    ASSERT_TRUE(builder.request());
    const auto& headers = builder.request()->headers;
    ASSERT_EQ(headers.size(), 1u);
    EXPECT_EQ(headers.fields()[0].sensitivity, qorva_egress::Sensitivity::Sensitive);
    ASSERT_TRUE(builder.send(qorva_runtime::CancelToken::never()));
    // base64("AC1:tok:en")
    EXPECT_EQ(server.requests().at(0).header("Authorization"), "Basic QUMxOnRvazplbg==");
}

} // namespace
