#include <gtest/gtest.h>
#include <qorva_egress/error.hpp>
#include <qorva_egress/request.hpp>
#include <qorva_egress/url.hpp>

namespace qorva_egress {
namespace {

TEST(EgressError, DisplayAndTextWithoutUrl) {
    struct Case {
        EgressError error;
        std::string display;
        std::string without_url;
    };
    using Kind = EgressError::Kind;
    const std::vector<Case> cases = {
        {EgressError::denied("blocked host"), "egress denied: blocked host", "blocked host"},
        {EgressError::transport(Kind::Io, "T", "https://h/p?key=sk-123"),
         "T for url (https://h/p?key=sk-123)", "T"},
        {EgressError::transport(Kind::Timeout, "operation timed out"), "operation timed out",
         "operation timed out"},
        // Cut at the first marker, even one inside the message.
        {EgressError::transport(Kind::Io, "a for url (x) b", "http://h/"),
         "a for url (x) b for url (http://h/)", "a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.text_without_url(), c.without_url);
    }
    EXPECT_TRUE(EgressError::denied("x").is_denied());
    EXPECT_EQ(EgressError::transport(Kind::Denied, "m").kind(), Kind::Io); // not a refusal
    EXPECT_EQ(to_string(Kind::TooLarge), "TooLarge");
}

TEST(Url, ParsesTheParts) {
    struct Case {
        std::string text;
        std::string normalised;
        std::string host;
        std::optional<std::uint16_t> port;
        std::string path;
        std::optional<std::string> query;
    };
    const std::vector<Case> cases = {
        {"https://Example.COM:8443/a/b?q=1#top", "https://example.com:8443/a/b?q=1#top",
         "example.com", 8443, "/a/b", "q=1"},
        {"http://[::1]:8080", "http://[::1]:8080/", "[::1]", 8080, "/", std::nullopt},
        {"http://h?", "http://h/", "h", std::nullopt, "/", ""}, // libcurl drops a bare "?"
        {"http://h/a b?c d", "http://h/a%20b?c%20d", "h", std::nullopt, "/a%20b", "c%20d"},
        {"  http://h/x\n  ", "http://h/x", "h", std::nullopt, "/x", std::nullopt},
        {"http://127.0.0.1:1/a/../b", "http://127.0.0.1:1/b", "127.0.0.1", 1, "/b", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto url = Url::parse(c.text);
        ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error().display();
        EXPECT_EQ(url->text(), c.normalised) << c.text;
        EXPECT_EQ(url->host(), c.host) << c.text;
        EXPECT_EQ(url->port(), c.port) << c.text;
        EXPECT_EQ(url->path(), c.path) << c.text;
        EXPECT_EQ(url->query(), c.query) << c.text;
    }
}

TEST(Url, RefusesWhatCannotBeSentAnywhere) {
    // The last ones: hosts whose bytes libcurl takes but whose written form it refuses or reads
    // as another host.
    for (const char* text : {"", "example.com/x", "http://", "http://user@/x", "http://h:99999/",
                             "http://%\xcb%7F", "http://\xe0\xe0\xe0\xe0t%%7F%",
                             "http:///\x7f\xff\xff\xff\xff\xff\xff\xff" "F",
                             "h.:/%338.2:4/2.:/338.2:4/1\xff\xff\x14"}) {
        const auto url = Url::parse(text);
        ASSERT_FALSE(url.has_value()) << text;
        EXPECT_EQ(url.error().kind(), EgressError::Kind::InvalidRequest);
        EXPECT_TRUE(url.error().display().starts_with("builder error: invalid URL: ")) << text;
        EXPECT_FALSE(url.error().url().has_value()); // an unparsed URL is never echoed
    }
}

TEST(Url, JoinOriginAndUserInfo) {
    const auto base = Url::parse("https://u:p%40ss@api.example.com/v1/a?x=1");
    ASSERT_TRUE(base.has_value());
    EXPECT_EQ(base->user(), "u");
    EXPECT_EQ(base->password(), "p@ss");
    EXPECT_EQ(base->without_userinfo().text(), "https://api.example.com/v1/a?x=1");
    EXPECT_FALSE(base->without_userinfo().user().has_value());
    EXPECT_EQ(base->origin(), "https://api.example.com:443");
    EXPECT_EQ(base->join("b?y=2")->without_userinfo().text(), "https://api.example.com/v1/b?y=2");
    EXPECT_EQ(base->join("/root")->without_userinfo().text(), "https://api.example.com/root");
    EXPECT_EQ(base->join("http://other:81/z")->origin(), "http://other:81");
}

TEST(Headers, SetRemoveAndCaseInsensitiveLookup) {
    Headers headers{{"A", "1"}, {"b", "2"}, {"a", "3"}};
    EXPECT_EQ(headers.get("a"), "1");
    EXPECT_EQ(headers.get_all("A"), (std::vector<std::string_view>{"1", "3"}));
    headers.set("A", "x");
    EXPECT_EQ(headers, (Headers{{"A", "x"}, {"b", "2"}}));
    headers.set("C", "y");
    EXPECT_EQ(headers, (Headers{{"A", "x"}, {"b", "2"}, {"C", "y"}}));
    EXPECT_EQ(headers.remove("B"), 1u);
    EXPECT_FALSE(headers.contains("b"));
}

TEST(RedirectPolicy, LimitedCountsTheOriginalRequest) {
    const auto policy = RedirectPolicy::limited(2);
    const auto attempt = [](std::size_t previous) {
        return RedirectAttempt{302, "http://h/", std::vector<std::string>(previous, "http://h/")};
    };
    EXPECT_EQ(policy.decide(attempt(1)).action, RedirectDecision::Action::Follow);
    EXPECT_EQ(policy.decide(attempt(2)).action, RedirectDecision::Action::Follow);
    const auto third = policy.decide(attempt(3));
    EXPECT_EQ(third.action, RedirectDecision::Action::Error);
    EXPECT_EQ(third.error, "too many redirects");
    EXPECT_EQ(RedirectPolicy::none().decide(attempt(1)).action, RedirectDecision::Action::Stop);
    EXPECT_FALSE(RedirectPolicy::none().follows());
}

} // namespace
} // namespace qorva_egress
