#pragma once
// The browser helper: the route table under /sessions that the sidecar backend speaks, served on
// the loopback address and carried out on a headless Chromium over its DevTools pipe.
//
//     qorva_browser::HelperServer helper(std::move(browser), policy, token);
//     auto reply = helper.handle({"POST", "/sessions", R"({"persistent_profile":false})"});
//     // reply.status == 200, reply.body == {"session_id":"s1"}
//
// Each session is a browser context of its own (its own cookie jar) with one current tab, whose
// every connection goes through a forward proxy of its own (`EgressProxy`): nothing a page asks
// for reaches an address the origin policy or the address guard refuses, and the session's
// console answer lists what its proxy refused. Every request of a tab (documents, frames,
// sub-resources, fetch and XHR, redirect hops, and the requests of the frames, workers, service
// workers and windows it starts, each held at its start until then) is paused before it is sent: the origin policy is applied here, and a request it allows
// then waits for the program's egress guard, which runs in the process that drives the helper.
// That process fetches the waiting questions and posts their verdicts:
//
//     POST /sessions/s1/egress/questions {"wait_ms":20000}
//         -> {"questions":[{"id":7,"method":"GET","url":"https://cdn.example/a.png","wait_ms_left":29950}]}
//     POST /sessions/s1/egress/answers {"answers":[{"id":7,"allow":false,"reason":"..."}]}
//
// A question that has no answer within the answer limit is refused. A refused request is failed
// in the browser and named in the session's console answer; a refused top-level document sends
// the tab to about:blank.
//
// The session's proxy is the last line for what the browser sends without pausing it first
// (WebSockets, anything of a target not attached): a request goes only as a request the guard
// allowed, or after the guard's own verdict on it; a ws:// or wss:// handshake is asked about like
// a request, by its whole URL. With the proxy's interception authority (as the helper program
// runs it) encrypted tunnels are opened and judged request by request; without it an encrypted
// tunnel, whose path and query cannot be seen, goes only to a host and port that a request the
// guard allowed has gone to in the session.
//
// Snapshot references are kept per session with the numbering the backend shapes them with.

#include <qorva_browser/helper/cdp.hpp>
#include <qorva_browser/helper/egress_proxy.hpp>
#include <qorva_browser/policy/origin_policy.hpp>

#include <qorva_json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

namespace qorva_server {
class Connection;
}

namespace qorva_browser {

struct HelperRequest {
    std::string method;
    std::string path;
    std::string body;
};

struct HelperReply {
    int status = 200;
    std::string body = "{}";
};

class HelperServer {
public:
    /// `proxy` holds the settings of each session's proxy (the policy among them); without it
    /// sessions use the browser-wide proxy given on Chromium's command line.
    /// `answer_limit` bounds how long a paused request waits for the egress guard's verdict.
    HelperServer(std::unique_ptr<CdpBrowser> browser, BrowserPolicy policy, std::string token,
                 std::optional<EgressProxySettings> proxy = std::nullopt,
                 std::chrono::milliseconds answer_limit = default_answer_limit);
    ~HelperServer();
    HelperServer(const HelperServer&) = delete;
    HelperServer& operator=(const HelperServer&) = delete;

    /// One request whose Host, Origin and token were checked already.
    [[nodiscard]] HelperReply handle(const HelperRequest& request);
    /// Reads one HTTP/1.1 request from `conn`, checks Host (loopback only), Origin (none),
    /// the bearer token and the JSON body, answers it and closes.
    void serve_connection(qorva_server::Connection& conn);

    static constexpr std::chrono::milliseconds default_answer_limit{30000};

    struct Tab;
    struct Session;
    struct Question;

private:
    void on_event(const nlohmann::json& message);
    /// Pauses every request of the target attached as `cdp_session` and lets it run, as a part of `tab`.
    void guard_target(const std::shared_ptr<Tab>& tab, const std::string& cdp_session, const std::string& target_id);
    /// A target attached at the browser's level (windows pages open, shared workers).
    void on_window_event(const std::string& method, const nlohmann::json& params);
    void on_request_paused(const std::shared_ptr<Tab>& tab, const std::string& cdp_session, const nlohmann::json& params);
    /// Lets the paused request go, or fails it and records why.
    void settle_request(const std::shared_ptr<Tab>& tab, const std::string& cdp_session, const std::string& request_id,
                        const std::string& url, bool top_document, const std::optional<std::string>& refusal);
    /// Gives `question` its id and deadline and puts it to the guard's side of `session`.
    /// Called with m_mutex held.
    void ask_guard(Session& session, Question question);
    /// The egress guard's part in a session proxy's decision (see EgressProxySettings::vet).
    std::optional<std::string> vet_connection(const std::weak_ptr<Session>& session, const ProxyTarget& target);
    HelperReply egress_route(const std::shared_ptr<Session>& session, const std::string& action, const nlohmann::json& body);
    /// Refuses the questions whose answer limit has passed, until the server goes.
    void expire_questions();
    /// Makes the browser context write no download (`Browser.setDownloadBehavior` "deny").
    std::expected<void, std::string> deny_downloads(const std::string& context_id);
    std::shared_ptr<Session> session(const std::string& id);
    std::expected<std::shared_ptr<Tab>, std::string> open_tab(const std::shared_ptr<Session>& session);
    HelperReply route(const std::shared_ptr<Session>& session, const std::string& action, const nlohmann::json& body);

    std::unique_ptr<CdpBrowser> m_browser;
    BrowserPolicy m_policy;
    std::string m_token;
    std::optional<EgressProxySettings> m_proxy;
    std::mutex m_mutex;
    std::uint64_t m_next_session = 1;
    std::map<std::string, std::shared_ptr<Session>> m_sessions;
    /// DevTools session id -> tab.
    std::map<std::string, std::shared_ptr<Tab>> m_tabs;
    /// DevTools target id -> the tab it belongs to (the tab's own, its frames', workers', windows').
    std::map<std::string, std::weak_ptr<Tab>> m_targets;
    /// Download guid -> finished state ("completed", "canceled").
    std::map<std::string, std::string> m_downloads;
    std::condition_variable m_downloads_cv;
    /// The staging folders of the `download` operations under way (each beside its destination,
    /// in the downloads folder), removed when their operation ends and, at the latest, with the
    /// server. Guarded by m_mutex.
    std::set<std::filesystem::path> m_staging;
    std::chrono::milliseconds m_answer_limit;
    std::uint64_t m_next_question = 1;
    bool m_stopping = false;
    /// Polls for questions waiting right now.
    std::size_t m_polls = 0;
    std::condition_variable m_expiry_cv;
    /// Woken when a question a proxy connection waits on is decided.
    std::condition_variable m_verdicts_cv;
    std::thread m_expiry;
};

} // namespace qorva_browser
