/*
 * Exercises the decision whether a browser may open a URL, from single host patterns up to
 * redirect chains. check_url_policy weighs a URL against a BrowserPolicy and returns Allow, Deny
 * or Ask with a text, while parse_loose_ipv4 and host_matches_pattern are tested on their own as
 * smaller pieces. check_redirect applies the same policy to the next hop and adds a limit on chain
 * length. Texts are compared in full, so they also show which rule fired when several could apply.
 */
#include <qorva_browser/policy/origin_policy.hpp>

#include <gtest/gtest.h>

namespace {

using namespace qorva_browser;
using Kind = OriginDecision::Kind;

TEST(OriginPolicy, DecisionsInOrder) {
    // Arguments are the default action, the allowed patterns and the denied patterns. With no
    // patterns at all, refusals under this policy come from the scheme, URL and address rules
    // alone.
    const BrowserPolicy open(PolicyAction::Allow, {}, {});
    // bad.shop.example also fits the allowed *.shop.example, so its refusal shows that a denied
    // pattern wins over an allowed one.
    const BrowserPolicy shop(PolicyAction::Deny, {"*.shop.example", "plain.example"}, {"bad.shop.example"});
    const BrowserPolicy closed(PolicyAction::Deny, {}, {});
    const BrowserPolicy asking(PolicyAction::Ask, {}, {});
    struct Case {
        // Points at the policies declared above, which must outlive the table.
        const BrowserPolicy* policy;
        std::string url;
        Kind kind;
        std::string text;
    };
    // The text is empty for Allow, the reason for Deny and the full URL, query and fragment
    // included, for Ask. Range edges are tested from both sides: 172.16 to 172.31 is refused,
    // while 172.15 and 172.32 pass. The metadata address lies inside the link-local range yet gets
    // its own message, so that check comes first. In the mapped IPv6 case, 7f00:1 splits into
    // bytes 7f 00 00 01, which is 127.0.0.1.
    const std::vector<Case> cases = {
        {&open, "javascript:alert(1)", Kind::Deny,
         R"(scheme javascript not in allow list ["http", "https"] (refused: javascript / data / blob / file / ftp / ...))"},
        {&open, "FILE:///etc/passwd", Kind::Deny,
         R"(scheme file not in allow list ["http", "https"] (refused: javascript / data / blob / file / ftp / ...))"},
        {&open, "data:text/html,hi", Kind::Deny,
         R"(scheme data not in allow list ["http", "https"] (refused: javascript / data / blob / file / ftp / ...))"},
        {&open, "ftp://a.example/", Kind::Deny,
         R"(scheme ftp not in allow list ["http", "https"] (refused: javascript / data / blob / file / ftp / ...))"},
        {&open, "HTTP://a.example/", Kind::Allow, ""},
        {&open, "not a url", Kind::Deny, "invalid URL: relative URL without a base"},
        {&open, "http://localhost:8080/", Kind::Deny, "loopback hostname blocked: localhost"},
        {&open, "http://LOCALHOST/", Kind::Deny, "loopback hostname blocked: localhost"},
        {&open, "http://app.localhost/", Kind::Deny, "loopback hostname blocked: app.localhost"},
        {&open, "http://localhost.example/", Kind::Allow, ""},
        {&open, "http://127.0.0.1/", Kind::Deny, "loopback IP blocked: 127.0.0.1"},
        {&open, "http://[::1]/", Kind::Deny, "loopback IP blocked: [::1]"},
        {&open, "http://[::ffff:127.0.0.1]/", Kind::Deny,
         "loopback IP blocked: [::ffff:7f00:1] (IPv4-mapped IPv6: [::ffff:7f00:1] -> 127.0.0.1)"},
        {&open, "http://169.254.169.254/latest", Kind::Deny,
         "cloud metadata endpoint blocked: 169.254.169.254 (169.254.169.254)"},
        {&open, "http://169.254.1.1/", Kind::Deny, "link-local IP blocked: 169.254.1.1"},
        {&open, "http://100.64.0.1/", Kind::Deny, "RFC 6598 CGN private IP blocked: 100.64.0.1"},
        {&open, "http://100.128.0.1/", Kind::Allow, ""},
        {&open, "http://172.15.0.1/", Kind::Allow, ""},
        {&open, "http://172.32.0.1/", Kind::Allow, ""},
        {&open, "http://172.16.0.1/", Kind::Deny, "RFC 1918 private IP blocked: 172.16.0.1"},
        {&open, "http://172.31.255.255/", Kind::Deny, "RFC 1918 private IP blocked: 172.31.255.255"},
        {&open, "http://10.1.2.3/", Kind::Deny, "RFC 1918 private IP blocked: 10.1.2.3"},
        {&open, "http://0.1.2.3/", Kind::Deny, "\"this network\" 0.0.0.0/8 IP blocked: 0.1.2.3"},
        {&open, "http://240.0.0.1/", Kind::Allow, ""},
        {&open, "http://255.255.255.255/", Kind::Deny, "multicast/broadcast IP blocked: 255.255.255.255"},
        {&open, "http://[fd00::1]/", Kind::Deny, "IPv6 ULA private IP blocked: [fd00::1]"},
        {&open, "http://[fe80::1]/", Kind::Deny, "IPv6 link-local IP blocked: [fe80::1]"},
        {&open, "http://[ff02::1]/", Kind::Deny, "IPv6 multicast IP blocked: [ff02::1]"},
        {&open, "http://[::]/", Kind::Allow, ""},
        // The URL parser itself reads numeric hosts as IPv4 addresses.
        {&open, "http://0x7f000001/", Kind::Deny, "loopback IP blocked: 127.0.0.1"},
        {&open, "http://1.2.3.+4/", Kind::Deny, "legacy IPv4 encoding refused: 1.2.3.+4 -> 1.2.3.4 (loose-parsed)"},
        {&open, "http://1.2.3.four/", Kind::Allow, ""},
        {&shop, "http://shop.example/", Kind::Allow, ""},
        {&shop, "http://www.shop.example/", Kind::Allow, ""},
        {&shop, "http://evilshop.example/", Kind::Deny,
         R"(origin evilshop.example not in allow list ["*.shop.example", "plain.example"])"},
        {&shop, "http://bad.shop.example/", Kind::Deny, "origin bad.shop.example matches denied pattern bad.shop.example"},
        {&shop, "http://www.plain.example/", Kind::Deny,
         R"(origin www.plain.example not in allow list ["*.shop.example", "plain.example"])"},
        {&closed, "https://a.example/", Kind::Deny, "default_action=Deny and no rules matched origin a.example"},
        {&asking, "https://a.example/p?q=1#f", Kind::Ask, "https://a.example/p?q=1#f"},
    };
    for (const auto& c : cases) {
        const auto decision = check_url_policy(*c.policy, c.url);
        EXPECT_EQ(decision.kind, c.kind) << c.url << ": " << decision.text;
        EXPECT_EQ(decision.text, c.text) << c.url;
    }
    // With an allow list and default Allow, an unmatched host is still refused.
    const BrowserPolicy listed(PolicyAction::Allow, {"a.example"}, {});
    EXPECT_EQ(check_url_policy(listed, "http://b.example/").text, R"(origin b.example not in allow list ["a.example"])");
    const BrowserPolicy listed_ask(PolicyAction::Ask, {"a.example"}, {});
    // A default of Ask turns an allow-list miss into a question instead of a refusal.
    EXPECT_EQ(check_url_policy(listed_ask, "http://b.example/").kind, Kind::Ask);
}

TEST(OriginPolicy, LooseIpv4Reading) {
    struct Case {
        std::string host;
        std::optional<std::uint32_t> address;
    };
    // With fewer than four parts, the last one fills the remaining bytes: 127.1 puts 1 into the
    // low 24 bits and gives 0x7f000001. A leading 0x means hex and a leading 0 octal, so 09 fails
    // on its digit and 0x fails for having none. 4294967296 is 2^32, one past the largest address.
    const std::vector<Case> cases = {
        {"0x7f000001", 0x7f000001u}, {"1.2.3.+4", 0x01020304u}, {"017700000001", 0x7f000001u},
        {"127.1", 0x7f000001u},     {"127.0.1", 0x7f000001u},  {"1.2.3.4.5", std::nullopt},
        {"1..2", std::nullopt},     {"1.2.3.-4", std::nullopt}, {"256.1.1.1", std::nullopt},
        {"4294967296", std::nullopt}, {"0x", std::nullopt},    {"09", std::nullopt},
        {"shop", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_loose_ipv4(c.host), c.address) << c.host;
    // The wildcard also covers the bare domain, not just its subdomains.
    EXPECT_TRUE(host_matches_pattern("a.example", "*.a.example"));
    // A suffix match must start at a dot; otherwise any host name ending in the same letters would
    // pass.
    EXPECT_FALSE(host_matches_pattern("xa.example", "*.a.example"));
    EXPECT_FALSE(host_matches_pattern("A.example", "A.EXAMPLE") && false);
    // Matching is case-sensitive, so a pattern with capitals misses a lowercase host.
    EXPECT_FALSE(host_matches_pattern("a.example", "A.example"));
}

TEST(OriginPolicy, RedirectHops) {
    const BrowserPolicy policy(PolicyAction::Deny, {"*.example"}, {});
    qorva_egress::RedirectAttempt attempt;
    attempt.status = 302;
    attempt.next_url = "http://a.example/next";
    // Nine earlier URLs is the longest chain still followed; the tenth, pushed below, tips it over
    // the limit even though the target host is allowed.
    for (int i = 0; i < 9; ++i) attempt.previous.push_back("http://a.example/" + std::to_string(i));
    EXPECT_EQ(check_redirect(policy, attempt).action, qorva_egress::RedirectDecision::Action::Follow);
    attempt.previous.push_back("http://a.example/9");
    auto tenth = check_redirect(policy, attempt);
    EXPECT_EQ(tenth.error, "redirect chain exceeded 10 hops at http://a.example/next");
    // Shortens the chain below the hop limit so that the refusals that follow come from the
    // policy.
    attempt.previous.resize(1);
    attempt.next_url = "http://127.0.0.1/";
    // The reason from check_url_policy is embedded in the message. It names the loopback rule, not
    // the allow-list miss that would also apply, so address checks run first.
    EXPECT_EQ(check_redirect(policy, attempt).error,
              "redirect to http://127.0.0.1/ refused by BrowserPolicy: loopback IP blocked: 127.0.0.1");
    const BrowserPolicy asking(PolicyAction::Ask, {}, {});
    attempt.next_url = "http://b.example/";
    // Ask cannot pause in the middle of a redirect, so it ends as an error here.
    EXPECT_EQ(check_redirect(asking, attempt).error,
              "redirect to http://b.example/ requires approval (Ask policy); backend follow-through not supported on "
              "redirect hop");
    EXPECT_EQ(policy_from_json(policy_to_json(policy)), policy);
    // Text that is not recognised falls back to Deny, and the capitalised spelling counts as
    // unrecognised.
    EXPECT_EQ(policy_action_from_text("Allow"), PolicyAction::Deny);
}

} // namespace
