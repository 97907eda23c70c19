// The helper program against real Chromium, with pages served on 127.0.0.1 and `*.test` mapped
// there by Chromium's host resolver rules. One helper serves the whole suite (start-up cost).

#include <qorva_browser/backends/sidecar/camoufox_backend.hpp>
#include <qorva_browser/helper/cdp.hpp>
#include <qorva_browser/helper/token.hpp>
#include <qorva_browser/supervisor/supervisor.hpp>
#include <qorva_browser/tool/browser_tool.hpp>

#include <qorva_egress/client.hpp>
#include <qorva_runtime/process.hpp>
#include <qorva_server/listener.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <signal.h>

namespace {

using namespace qorva_browser;
namespace tk = qorva_testkit;
using nlohmann::json;
using ::testing::HasSubstr;

// A free port below the system's range for ephemeral ports: one handed to a program that binds
// it later (the supervisor's helper) cannot be taken in between by another test's server, since
// those bind port 0 and get ports from that range.
std::uint16_t free_port() {
    unsigned low = 32768;
    if (std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range"); range) range >> low;
    const unsigned first = 10000;
    if (low <= first + 1) {
        auto listener = qorva_server::Listener::bind("127.0.0.1:0");
        return listener ? listener->port() : 0;
    }
    std::random_device seed;
    std::uniform_int_distribution<unsigned> pick(first, low - 1);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const unsigned port = pick(seed);
        if (qorva_server::Listener::bind("127.0.0.1:" + std::to_string(port))) return static_cast<std::uint16_t>(port);
    }
    return 0;
}

bool wait_healthy(const std::string& url) {
    auto client = qorva_egress::EgressClient::builder().total_timeout(std::chrono::seconds(2)).build();
    for (int i = 0; i < 300; ++i) {
        auto response = client->get(url + "/health").send(qorva_runtime::CancelToken::never());
        if (response && response->status == 200) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

const BrowserPolicy test_policy(PolicyAction::Deny, {"*.test"}, {});

class ChromiumHelper : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (find_chromium().empty()) return;
        runtime = std::make_unique<tk::TempDir>();
        env = std::make_unique<tk::EnvScope>(
            std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
                {"XDG_RUNTIME_DIR", runtime->path().string()}});
        inner = std::make_unique<tk::LoopbackServer>();
        pages = std::make_unique<tk::LoopbackServer>();
        const std::string inner_url = inner->url();
        pages->set_handler([inner_url](const tk::Request& request) { return page(request, inner_url); });
        inner->set_handler([](const tk::Request&) { return tk::Response::text(200, "<p>secret</p>", "text/html"); });
        // The helper takes a free port itself and says which: a port picked here and handed over
        // could be taken by another test's server in between.
        auto listening = std::make_shared<std::pair<std::mutex, std::optional<std::string>>>();
        auto said = std::make_shared<std::condition_variable>();
        helper = std::make_unique<qorva_runtime::Process>(
            std::move(*qorva_runtime::ProcessBuilder(QORVA_BROWSER_HELPER)
                           .args({"--port", "0", "--policy", policy_to_json(test_policy), "--host-resolver-rules",
                                  "MAP *.test 127.0.0.1"})
                           .env("XDG_RUNTIME_DIR", runtime->path().string())
                           .stdout_null()
                           .stderr_lines([listening, said](std::string_view line) {
                               constexpr std::string_view mark = "listening on ";
                               const auto at = line.find(mark);
                               if (at == std::string_view::npos) return;
                               std::string url(line.substr(at + mark.size()));
                               while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
                               {
                                   std::lock_guard lock(listening->first);
                                   listening->second = std::move(url);
                               }
                               said->notify_all();
                           })
                           .kill_grace(std::chrono::seconds(3))
                           .spawn()));
        {
            std::unique_lock lock(listening->first);
            said->wait_for(lock, std::chrono::seconds(60), [&] { return listening->second.has_value(); });
            if (listening->second) base_url = *listening->second;
        }
        ready = !base_url.empty() && wait_healthy(base_url);
    }
    static void TearDownTestSuite() {
        helper.reset();
        pages.reset();
        inner.reset();
        env.reset();
        runtime.reset();
    }
    void SetUp() override {
        if (find_chromium().empty()) GTEST_SKIP() << "Chromium is not installed";
        ASSERT_TRUE(ready) << "the helper did not start";
        std::filesystem::create_directories(downloads.path());
        tool = std::make_unique<BrowserTool>(test_policy, std::make_shared<CamoufoxBackend>(base_url, test_policy),
                                             std::make_shared<SidecarSupervisor>(SupervisorSettings{downloads.path() / "pids"}),
                                             downloads.path());
    }

