#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <qorva_egress/address_guard.hpp>
#include <optional>
#include <future>
#include <condition_variable>
#include <qorva_egress/client.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/http_server.hpp>

namespace qorva_egress {
namespace {
namespace address_guard_test {

using qorva_runtime::CancelToken;
namespace tk = qorva_testkit;

// Runs during static initialisation, before any test body, so that a proxy named by these
// variables does not come between the clients and the loopback server.
const bool proxies_cleared = [] {
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(name);
    }
    return true;
}();

// Builds expected values. A text that does not parse fails the test and gives a default address,
// so the remaining checks still run.
IpAddress ip(std::string_view text) {
    auto address = IpAddress::parse(text);
    EXPECT_TRUE(address.has_value()) << text;
    return address.value_or(IpAddress{});
}

/// A resolver that answers from a script per name and records every lookup. A name's answers
/// are taken in turn; the last one repeats.
class ScriptedResolver {
public:
    // Sets or replaces the script of one name. The count of answers already given is kept, so
    // replacing a script halfway does not start again at its first answer.
    void answer(std::string host, std::vector<std::vector<std::string>> answers) {
        const std::lock_guard lock(m_mutex);
        m_answers[std::move(host)] = std::move(answers);
    }

    // The returned function refers to this object, so the resolver has to outlive the guards and
    // clients that use it. The lock is needed because a client may run on another thread than the
    // one that reads lookups.
    HostResolver hook() {
        return [this](const std::string& host) {
            const std::lock_guard lock(m_mutex);
            // Recorded before the script is consulted, so a lookup of an unknown name shows up as
            // well. Such a name gets an empty answer.
            m_lookups.push_back(host);
            std::vector<IpAddress> out;
            auto it = m_answers.find(host);
            if (it == m_answers.end() || it->second.empty()) return out;
            const std::size_t seen = m_seen[host]++;
            // With two scripted answers the calls see index 0, then 1, then min(2, 1) = 1, so the
            // last answer repeats.
            const auto& answer = it->second[std::min(seen, it->second.size() - 1)];
            for (const auto& text : answer)
                out.push_back(*IpAddress::parse(text));
            return out;
        };
    }

