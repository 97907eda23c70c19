#include <atomic>
#include <gtest/gtest.h>
#include <qorva_base/secrets.hpp>
#include <map>
#include <qorva_base/clock.hpp>
#include <qorva_base/env.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_egress/url_safety.hpp>
#include <qorva_egress/website_policy.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <string>
#include <vector>

namespace qorva_egress {
namespace {
namespace url_safety_test {

IpAddress ip(std::string_view text) {
    auto parsed = IpAddress::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(IpAddress{});
}

// Answers names from a table and counts every lookup; unknown names do not resolve.
struct FakeResolver {
    std::map<std::string, std::vector<std::string>> table;
    std::shared_ptr<std::atomic<int>> lookups = std::make_shared<std::atomic<int>>(0);

    HostResolver resolver() const {
        return [table = table, lookups = lookups](const std::string& host) {
            ++*lookups;
            std::vector<IpAddress> out;
            if (const auto it = table.find(host); it != table.end()) {
                for (const auto& text : it->second)
                    out.push_back(*IpAddress::parse(text));
            }
            return out;
        };
    }
};

FakeResolver sample_resolver() {
    FakeResolver fake;
    fake.table = {
        {"public.example", {"93.184.216.34", "2606:2800:220:1::1"}},
        {"rebind.example", {"93.184.216.34", "10.0.0.5"}},
        {"metadata.example", {"169.254.169.254"}},
        {"xn--bcher-kva.example", {"93.184.216.35"}},
    };
    return fake;
}

TEST(UrlHost, Normalisation) {
    struct Case {
        std::string url;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"http://2130706433/", "127.0.0.1"},
        {"http://0x7f000001/", "127.0.0.1"},
        {"http://0x7f.0.0.1/", "127.0.0.1"},
        {"http://0177.0.0.1/", "127.0.0.1"},
        {"https://Metadata.Google.Internal./x", "metadata.google.internal"},
        {"https://Bücher.example/", "xn--bcher-kva.example"},
        {"http://[::FFFF:A00:1]:8080/", "[::ffff:a00:1]"},
        {"http://..../", std::nullopt},
        {"not a url", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(url_host(c.url), c.expected) << c.url;
}

TEST(IsPrivateAddress, Ranges) {
    struct Case {
        std::string address;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0", true},
        {"10.0.0.1", true},
        {"100.64.0.1", true},
        {"100.127.255.254", true},
        {"100.128.0.1", false},
        {"127.0.0.1", true},
        {"169.254.169.254", true},
        {"169.254.170.2", true},
        {"172.16.0.1", true},
        {"172.32.0.1", false},
        {"192.0.0.192", true},
        {"192.0.2.1", true},
        {"192.88.99.1", false},
        {"192.168.0.1", true},
        {"198.18.0.1", true},
        {"198.19.255.255", true},
        {"198.20.0.1", false},
        {"198.51.100.7", true},
        {"203.0.113.9", true},
        {"224.0.0.1", true},
        {"240.0.0.1", true},
        {"255.255.255.255", true},
        {"8.8.8.8", false},
        {"100.100.100.200", true},
        {"::", true},
        {"::1", true},
        {"fe80::1", true},
        {"fc00::1", true},
        {"fd00:ec2::254", true},
        {"ff02::1", true},
        {"fec0::1", false},
        {"64:ff9b::a00:1", false},
        {"2606:4700::1111", false},
        {"::ffff:10.0.0.1", true},
        {"::ffff:8.8.8.8", false},
        {"::ffff:169.254.169.254", true},
        {"::127.0.0.1", true},
        {"::10.0.0.1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_private_address(ip(c.address)), c.expected) << c.address;
}

TEST(IsPublicUrl, LiteralsAndNames) {
    const FakeResolver fake = sample_resolver();
    struct Case {
        std::string url;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"http://2130706433/", false},
        {"http://0x7f.1/", false},
        {"http://[::1]/", false},
        {"http://[2606:4700::1111]/", true},
        {"http://[::ffff:192.168.1.1]/", false},
        {"http://[::127.0.0.1]/", false},
        {"http://[::10.0.0.1]/", true},
        {"http://8.8.8.8/", true},
        {"http://METADATA.GOOG./", false},
        {"http://metadata/", false},
        {"http://kubernetes.default.svc.cluster.local/", false},
        {"http://..../", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_public_url(c.url, fake.resolver()), c.expected) << c.url;
    EXPECT_EQ(*fake.lookups, 0) << "literals and internal names are judged without resolving";

    EXPECT_TRUE(is_public_url("https://public.example/a", fake.resolver()));
    EXPECT_TRUE(is_public_url("https://bücher.example/a", fake.resolver()));
    EXPECT_FALSE(is_public_url("https://rebind.example/a", fake.resolver()));
    EXPECT_FALSE(is_public_url("https://metadata.example/a", fake.resolver()));
    EXPECT_FALSE(is_public_url("https://nowhere.example/a", fake.resolver()));
    EXPECT_EQ(*fake.lookups, 5);
}

TEST(ResolveHostAddresses, LiteralWithoutLookup) {
    EXPECT_EQ(resolve_host_addresses("127.0.0.1"), std::vector<IpAddress>{ip("127.0.0.1")});
    EXPECT_EQ(resolve_host_addresses("::1"), std::vector<IpAddress>{ip("::1")});
}

TEST(ContainsSecretToken, PrefixesAndLengths) {
    EXPECT_FALSE(contains_secret_token("https://x.example/?k=sk-" + std::string(15, 'a')));
    EXPECT_TRUE(contains_secret_token("https://x.example/?k=sk-" + std::string(16, 'a')));
    EXPECT_TRUE(contains_secret_token("ghp_" + std::string(16, 'Z') + "/rest"));
    EXPECT_TRUE(contains_secret_token("t=xoxb-1234-5678-abcdefgh"));
    // Only the first occurrence of a prefix counts.
    EXPECT_FALSE(contains_secret_token("sk-short/sk-" + std::string(30, 'a')));
    EXPECT_FALSE(contains_secret_token("sk-" + std::string(8, 'a') + "." + std::string(8, 'a')));
}

TEST(CheckUrlSafety, StepsAndMessages) {
    const std::string long_url = "https://public.example/" + std::string(5000 - 23, 'a');
    ASSERT_EQ(long_url.size(), 5000u);
    const std::vector<std::string> urls = {
        " https://public.example/one ",
        "",
        "  ",
        long_url,
        "HTTPS://public.example/",
        "ftp://public.example/",
        "https://public.example/?key=sk-" + std::string(15, 'a'),
        "https://public.example/?key=sk-" + std::string(16, 'a'),
        "https://public.example/?key=sk%2D" + std::string(16, 'a'),
        "https://public.example/?key=%73%6B-" + std::string(16, 'a'),
        "https://rebind.example/",
        "http://[::1]:8080/",
        "http://metadata.google.internal/x",
        "https://public.example/three",
        "https://docs.public.example/blocked",
        "https://public.example/?q=registered-key-4821",
        "https://public.example/?q=sk-ant-x",
    };
    const std::string token_message = "Blocked: URL contains what appears to be an API key or "
                                      "token. Secrets must not be sent in URLs.";
    const UrlSafetyReport expected{
        {"https://public.example/one", "https://public.example/?key=sk-" + std::string(15, 'a'),
         "https://rebind.example/", "https://public.example/three"},
        {
            {"", "URL is empty"},
            {"  ", "URL is empty"},
            {long_url.substr(0, 80), "URL too long: 5000 bytes (limit 4096)"},
            {"HTTPS://public.example/", "Only http:// and https:// URLs are supported"},
            {"ftp://public.example/", "Only http:// and https:// URLs are supported"},
            {"https://public.example/?key=sk-" + std::string(16, 'a'), token_message},
            {"https://public.example/?key=sk%2D" + std::string(16, 'a'), token_message},
            {"https://public.example/?key=%73%6B-" + std::string(16, 'a'), token_message},
            {"http://[::1]:8080/", std::string(private_target_message)},
            {"http://metadata.google.internal/x", std::string(private_target_message)},
            {"https://docs.public.example/blocked",
             "Blocked by website policy: 'docs.public.example' matched rule "
             "'docs.public.example' from config"},
            {"https://public.example/?q=registered-key-4821", token_message},
            {"https://public.example/?q=sk-ant-x", token_message},
        },
    };
    qorva_base::clear_registered_secrets();
    qorva_base::register_secret("registered-key-4821");
    qorva_testkit::TempDir home;
    home.write("config.yaml",
               "security:\n  website_blocklist:\n    domains: [docs.public.example]\n");
    const qorva_base::MapEnvironment env{{"QUORVEL_HOME", home.path().string()}};
    WebsitePolicyCache website(qorva_base::system_clock(), env);
    EXPECT_EQ(check_url_safety(urls, &website), expected);
    qorva_base::clear_registered_secrets();
}

// The tools' host check needs no lookup: a name passes and is resolved by the fetching client
// after the egress policy allowed the request.
TEST(IsPublicUrlByName, LiteralsAndInternalNamesOnly) {
    struct Case {
        std::string url;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"http://2130706433/", false},
        {"http://[::1]/", false},
        {"http://[::ffff:192.168.1.1]/", false},
        {"http://[2606:4700::1111]/", true},
        {"http://8.8.8.8/", true},
        {"http://10.1.2.3:8080/", false},
        {"http://METADATA.GOOG./", false},
        {"http://kubernetes.default.svc/", false},
        {"http://..../", false},
        {"not a url", false},
        {"http://LOCALHOST./", false},
        {"http://app.localhost:3000/", false},
        {"http://localhost.example/", true},
        {"https://s3cr3t.evil.test/p", true},
        {"https://rebind.example/", true},
    };
    for (const Case& c : cases) EXPECT_EQ(is_public_url_by_name(c.url), c.expected) << c.url;
}

TEST(SafeRedirect, ChainLimitAndPrivateTargets) {
    const FakeResolver fake = sample_resolver();
    RedirectAttempt attempt{302, "https://public.example/next", {}};
    for (int i = 0; i < 9; ++i)
        attempt.previous.push_back("https://public.example/" + std::to_string(i));
    EXPECT_EQ(safe_redirect_decision(attempt, fake.resolver()).action,
              RedirectDecision::Action::Follow); // the ninth redirect
    attempt.previous.push_back("https://public.example/9");
    const auto tenth = safe_redirect_decision(attempt, fake.resolver());
    EXPECT_EQ(tenth.action, RedirectDecision::Action::Error);
    EXPECT_EQ(tenth.error, "too many redirects");

    const RedirectAttempt to_metadata{
        302, "http://169.254.169.254/latest/meta-data", {"https://public.example/"}};
    const auto refused = safe_redirect_decision(to_metadata, fake.resolver());
    EXPECT_EQ(refused.action, RedirectDecision::Action::Error);
    EXPECT_EQ(refused.error, "redirect blocked \u2014 target URL is a private or internal network "
                             "address: http://169.254.169.254/latest/meta-data");
}

TEST(SafeRedirect, ClientStopsBeforeAPrivateHop) {
    qorva_testkit::LoopbackServer server;
    qorva_testkit::Response redirect = qorva_testkit::Response::status_only(302);
    redirect.headers.add("Location", server.url("/second"));
    server.enqueue(redirect);
    auto client = EgressClient::builder().redirect(safe_redirect_policy()).build();
    ASSERT_TRUE(client.has_value());
    const auto response = client->get(server.url("/first")).send(qorva_runtime::CancelToken());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), EgressError::Kind::Redirect);
    EXPECT_NE(response.error().display().find(
                  "redirect blocked \u2014 target URL is a private or internal network address: " +
                  server.url("/second")),
              std::string::npos)
        << response.error().display();
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(ResolvePublicAddresses, OnlyWhollyPublicAnswers) {
    const FakeResolver fake = sample_resolver();
    EXPECT_EQ(
        resolve_public_addresses("public.example", fake.resolver()),
        (std::vector<SocketAddress>{{ip("93.184.216.34"), 0}, {ip("2606:2800:220:1::1"), 0}}));
    EXPECT_TRUE(resolve_public_addresses("rebind.example", fake.resolver()).empty());
    EXPECT_TRUE(resolve_public_addresses("nowhere.example", fake.resolver()).empty());
    EXPECT_TRUE(resolve_public_addresses("metadata.google.internal", fake.resolver()).empty());
    EXPECT_TRUE(resolve_public_addresses("METADATA.Google.Internal.", fake.resolver()).empty());
    EXPECT_TRUE(resolve_public_addresses("10.0.0.1", fake.resolver()).empty());
    EXPECT_TRUE(resolve_public_addresses("[::1]", fake.resolver()).empty());
    EXPECT_EQ(resolve_public_addresses("[2606:4700::1111]", fake.resolver()),
              (std::vector<SocketAddress>{{ip("2606:4700::1111"), 0}}));
    EXPECT_EQ(resolve_public_addresses("8.8.4.4", fake.resolver()),
              (std::vector<SocketAddress>{{ip("8.8.4.4"), 0}}));
    EXPECT_EQ(*fake.lookups, 3);
}

TEST(VetAndResolve, PinsExactlyTheVettedAddresses) {
    const FakeResolver fake = sample_resolver();
    const auto vetted = vet_and_resolve("https://Public.Example./path", fake.resolver());
    ASSERT_TRUE(vetted.has_value());
    EXPECT_EQ(*vetted, (VettedUrl{"public.example.", {"93.184.216.34", "2606:2800:220:1::1"}}));
    EXPECT_EQ(*fake.lookups, 1) << "one resolution: the connection uses its answer";
    EXPECT_TRUE(is_vetted_address(*vetted, "93.184.216.34"));
    EXPECT_TRUE(is_vetted_address(*vetted, "93.184.216.34:443"));
    EXPECT_TRUE(is_vetted_address(*vetted, "[2606:2800:220:1::1]:443"));
    EXPECT_TRUE(is_vetted_address(*vetted, "2606:2800:220:1:0:0:0:1"));
    EXPECT_FALSE(is_vetted_address(*vetted, "10.0.0.5"));
    EXPECT_FALSE(is_vetted_address(*vetted, "garbage"));

    // One public and one private answer: refused as a whole.
    EXPECT_EQ(vet_and_resolve("https://rebind.example/", fake.resolver()),
              std::unexpected(std::string(private_target_message)));
    EXPECT_EQ(vet_and_resolve("https://nowhere.example/", fake.resolver()),
              std::unexpected(std::string(private_target_message)));
    EXPECT_EQ(vet_and_resolve("http://[::1]/", fake.resolver()),
              std::unexpected(std::string(private_target_message)));
    EXPECT_EQ(vet_and_resolve("no url", fake.resolver()),
              std::unexpected(std::string(private_target_message)));
}

} // namespace url_safety_test
} // namespace
} // namespace qorva_egress
