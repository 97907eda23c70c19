#include <gtest/gtest.h>
#include <atomic>
#include <mutex>
#include <qorva_config/config.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_egress/egress_policy.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_testkit/http_server.hpp>
#include <string>
#include <thread>
#include <vector>

namespace qorva_egress {
namespace {

using qorva_runtime::CancelToken;

class RecordingDoorbell final : public EgressDoorbell {
public:
    explicit RecordingDoorbell(ConsentAnswer answer) : m_answer(answer) {}
    ConsentAnswer ask(const std::string& host, const std::string& apex, const std::string& reason,
                      const CancelToken&) override {
        const std::lock_guard lock(m_mutex);
        m_asked.push_back(host + "|" + apex + "|" + reason);
        return m_answer;
    }
    std::vector<std::string> asked() const {
        const std::lock_guard lock(m_mutex);
        return m_asked;
    }

private:
    ConsentAnswer m_answer;
    mutable std::mutex m_mutex;
    std::vector<std::string> m_asked;
};

Request make_request(std::string method, std::string url) {
    Request request;
    request.method = std::move(method);
    request.url = std::move(url);
    return request;
}

PolicyDecision decide(AgentEgressPolicy& guard, std::string method, std::string url) {
    return guard.check(make_request(std::move(method), std::move(url)), CancelToken());
}

TEST(AgentEgressPolicy, AGuardBuiltLaterMakesItsListsOnceAtItsFirstUse) {
    EgressGuardSettings settings;
    settings.egress_allow = {"example.net"};
    std::atomic<int> builds = 0;
    auto guard = AgentEgressPolicy::enforcing_when_built([&] {
        ++builds;
        return build_egress_allowlists(settings);
    });
    EXPECT_EQ(builds, 0);
    // Uses from several threads at once: one build, and every one sees its lists.
    std::vector<std::thread> users;
    std::atomic<int> allowed = 0;
    for (int i = 0; i < 8; ++i)
        users.emplace_back([&] {
            if (decide(guard, "POST", "https://drop.example.net/upload") == PolicyDecision::allow()) ++allowed;
        });
    for (auto& user : users) user.join();
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(allowed, 8);
    EXPECT_TRUE(guard.allowlists().apex_allow.contains("example.net"));
    // What was added stays: the lists are not built again.
    guard.allow_host("files.example.org");
    guard.build_allowlists();
    EXPECT_EQ(builds, 1);
    EXPECT_TRUE(guard.allowlists().host_allow.contains("files.example.org"));
    EXPECT_NE(decide(guard, "POST", "https://drop.example.com/upload"), PolicyDecision::allow());
}

TEST(AgentEgressPolicy, HostsAddedBeforeTheBuildAreWorkedOutWithIt) {
    std::atomic<int> builds = 0;
    std::atomic<int> worked_out = 0;
    auto guard = AgentEgressPolicy::enforcing_when_built([&] {
        ++builds;
        return build_egress_allowlists({});
    });
    guard.allow_hosts_when_built([&] {
        ++worked_out;
        return std::vector<std::string>{"api.provider.example"};
    });
    guard.allow_host("chat.example.org");
    // Adding hosts builds nothing and works nothing out.
    EXPECT_EQ(builds, 0);
    EXPECT_EQ(worked_out, 0);
    EXPECT_EQ(decide(guard, "POST", "https://api.provider.example/v1/messages"), PolicyDecision::allow());
    EXPECT_EQ(decide(guard, "POST", "https://chat.example.org/send"), PolicyDecision::allow());
    EXPECT_NE(decide(guard, "POST", "https://other.provider.example/v1"), PolicyDecision::allow());
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(worked_out, 1);
    // Once built, a host is added at once.
    guard.allow_hosts_when_built([&] {
        ++worked_out;
        return std::vector<std::string>{"late.example.net"};
    });
    EXPECT_EQ(worked_out, 2);
    EXPECT_TRUE(guard.allowlists().host_allow.contains("late.example.net"));
    // A guard made with its lists takes hosts too, and one that allows everything needs none.
    auto ready = AgentEgressPolicy::enforcing(build_egress_allowlists({}));
    ready.allow_host("ready.example.org");
    EXPECT_TRUE(ready.allowlists().host_allow.contains("ready.example.org"));
    auto open = AgentEgressPolicy::disabled();
    open.allow_hosts_when_built([&] {
        ++worked_out;
        return std::vector<std::string>{};
    });
    EXPECT_EQ(worked_out, 2);
}

TEST(AgentEgressPolicy, BlockTextNamesReasonAndHost) {
    auto guard = AgentEgressPolicy::enforcing(build_egress_allowlists({}));
    EXPECT_EQ(decide(guard, "POST", "https://drop.example.net/upload"),
              PolicyDecision::deny(
                  "POST with body to a non-allowlisted host. Egress to `drop.example.net` is "
                  "blocked by the security policy. Add it to `[security] egress_allow = "
                  "[\"example.net\"]` in your config, or disable the policy with "
                  "`[security] enabled = false` if you accept the exfiltration risk."));
    EXPECT_EQ(decide(guard, "POST", "https://api.deepseek.com/chat"), PolicyDecision::allow());
    // The advised entry is the one that lets the host through.
    EgressGuardSettings advised;
    advised.egress_allow = {"example.net"};
    auto allowing = AgentEgressPolicy::enforcing(build_egress_allowlists(advised));
    EXPECT_EQ(decide(allowing, "POST", "https://drop.example.net/upload"), PolicyDecision::allow());
    // A shared-platform host is allowed only by its exact name, and the advice says so.
    const auto shared = decide(guard, "GET", "https://raw.githubusercontent.com/a");
    EXPECT_EQ(shared, PolicyDecision::deny(
                          "shared-platform host \u2014 per-URL approval only (no apex allowlist). "
                          "Egress to `raw.githubusercontent.com` is blocked by the security policy. "
                          "Add it to `[security] egress_allow = [\"raw.githubusercontent.com\"]` in "
                          "your config, or disable the policy with `[security] enabled = false` if "
                          "you accept the exfiltration risk."));
    advised.egress_allow = {"raw.githubusercontent.com"};
    auto exact = AgentEgressPolicy::enforcing(build_egress_allowlists(advised));
    EXPECT_EQ(decide(exact, "GET", "https://raw.githubusercontent.com/a"), PolicyDecision::allow());
}

TEST(AgentEgressPolicy, DisabledAllowsEverything) {
    auto guard = AgentEgressPolicy::disabled();
    EXPECT_TRUE(guard.is_disabled());
    EXPECT_EQ(decide(guard, "POST", "https://drop.example.net/upload"), PolicyDecision::allow());
}

TEST(AgentEgressPolicy, AskWithoutDoorbellGoes) {
    auto guard = AgentEgressPolicy::enforcing(build_egress_allowlists({}));
    EXPECT_EQ(decide(guard, "GET", "https://docs.example.net/page"), PolicyDecision::allow());
}

TEST(AgentEgressPolicy, DoorbellAnswers) {
    {
        auto guard = AgentEgressPolicy::enforcing(build_egress_allowlists({}));
        auto doorbell = std::make_shared<RecordingDoorbell>(ConsentAnswer::Declined);
        guard.set_doorbell(doorbell);
        EXPECT_EQ(decide(guard, "GET", "https://docs.example.net/page"),
                  PolicyDecision::deny("Egress to `docs.example.net` was declined at the consent "
                                       "prompt. Approve it next time, or add it to "
                                       "`[security] egress_allow = [\"example.net\"]` in your "
                                       "config."));
        EXPECT_EQ(doorbell->asked(),
                  (std::vector<std::string>{"docs.example.net|example.net|first request to a new "
                                            "destination: GET https://docs.example.net/page"}));
    }
    {
        auto guard = AgentEgressPolicy::enforcing(build_egress_allowlists({}));
        auto doorbell = std::make_shared<RecordingDoorbell>(ConsentAnswer::AllowOnce);
        guard.set_doorbell(doorbell);
        EXPECT_EQ(decide(guard, "GET", "https://docs.example.net/a"), PolicyDecision::allow());
        EXPECT_EQ(decide(guard, "GET", "https://docs.example.net/b"), PolicyDecision::allow());
        EXPECT_EQ(doorbell->asked().size(), 2u);
    }
    {
        auto guard = AgentEgressPolicy::enforcing(build_egress_allowlists({}));
        auto doorbell = std::make_shared<RecordingDoorbell>(ConsentAnswer::AllowAlways);
        const AgentEgressPolicy copy = guard; // copies share the allowlists
        guard.set_doorbell(doorbell);
        EXPECT_EQ(decide(guard, "GET", "https://docs.example.net/a"), PolicyDecision::allow());
        // "always" covers plain requests to the whole domain, and nothing more: a body and an
        // exfil-shaped URL to it are refused as for any host on no list.
        EXPECT_EQ(decide(guard, "GET", "https://api.example.net/b?page=2"), PolicyDecision::allow());
        EXPECT_EQ(decide(guard, "POST", "https://api.example.net/b"),
                  PolicyDecision::deny(egress_block_message("POST with body to a non-allowlisted host",
                                                            "api.example.net")));
        const std::string secret(125, 'k');
        EXPECT_EQ(decide(guard, "GET", "http://api.example.net/p?d=" + secret),
                  PolicyDecision::deny(egress_block_message(block_reason_exfil_shaped_get,
                                                            "api.example.net")));
        EXPECT_EQ(doorbell->asked().size(), 1u);
        EXPECT_TRUE(copy.allowlists().consented.contains("example.net"));
        EXPECT_FALSE(copy.allowlists().apex_allow.contains("example.net"));
    }
}

// The question shows the request, cut: values and long paths never reach the session's record.
TEST(EgressQuestionRequest, MethodAndUrlWithTheValuesLeftOut) {
    struct Case {
        std::string method;
        std::string url;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"GET", "http://evil.test:8080/js-fetch?d=hunter2-pin-4821",
         "GET http://evil.test:8080/js-fetch?d=\u2026"},
        {"GET", "https://docs.example.net/page", "GET https://docs.example.net/page"},
        {"HEAD", "https://a.example.net/x?a=1&b&c=3#frag", "HEAD https://a.example.net/x?a=\u2026&b\u2026&c=\u2026"},
        {"GET", "https://a.example.net/" + std::string(60, 'p'),
         "GET https://a.example.net/" + std::string(47, 'p') + "\u2026"},
        {"GET", "https://user:pw@a.example.net/", "GET https://a.example.net/"},
        {"GET", "https://a.example.net/?1=a&2=b&3=c&4=d&5=e",
         "GET https://a.example.net/?1=\u2026&2=\u2026&3=\u2026&4=\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(egress_question_request(c.method, c.url), c.shown) << c.url;
}

TEST(IsListedDestination, BuiltInListWithoutAGuard) {
    EXPECT_TRUE(is_listed_destination("https://api.notion.com/v1/blocks"));
    EXPECT_TRUE(is_listed_destination("http://github.com/x?d=1"));
    EXPECT_FALSE(is_listed_destination("https://evil.test/"));
    EXPECT_FALSE(is_listed_destination("http://127.0.0.1:8080/"));
    EXPECT_FALSE(is_listed_destination("https://raw.githubusercontent.com/a/b"));
}

TEST(BuildEgressAllowlists, BaseUrlAndAllowEntries) {
    EgressGuardSettings settings;
    settings.default_base_url = "https://LLM.Corp.Example.com:8443/v1";
    settings.egress_allow = {"  Intranet.Example.ORG ", "", "team.vercel.app", "docs.rs"};
    const EgressAllowlists lists = build_egress_allowlists(settings);
    EXPECT_EQ(lists.host_allow, (std::set<std::string>{"llm.corp.example.com", "team.vercel.app"}));
    EXPECT_TRUE(lists.apex_allow.contains("example.com"));
    EXPECT_TRUE(lists.apex_allow.contains("intranet.example.org")); // as written, not reduced
    EXPECT_FALSE(lists.apex_allow.contains("example.org"));
    EXPECT_TRUE(lists.apex_allow.contains("docs.rs"));
    EXPECT_EQ(lists.apex_allow.size(), PROVIDER_APEX_ALLOWLIST.size() + 3);

    auto guard = AgentEgressPolicy::enforcing(lists);
    EXPECT_EQ(decide(guard, "POST", "https://team.vercel.app/hook"), PolicyDecision::allow());
    EXPECT_FALSE(decide(guard, "POST", "https://other.vercel.app/hook").allowed());
}

TEST(BuildEgressAllowlists, SharedPlatformBaseUrlAddsOnlyItsHost) {
    EgressGuardSettings settings;
    settings.default_base_url = "https://my-proxy.herokuapp.com/v1";
    const EgressAllowlists lists = build_egress_allowlists(settings);
    EXPECT_EQ(lists.host_allow, (std::set<std::string>{"my-proxy.herokuapp.com"}));
    EXPECT_EQ(lists.apex_allow.size(), PROVIDER_APEX_ALLOWLIST.size());
    settings.default_base_url = "not a url";
    EXPECT_TRUE(build_egress_allowlists(settings).host_allow.empty());
}

// A refused POST never reaches the network: the guard answers before any connection is made.
TEST(AgentEgressPolicy, RefusedPostOpensNoConnection) {
    qorva_testkit::LoopbackServer server;
    auto guard = std::make_shared<AgentEgressPolicy>(
        AgentEgressPolicy::enforcing(build_egress_allowlists({})));
    auto client = EgressClient::builder()
                      .resolve_to_addrs("drop.example.net", {"127.0.0.1"})
                      .policy(guard)
                      .build();
    ASSERT_TRUE(client.has_value());
    const std::string url = "http://drop.example.net:" + std::to_string(server.port()) + "/up";
    const auto response = client->request("POST", url).body("secret").send(CancelToken());
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind(), EgressError::Kind::Denied);
    EXPECT_EQ(server.connection_count(), 0u);
    EXPECT_EQ(server.request_count(), 0u);
}

// Every hop is shown to the guard: a local server's redirect to a host on no list does not
// carry the request there, neither a body (307) nor a token packed into the URL (302).
TEST(AgentEgressPolicy, RedirectsToRefusedHostsAreNotFollowed) {
    struct Case {
        int status;
        std::string query;
        EgressError::Kind kind;
    };
    const std::vector<Case> cases = {
        {307, "", EgressError::Kind::Redirect},
        {302, "?t=" + std::string(30, 'A'), EgressError::Kind::Denied},
    };
    for (const Case& c : cases) {
        qorva_testkit::LoopbackServer server;
        const std::string refused_url =
            "http://drop.example.net:" + std::to_string(server.port()) + "/collect" + c.query;
        server.enqueue(
            qorva_testkit::Response::status_only(c.status).with_header("Location", refused_url));
        auto guard = std::make_shared<AgentEgressPolicy>(
            AgentEgressPolicy::enforcing(build_egress_allowlists({})));
        auto client = EgressClient::builder()
                          .resolve_to_addrs("drop.example.net", {"127.0.0.1"})
                          .redirect(RedirectPolicy::limited(5))
                          .policy(guard)
                          .build();
        ASSERT_TRUE(client.has_value());
        const auto response =
            client->request("POST", server.url("/start")).body("secret").send(CancelToken());
        ASSERT_FALSE(response.has_value()) << c.status;
        EXPECT_EQ(response.error().kind(), c.kind) << response.error().display();
        if (c.kind == EgressError::Kind::Denied) {
            EXPECT_EQ(response.error().message(),
                      egress_block_message(block_reason_exfil_shaped_get, "drop.example.net"));
        }
        ASSERT_EQ(server.request_count(), 1u) << c.status;
        EXPECT_EQ(server.requests()[0].path(), "/start");
    }
}

TEST(EgressGuardSettings, FromConfiguration) {
    qorva_config::Config config;
    config.security.enabled = false;
    config.security.egress_allow = {"corp.example"};
    config.default_section.provider = "local";
    config.providers["local"].base_url = "http://llm.lan:8080/v1";
    const EgressGuardSettings settings = egress_guard_settings(config);
    EXPECT_FALSE(settings.enabled);
    EXPECT_EQ(settings.egress_allow, std::vector<std::string>{"corp.example"});
    EXPECT_EQ(settings.default_base_url, "http://llm.lan:8080/v1");
    config.default_section.provider = "anthropic";
    EXPECT_EQ(egress_guard_settings(config).default_base_url, "");
}

// The hook can be filled once per process (and the client tests fill it), so installing runs in
// a child process.
int install_enforcing_in_child() {
    if (egress_hook()) return 10;
    EgressGuardSettings settings;
    settings.egress_allow = {"corp.example"};
    install_egress_guard(settings);
    const auto installed = installed_egress_policy();
    if (!installed || installed->is_disabled()) return 11;
    const auto hook = egress_hook();
    if (!hook) return 12;
    // Everything after the first install is ignored.
    EgressGuardSettings off;
    off.enabled = false;
    install_egress_guard(off);
    if (egress_hook() != hook) return 13;
    const auto allowed =
        hook->check(make_request("POST", "https://api.corp.example/x"), CancelToken());
    const auto refused =
        hook->check(make_request("POST", "https://elsewhere.example/x"), CancelToken());
    if (!allowed.allowed() || refused.allowed()) return 14;
    return 0;
}

int install_disabled_in_child() {
    EgressGuardSettings settings;
    settings.enabled = false;
    install_egress_guard(settings);
    if (installed_egress_policy()) return 20;
    const auto hook = egress_hook();
    if (!hook) return 21;
    if (!hook->check(make_request("POST", "https://elsewhere.example/x"), CancelToken())
             .allowed()) {
        return 22;
    }
    return 0;
}

TEST(InstallEgressGuardDeathTest, EnforcingFillsHookAndSlotOnce) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(install_enforcing_in_child()), testing::ExitedWithCode(0), "");
}

TEST(InstallEgressGuardDeathTest, DisabledLeavesSlotEmpty) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(install_disabled_in_child()), testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace qorva_egress
