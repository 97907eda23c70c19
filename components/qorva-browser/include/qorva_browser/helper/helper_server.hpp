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
// console answer lists what its proxy refused. Every top-level navigation and download of a tab,
// redirect hops included, is also checked before it starts; a refused one is failed in the
// browser and the tab goes to about:blank. Snapshot references are kept per session with the
// numbering the backend shapes them with.

#include <qorva_browser/helper/cdp.hpp>
#include <qorva_browser/helper/egress_proxy.hpp>
#include <qorva_browser/policy/origin_policy.hpp>

#include <qorva_json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
    HelperServer(std::unique_ptr<CdpBrowser> browser, BrowserPolicy policy, std::string token,
                 std::optional<EgressProxySettings> proxy = std::nullopt);
    ~HelperServer();
    HelperServer(const HelperServer&) = delete;
    HelperServer& operator=(const HelperServer&) = delete;

    /// One request whose Host, Origin and token were checked already.
    [[nodiscard]] HelperReply handle(const HelperRequest& request);
    /// Reads one HTTP/1.1 request from `conn`, checks Host (loopback only), Origin (none),
    /// the bearer token and the JSON body, answers it and closes.
    void serve_connection(qorva_server::Connection& conn);

    struct Tab;
    struct Session;

private:
    void on_event(const nlohmann::json& message);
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
    /// Download guid -> finished state ("completed", "canceled").
    std::map<std::string, std::string> m_downloads;
    std::condition_variable m_downloads_cv;
};

} // namespace qorva_browser