    static tk::Response page(const tk::Request& request, const std::string& inner_url) {
        const std::string path = request.path();
        auto html = [](std::string body) { return tk::Response::text(200, std::move(body), "text/html; charset=utf-8"); };
        if (path == "/") {
            return html("<html><head><title>Shop</title></head><body><nav><a href=\"/about\">Home</a></nav>"
                        "<form action=\"/search\" method=\"get\"><input name=\"q\" aria-label=\"Query\">"
                        "<button type=\"submit\">Search</button></form>"
                        "<article><h1>Welcome</h1><p>Fresh <b>shoes</b> daily.</p></article>"
                        "<script>console.log('shop ready');</script></body></html>");
        }
        if (path == "/search") {
            return html("<html><head><title>Results</title></head><body><main><h2>Results for " + request.query() +
                        "</h2><ul><li>Red shoes</li></ul></main></body></html>");
        }
        if (path == "/redirect") return tk::Response::status_only(302).with_header("Location", inner_url + "/from-redirect");
        if (path == "/link") return html("<html><body><a href=\"" + inner_url + "/from-link\">Out</a></body></html>");
        if (path == "/script") {
            return html("<html><body><script>setTimeout(function(){location.href='" + inner_url +
                        "/from-script';}, 10);</script></body></html>");
        }
        if (path == "/cookie") {
            return html("<html><body>set</body></html>").with_header("Set-Cookie", "jar=" + request.query());
        }
        if (path == "/file.txt") {
            return tk::Response::text(200, "file body", "application/octet-stream")
                .with_header("Content-Disposition", "attachment; filename=file.txt");
        }
        return tk::Response::status_only(404);
    }

    std::string shop(std::string_view path) const {
        return "http://shop.test:" + std::to_string(pages->port()) + std::string(path);
    }
    qorva_tools::ToolOutput call(json op, std::optional<std::string> sub_agent = std::nullopt) {
        json input = {{"op", std::move(op)}};
        if (sub_agent) input["sub_agent"] = *sub_agent;
        return tool->execute(input);
    }
    std::size_t inner_requests() const { return inner->requests().size(); }

    static inline std::unique_ptr<tk::TempDir> runtime;
    static inline std::unique_ptr<tk::EnvScope> env;
    static inline std::unique_ptr<tk::LoopbackServer> pages;
    static inline std::unique_ptr<tk::LoopbackServer> inner;
    static inline std::unique_ptr<qorva_runtime::Process> helper;
    static inline std::string base_url;
    static inline bool ready = false;

    tk::TempDir downloads;
    std::unique_ptr<BrowserTool> tool;
};