    std::vector<std::string> lookups() const {
        const std::lock_guard lock(m_mutex);
        return m_lookups;
    }

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::vector<std::vector<std::string>>> m_answers;
    std::map<std::string, std::size_t> m_seen;
    std::vector<std::string> m_lookups;
};

// Refuses by method alone and lets everything else pass, so a test can tell a policy refusal from
// one by the guard.
class RefusePosts final : public EgressPolicy {
public:
    PolicyDecision check(const Request& request, const CancelToken&) override {
        if (request.method == "POST") return PolicyDecision::deny("no uploads");
        return PolicyDecision::allow();
    }
};

EgressClient build(EgressClientBuilder builder) {
    auto client = builder.build();
    EXPECT_TRUE(client.has_value());
    return *std::move(client);
}

// Joins an invented name with the server's real port. The .test domain is reserved for testing, so
// such a name resolves only through the scripted hook.
std::string at(const tk::LoopbackServer& server, std::string_view host, std::string_view path) {
    return "http://" + std::string(host) + ":" + std::to_string(server.port()) + std::string(path);
}

TEST(AddressGuard, ResolvesAndVetsEveryAddress) {
    struct Case {
        std::string host;
        std::vector<std::string> answer;
        bool loopback_allowed;
        std::expected<std::vector<IpAddress>, std::string> expected;
    };
    const auto refused = std::unexpected(std::string(no_safe_address_message));
    const std::vector<Case> cases = {
        {"pages.test", {"93.184.216.34"}, false, std::vector{ip("93.184.216.34")}},
        {"pages.test", {"93.184.216.34", "10.0.0.7"}, false, refused},
        {"pages.test", {"10.0.0.7", "93.184.216.34"}, true, refused},
        {"pages.test", {}, false, refused},
        {"pages.test", {"127.0.0.1"}, false, refused},
        {"pages.test", {"127.0.0.1"}, true, std::vector{ip("127.0.0.1")}},
        {"8.8.8.8", {}, false, std::vector{ip("8.8.8.8")}},
        {"169.254.169.254", {}, true, refused},
        {"[::1]", {}, false, refused},
        {"[::1]", {}, true, std::vector{ip("::1")}},
        {"[2606:4700::1111]", {}, false, std::vector{ip("2606:4700::1111")}},
        {"metadata.google.internal", {"93.184.216.34"}, true, refused},
        {"PAGES.test.", {"93.184.216.34"}, false, std::vector{ip("93.184.216.34")}},
    };
    for (const auto& c : cases) {
        // A new resolver for each case keeps the answer counts apart. resolve and permits_url may
        // each look the name up, and both see the same answer because the last one repeats.
        ScriptedResolver resolver;
        resolver.answer("pages.test", {c.answer});
        // Gives the refused name a public answer in its case, so that the refusal cannot be put
        // down to an empty lookup.
        resolver.answer("metadata.google.internal", {c.answer});
        const AddressGuard guard = c.loopback_allowed
                                       ? AddressGuard::allowing_loopback(resolver.hook())
                                       : AddressGuard{resolver.hook(), {}};
        EXPECT_EQ(guard.resolve(c.host), c.expected) << c.host;
        EXPECT_EQ(guard.permits_url("http://" + c.host + "/x"), c.expected.has_value()) << c.host;
    }
}

// Compares a guard without a scripted hook with is_public_url. The inputs are address literals, a
// text that is no URL and a name that is refused as such, so no outcome hangs on a real lookup.
TEST(AddressGuard, DefaultGuardAgreesWithPublicUrlTest) {
    for (const std::string url : {"http://127.0.0.1/", "http://8.8.8.8/a", "http://[fe80::1]/",
                                  "http://10.1.2.3:8080/", "not a url", "http://metadata/"}) {
        EXPECT_EQ(AddressGuard{}.permits_url(url), is_public_url(url)) << url;
    }
}

TEST(GuardedClient, DialsTheVettedAddressAndKeepsTheHostName) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(200, "pinned"));
    ScriptedResolver resolver;
    resolver.answer("pages.test", {{"127.0.0.1"}});
    const auto client = build(
        EgressClient::builder().guard_addresses(AddressGuard::allowing_loopback(resolver.hook())));
    const auto response = client.get(at(server, "pages.test", "/a")).send(CancelToken());
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->body, "pinned");
    EXPECT_EQ(server.requests().at(0).header("Host"),
              "pages.test:" + std::to_string(server.port()));
    EXPECT_EQ(resolver.lookups(), (std::vector<std::string>{"pages.test"}));
}

// The regression: a name vetted with one answer must not be dialled with the next one.
TEST(GuardedClient, NameThatTurnsPrivateAfterTheCheckIsNeverDialled) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(200, "should not be reached"));
    ScriptedResolver resolver;
    // The check by permits_url uses up the first answer, so the client's own lookup gets 10.0.0.7.
    // The guard given to the client shares this resolver and its count.
    resolver.answer("rebind.test", {{"127.0.0.1"}, {"10.0.0.7"}});
    const AddressGuard guard = AddressGuard::allowing_loopback(resolver.hook());
    const std::string url = at(server, "rebind.test", "/");
    ASSERT_TRUE(guard.permits_url(url)); // the first answer passes a caller's own check

    const auto client = build(EgressClient::builder().guard_addresses(guard));
    const auto result = client.get(url).send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EgressError::Kind::Connect);
    EXPECT_EQ(result.error().text_without_url(),
              "error trying to connect: SSRF guard: host has no safe (public) address to dial");
    // No connection at all, which shows that the address from the earlier check was not dialled
    // either.
    EXPECT_EQ(server.connection_count(), 0u);
}

