#include <gtest/gtest.h>
#include <qorva_egress/client.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/http_server.hpp>

namespace {

TEST(UrlEncoding, PathSegmentsKeepOnlyUnreservedBytes) {
    EXPECT_EQ(qorva_egress::percent_encode_unreserved("!abc:srv"), "%21abc%3Asrv");
    EXPECT_EQ(qorva_egress::percent_encode_unreserved("19:abc;x"), "19%3Aabc%3Bx");
    EXPECT_EQ(qorva_egress::percent_encode_unreserved("a-._~Z9"), "a-._~Z9");
    EXPECT_EQ(qorva_egress::percent_encode_unreserved("a b/\u00e9"), "a%20b%2F%C3%A9");
    EXPECT_EQ(qorva_egress::percent_encode_unreserved(""), "");
}

TEST(UrlEncoding, FormBodiesFollowTheWhatwgSerializer) {
    EXPECT_EQ(qorva_egress::form_urlencode({{"From", "+1555"}, {"Body", "fish & chips"}}),
              "From=%2B1555&Body=fish+%26+chips");
    EXPECT_EQ(qorva_egress::form_urlencode({{"a*-._", "~\u00e9="}}), "a*-._=%7E%C3%A9%3D");
    EXPECT_EQ(qorva_egress::form_urlencode({}), "");
    EXPECT_EQ(qorva_egress::form_urlencode({{"k", ""}}), "k=");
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
