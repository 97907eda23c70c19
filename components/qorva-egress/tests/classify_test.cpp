#include <gtest/gtest.h>
#include <qorva_egress/classify.hpp>
#include <string>

namespace qorva_egress {
namespace {

EgressAllowlists provider_lists() {
    EgressAllowlists lists;
    for (const std::string_view apex : PROVIDER_APEX_ALLOWLIST)
        insert_apex(lists.apex_allow, apex);
    return lists;
}

const std::string exfil_get = std::string(block_reason_exfil_shaped_get);

} // namespace

void PrintTo(const EgressAllow&, std::ostream* out) {
    *out << "Allow";
}
void PrintTo(const EgressAsk& ask, std::ostream* out) {
    *out << "Ask{" << ask.host << ", " << ask.apex << ", " << ask.reason << "}";
}
void PrintTo(const EgressBlock& block, std::ostream* out) {
    *out << "Block{" << block.host << ", " << block.reason << ", " << block.per_url << "}";
}

namespace {

TEST(ClassifyEgress, TableOfRequests) {
    struct Case {
        std::string method;
        std::string url;
        EgressClass expected;
    };
    const std::string path96 = "/" + std::string(95, 'a')
                                         .replace(10, 1, "/")
                                         .replace(20, 1, "/")
                                         .replace(30, 1, "/")
                                         .replace(40, 1, "/")
                                         .replace(50, 1, "/")
                                         .replace(60, 1, "/")
                                         .replace(70, 1, "/")
                                         .replace(80, 1, "/")
                                         .replace(90, 1, "/");
    ASSERT_EQ(path96.size(), 96u);
    const std::string path97 = path96 + "a";
    const std::vector<Case> cases = {
        // Local and private hosts pass whatever the method.
        {"POST", "http://127.0.0.1:8080/x", EgressAllow{}},
        {"POST", "http://[::1]/x", EgressAllow{}},
        {"PUT", "http://10.1.2.3/x", EgressAllow{}},
        {"POST", "http://172.20.0.1/x", EgressAllow{}},
        {"POST", "http://100.100.1.1/x", EgressAllow{}},
        {"POST", "http://LOCALHOST/x", EgressAllow{}},
        {"POST", "http://localhost./x", EgressAllow{}},
        // Decimal, hexadecimal and octal IPv4 forms are the dotted address.
        {"POST", "http://2130706433/x", EgressAllow{}},
        {"POST", "http://0x7f.0.0.1/x", EgressAllow{}},
        {"POST", "http://0177.0.0.1/x", EgressAllow{}},
        // Outside the local ranges.
        {"POST", "http://172.32.0.1/x",
         EgressBlock{"172.32.0.1", "POST with body to a non-allowlisted host", false}},
        {"POST", "http://100.128.0.1/x",
         EgressBlock{"100.128.0.1", "POST with body to a non-allowlisted host", false}},
        {"POST", "http://[::ffff:10.0.0.1]/x",
         EgressBlock{"[::ffff:10.0.0.1]", "POST with body to a non-allowlisted host", false}},
        // Allowlisted apexes, their subdomains, a trailing dot, any case.
        {"POST", "https://api.anthropic.com/v1/messages", EgressAllow{}},
        {"GET", "https://eu.api.openai.com/v1/models", EgressAllow{}},
        {"POST", "https://API.OpenAI.com./v1/chat", EgressAllow{}},
        // Bodies to other hosts.
        {"PATCH", "https://evil.example.org/",
         EgressBlock{"evil.example.org", "PATCH with body to a non-allowlisted host", false}},
        // Shared-platform hosts are blocked per URL even under an allowlisted apex.
        {"GET", "https://gist.github.com/x",
         EgressBlock{"gist.github.com", std::string(block_reason_shared_platform), true}},
        {"GET", "https://someone.github.io/",
         EgressBlock{"someone.github.io", std::string(block_reason_shared_platform), true}},
        {"GET", "https://bucket.s3.amazonaws.com/k",
         EgressBlock{"bucket.s3.amazonaws.com", std::string(block_reason_shared_platform), true}},
        // Path and query limits: 96 bytes go to the run test, 97 are blocked at once.
        {"GET", "https://news.example.org" + path96,
         EgressAsk{"news.example.org", "example.org", std::string(ask_reason_new_destination)}},
        {"GET", "https://news.example.org" + path97,
         EgressBlock{"news.example.org", exfil_get, false}},
        {"GET", "https://news.example.org/a?" + std::string(95, '/'), // 2 + 95 bytes
         EgressBlock{"news.example.org", exfil_get, false}},
        // Token runs: 23 characters ask, 24 are blocked, whatever the method.
        {"GET", "https://news.example.org/s?q=" + std::string(23, 'Z'),
         EgressAsk{"news.example.org", "example.org", std::string(ask_reason_new_destination)}},
        {"GET", "https://news.example.org/s?q=" + std::string(24, 'Z'),
         EgressBlock{"news.example.org", exfil_get, false}},
        {"DELETE", "https://news.example.org/" + std::string(12, 'a') + "-" + std::string(11, 'b'),
         EgressBlock{"news.example.org", exfil_get, false}},
        {"HEAD", "https://news.example.org/" + std::string(12, 'a') + "." + std::string(12, 'b'),
         EgressAsk{"news.example.org", "example.org", std::string(ask_reason_new_destination)}},
        // IDN hosts are compared in their ASCII form.
        {"GET", "https://www.bücher.de/",
         EgressAsk{"www.xn--bcher-kva.de", "xn--bcher-kva.de",
                   std::string(ask_reason_new_destination)}},
        // A URL that does not parse has the empty host.
        {"POST", "not a url", EgressBlock{"", "POST with body to a non-allowlisted host", false}},
    };
    const EgressAllowlists lists = provider_lists();
    for (const Case& c : cases) {
        EXPECT_EQ(classify_egress(c.method, c.url, lists), c.expected) << c.method << " " << c.url;
    }
}

TEST(ClassifyEgress, SharedPlatformHostAllowedOnlyByExactHost) {
    EgressAllowlists lists = provider_lists();
    insert_apex(lists.apex_allow, "vercel.app"); // refused: shared platform
    EXPECT_FALSE(lists.apex_allow.contains("vercel.app"));
    EXPECT_EQ(classify_egress("GET", "https://mine.vercel.app/", lists),
              (EgressClass{EgressBlock{"mine.vercel.app", std::string(block_reason_shared_platform),
                                       true}}));
    lists.host_allow.insert("mine.vercel.app");
    EXPECT_EQ(classify_egress("POST", "https://mine.vercel.app/", lists),
              EgressClass{EgressAllow{}});
    EXPECT_NE(classify_egress("POST", "https://other.vercel.app/", lists),
              EgressClass{EgressAllow{}});
}

TEST(IsLocalOrPrivateHost, Table) {
    struct Case {
        std::string host;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"localhost", true},
        {"LocalHost.LocalDomain", true},
        {"127.0.0.1", true},
        {"0.0.0.0", true},
        {"10.255.255.255", true},
        {"100.64.0.1", true},
        {"100.127.255.255", true},
        {"100.128.0.1", false},
        {"169.254.169.254", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"192.168.1.1", true},
        {"192.169.0.1", false},
        {"8.8.8.8", false},
        {"[::1]", true},
        {"::", true},
        {"[fc00::1]", true},
        {"[fdff::1]", true},
        {"[fe80::1]", true},
        {"[febf::1]", true},
        {"[fec0::1]", false},
        {"[::ffff:10.0.0.1]", false},
        {"[2001:db8::1]", false},
        {"example.com", false},
        {"", false},
        {"localhost.example", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(is_local_or_private_host(c.host), c.expected) << c.host;
}

TEST(IsSharedPlatformHost, EntryOrDotSuffix) {
    EXPECT_TRUE(is_shared_platform_host("webhook.site"));
    EXPECT_TRUE(is_shared_platform_host("a.b.ngrok-free.app"));
    EXPECT_FALSE(is_shared_platform_host("notwebhook.site"));
    EXPECT_FALSE(is_shared_platform_host("github.com"));
}

TEST(RegistrableDomain, PublicSuffixList) {
    EXPECT_EQ(registrable_domain("api.anthropic.com"), std::optional<std::string>("anthropic.com"));
    EXPECT_EQ(registrable_domain("a.b.example.co.uk"), std::optional<std::string>("example.co.uk"));
    EXPECT_EQ(registrable_domain("API.Example.COM"), std::optional<std::string>("example.com"));
    EXPECT_EQ(registrable_domain("co.uk"), std::nullopt);
    EXPECT_EQ(registrable_domain("com"), std::nullopt);
    EXPECT_EQ(registrable_domain("8.8.8.8"), std::nullopt);
    EXPECT_EQ(registrable_domain("[2001:db8::1]"), std::nullopt);
}

TEST(InsertApex, TrimsLowersAndRefuses) {
    std::set<std::string> set;
    insert_apex(set, "  Example.ORG \t");
    insert_apex(set, "   ");
    insert_apex(set, "pastebin.com");
    EXPECT_EQ(set, (std::set<std::string>{"example.org"}));
}

TEST(AllowlistConstants, SizesAndLowerCase) {
    for (const std::string_view entry : PROVIDER_APEX_ALLOWLIST) {
        EXPECT_EQ(registrable_domain(entry), std::optional<std::string>(entry)) << entry;
    }
    std::set<std::string_view> shared(SHARED_PLATFORM_HOSTS.begin(), SHARED_PLATFORM_HOSTS.end());
    EXPECT_EQ(shared.size(), 42u);
}

} // namespace
} // namespace qorva_egress