TEST(GuardedClient, MixedPublicAndPrivateAnswerIsRefused) {
    tk::LoopbackServer server;
    ScriptedResolver resolver;
    resolver.answer("mixed.test", {{"127.0.0.1", "192.168.1.10"}});
    const auto client = build(
        EgressClient::builder().guard_addresses(AddressGuard::allowing_loopback(resolver.hook())));
    const auto result = client.get(at(server, "mixed.test", "/")).send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text_without_url(),
              "error trying to connect: SSRF guard: host has no safe (public) address to dial");
    EXPECT_EQ(server.connection_count(), 0u);
}

// Fixes the order of the two checks: the policy is asked first, so a refused request leaves
// neither a lookup nor a connection behind. The error text is the policy's, not the guard's.
TEST(GuardedClient, RefusedPostCausesNoLookupAndNoSocket) {
    tk::LoopbackServer server;
    ScriptedResolver resolver;
    resolver.answer("upload.test", {{"127.0.0.1"}});
    const auto client =
        build(EgressClient::builder()
                  .policy(std::make_shared<RefusePosts>())
                  .guard_addresses(AddressGuard::allowing_loopback(resolver.hook())));
    const auto result = client.request("POST", at(server, "upload.test", "/in"))
                            .body("secret=1")
                            .send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "egress denied: no uploads");
    EXPECT_TRUE(resolver.lookups().empty());
    EXPECT_EQ(server.connection_count(), 0u);
}

// The two names share one server, so the queued answers come back in order: first the redirect,
// then the page. The final URL shows that the second hop was followed under its own name.
TEST(GuardedClient, EveryRedirectHopIsResolvedVettedAndPinned) {
    tk::LoopbackServer server;
    server.enqueue(
        tk::Response::text(302, "").with_header("Location", at(server, "second.test", "/next")));
    server.enqueue(tk::Response::text(200, "arrived"));
    ScriptedResolver resolver;
    resolver.answer("first.test", {{"127.0.0.1"}});
    resolver.answer("second.test", {{"127.0.0.1"}});
    const AddressGuard guard = AddressGuard::allowing_loopback(resolver.hook());
    const auto client = build(
        EgressClient::builder().guard_addresses(guard).redirect(guarded_redirect_policy(guard)));
    const auto response = client.get(at(server, "first.test", "/")).send(CancelToken());
    ASSERT_TRUE(response.has_value()) << response.error().display();
    EXPECT_EQ(response->body, "arrived");
    EXPECT_EQ(response->url, at(server, "second.test", "/next"));
    // first hop; the second hop's own resolution (the redirect rule judges by name)
    EXPECT_EQ(resolver.lookups(), (std::vector<std::string>{"first.test", "second.test"}));
}

