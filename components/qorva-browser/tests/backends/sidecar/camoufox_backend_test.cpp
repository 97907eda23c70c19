/*
 * Runs the backend against a loopback server that records requests and plays back prepared
 * answers. Each operation goes out as one HTTP request with a bearer token, and the tests check
 * both directions: the method, path and body sent, and the result or error made from the answer.
 * Further tests cover session ids, snapshot numbers, the policy check on the address a navigation
 * ends at, cancellation, and a port held by another user. Queued answers are used up in order, so
 * they must be enqueued in the order of the calls.
 */
#include <qorva_browser/backends/sidecar/camoufox_backend.hpp>
#include <qorva_browser/helper/token.hpp>

#include "../../supervisor/foreign_listener.hpp"

#include <qorva_testkit/env.hpp>
#include <qorva_testkit/http_server.hpp>
#include <qorva_testkit/temp.hpp>
#include <nlohmann/json.hpp>
#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace qorva_browser;
namespace tk = qorva_testkit;
using nlohmann::json;

// The order of the members matters. The environment needs the directory's path and the backend
// needs the server's address and the policy, so each is declared after what it uses; destruction
// runs the other way, and the backend goes before its server.
struct Fixture {
    tk::TempDir runtime;
    tk::EnvScope env{{"XDG_RUNTIME_DIR", runtime.path().string()}};
    tk::LoopbackServer server;
    std::optional<BrowserPolicy> policy = BrowserPolicy(PolicyAction::Deny, {"*.test"}, {});
    std::unique_ptr<CamoufoxBackend> backend;
    qorva_runtime::CancelToken cancel;

    // The slash added here has to be stripped by the backend, or the targets would begin with two
    // slashes and match none of the expected paths.
    Fixture() { backend = std::make_unique<CamoufoxBackend>(server.url() + "/", policy); }
    std::expected<BrowserResult, BrowserError> run(BrowserOp op) { return backend->execute("s1", std::move(op), cancel); }
};