TEST_F(ChromiumHelper, ShopFlowByReference) {
    auto navigated = call({{"kind", "navigate"}, {"url", shop("/")}});
    ASSERT_FALSE(navigated.is_error) << navigated.output;
    EXPECT_EQ(navigated.output, R"({"kind":"ok"})");

    auto snapshot = call({{"kind", "snapshot"}});
    ASSERT_FALSE(snapshot.is_error) << snapshot.output;
    const auto snap = json::parse(snapshot.output);
    const std::string outline = snap.at("snapshot").at("text").get<std::string>();
    EXPECT_THAT(outline, HasSubstr("@e1 link \"Home\""));
    EXPECT_THAT(outline, HasSubstr("@e2 textbox \"Query\""));
    EXPECT_THAT(outline, HasSubstr("@e3 button \"Search\""));
    EXPECT_THAT(outline, HasSubstr("heading \"Welcome\""));

    ASSERT_FALSE(call({{"kind", "fill"}, {"target", "e2"}, {"text", "shoes"}}).is_error);
    auto clicked = call({{"kind", "click"}, {"target", "e3"}});
    ASSERT_FALSE(clicked.is_error) << clicked.output;
    auto read = call({{"kind", "read"}, {"mode", "main_content"}});
    ASSERT_FALSE(read.is_error) << read.output;
    const auto read_json = json::parse(read.output);
    EXPECT_EQ(read_json.at("markdown"), "## Results for q=shoes\n\n- Red shoes");
    auto state = call({{"kind", "get_state"}});
    EXPECT_EQ(json::parse(state.output), (json{{"kind", "state"}, {"title", "Results"}, {"url", shop("/search?q=shoes")}}));

    auto console = call({{"kind", "console"}});
    EXPECT_EQ(console.output, "{\"kind\":\"console\",\"entries\":[{\"level\":\"log\",\"text\":\"shop ready\",\"source\":\"" +
                                  shop("/") + "\"}]}");
    auto network = json::parse(call({{"kind", "network_log"}}).output);
    ASSERT_EQ(network.at("kind"), "network");
    bool saw_search = false;
    for (const auto& entry : network.at("entries")) {
        if (entry.at("url") == shop("/search?q=shoes")) {
            saw_search = true;
            EXPECT_EQ(entry.at("status"), 200);
            EXPECT_EQ(entry.at("method"), "GET");
        }
    }
    EXPECT_TRUE(saw_search);
    auto shot = json::parse(call({{"kind", "screenshot"}, {"opts", {{"full_page", false}, {"format", "png"}}}}).output);
    EXPECT_EQ(shot.at("format"), "png");
    EXPECT_TRUE(shot.at("b64").get<std::string>().starts_with("iVBORw0KGgo"));

    bool server_saw_query = false;
    for (const auto& request : pages->requests()) server_saw_query = server_saw_query || request.target == "/search?q=shoes";
    EXPECT_TRUE(server_saw_query);

    auto unknown = call({{"kind", "click"}, {"target", "e99"}});
    EXPECT_EQ(unknown.output, "browser: backend error: POST /sessions/s1/click HTTP 422 Unprocessable Entity");
    ASSERT_FALSE(call({{"kind", "back"}}).is_error);
    EXPECT_EQ(json::parse(call({{"kind", "get_state"}}).output).at("url"), shop("/"));
}

TEST_F(ChromiumHelper, RefusedOriginsAreNeverRequested) {
    const std::size_t before = inner_requests();
    auto redirected = call({{"kind", "navigate"}, {"url", shop("/redirect")}});
    EXPECT_TRUE(redirected.is_error);
    EXPECT_THAT(redirected.output, HasSubstr("policy denied: post-redirect final_url: loopback IP blocked: 127.0.0.1"));
    EXPECT_EQ(json::parse(call({{"kind", "get_state"}}).output).at("url"), "about:blank");

    ASSERT_FALSE(call({{"kind", "navigate"}, {"url", shop("/link")}}).is_error);
    ASSERT_FALSE(call({{"kind", "snapshot"}}).is_error);
    (void)call({{"kind", "click"}, {"target", "e1"}});
    EXPECT_EQ(json::parse(call({{"kind", "get_state"}}).output).at("url"), "about:blank");

    // The script may leave while the page is still loading (the navigate is refused then) or
    // right after; either way the address is never requested and the tab ends on about:blank.
    (void)call({{"kind", "navigate"}, {"url", shop("/script")}});
    auto waited = call({{"kind", "wait_for"}, {"selector", "a.never"}, {"timeout_ms", 700}});
    EXPECT_TRUE(waited.is_error);
    EXPECT_EQ(json::parse(call({{"kind", "get_state"}}).output).at("url"), "about:blank");

    auto direct = call({{"kind", "navigate"}, {"url", inner->url() + "/direct"}});
    EXPECT_EQ(direct.output, "policy: policy denied: loopback IP blocked: 127.0.0.1 (url=" + inner->url() + "/direct)");
    auto metadata = call({{"kind", "navigate"}, {"url", "http://169.254.169.254/latest/meta-data"}});
    EXPECT_THAT(metadata.output, HasSubstr("cloud metadata endpoint blocked"));
    EXPECT_EQ(inner_requests(), before);
}