/// Holds every request until the test answers it, as a consent question does.
class WaitingPolicy final : public EgressPolicy {
public:
    PolicyDecision check(const Request& request, const CancelToken&) override {
        std::unique_lock lock(m_mutex);
        m_asked.push_back(request.url);
        // Wakes wait_until_asked. Both sides wait on the same condition variable, each with its
        // own predicate.
        m_changed.notify_all();
        m_changed.wait(lock, [&] { return m_answer.has_value(); });
        return *m_answer ? PolicyDecision::allow() : PolicyDecision::deny("declined");
    }
    // Gives up after 30 seconds so that a request that never reaches the policy fails the test
    // instead of hanging it. The assertion leaves only this helper; the test goes on and still
    // gives its answer.
    void wait_until_asked() {
        std::unique_lock lock(m_mutex);
        ASSERT_TRUE(m_changed.wait_for(lock, std::chrono::seconds(30), [&] { return !m_asked.empty(); }));
    }
    void answer(bool allow) {
        const std::lock_guard lock(m_mutex);
        m_answer = allow;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_asked;
    std::optional<bool> m_answer;
};

// A host label can carry data to whoever answers for the name: nothing is looked up while the
// policy (the user's question) decides, nor for a request it refuses; an allowed one is looked
// up once, after the answer.
TEST(GuardedClient, NoLookupBeforeThePolicyHasAnswered) {
    // Runs both outcomes: a refusal must leave the lookup list empty, and a permission must add
    // exactly one entry.
    for (const bool allow : {false, true}) {
        tk::LoopbackServer server;
        server.set_handler([](const tk::Request&) { return tk::Response::text(200, "ok"); });
        ScriptedResolver resolver;
        resolver.answer("s3cr3t.exfil.test", {{"127.0.0.1"}});
        auto policy = std::make_shared<WaitingPolicy>();
        const auto client = build(EgressClient::builder().policy(policy).guard_addresses(
            AddressGuard::allowing_loopback(resolver.hook())));
        // The request needs a thread of its own because the policy blocks it while this one
        // inspects the resolver.
        auto sent = std::async(std::launch::async, [&] {
            return client.get(at(server, "s3cr3t.exfil.test", "/")).send(CancelToken());
        });
        // Only from here on is the request known to be waiting in the policy. Looking at the
        // lookups earlier would prove nothing, since the request might not have started.
        policy->wait_until_asked();
        EXPECT_TRUE(resolver.lookups().empty());
        policy->answer(allow);
        // Waits for the request to finish, so the lookups compared below are complete.
        const auto result = sent.get();
        EXPECT_EQ(result.has_value(), allow);
        EXPECT_EQ(resolver.lookups(),
                  allow ? std::vector<std::string>{"s3cr3t.exfil.test"} : std::vector<std::string>{});
    }
}

// A redirect's new host is judged by name and by the policy before it is looked up.
TEST(GuardedClient, RefusedRedirectTargetIsNeverLookedUp) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(302, "").with_header(
        "Location", at(server, "s3cr3t.exfil.test", "/next")));
    ScriptedResolver resolver;
    resolver.answer("start.test", {{"127.0.0.1"}});
    resolver.answer("s3cr3t.exfil.test", {{"127.0.0.1"}});
    // Judges by the URL, so it lets the first hop pass and refuses the redirect target.
    class RefuseExfil final : public EgressPolicy {
    public:
        PolicyDecision check(const Request& request, const CancelToken&) override {
            if (request.url.find("exfil") != std::string::npos) return PolicyDecision::deny("no");
            return PolicyDecision::allow();
        }
    };
    const AddressGuard guard = AddressGuard::allowing_loopback(resolver.hook());
    const auto client = build(EgressClient::builder()
                                  .policy(std::make_shared<RefuseExfil>())
                                  .guard_addresses(guard)
                                  .redirect(guarded_redirect_policy(guard)));
    const auto result = client.get(at(server, "start.test", "/")).send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(), "egress denied: no");
    EXPECT_EQ(resolver.lookups(), (std::vector<std::string>{"start.test"}));
    EXPECT_EQ(server.request_count(), 1u);
}

// "example.test" is permitted although the resolver has no answer for it, because this check
// judges the name alone. Upper case and a trailing dot do not get a refused name through, and an
// empty host is refused.
TEST(AddressGuard, PermitsByNameLooksNothingUp) {
    ScriptedResolver resolver;
    const AddressGuard guard{resolver.hook(), {}};
    struct Case {
        std::string host;
        bool expected;
    };
    const std::vector<Case> cases = {
        {"example.test", true},       {"METADATA.GOOG.", false}, {"metadata", false},
        {"10.0.0.1", false},          {"[::1]", false},          {"93.184.216.34", true},
        {"[2606:4700::1111]", true},  {"", false},                {"LOCALHOST.", false},
        {"x.localhost", false},
    };
    for (const auto& c : cases) EXPECT_EQ(guard.permits_by_name(c.host), c.expected) << c.host;
    EXPECT_TRUE(resolver.lookups().empty());
    // The same loopback hosts that the plain guard refuses are accepted by the variant that allows
    // loopback.
    EXPECT_TRUE(AddressGuard::allowing_loopback(resolver.hook()).permits_by_name("127.0.0.1"));
    EXPECT_TRUE(AddressGuard::allowing_loopback(resolver.hook()).permits_by_name("localhost"));
}