TEST(CamoufoxBackend, RoutesMethodsAndBodies) {
    Fixture f;
    // One handler answers however many requests come, so the table below can grow without a
    // matching queue of answers. An empty object is enough for each operation in it to succeed.
    f.server.set_handler([](const tk::Request&) { return tk::Response::json(200, "{}"); });
    EXPECT_EQ(f.backend->name(), "camoufox");
    EXPECT_EQ(f.backend->base_url(), f.server.url());
    struct Case {
        BrowserOp op;
        std::string method;
        std::string path;
        std::string body;
    };
    // Bodies are compared as text, so their keys must come in alphabetical order. Navigate and
    // Read send no kind, and GetState is a GET without a body. The path is not always the kind:
    // NetworkLog posts to /network with kind network_log. Defaults are pinned too, such as a
    // full-page png for Screenshot and a null url for NewTab.
    const std::vector<Case> cases = {
        {op::Navigate{"http://shop.test/", true}, "POST", "/sessions/s1/navigate", R"({"url":"http://shop.test/","wait_until_loaded":true})"},
        {op::Read{ReadMode::MainContent}, "POST", "/sessions/s1/read", R"({"mode":"main_content"})"},
        {op::GetState{}, "GET", "/sessions/s1/state", ""},
        {op::Click{"e3"}, "POST", "/sessions/s1/click", R"({"kind":"click","target":"e3"})"},
        {op::Fill{"e2", "shoes"}, "POST", "/sessions/s1/fill", R"({"kind":"fill","target":"e2","text":"shoes"})"},
        {op::Press{"Enter"}, "POST", "/sessions/s1/press", R"({"key":"Enter","kind":"press"})"},
        {op::Select{"e4", "v"}, "POST", "/sessions/s1/select", R"({"kind":"select","target":"e4","value":"v"})"},
        {op::Upload{"e5", "/d/f"}, "POST", "/sessions/s1/upload", R"({"kind":"upload","path":"/d/f","target":"e5"})"},
        {op::Download{"http://shop.test/f", "/d/f"}, "POST", "/sessions/s1/download",
         R"({"dest_path":"/d/f","kind":"download","url":"http://shop.test/f"})"},
        {op::Screenshot{}, "POST", "/sessions/s1/screenshot", R"({"kind":"screenshot","opts":{"format":"png","full_page":true}})"},
        {op::WaitFor{"#x", 5}, "POST", "/sessions/s1/wait_for", R"({"kind":"wait_for","selector":"#x","timeout_ms":5})"},
        {op::NetworkLog{}, "POST", "/sessions/s1/network", R"({"kind":"network_log"})"},
        {op::Console{}, "POST", "/sessions/s1/console", R"({"kind":"console"})"},
        {op::NewTab{}, "POST", "/sessions/s1/new_tab", R"({"kind":"new_tab","url":null})"},
        {op::CloseTab{}, "POST", "/sessions/s1/close_tab", R"({"kind":"close_tab"})"},
        {op::Back{}, "POST", "/sessions/s1/back", R"({"kind":"back"})"},
        {op::Forward{}, "POST", "/sessions/s1/forward", R"({"kind":"forward"})"},
    };
    // Each call returns before the next begins, so request i on the server belongs to case i. The
    // operation is copied into the call, which leaves the table intact for the second loop.
    for (const auto& c : cases) {
        auto out = f.run(c.op);
        ASSERT_TRUE(out.has_value()) << c.path << ": " << out.error().display();
    }
    ASSERT_TRUE(f.server.wait_for_requests(cases.size(), std::chrono::seconds(5)));
    const auto requests = f.server.requests();
    // Loaded after the calls, in the same runtime directory: this has to return the token the
    // backend already sent, not make a new one, for the headers to match.
    const auto token = load_or_create_helper_token();
    ASSERT_TRUE(token.has_value());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(requests[i].method, cases[i].method) << cases[i].path;
        EXPECT_EQ(requests[i].target, cases[i].path);
        EXPECT_EQ(requests[i].body, cases[i].body) << cases[i].path;
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + *token);
        if (!cases[i].body.empty()) {
            EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
        }
    }
}

TEST(CamoufoxBackend, SessionsAndSnapshotNumbers) {
    Fixture f;
    // The seven answers feed the seven open_session calls below in turn. A 200 answer in JSON
    // without a string session_id, whether the field is missing, a number, or the whole is an
    // array, gives the fixed fallback id. An empty string is still a string and is returned as it
    // is.
    f.server.enqueue(tk::Response::json(200, R"({"session_id":"abc"})"));
    f.server.enqueue(tk::Response::json(200, R"({})"));
    f.server.enqueue(tk::Response::json(200, R"({"session_id":7})"));
    f.server.enqueue(tk::Response::json(200, R"([])"));
    f.server.enqueue(tk::Response::json(200, R"({"session_id":""})"));
    f.server.enqueue(tk::Response::json(500, R"({})"));
    f.server.enqueue(tk::Response::text(200, "not json"));
    EXPECT_EQ(f.backend->open_session(false), "abc");
    EXPECT_EQ(f.backend->open_session(false), "camoufox-sess");
    EXPECT_EQ(f.backend->open_session(false), "camoufox-sess");
    EXPECT_EQ(f.backend->open_session(false), "camoufox-sess");
    EXPECT_EQ(f.backend->open_session(false), "");
    // The status is judged before the body: the same empty object gave the fallback id with status
    // 200 but is an error with 500.
    EXPECT_EQ(f.backend->open_session(false).error().display(), "backend error: open_session HTTP 500 Internal Server Error");
    EXPECT_THAT(f.backend->open_session(false).error().display(), ::testing::StartsWith("backend error: open_session json: "));
    ASSERT_TRUE(f.server.wait_for_requests(7, std::chrono::seconds(5)));
    EXPECT_EQ(f.server.requests()[0].body, R"({"persistent_profile":false})");
    EXPECT_EQ(f.server.requests()[0].target, "/sessions");

    const std::string tree = R"({"role":"WebArea","name":"Shop","children":[{"role":"link","name":"Home","interactive":true}]})";
    f.server.enqueue(tk::Response::json(200, tree));
    f.server.enqueue(tk::Response::json(200, tree + " x"));
    f.server.enqueue(tk::Response::json(200, tree));
    auto first = f.backend->execute("s1", op::Snapshot{}, f.cancel);
    ASSERT_TRUE(first.has_value());
    // The root is not interactive, so it shows in the text but not in the nodes. The helper's
    // answer holds only the tree, which leaves url and title empty.
    EXPECT_EQ(write_browser_result(*first),
              R"({"kind":"snapshot","snapshot":{"snapshot_id":1,"url":"","title":"","nodes":[{"element_ref":"e1","role":"link","name":"Home","children":[]}],"text":"WebArea \"Shop\"\n  @e1 link \"Home\"\n"}})");
    auto broken = f.backend->execute("s1", op::Snapshot{}, f.cancel);
    EXPECT_THAT(broken.error().display(), ::testing::StartsWith("backend error: POST /sessions/s1/snapshot json: trailing characters"));
    // The answer that failed to parse used up no number, and the count is the backend's, not the
    // session's: the next good snapshot is 2 although it is the first for s2.
    auto second = f.backend->execute("s2", op::Snapshot{}, f.cancel);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(std::get<result::Snapshot>(*second).snapshot.snapshot_id, 2u);
    ASSERT_TRUE(f.server.wait_for_requests(10, std::chrono::seconds(5)));
    // Seven session requests came first, at indices 0 to 6, so index 7 is the first snapshot.
    EXPECT_EQ(f.server.requests()[7].body, "{}");
}

