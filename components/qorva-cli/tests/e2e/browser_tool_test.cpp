// The Browser tool end to end: the real program in one-shot mode against a scripted Anthropic
// server drives a shop page served on 127.0.0.1 through the helper it launches itself, which
// drives Debian's Chromium (`*.test` mapped to 127.0.0.1 by Chromium's host resolver rules).

#include "cli_process.hpp"

#include <qorva_server/listener.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

namespace qorva_cli {
namespace {
namespace browser_tool_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::text_answer;
using testing::tool_answer;
using testing::tool_result;

bool chromium_installed() {
    return ::access("/usr/lib/chromium/chromium", X_OK) == 0 || ::access("/usr/bin/chromium", X_OK) == 0;
}

/// Processes whose environment carries `marker` (the helper and the browser below it).
std::vector<int> processes_with(const std::string& marker) {
    std::vector<int> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
        std::ifstream in(entry.path() / "environ", std::ios::binary);
        std::string environ((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (environ.find(marker) != std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

struct Fixture {
    qorva_testkit::TempHome home;
    qorva_testkit::TempDir runtime;
    qorva_testkit::LoopbackServer model;
    qorva_testkit::LoopbackServer pages{[](const qorva_testkit::Request& request) {
        auto html = [](std::string body) {
            return qorva_testkit::Response::text(200, std::move(body), "text/html; charset=utf-8");
        };
        if (request.path() == "/") {
            return html("<html><head><title>Shop</title></head><body><nav><a href=\"/about\">Home</a></nav>"
                        "<form action=\"/search\"><input name=\"q\" aria-label=\"Query\"><button>Search</button></form>"
                        "<article><h1>Shoes</h1><p>Fresh every day.</p></article></body></html>");
        }
        if (request.path() == "/search") {
            return html("<html><body><main><h2>Results for " + request.query() + "</h2><p>Red shoes</p></main></body></html>");
        }
        return qorva_testkit::Response::status_only(404);
    }};
    std::string sidecar;

    Fixture() {
        auto probe = qorva_server::Listener::bind("127.0.0.1:0");
        sidecar = "http://127.0.0.1:" + std::to_string(probe ? probe->port() : 0);
    }
    std::string shop(std::string_view path) const {
        return "http://shop.test:" + std::to_string(pages.port()) + std::string(path);
    }
    void allow_test_origins() {
        fs::create_directories(home.root() / "quorvel");
        // The browser's requests pass the egress guard too: the shop is allowed there as well,
        // or its first request would wait for a consent prompt that a one-shot run declines.
        std::ofstream(home.root() / "quorvel" / "config.toml")
            << "[browser.policy]\nallowed_origins = [\"*.test\"]\n\n[security]\negress_allow = [\"shop.test\"]\n";
    }
    testing::CliRun run() {
        return testing::run_cli({"--provider", "anthropic", "--api-key", "test", "--base-url", model.url(), "--no-color",
                                 "--auto-approve", "find shoes in the shop"},
                                {.env = {{"QUORVEL_BROWSER_SIDECAR_URL", sidecar},
                                         {"QUORVEL_BROWSER_HOST_RULES", "MAP *.test 127.0.0.1"},
                                         {"XDG_RUNTIME_DIR", runtime.path().string()}},
                                 .cwd = home.root()});
    }
};

TEST(BrowserToolEndToEnd, ShopSearchByElementReference) {
    if (!chromium_installed()) GTEST_SKIP() << "Chromium is not installed";
    Fixture f;
    f.allow_test_origins();
    f.model.enqueue(tool_answer("t1", "Browser", {{"op", {{"kind", "navigate"}, {"url", f.shop("/")}}}}));
    f.model.enqueue(tool_answer("t2", "Browser", {{"op", {{"kind", "snapshot"}}}}));
    f.model.enqueue(tool_answer("t3", "Browser", {{"op", {{"kind", "fill"}, {"target", "@e2"}, {"text", "shoes"}}}}));
    f.model.enqueue(tool_answer("t4", "Browser", {{"op", {{"kind", "click"}, {"target", "@e3"}}}}));
    f.model.enqueue(tool_answer("t5", "Browser", {{"op", {{"kind", "read"}, {"mode", "article"}}}}));
    f.model.enqueue(text_answer("Red shoes are in stock."));
    auto run = f.run();
    EXPECT_EQ(run.code, 0) << run.err;
    const auto requests = f.model.requests();
    ASSERT_EQ(requests.size(), 6u) << run.err;

    const auto navigated = tool_result(requests[1], "t1");
    ASSERT_TRUE(navigated);
    EXPECT_EQ(navigated->text, R"({"kind":"ok"})");
    const auto snapshot = tool_result(requests[2], "t2");
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->is_error) << snapshot->text;
    EXPECT_THAT(snapshot->text, ::testing::HasSubstr(R"(@e2 textbox \"Query\")"));
    for (int i = 3; i <= 4; ++i) {
        const auto step = tool_result(requests[i], "t" + std::to_string(i));
        ASSERT_TRUE(step);
        EXPECT_EQ(step->text, R"({"kind":"ok"})");
    }
    const auto read = tool_result(requests[5], "t5");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->text, R"({"kind":"read","markdown":"## Results for q=shoes\n\nRed shoes"})");

    bool saw_query = false;
    for (const auto& request : f.pages.requests()) saw_query = saw_query || request.query() == "q=shoes";
    EXPECT_TRUE(saw_query);

    // Neither the helper nor its browser outlives the program.
    std::vector<int> left = processes_with(f.runtime.path().string());
    for (int i = 0; i < 100 && !left.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = processes_with(f.runtime.path().string());
    }
    EXPECT_TRUE(left.empty()) << left.size() << " processes remain";
}

TEST(BrowserToolEndToEnd, WithoutABrowserPolicyTheSetupHintAnswers) {
    Fixture f;
    f.model.enqueue(tool_answer("t1", "Browser", {{"op", {{"kind", "navigate"}, {"url", f.shop("/")}}}}));
    f.model.enqueue(text_answer("The browser is not set up."));
    auto run = f.run();
    EXPECT_EQ(run.code, 0) << run.err;
    const auto requests = f.model.requests();
    ASSERT_EQ(requests.size(), 2u) << run.err;
    const auto result = tool_result(requests[1], "t1");
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->is_error);
    EXPECT_EQ(result->text,
              "Browser tool is disabled by default. Add allowed domains to your config.toml to enable it:\n\n"
              "[browser.policy]\n# Allow specific domains (glob patterns supported)\n"
              "allowed_origins = [\"example.com\", \"*.example.org\"]\n\n"
              "Alternatively, set default_action = \"allow\" to permit all origins (not recommended \u2014 exposes SSRF "
              "risk).");
    EXPECT_TRUE(f.pages.requests().empty());
    EXPECT_TRUE(processes_with(f.runtime.path().string()).empty());
}

} // namespace browser_tool_test
} // namespace
} // namespace qorva_cli
