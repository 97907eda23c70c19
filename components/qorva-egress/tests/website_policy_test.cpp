#include <gtest/gtest.h>
#include <qorva_base/env.hpp>
#include <qorva_egress/website_policy.hpp>
#include <qorva_testkit/clock.hpp>
#include <qorva_testkit/temp.hpp>
#include <string>
#include <vector>

namespace qorva_egress {
namespace {

using namespace std::chrono_literals;

// A data home and a user home in a temporary directory, a fake clock and a cache over them.
struct Fixture {
    qorva_testkit::TempDir dir;
    qorva_base::MapEnvironment env{{"QUORVEL_HOME", (dir.path() / "data").string()},
                                   {"HOME", (dir.path() / "home").string()}};
    qorva_testkit::FakeClock clock;
    WebsitePolicyCache cache{clock, env};

    void write_config(std::string_view text) const { dir.write("data/config.yaml", text); }
    std::string config_path() const { return (dir.path() / "data" / "config.yaml").string(); }
};

WebsiteBlock block(std::string url, std::string host, std::string rule, std::string source) {
    std::string message =
        "Blocked by website policy: '" + host + "' matched rule '" + rule + "' from " + source;
    return {std::move(url), std::move(host), std::move(rule), std::move(source),
            std::move(message)};
}

TEST(NormalizeWebsiteRule, Table) {
    struct Case {
        std::string line;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"  HTTPS://WWW.Example.COM:8443/some/path?q=1 ", "example.com"},
        {"Example.com./docs", "example.com"},
        {"*.Tracker.NET", "*.tracker.net"},
        {"www.", "www"}, // trailing dots go before the "www." prefix is looked at
        {"# comment", std::nullopt},
        {"   ", std::nullopt},
        {"...", std::nullopt},
        {"/path-only", std::nullopt},
        {"www.news.example", "news.example"},
        {"Bücher.Example", "xn--bcher-kva.example"},
        {"*.bücher.example", "*.xn--bcher-kva.example"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalize_website_rule(c.line), c.expected) << c.line;
    EXPECT_EQ(normalize_host("  Foo.Example.. "), "foo.example");
}

TEST(ExpandHomePath, TildeForms) {
    const qorva_base::MapEnvironment env{{"HOME", "/home/u"}};
    EXPECT_EQ(expand_home_path("~", env), "/home/u");
    EXPECT_EQ(expand_home_path("~/lists/a.txt", env), "/home/u/lists/a.txt");
    EXPECT_EQ(expand_home_path("~other/x", env), "~other/x");
    EXPECT_EQ(expand_home_path("rel/x", env), "rel/x");
}

TEST(WebsitePolicy, InlineRuleBlocksHostAndSubdomainsOnly) {
    Fixture f;
    f.write_config("security:\n  website_blocklist:\n    domains:\n"
                   "      - 'HTTPS://WWW.Blocked.Example/path'\n      - 42\n      - "
                   "'*.wild.test'\n      - bücher.example\n");
    struct Case {
        std::string url;
        std::optional<WebsiteBlock> expected;
    };
    const std::vector<Case> cases = {
        {"http://blocked.example/x",
         block("http://blocked.example/x", "blocked.example", "blocked.example", "config")},
        {"https://a.b.Blocked.Example./",
         block("https://a.b.Blocked.Example./", "a.b.blocked.example", "blocked.example",
               "config")},
        {"blocked.example/page",
         block("blocked.example/page", "blocked.example", "blocked.example", "config")},
        {"https://notblocked.example/", std::nullopt},
        {"https://wild.test/", block("https://wild.test/", "wild.test", "*.wild.test", "config")},
        {"https://x.wild.test/",
         block("https://x.wild.test/", "x.wild.test", "*.wild.test", "config")},
        {"https://unwild.test/", std::nullopt},
        {"mailto:someone@blocked.example", std::nullopt},
        {"https://shop.BÜCHER.example/",
         block("https://shop.BÜCHER.example/", "shop.xn--bcher-kva.example",
               "xn--bcher-kva.example", "config")},
        {"https://xn--bcher-kva.example/",
         block("https://xn--bcher-kva.example/", "xn--bcher-kva.example", "xn--bcher-kva.example",
               "config")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f.cache.check(c.url), c.expected) << c.url;
}

TEST(WebsitePolicy, EnabledSwitch) {
    {
        Fixture f;
        f.write_config(
            "security:\n  website_blocklist:\n    enabled: false\n    domains: [a.test]\n");
        EXPECT_EQ(f.cache.check("https://a.test/"), std::nullopt);
    }
    {
        Fixture f;
        f.write_config("security:\n  website_blocklist:\n    enabled: ~\n    domains: [a.test]\n");
        EXPECT_NE(f.cache.check("https://a.test/"), std::nullopt);
    }
}

TEST(WebsitePolicy, ErrorsFailOpenAndAreNotCached) {
    struct Case {
        std::string yaml;
        std::string display; // "{}" stands for the config path
    };
    const std::vector<Case> cases = {
        {"- a\n- b\n", "config root must be a mapping (at {})"},
        {"security: 3\n", "security must be a mapping (at {})"},
        {"security:\n  website_blocklist: [a]\n",
         "security.website_blocklist must be a mapping (at {})"},
        {"security:\n  website_blocklist:\n    domains: a.test\n",
         "security.website_blocklist.domains must be a list (at {})"},
        {"security:\n  website_blocklist:\n    shared_files: {a: b}\n",
         "security.website_blocklist.shared_files must be a list (at {})"},
        {"security:\n  website_blocklist:\n    enabled: 'yes'\n",
         "security.website_blocklist.enabled must be a boolean (at {})"},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.write_config(c.yaml);
        const auto loaded = f.cache.load();
        ASSERT_FALSE(loaded.has_value()) << c.yaml;
        std::string expected = c.display;
        expected.replace(expected.find("{}"), 2, f.config_path());
        EXPECT_EQ(loaded.error().display(), expected);
        EXPECT_EQ(f.cache.check("https://a.test/"), std::nullopt);
        // Not cached: a repaired file is read on the next check.
        f.write_config("security:\n  website_blocklist:\n    domains: [a.test]\n");
        EXPECT_NE(f.cache.check("https://a.test/"), std::nullopt) << c.yaml;
    }
    // A syntax error, and streams the YAML tree builder never finished on (a leading comma,
    // nesting without end): refused with the reader's message, promptly.
    for (const std::string& yaml : {std::string("security: [unclosed\n"), std::string(",ruepi"),
                                   std::string(100000, '[')}) {
        Fixture f;
        f.write_config(yaml);
        const auto loaded = f.cache.load();
        ASSERT_FALSE(loaded.has_value());
        EXPECT_EQ(loaded.error().kind(), WebsitePolicyError::Kind::InvalidYaml);
        EXPECT_TRUE(loaded.error().display().starts_with("invalid config YAML at " +
                                                         f.config_path() + ": "));
    }
}

TEST(WebsitePolicy, SharedFilesFromHomeAndDataHome) {
    Fixture f;
    f.dir.write("home/lists/team.txt", "# team list\n\n   Mixed.Case.Example.  \n");
    f.dir.write("data/extra.txt", "inline.test\nother.test\n");
    f.write_config("security:\n  website_blocklist:\n    domains: [inline.test]\n"
                   "    shared_files: ['~/lists/team.txt', extra.txt, '  ', missing.txt, 7]\n");
    const std::string team = (f.dir.path() / "home" / "lists" / "team.txt").string();
    const std::string extra = (f.dir.path() / "data" / "extra.txt").string();
    const auto loaded = f.cache.load();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(*loaded, (WebsitePolicy{{{"inline.test", "config"},
                                       {"mixed.case.example", team},
                                       {"inline.test", extra},
                                       {"other.test", extra}},
                                      true}));
    EXPECT_EQ(
        f.cache.check("https://mixed.case.example/"),
        block("https://mixed.case.example/", "mixed.case.example", "mixed.case.example", team));
    EXPECT_EQ(f.cache.check("https://inline.test/"),
              block("https://inline.test/", "inline.test", "inline.test", "config"));
}

TEST(WebsitePolicy, ReadOncePerThirtySeconds) {
    Fixture f;
    f.write_config("security:\n  website_blocklist:\n    domains: [first.test]\n");
    EXPECT_NE(f.cache.check("https://first.test/"), std::nullopt);
    f.write_config("security:\n  website_blocklist:\n    domains: [second.test]\n");
    f.clock.advance(29s);
    EXPECT_NE(f.cache.check("https://first.test/"), std::nullopt) << "served from the cache";
    EXPECT_EQ(f.cache.check("https://second.test/"), std::nullopt);
    f.clock.advance(1s);
    EXPECT_EQ(f.cache.check("https://first.test/"), std::nullopt) << "reloaded after 30 s";
    EXPECT_NE(f.cache.check("https://second.test/"), std::nullopt);
}

TEST(WebsitePolicy, DisabledPolicyStaysInForce) {
    Fixture f; // no config.yaml: the empty, disabled policy is cached
    EXPECT_EQ(f.cache.load(), WebsitePolicy{});
    f.write_config("security:\n  website_blocklist:\n    domains: [late.test]\n");
    f.clock.advance(60s);
    EXPECT_EQ(f.cache.check("https://late.test/"), std::nullopt);
}

TEST(WebsitePolicy, UrlWithoutHostDoesNotLoad) {
    Fixture f;
    f.write_config("not: [valid\n");
    EXPECT_EQ(f.cache.check("mailto:someone@example.com"), std::nullopt);
    EXPECT_EQ(f.cache.check("https://"), std::nullopt);
}

} // namespace
} // namespace qorva_egress