TEST(CamoufoxBackend, AnswersAndFailures) {
    Fixture f;
    struct Case {
        BrowserOp op;
        tk::Response response;
        std::string result; // the result's JSON, or the error's display
        bool error;
    };
    std::vector<Case> cases;
    cases.push_back({op::Read{ReadMode::Article}, tk::Response::status_only(404), "backend error: POST /sessions/s1/read HTTP 404 Not Found", true});
    cases.push_back({op::Read{ReadMode::Article}, tk::Response::json(200, R"({"html":"<p>Hello <b>World</b></p>"})"),
                     R"({"kind":"read","markdown":"Hello **World**"})", false});
    // A missing html field reads as an empty page, while an answer that is not JSON is an error,
    // as the next case shows.
    cases.push_back({op::Read{ReadMode::Raw}, tk::Response::json(200, R"({"other":1})"), R"({"kind":"read","markdown":""})", false});
    cases.push_back({op::Read{ReadMode::Raw}, tk::Response::text(200, "<html>"), "backend error: POST /sessions/s1/read json: ", true});
    // A null title becomes an empty string in the result instead of failing the call.
    cases.push_back({op::GetState{}, tk::Response::json(200, R"({"url":"","title":null})"), R"({"kind":"state","url":"","title":""})", false});
    // 599 has no standard reason phrase, so the display needs a text of its own in that place.
    cases.push_back({op::GetState{}, tk::Response::status_only(599), "backend error: GET /sessions/s1/state HTTP 599 <unknown status code>", true});
    // A navigation succeeds even with an empty body; the address in the answer is judged only when
    // there is one.
    cases.push_back({op::Navigate{"http://shop.test/", true}, tk::Response::text(200, ""), R"({"kind":"ok"})", false});
    cases.push_back({op::Navigate{"http://shop.test/", true}, tk::Response::json(200, R"({"final_url":"http://shop.test/x"})"),
                     R"({"kind":"ok"})", false});
    cases.push_back({op::Navigate{"http://shop.test/", true}, tk::Response::json(200, R"({"final_url":"http://127.0.0.1/"})"),
                     "policy denied: post-redirect final_url: loopback IP blocked: 127.0.0.1 (url=http://127.0.0.1/)", true});
    // The helper refused the page itself: its refusal, not a loaded page.
    cases.push_back({op::Navigate{"http://[::]:8080/", true},
                     tk::Response::json(200, R"({"final_url":"http://[::]:8080/","refused":"[::] resolves to ::: unspecified address blocked"})"),
                     "policy denied: [::] resolves to ::: unspecified address blocked (url=http://[::]:8080/)", true});
    cases.push_back({op::Navigate{"http://shop.test/", true}, tk::Response::status_only(502),
                     "backend error: POST /sessions/s1/navigate HTTP 502 Bad Gateway", true});
    cases.push_back({op::Click{"e1"}, tk::Response::status_only(422), "backend error: POST /sessions/s1/click HTTP 422 Unprocessable Entity", true});
    cases.push_back({op::Screenshot{}, tk::Response::json(200, R"({"b64":"iVBO","format":"png"})"),
                     R"({"kind":"screenshot","b64":"iVBO","format":"png"})", false});
    // Without image data a successful screenshot turns into a plain ok, not an error.
    cases.push_back({op::Screenshot{}, tk::Response::json(200, R"({})"), R"({"kind":"ok"})", false});
    cases.push_back({op::NetworkLog{}, tk::Response::json(200, R"({"entries":[{"url":"u","method":"GET","status":null,"duration_ms":3,"size_bytes":9}]})"),
                     R"({"kind":"network","entries":[{"url":"u","method":"GET","status":null,"duration_ms":3,"size_bytes":9}]})", false});
    cases.push_back({op::Console{}, tk::Response::json(200, R"({"entries":[{"level":"error","text":"boom","source":"http://shop.test/a.js"}]})"),
                     R"({"kind":"console","entries":[{"level":"error","text":"boom","source":"http://shop.test/a.js"}]})", false});
    // Each answer is queued just before its own call, which keeps the pairs together. The response
    // is moved out of the case, and only the other fields are used after that.
    for (auto& c : cases) {
        f.server.enqueue(std::move(c.response));
        auto out = f.run(c.op);
        if (c.error) {
            ASSERT_FALSE(out.has_value()) << c.result;
            // Only the beginning is compared, so that the wording a JSON parser adds after "json:
            // " stays open.
            EXPECT_THAT(out.error().display(), ::testing::StartsWith(c.result));
        } else {
            ASSERT_TRUE(out.has_value()) << c.result << ": " << out.error().display();
            EXPECT_EQ(write_browser_result(*out), c.result);
        }
    }

    // Without a policy the final address is not checked.
    CamoufoxBackend unchecked(f.server.url(), std::nullopt);
    f.server.enqueue(tk::Response::json(200, R"({"final_url":"http://127.0.0.1/"})"));
    EXPECT_TRUE(unchecked.execute("s1", op::Navigate{"http://shop.test/", true}, f.cancel).has_value());

    // Closing ignores the status; an address where nothing listens is a network error.
    f.server.enqueue(tk::Response::status_only(500));
    EXPECT_TRUE(f.backend->close_session("s1").has_value());
    // Nothing is expected to listen on port 1, so the connection itself fails; that differs from a
    // status of 500, which close_session accepts.
    CamoufoxBackend nowhere("http://127.0.0.1:1", std::nullopt);
    auto closed = nowhere.close_session("s1");
    ASSERT_FALSE(closed.has_value());
    EXPECT_EQ(closed.error().kind(), BrowserError::Kind::Network);
    EXPECT_THAT(closed.error().display(), ::testing::StartsWith("network error: "));
}

TEST(CamoufoxBackend, TrailingSlashAndCancellation) {
    // Just one trailing slash is removed, so an address ending in two keeps one.
    EXPECT_EQ(CamoufoxBackend("http://127.0.0.1:9377/", std::nullopt).base_url(), "http://127.0.0.1:9377");
    EXPECT_EQ(CamoufoxBackend("http://127.0.0.1:9377//", std::nullopt).base_url(), "http://127.0.0.1:9377/");
    Fixture f;
    f.server.enqueue(tk::Response::no_answer());
    // Waits until the request has reached the server and cancels then, so the call is stopped in
    // flight and not before it began. The server never answers, which leaves cancellation as the
    // way out.
    std::thread canceller([&] {
        ASSERT_TRUE(f.server.wait_for_requests(1, std::chrono::seconds(5)));
        f.cancel.cancel();
    });
    auto out = f.run(op::WaitFor{"#x", 100000});
    // Joined before the first assertion that can leave the test: destroying a thread that is still
    // joinable ends the whole process.
    canceller.join();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind(), BrowserError::Kind::Cancelled);
}

TEST(CamoufoxBackend, SendsNothingToAnotherUsersListener) {
    if (::geteuid() != 0) GTEST_SKIP() << "a socket of another user needs root to make";
    qorva_browser::test::ForeignListener foreign;
    ASSERT_NE(foreign.port(), 0);
    tk::TempDir runtime;
    tk::EnvScope env{{"XDG_RUNTIME_DIR", runtime.path().string()}};
    tk::TempDir pids;
    auto supervisor = std::make_shared<SidecarSupervisor>(SupervisorSettings{pids.path()});
    // The supervisor is what lets the backend find out who holds the port. The fixture's backend
    // has none and talks to its address directly.
    CamoufoxBackend backend(fmt::format("http://127.0.0.1:{}", foreign.port()), std::nullopt, supervisor);
    auto opened = backend.open_session(false);
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), BrowserError::Kind::Backend);
    EXPECT_THAT(opened.error().display(), ::testing::HasSubstr("is held by a program of another user, uid 4243:"));
    // No helper was started in place of the foreign program, and the listener saw no connection,
    // so the bearer token did not leave this process.
    EXPECT_EQ(supervisor->helper_pid(), 0u);
    EXPECT_TRUE(foreign.reached_by_nothing());
}

} // namespace
