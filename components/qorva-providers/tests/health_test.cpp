// Provider health probes against loopback servers.
#include "provider_test_support.hpp"

#include <qorva_providers/health.hpp>

#include <qorva_testkit/http_server.hpp>

#include <gtest/gtest.h>

namespace qorva_providers::health {
namespace {

using qorva_testkit::LoopbackServer;
using Response = qorva_testkit::Response;
using S = ProviderHealthStatus;

// Runs provider_health_probe with environments whose base URLs point at local servers, then checks
// both the reported results and the requests that arrived. Results come back in a fixed order,
// Anthropic, OpenAI, Gemini, Groq, and a vendor without a key still has its entry, so the tests
// can pick results by index. The last test skips the network and hands ready-made responses and
// errors to classify_probe_outcome.
TEST(ProviderHealthProbe, WithoutKeysNothingIsSent) {
    LoopbackServer server;
    qorva_base::MapEnvironment env{{"ANTHROPIC_API_BASE", server.url()},
                                   {"OPENAI_API_BASE", server.url()},
                                   {"GEMINI_API_BASE", server.url()},
                                   {"GROQ_API_BASE", server.url()},
                                   {"OPENAI_API_KEY", ""}};
    EXPECT_EQ(provider_health_probe(env),
              (std::vector<ProviderHealth>{{"Anthropic", "no key", S::NoKey},
                                           {"OpenAI", "no key", S::NoKey},
                                           {"Gemini", "no key", S::NoKey},
                                           {"Groq", "no key", S::NoKey}}));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(ProviderHealthProbe, FourVendorsWithTheirOwnPathsAndHeaders) {
    // Only Groq's path is refused, with a body longer than the detail may be. The 200 body is not
    // valid JSON, which shows that the status alone decides.
    LoopbackServer server([](const qorva_testkit::Request& request) {
        if (request.path() == "/openai/v1/models") return Response::text(401, std::string(500, 'e'));
        return Response::json(200, "whatever");
    });
    // The bases end in no, one or two slashes, and all must lead to the same clean paths.
    qorva_base::MapEnvironment env{
        {"ANTHROPIC_API_KEY", "ak"}, {"ANTHROPIC_API_BASE", server.url()},
        {"OPENAI_API_KEY", "ok"},    {"OPENAI_API_BASE", server.url() + "//"},
        {"GEMINI_API_KEY", "gk"},    {"GEMINI_API_BASE", server.url() + "/"},
        {"GROQ_API_KEY", "qk"},      {"GROQ_API_BASE", server.url()},
    };
    // The 500-character error body is cut to its first 120 characters after the status.
    EXPECT_EQ(provider_health_probe(env),
              (std::vector<ProviderHealth>{{"Anthropic", "reachable", S::Reachable},
                                           {"OpenAI", "reachable", S::Reachable},
                                           {"Gemini", "reachable", S::Reachable},
                                           {"Groq", "401: " + std::string(120, 'e'), S::Failed}}));
    std::map<std::string, qorva_testkit::Request> by_path;
    // A later request with the same path overwrites the earlier one, so four requests leave three
    // entries.
    for (const auto& request : server.requests()) by_path[request.path()] = request;
    EXPECT_EQ(server.request_count(), 4u);
    ASSERT_EQ(by_path.size(), 3u); // OpenAI's "//" base collapses to the one "/"
    EXPECT_EQ(by_path["/v1/models"].method, "GET");
    EXPECT_EQ(by_path["/v1beta/models"].header("x-goog-api-key"), "gk");
    EXPECT_EQ(by_path["/openai/v1/models"].header("authorization"), "Bearer qk");
    // Anthropic and OpenAI share the path: one carries x-api-key, the other a bearer token.
    int anthropic = 0;
    int openai = 0;
    // The map kept only one of the two requests on the shared path, so the full list is searched
    // instead.
    for (const auto& request : server.requests()) {
        if (request.header("x-api-key") == "ak" && request.header("anthropic-version") == "2023-06-01")
            ++anthropic;
        if (request.header("authorization") == "Bearer ok") ++openai;
    }
    EXPECT_EQ(anthropic, 1);
    EXPECT_EQ(openai, 1);
}

TEST(ProviderHealthProbe, UnreachableBasesNameTheKindButNotTheUrl) {
    const std::string closed = "http://127.0.0.1:" + std::to_string(provider_tests::closed_port());
    // Only Anthropic and Gemini have keys, so their results at index 0 and 2 are the ones checked.
    // The empty Gemini base is used as given and fails as a transport error, not a connect error.
    qorva_base::MapEnvironment env{{"ANTHROPIC_API_KEY", "k"}, {"ANTHROPIC_API_BASE", closed},
                                   {"GEMINI_API_KEY", "k"},    {"GEMINI_API_BASE", ""}};
    const auto results = provider_health_probe(env);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].status, S::Failed);
    EXPECT_TRUE(results[0].detail.starts_with("unreachable: connect error \u2014 ")) << results[0].detail;
    // The detail is meant for display, so the address that failed must not appear in it.
    EXPECT_EQ(results[0].detail.find("http://"), std::string::npos);
    EXPECT_TRUE(results[2].detail.starts_with("unreachable: transport error \u2014 ")) << results[2].detail;
}

// Denies every request with a fixed text. The host it names is not taken from the request, which
// goes to a loopback address.
class RefuseAll final : public qorva_egress::EgressPolicy {
public:
    qorva_egress::PolicyDecision check(const qorva_egress::Request&,
                                       const qorva_runtime::CancelToken&) override {
        return qorva_egress::PolicyDecision::deny("api.openai.com is not allowed");
    }
};

TEST(ProviderHealthProbe, AnEgressRefusalSendsNothing) {
    LoopbackServer server;
    auto client = qorva_egress::EgressClient::builder().policy(std::make_shared<RefuseAll>()).build();
    ASSERT_TRUE(client.has_value());
    const auto results = provider_health_probe(
        qorva_base::MapEnvironment{{"OPENAI_API_KEY", "k"}, {"OPENAI_API_BASE", server.url()}}, *client);
    ASSERT_EQ(results.size(), 4u);
    // The policy's reason reaches the detail unchanged, and the refusal counts as Failed, not as a
    // missing key.
    EXPECT_EQ(results[1], (ProviderHealth{"OpenAI", "unreachable: egress denied \u2014 api.openai.com is not allowed",
                                          S::Failed}));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(ClassifyProbeOutcome, Table) {
    using qorva_egress::EgressError;
    qorva_egress::Response ok;
    // A 204 shows that success is not limited to 200.
    ok.status = 204;
    qorva_egress::Response bad;
    bad.status = 403;
    // The accented letter takes two bytes but counts as one character, so the cut at 120 keeps it
    // and 119 of the 130 x's.
    bad.body = "\xC3\xA9" + std::string(130, 'x');
    EXPECT_EQ(classify_probe_outcome("Groq", ok), (ProviderHealth{"Groq", "reachable", S::Reachable}));
    EXPECT_EQ(classify_probe_outcome("Groq", bad).detail, "403: \xC3\xA9" + std::string(119, 'x'));
    // The error carries a URL, yet the detail holds only the kind and the message.
    EXPECT_EQ(classify_probe_outcome("Groq", std::unexpected(EgressError::transport(
                                                 EgressError::Kind::Timeout, "timed out", "https://h/p")))
                  .detail,
              "unreachable: timeout \u2014 timed out");
}

} // namespace
} // namespace qorva_providers::health