TEST_F(ChromiumHelper, SessionsHaveTheirOwnCookieJarAndDownloadsLandUnderTheRoot) {
    ASSERT_FALSE(call({{"kind", "navigate"}, {"url", shop("/cookie?a")}}, "alpha").is_error);
    ASSERT_FALSE(call({{"kind", "navigate"}, {"url", shop("/")}}, "alpha").is_error);
    ASSERT_FALSE(call({{"kind", "navigate"}, {"url", shop("/")}}, "beta").is_error);
    std::vector<std::optional<std::string>> cookies;
    for (const auto& request : pages->requests()) {
        if (request.path() == "/") cookies.push_back(request.header("Cookie"));
    }
    ASSERT_GE(cookies.size(), 2u);
    EXPECT_EQ(cookies[cookies.size() - 2], "jar=a");
    EXPECT_EQ(cookies.back(), std::nullopt);
    EXPECT_NE(tool->session_for("alpha"), tool->session_for("beta"));

    const auto dest = downloads.path() / "got.txt";
    auto downloaded = call({{"kind", "download"}, {"url", shop("/file.txt")}, {"dest_path", dest.string()}});
    ASSERT_FALSE(downloaded.is_error) << downloaded.output;
    std::ifstream in(dest);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(body, "file body");

    ASSERT_FALSE(call({{"kind", "new_tab"}, {"url", shop("/search?q=tab")}}).is_error);
    EXPECT_EQ(json::parse(call({{"kind", "get_state"}}).output).at("title"), "Results");
    ASSERT_FALSE(call({{"kind", "close_tab"}}).is_error);
    EXPECT_NE(json::parse(call({{"kind", "get_state"}}).output).at("title"), "Results");
}

TEST_F(ChromiumHelper, RequestsWithoutTheTokenOrFromPagesAreRefused) {
    auto client = qorva_egress::EgressClient::make_default();
    const auto never = qorva_runtime::CancelToken::never();
    auto anonymous = client.request("POST", base_url + "/sessions").json(json{{"persistent_profile", false}}).send(never);
    ASSERT_TRUE(anonymous.has_value());
    EXPECT_EQ(anonymous->status, 401);
    auto token = load_or_create_helper_token();
    ASSERT_TRUE(token.has_value());
    auto from_page = client.request("POST", base_url + "/sessions")
                         .bearer_auth(*token)
                         .header("Origin", "http://shop.test")
                         .json(json{{"persistent_profile", false}})
                         .send(never);
    EXPECT_EQ(from_page->status, 403);
    auto rebound = client.request("GET", base_url + "/sessions/s1/state").bearer_auth(*token).header("Host", "evil.test").send(never);
    EXPECT_EQ(rebound->status, 403);
}

TEST_F(ChromiumHelper, TheBackendLaunchesTheHelperAndTheToolsEndStopsIt) {
    const std::string url = "http://127.0.0.1:" + std::to_string(free_port());
    SupervisorSettings settings{downloads.path() / "pids"};
    settings.health_url = url + "/health";
    settings.poll_interval = std::chrono::milliseconds(200);
    auto supervisor = std::make_shared<SidecarSupervisor>(settings);
    auto backend = std::make_shared<CamoufoxBackend>(url, test_policy, supervisor);
    // The launched helper is the one beside this test program, in the build's bin directory.
    tk::EnvScope rules{{"QUORVEL_BROWSER_HOST_RULES", "MAP *.test 127.0.0.1"}};
    std::uint32_t pid = 0;
    {
        BrowserTool launched(test_policy, backend, supervisor, downloads.path());
        auto out = launched.execute({{"op", {{"kind", "navigate"}, {"url", shop("/")}}}});
        ASSERT_FALSE(out.is_error) << out.output;
        pid = supervisor->helper_pid();
        ASSERT_NE(pid, 0u);
        EXPECT_TRUE(std::filesystem::exists(settings.pid_dir / (*launched.session_for("") + ".pid")));
    }
    // Killed processes may linger a moment before they are reaped.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = ::kill(-static_cast<pid_t>(pid), 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(gone) << "the helper's process group is still alive";
    EXPECT_TRUE(supervisor->records().empty());
}

} // namespace