// The name has no script, so the guard sees an empty answer and refuses it. The last
// counterexample has the same Connect kind and the same opening words, so neither is enough to
// recognise a refusal by the guard.
TEST(AddressGuard, RefusalOfAGuardedClientIsKnownByItsText) {
    ScriptedResolver resolver;
    const auto client = build(EgressClient::builder().guard_addresses(AddressGuard{resolver.hook(), {}}));
    const auto result = client.get("http://nowhere.test/").send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(is_address_guard_refusal(result.error()));
    EXPECT_FALSE(is_address_guard_refusal(EgressError::denied("x")));
    EXPECT_FALSE(is_address_guard_refusal(
        EgressError::transport(EgressError::Kind::Connect, "error trying to connect: refused")));
}

// The target is an address literal, so the redirect rule can refuse it before anything is dialled.
// That is why the kind is Redirect rather than Connect and why the message names the target.
TEST(GuardedClient, RedirectToAPrivateTargetIsBlocked) {
    tk::LoopbackServer server;
    server.enqueue(tk::Response::text(301, "").with_header("Location", "http://10.0.0.7/admin"));
    ScriptedResolver resolver;
    resolver.answer("start.test", {{"127.0.0.1"}});
    const AddressGuard guard = AddressGuard::allowing_loopback(resolver.hook());
    const auto client = build(
        EgressClient::builder().guard_addresses(guard).redirect(guarded_redirect_policy(guard)));
    const auto result = client.get(at(server, "start.test", "/")).send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), EgressError::Kind::Redirect);
    EXPECT_EQ(result.error().text_without_url(),
              "error following redirect: redirect blocked \u2014 target URL is a private or "
              "internal network address: http://10.0.0.7/admin");
}

TEST(GuardedClient, RedirectChainOfTenFailsAsTooMany) {
    tk::LoopbackServer server;
    // Each answer points to the next number, so the chain has no end: "/0" leads to "/1", "/1" to
    // "/2" and so on.
    server.set_handler([&server](const tk::Request& request) {
        const int n = std::atoi(request.path().substr(1).c_str());
        return tk::Response::text(302, "").with_header(
            "Location", at(server, "loop.test", "/" + std::to_string(n + 1)));
    });
    ScriptedResolver resolver;
    resolver.answer("loop.test", {{"127.0.0.1"}});
    const AddressGuard guard = AddressGuard::allowing_loopback(resolver.hook());
    const auto client = build(
        EgressClient::builder().guard_addresses(guard).redirect(guarded_redirect_policy(guard)));
    const auto result = client.get(at(server, "loop.test", "/0")).send(CancelToken());
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text_without_url(), "error following redirect: too many redirects");
    // The requests are "/0" to "/9". The tenth answer is again a redirect, and that one is no
    // longer followed.
    EXPECT_EQ(server.request_count(), 10u);
}

// A kept-alive connection to an address vetted earlier is not reused once the name's vetted
// addresses no longer include it.
TEST(GuardedClient, ConnectedAddressOutsideTheVettedSetSendsNothing) {
    tk::LoopbackServer server;
    server.set_handler([](const tk::Request&) { return tk::Response::text(200, "ok"); });
    ScriptedResolver resolver;
    // Both addresses are loopback and pass the guard, so what the second request runs into is the
    // change of address, not a private range.
    resolver.answer("moving.test", {{"127.0.0.1"}, {"127.0.0.2"}});
    const auto client = build(
        EgressClient::builder().guard_addresses(AddressGuard::allowing_loopback(resolver.hook())));
    const std::string url = at(server, "moving.test", "/");
    ASSERT_TRUE(client.get(url).send(CancelToken()).has_value());
    const auto second = client.get(url).send(CancelToken());
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind(), EgressError::Kind::Connect);
    EXPECT_EQ(second.error().text_without_url(),
              "error trying to connect: connected address `127.0.0.1` is not one of the vetted "
              "addresses");
    // Still one request, so the second was stopped before any of it reached the server.
    EXPECT_EQ(server.request_count(), 1u);
}

} // namespace address_guard_test
} // namespace
} // namespace qorva_egress
