/*
 * Answers a small HTTP API by driving a browser over the DevTools protocol, and holds the requests
 * its pages make until the origin policy and an egress guard have ruled on them. An HTTP request
 * goes from serve_connection to handle, then to egress_route for the guard's polls and verdicts or
 * to route for page actions. Browser events arrive in on_event, which updates the tab and wakes
 * the actions waiting on it; a paused request becomes a question that a verdict or the expiry
 * thread settles. The server's mutex guards the session and tab maps, questions and grants, while
 * a tab's own mutex guards what its page has done. No browser call that waits for a reply is made
 * with either held.
 */
#include <qorva_browser/helper/helper_server.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_browser/aria/snapshot.hpp>

#include <qorva_base/text.hpp>
#include <qorva_server/connection.hpp>
#include <qorva_server/guard.hpp>
#include <qorva_egress/url.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <set>
#include <thread>

namespace qorva_browser {

using nlohmann::json;
using namespace std::chrono_literals;

// What is known of one page, written by browser events and read by the HTTP actions. target_id and
// cdp_session are filled in before open_tab publishes the tab and stay as they are, so they are
// read without the mutex; the counters, addresses and logs need it. Several DevTools sessions,
// those of its frames and workers, may lead to the same tab.
struct HelperServer::Tab {
    std::string target_id;
    std::string cdp_session;
    std::mutex mutex;
    std::condition_variable cv;
    // Counts load events instead of holding a flag: an action notes the number first and then
    // waits for it to differ, so a load that ends before the wait begins still counts.
    std::uint64_t loads = 0;
    // Goes up when the top frame starts to load. settle compares it with a value taken before the
    // action to tell whether the action led to a navigation.
    std::uint64_t starts = 0;
    bool loading = false;
    std::string url = "about:blank";
    // Set when the tab's top document is refused, and left set until navigate or starts_now resets
    // it for the next action. A stale value would end that action's wait at once.
    std::optional<std::string> blocked_url;
    /// Why the egress guard refused `blocked_url`; empty when the origin policy refused it.
    std::string blocked_reason;
    std::weak_ptr<Session> session;
    /// A navigation was refused and the tab has not been sent to about:blank yet.
    bool blank_pending = false;
    // Element names such as "e1" mapped to DOM node ids. A snapshot replaces the whole map, so a
    // name holds just until the next one, where the same name may stand for a different element.
    std::map<std::string, std::int64_t> refs;
    struct Request {
        std::string url;
        std::string method;
        std::optional<std::uint16_t> status;
        // Browser timestamp in seconds, not wall-clock time; it serves to work out a duration, and
        // 0 means that no start time is known.
        double started = 0;
        std::optional<std::uint64_t> duration_ms;
        std::optional<std::uint64_t> size_bytes;
    };
    // Request ids in the order first seen. It changes together with `requests`, so an id listed
    // here has an entry there, and the network action relies on that when it looks ids up with
    // at().
    std::vector<std::string> request_order;
    std::map<std::string, Request> requests;
    // Stops growing at max_entries, so the earliest messages are the ones kept. The request log
    // does the opposite and drops its oldest entry.
    std::vector<json> console;
};

/// A paused request waiting for the egress guard's verdict.
struct HelperServer::Question {
    std::uint64_t id = 0;
    std::string method;
    std::string url;
    /// The DevTools session the request is paused in (the tab's, or one of its frames' or workers').
    std::string cdp_session;
    std::string request_id;
    // Weak, so that a question does not keep a closed tab alive; a verdict for a tab that is gone
    // has nothing left to settle.
    std::weak_ptr<Tab> tab;
    bool top_document = false;
    std::chrono::steady_clock::time_point deadline;
    /// A question of the session's proxy, whose connection waits for the verdict here rather
    /// than in the browser.
    struct Waiter {
        // Needed beside `refusal`, because an empty refusal means "allowed" once decided and says
        // nothing before that. Both are written under the server's mutex.
        bool decided = false;
        std::optional<std::string> refusal;
    };
    std::shared_ptr<Waiter> waiter;
};

// One isolated browser context with its tabs, its optional proxy and its exchange with the egress
// guard. Two locks apply: `mutex` covers the tabs and the current tab, while the questions, grants
// and `closed` belong to the server's mutex. Threads that serve a request hold a shared_ptr, so
// the object outlives its removal from the session map while they finish.
struct HelperServer::Session {
    std::string id;
    std::string context_id;
    std::unique_ptr<EgressProxy> proxy;
    std::mutex mutex;
    std::vector<std::shared_ptr<Tab>> tabs;
    std::shared_ptr<Tab> current;
    // Guarded by the server's mutex: the questions not answered yet, and the ids of those not
    // yet handed to the guard's side, oldest first.
    std::map<std::uint64_t, Question> questions;
    // May still list ids whose questions have expired or been answered; a poll drops those when it
    // finds no question behind them.
    std::deque<std::uint64_t> unasked;
    std::condition_variable questions_cv;
    // Set when the session is deleted. Threads that still hold the session look at it to refuse
    // new requests and to end a poll.
    bool closed = false;
    /// Requests the guard allowed and that the proxy has not seen yet, by method and URL.
    std::map<std::pair<std::string, std::string>, std::size_t> granted;
    /// "host:port" of every request the guard allowed in the session.
    std::set<std::string> granted_authorities;
};

namespace {

// Cap on a tab's request log and, separately, on its console log.
constexpr std::size_t max_entries = 1000;
/// Questions handed out by one poll, and the longest a poll waits for one.
constexpr std::size_t max_questions_per_poll = 200;
constexpr std::chrono::milliseconds max_poll_wait{20000};
/// Requests of one session that may wait for the guard at once; past it a page's request is
/// refused at once.
constexpr std::size_t max_waiting_questions = 2000;

/// Grants kept at most; past it they are dropped, and what comes later is asked about again.
constexpr std::size_t max_grants = 10000;

/// "host:port" of an http or https URL, in lower case; empty when it does not parse.
std::string authority_of(const std::string& url) {
    auto parsed = qorva_egress::Url::parse(url);
    if (!parsed) return {};
    return fmt::format("{}:{}", qorva_base::to_ascii_lowercase(parsed->host()), parsed->port_or_default());
}

/// Every request of a target is paused before it is sent, whatever its kind.
json every_request_pattern() {
    // The "Request" stage pauses before anything is sent, whereas the "Response" stage would pause
    // after the server had already been reached.
    return {{"patterns", json::array({{{"urlPattern", "*"}, {"requestStage", "Request"}}})}};
}

/// Frames in other processes, workers and service workers of a tab are attached as they start,
/// held until their requests are paused too.
json auto_attach_params() {
    // With `flatten` a child's messages carry a sessionId over the same connection, which is how
    // on_event finds the tab. `waitForDebuggerOnStart` holds the child until
    // Runtime.runIfWaitingForDebugger, leaving time to switch on its request pausing.
    return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};
}

// Page text can hold bytes that are not valid UTF-8, on which dump() throws by default; the
// replace handler puts a replacement character there so that an answer still goes out.
HelperReply reply(int status, const json& body) {
    return {status, body.dump(-1, ' ', false, json::error_handler_t::replace)};
}

HelperReply error_reply(int status, std::string_view message) {
    return reply(status, json{{"error", message}});
}

// Roles whose nodes get a reference in a snapshot. An element with a role outside this set shows
// in the tree but cannot be named as the target of a click or fill.
const std::set<std::string>& interactive_roles() {
    static const std::set<std::string> roles = {
        "button", "link", "textbox", "searchbox", "checkbox", "radio", "combobox", "listbox", "menuitem",
        "menuitemcheckbox", "menuitemradio", "option", "slider", "spinbutton", "switch", "tab", "treeitem"};
    return roles;
}

// Accessibility fields come wrapped, as in {"name": {"type": "...", "value": "Save"}}. Strings
// come back without quotes, a number 3 as "3", and a missing or null value as an empty string.
std::string ax_text(const json& node, const char* key) {
    auto it = node.find(key);
    if (it == node.end() || !it->is_object()) return {};
    auto value = it->find("value");
    if (value == it->end()) return {};
    if (value->is_string()) return value->get<std::string>();
    if (value->is_null()) return {};
    return value->dump();
}

// Looks through the node's property list for a boolean. A missing property, or a value other than
// the JSON literal true, counts as false.
bool ax_flag(const json& node, std::string_view property) {
    auto props = node.find("properties");
    if (props == node.end() || !props->is_array()) return false;
    for (const auto& p : *props) {
        if (p.value("name", "") == property) {
            auto v = p.find("value");
            return v != p.end() && v->is_object() && v->value("value", json(false)) == json(true);
        }
    }
    return false;
}

/// The tree the backend shapes, with the DOM node behind every node kept in the same shape.
struct Built {
    RawAriaNode node;
    // 0 when the browser gave no DOM node. Such an element may still get a reference, but resolve
    // refuses it.
    std::int64_t backend_id = 0;
    std::vector<Built> children;
};

// Declared ahead because build_node and build_children call each other: one makes a node, the
// other walks its child ids.
void build_children(const std::map<std::string, const json*>& by_id, const json& node, const std::string& parent_name,
                    std::vector<Built>& out, int depth);

// Turns one accessibility node and its subtree into the kept shape. An empty result means that the
// node and all below it are left out, and for the root it makes the snapshot an empty WebArea.
std::optional<Built> build_node(const std::map<std::string, const json*>& by_id, const json& node,
                                const std::string& parent_name, int depth) {
    const std::string role = ax_text(node, "role");
    // Inline boxes are the laid-out line pieces of a text node, whose full text the StaticText
    // above them already carries.
    if (role == "InlineTextBox") return std::nullopt;
    Built built;
    built.node.role = role;
    built.node.name = ax_text(node, "name");
    // A button named "Save" usually holds a StaticText "Save"; the text is dropped there since it
    // adds nothing. The comparison uses the nearest kept ancestor, because ignored nodes in
    // between pass its name on unchanged.
    if (role == "StaticText" && built.node.name == parent_name) return std::nullopt;
    // Assigned just when the browser reported a value, so that a field that is present but empty
    // differs from a node that has no value at all.
    if (auto it = node.find("value"); it != node.end() && it->is_object() && it->contains("value")) {
        built.node.value = ax_text(node, "value");
    }
    built.node.hidden = ax_flag(node, "hidden");
    // A disabled control stays in the tree but is not interactive, so collect_refs gives it no
    // reference.
    built.node.interactive = interactive_roles().contains(role) && !ax_flag(node, "disabled");
    built.backend_id = node.value("backendDOMNodeId", std::int64_t{0});
    std::vector<Built> children;
    build_children(by_id, node, built.node.name, children, depth + 1);
    built.children = std::move(children);
    return built;
}

// Appends the children of `node` to `out` in document order. The pointers in `by_id` refer into
// the caller's JSON array, which has to stay alive and unchanged during the walk.
void build_children(const std::map<std::string, const json*>& by_id, const json& node, const std::string& parent_name,
                    std::vector<Built>& out, int depth) {
    if (depth > 60) return; // the backend's reader refuses deeper trees anyway
    auto ids = node.find("childIds");
    if (ids == node.end() || !ids->is_array()) return;
    for (const auto& id : *ids) {
        // The map is keyed by text, so an id that is not a string is looked up by its JSON form.
        // Ids without a node in the reply are skipped.
        auto found = by_id.find(id.is_string() ? id.get<std::string>() : id.dump());
        if (found == by_id.end()) continue;
        const json& child = *found->second;
        // An ignored node adds no level to the result, so its children go into the same list with
        // the same depth and parent name.
        if (child.value("ignored", false)) {
            // An ignored node stands for its children.
            build_children(by_id, child, parent_name, out, depth);
            continue;
        }
        if (auto built = build_node(by_id, child, parent_name, depth)) out.push_back(std::move(*built));
    }
}

// Copies the tree without the DOM ids, which stay in the helper and are reached through
// references.
RawAriaNode to_raw(const Built& built) {
    RawAriaNode node = built.node;
    for (const auto& child : built.children) node.children.push_back(to_raw(child));
    return node;
}

// Numbers the interactive nodes depth first, parents before children, and skips a hidden node with
// its whole subtree. With a hidden menu holding a button, then a link, then a textbox, the link is
// "e1" and the textbox "e2". The numbers are not written into the nodes, so a reader of the tree
// that uses these names must count in the same order.
void collect_refs(const Built& built, std::uint32_t& counter, std::map<std::string, std::int64_t>& refs) {
    if (built.node.hidden) return;
    if (built.node.interactive) refs["e" + std::to_string(++counter)] = built.backend_id;
    for (const auto& child : built.children) collect_refs(child, counter, refs);
}

// The parts of a DevTools key event. An empty `text` marks a key that types nothing, which the
// press action sends as a different event type.
struct KeyInfo {
    std::string key;
    std::string code;
    int key_code = 0;
    std::string text;
};

// Looks a name up in the table, then works out letters and digits. "a" gives code "KeyA" and key
// code 65 with text "a"; "A" differs just in key and text; "7" gives "Digit7" and 55. Any other
// name is passed through as its own key and text, with no code and key code 0.
KeyInfo key_info(const std::string& name) {
    static const std::map<std::string, KeyInfo> named = {
        {"Enter", {"Enter", "Enter", 13, "\r"}},       {"Tab", {"Tab", "Tab", 9, ""}},
        {"Escape", {"Escape", "Escape", 27, ""}},      {"Backspace", {"Backspace", "Backspace", 8, ""}},
        {"Delete", {"Delete", "Delete", 46, ""}},      {"ArrowUp", {"ArrowUp", "ArrowUp", 38, ""}},
        {"ArrowDown", {"ArrowDown", "ArrowDown", 40, ""}}, {"ArrowLeft", {"ArrowLeft", "ArrowLeft", 37, ""}},
        {"ArrowRight", {"ArrowRight", "ArrowRight", 39, ""}}, {"Home", {"Home", "Home", 36, ""}},
        {"End", {"End", "End", 35, ""}},               {"PageUp", {"PageUp", "PageUp", 33, ""}},
        {"PageDown", {"PageDown", "PageDown", 34, ""}}, {"Space", {" ", "Space", 32, " "}}};
    if (auto it = named.find(name); it != named.end()) return it->second;
    KeyInfo info{name, "", 0, name};
    if (name.size() == 1) {
        const char c = name[0];
        if (std::isalpha(static_cast<unsigned char>(c))) {
            info.code = fmt::format("Key{}", static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
            info.key_code = std::toupper(static_cast<unsigned char>(c));
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            info.code = fmt::format("Digit{}", c);
            info.key_code = c;
        }
    }
    return info;
}

// Folds the browser's console call types into five levels. A failed console.assert counts as an
// error, and types without a case here, such as "table" or "dir", become "log".
std::string console_level(const std::string& type) {
    if (type == "info") return "info";
    if (type == "warning") return "warn";
    if (type == "error" || type == "assert") return "error";
    if (type == "debug") return "debug";
    return "log";
}

} // namespace

// The order matters: the event handler is in place before auto-attachment is asked for, because
// the browser may announce targets as soon as it is. `answer_limit` is how long a question may
// wait for the guard before it is refused.
HelperServer::HelperServer(std::unique_ptr<CdpBrowser> browser, BrowserPolicy policy, std::string token,
                           std::optional<EgressProxySettings> proxy, std::chrono::milliseconds answer_limit)
    : m_browser(std::move(browser)), m_policy(std::move(policy)), m_token(std::move(token)), m_proxy(std::move(proxy)),
      m_answer_limit(answer_limit) {
    m_browser->on_event([this](const json& message) { on_event(message); });
    m_expiry = qorva_base::start_thread_or_throw([this] { expire_questions(); });
    // Windows that pages open and shared workers are targets of their own, outside the tabs'
    // auto-attachment: they are held at their start until their requests are paused too.
    json windows = auto_attach_params();
    // Limits browser-wide attachment to pages and shared workers. Frames and the other workers are
    // announced through their tab's own session, which asks for them in open_tab and guard_target.
    windows["filter"] = json::array({{{"type", "page"}}, {{"type", "shared_worker"}}});
    (void)m_browser->call("Target.setAutoAttach", windows, "");
}

// Shuts down in dependency order: no more browser events, then the polls, the expiry thread, the
// proxies with their connections and lastly the staging folders. Moving a step risks a thread
// using members that are already gone.
HelperServer::~HelperServer() {
    m_browser->on_event({});
    {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        for (const auto& [id, session] : m_sessions) session->questions_cv.notify_all();
        m_expiry_cv.notify_all();
        // A poll still waiting on a connection thread ends at once and must be gone before the
        // sessions are.
        m_verdicts_cv.notify_all();
        // The wait gives up the mutex, which a poll needs in order to wake and leave. The last one
        // out lowers m_polls to 0 and signals this same condition variable.
        m_expiry_cv.wait(lock, [&] { return m_polls == 0; });
    }
    // Joined with the mutex released, since the expiry thread has to take it to see m_stopping and
    // return.
    m_expiry.join();
    // The sessions' proxies end here, while what their connections wait on is still there.
    std::map<std::string, std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(m_mutex);
        sessions.swap(m_sessions);
    }
    // The sessions were swapped out so that proxies are torn down without the server's mutex: a
    // proxy connection inside vet_connection needs that mutex to return.
    for (const auto& [id, session] : sessions) {
        std::lock_guard lock(session->mutex);
        session->proxy.reset();
    }
    // A download cut short by the end leaves nothing of its staging behind.
    std::lock_guard lock(m_mutex);
    for (const auto& staging : m_staging) {
        std::error_code ec;
        std::filesystem::remove_all(staging, ec);
    }
}

// Applies to one browser context, so other sessions keep their setting. It runs when a session is
// created and again after each download operation.
std::expected<void, std::string> HelperServer::deny_downloads(const std::string& context_id) {
    auto denied = m_browser->call(
        "Browser.setDownloadBehavior",
        {{"behavior", "deny"}, {"browserContextId", context_id}, {"eventsEnabled", true}}, "");
    if (!denied) return std::unexpected(denied.error());
    return {};
}

// Body of the expiry thread. It refuses questions whose deadline has passed and otherwise sleeps
// until the nearest one. ask_guard wakes it for a new question, the destructor to end it.
void HelperServer::expire_questions() {
    std::unique_lock lock(m_mutex);
    while (!m_stopping) {
        const auto now = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        std::vector<Question> expired;
        for (const auto& [id, session] : m_sessions) {
            for (auto it = session->questions.begin(); it != session->questions.end();) {
                // Taking the question out of the map under the mutex is what settles it once: a
                // verdict that arrives later finds no entry and is ignored.
                if (it->second.deadline <= now) {
                    expired.push_back(std::move(it->second));
                    it = session->questions.erase(it);
                } else {
                    next = std::min(next, it->second.deadline);
                    ++it;
                }
            }
        }
        if (!expired.empty()) {
            // Released before settling, because the proxy branch below locks the same
            // non-recursive mutex again and settle_request takes the tab's.
            lock.unlock();
            const std::string reason =
                fmt::format("no verdict from the egress guard within {} ms, so it is refused", m_answer_limit.count());
            for (const auto& question : expired) {
                // A proxy question has no paused browser request to fail. Its verdict goes to the
                // thread blocked in vet_connection.
                if (question.waiter) {
                    std::lock_guard relock(m_mutex);
                    question.waiter->decided = true;
                    question.waiter->refusal = reason;
                    m_verdicts_cv.notify_all();
                    continue;
                }
                if (auto tab = question.tab.lock()) {
                    settle_request(tab, question.cdp_session, question.request_id, question.url, question.top_document,
                                   reason);
                }
            }
            // Starts over instead of sleeping: while the mutex was free, questions may have been
            // added or a stop requested, and their notifications would have found nobody waiting.
            lock.lock();
            continue;
        }
        // No question is open, so there is no deadline to sleep towards and the thread waits for a
        // notification. The scan and this wait share one hold of the mutex, so a question cannot
        // slip in between.
        if (next == std::chrono::steady_clock::time_point::max()) {
            m_expiry_cv.wait(lock);
        } else {
            m_expiry_cv.wait_until(lock, next);
        }
    }
}

// Ends one paused request in the DevTools session that paused it: an empty `refusal` lets it go
// on, a text fails it, logs it in the tab's console and wakes whoever waits on the tab. It locks
// the tab's mutex, so the caller must not hold it.
void HelperServer::settle_request(const std::shared_ptr<Tab>& tab, const std::string& cdp_session,
                                  const std::string& request_id, const std::string& url, bool top_document,
                                  const std::optional<std::string>& refusal) {
    if (!refusal) {
        m_browser->post("Fetch.continueRequest", {{"requestId", request_id}}, cdp_session);
        return;
    }
    m_browser->post("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}}, cdp_session);
    {
        std::lock_guard lock(tab->mutex);
        if (tab->console.size() < max_entries) {
            tab->console.push_back(
                {{"level", "error"}, {"text", fmt::format("egress denied: {}: {}", url, *refusal)}, {"source", nullptr}});
        }
        // Refusing an image or a frame leaves the page standing with a console line. Refusing the
        // top document changes what the tab shows, so it is recorded for the waiting navigation
        // and the tab is marked to be sent to about:blank.
        if (top_document) {
            tab->blocked_url = url;
            tab->blocked_reason = "egress denied: " + *refusal;
            tab->blank_pending = true;
        }
    }
    tab->cv.notify_all();
}

// Puts a held child session under the same rules as its tab and then lets it run. An empty
// `target_id` means that the child is not remembered as a possible opener of windows.
void HelperServer::guard_target(const std::shared_ptr<Tab>& tab, const std::string& cdp_session,
                                const std::string& target_id) {
    {
        std::lock_guard lock(m_mutex);
        // Registered before pausing is switched on, because on_event drops messages of sessions
        // that it cannot find here.
        m_tabs[cdp_session] = tab;
        if (!target_id.empty()) m_targets[target_id] = tab;
    }
    // The child is let run last. Running it sooner would let its first requests leave before they
    // are paused, or its own children start without being held.
    m_browser->post("Fetch.enable", every_request_pattern(), cdp_session);
    m_browser->post("Target.setAutoAttach", auto_attach_params(), cdp_session);
    m_browser->post("Runtime.runIfWaitingForDebugger", json::object(), cdp_session);
}

// Handles targets announced on the browser connection itself, outside any tab's session. Held
// windows and shared workers are tied to an owning tab and guarded.
void HelperServer::on_window_event(const std::string& method, const json& params) {
    const std::string child = params.value("sessionId", "");
    if (child.empty()) return;
    if (method == "Target.detachedFromTarget") {
        std::lock_guard lock(m_mutex);
        // Removes entries of child sessions but leaves the one that is the tab's own session,
        // which goes when the tab is closed or its session deleted.
        if (auto it = m_tabs.find(child); it != m_tabs.end() && it->second->cdp_session != child) m_tabs.erase(it);
        return;
    }
    // The helper's own attachments to its tabs are announced here too; only the targets held at
    // their start are new.
    if (!params.value("waitingForDebugger", false)) return;
    // A window a page opened, or a shared worker of a session: guarded as a part of the tab that
    // opened it (of the session's current tab for a worker). A page nobody opened is one of the
    // helper's own tabs, which it attaches to itself: let it run.
    const json info = params.value("targetInfo", json::object());
    std::shared_ptr<Tab> owner;
    {
        std::lock_guard lock(m_mutex);
        // m_targets holds weak pointers, so closed tabs leave dead entries behind; they are
        // cleared here before the opener is looked up.
        std::erase_if(m_targets, [](const auto& entry) { return entry.second.expired(); });
        if (auto it = m_targets.find(info.value("openerId", "")); it != m_targets.end()) owner = it->second.lock();
        if (!owner && info.value("type", "") == "shared_worker") {
            // A shared worker has no opener, so its browser context tells which session it belongs
            // to. The server's mutex is held while the session's is taken; code that needs both
            // must keep this order.
            for (const auto& [id, session] : m_sessions) {
                if (session->context_id != info.value("browserContextId", "")) continue;
                std::lock_guard session_lock(session->mutex);
                owner = session->current;
            }
        }
    }
    if (owner) {
        guard_target(owner, child, info.value("targetId", ""));
        return;
    }
    // The attachment made for this announcement is dropped once the target runs. A tab of the
    // helper's own is driven through the separate session that open_tab attaches.
    m_browser->post("Runtime.runIfWaitingForDebugger", json::object(), child);
    m_browser->post("Target.detachFromTarget", {{"sessionId", child}}, "");
}

// Rules on one paused request. The origin policy answers at once; an http or https address that
// passes it becomes a question for the guard and stays paused until egress_route or the expiry
// thread settles it.
void HelperServer::on_request_paused(const std::shared_ptr<Tab>& tab, const std::string& cdp_session,
                                     const json& params) {
    const std::string request_id = params.value("requestId", "");
    const json request = params.value("request", json::object());
    const std::string url = request.value("url", "");
    // All three must hold: the tab's own session, its top frame, whose id equals the target id,
    // and a document load. An embedded frame's document fails the frame test, and an image in the
    // top frame fails the type test.
    const bool top_document = cdp_session == tab->cdp_session && params.value("frameId", "") == tab->target_id &&
                              params.value("resourceType", "") == "Document";
    const auto decision = check_url_policy(m_policy, url);
    if (decision.kind != OriginDecision::Kind::Allow) {
        m_browser->post("Fetch.failRequest", {{"requestId", request_id}, {"errorReason", "BlockedByClient"}}, cdp_session);
        {
            // Said in the console answer, as the proxy's refusals are.
            std::lock_guard lock(tab->mutex);
            // An origin that would need approval is refused like a denied one, since nothing here
            // can ask for approval while the page loads; just the wording differs.
            const std::string reason =
                decision.kind == OriginDecision::Kind::Ask ? "origin requires approval (Ask policy)" : decision.text;
            if (tab->console.size() < max_entries) {
                tab->console.push_back({{"level", "error"},
                                        {"text", fmt::format("blocked by the origin policy: {}: {}", url, reason)},
                                        {"source", nullptr}});
            }
            if (top_document) {
                tab->blocked_url = url;
                // The empty reason marks a refusal by the origin policy. navigate reads it and
                // then answers with the address alone, without a "refused" text.
                tab->blocked_reason.clear();
                tab->blank_pending = true;
            }
        }
        tab->cv.notify_all();
        return;
    }
    // What leaves the machine is the egress guard's to decide; schemes that do not reach the
    // network (data:, blob:, about:) have nothing to ask about.
    const std::string scheme = qorva_base::to_ascii_lowercase(url.substr(0, url.find(':')));
    if (scheme != "http" && scheme != "https") {
        settle_request(tab, cdp_session, request_id, url, top_document, std::nullopt);
        return;
    }
    std::optional<std::string> refusal;
    {
        // Under the mutex the outcome is only worked out. A refusal is carried out after the
        // block, because settle_request locks the tab and posts to the browser.
        std::lock_guard lock(m_mutex);
        auto session = tab->session.lock();
        if (!session || session->closed || m_stopping) {
            refusal = "the browser session is closing";
        } else if (session->questions.size() >= max_waiting_questions) {
            refusal = "too many requests of the session wait for the egress guard";
        } else {
            Question question;
            question.method = request.value("method", "GET");
            question.url = url;
            question.cdp_session = cdp_session;
            question.request_id = request_id;
            question.tab = tab;
            question.top_document = top_document;
            ask_guard(*session, std::move(question));
        }
    }
    if (refusal) settle_request(tab, cdp_session, request_id, url, top_document, refusal);
}

// Queues a question for the next poll and starts its time limit. The caller must hold the server's
// mutex, which also keeps the id order and the queue order the same.
void HelperServer::ask_guard(Session& session, Question question) {
    question.id = m_next_question++;
    question.deadline = std::chrono::steady_clock::now() + m_answer_limit;
    session.unasked.push_back(question.id);
    session.questions.emplace(question.id, std::move(question));
    // Two different waiters need to hear of it: a poll that can hand the question out, and the
    // expiry thread, which may be asleep with no deadline at all.
    session.questions_cv.notify_all();
    m_expiry_cv.notify_all();
}

// Called by the session's proxy for a connection; an empty result lets it through and a text
// refuses it. It may block its thread until the guard answers, the time limit passes or the
// session or server ends.
std::optional<std::string> HelperServer::vet_connection(const std::weak_ptr<Session>& weak, const ProxyTarget& target) {
    std::unique_lock lock(m_mutex);
    auto session = weak.lock();
    if (!session || session->closed || m_stopping) return "the browser session is closing";
    if (!target.encrypted && session->questions.size() >= max_waiting_questions) {
        return "too many requests of the session wait for the egress guard";
    }
    // For an encrypted connection just the host and port can be compared, not the method or path.
    // It passes if the guard has allowed some request to that authority, and the entry is not used
    // up, since one connection can carry many requests.
    if (target.encrypted) {
        if (session->granted_authorities.contains(authority_of(target.url))) return std::nullopt;
        return "no request to this host that the egress guard allowed opened this encrypted connection, and what "
               "it would carry cannot be checked";
    }
    // A plain request matches on method and full URL, and each match uses up one grant. If the
    // guard allowed the same GET twice, the count goes from 2 to 1 to erased, and a third one is
    // asked about.
    if (auto it = session->granted.find({target.method, target.url}); it != session->granted.end()) {
        if (--it->second == 0) session->granted.erase(it);
        return std::nullopt;
    }
    // Sent without being paused first: the guard is asked here, and the connection waits.
    Question question;
    question.method = target.method;
    question.url = target.url;
    question.waiter = std::make_shared<Question::Waiter>();
    // Kept as a second owner, because the question moves into the map and is erased from it before
    // this thread reads the verdict.
    auto waiter = question.waiter;
    ask_guard(*session, std::move(question));
    // Waiting releases the server's mutex, without which no verdict could be delivered. The
    // condition variable is shared by all waiting connections, so each wakes and checks its own
    // flag.
    m_verdicts_cv.wait(lock, [&] { return waiter->decided || m_stopping; });
    if (!waiter->decided) return "the browser session is closing";
    return waiter->refusal;
}

// The guard's side of the exchange: "egress/questions" is a long poll that hands questions out,
// and "egress/answers" brings the verdicts back by id.
HelperReply HelperServer::egress_route(const std::shared_ptr<Session>& session, const std::string& action,
                                       const json& body) {
    if (action == "egress/questions") {
        std::chrono::milliseconds wait{0};
        // Without a valid unsigned number the wait stays 0 and the poll returns at once with
        // whatever is queued.
        if (auto it = body.find("wait_ms"); it != body.end() && it->is_number_unsigned()) {
            // Compared as an unsigned number before the conversion, so a huge value becomes 20000
            // ms and does not overflow the duration.
            wait = std::chrono::milliseconds(std::min<std::uint64_t>(it->get<std::uint64_t>(), max_poll_wait.count()));
        }
        json questions = json::array();
        std::unique_lock lock(m_mutex);
        // Counted so that the destructor can wait until no poll still uses the session's condition
        // variable. It is lowered again under the same mutex.
        ++m_polls;
        session->questions_cv.wait_for(lock, wait, [&] { return !session->unasked.empty() || session->closed || m_stopping; });
        // An id leaves the queue as it is handed out, so a question goes to a single poll. What
        // exceeds the limit of 200 stays queued for the next one, while the question itself
        // remains in the map until it is settled.
        while (!session->unasked.empty() && questions.size() < max_questions_per_poll) {
            const auto id = session->unasked.front();
            session->unasked.pop_front();
            auto it = session->questions.find(id);
            if (it == session->questions.end()) continue; // refused already: its time ran out
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(it->second.deadline -
                                                                                    std::chrono::steady_clock::now());
            // A deadline that has just passed gives a negative remainder, which would turn into a
            // huge number when made unsigned, so it is raised to 0 first.
            questions.push_back({{"id", id}, {"method", it->second.method}, {"url", it->second.url},
                                 {"wait_ms_left", static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0))}});
        }
        // Read while the mutex is still held. The 404 after it tells a poller that the session has
        // ended, where an empty list would make it ask again.
        const bool closed = session->closed;
        if (--m_polls == 0) m_expiry_cv.notify_all();
        lock.unlock();
        if (closed) return error_reply(404, "unknown session");
        return reply(200, json{{"questions", std::move(questions)}});
    }
    if (action == "egress/answers") {
        const auto answers = body.find("answers");
        if (answers == body.end() || !answers->is_array()) return error_reply(400, "missing answers");
        std::size_t settled = 0;
        // Verdicts take effect one by one. A malformed entry ends the call with 400, and the ones
        // before it in the array have by then been settled.
        for (const auto& answer : *answers) {
            if (!answer.is_object()) return error_reply(400, "an answer is not an object");
            const auto id = answer.find("id");
            const auto allow = answer.find("allow");
            if (id == answer.end() || !id->is_number_unsigned() || allow == answer.end() || !allow->is_boolean()) {
                return error_reply(400, "an answer needs an id and allow");
            }
            std::optional<Question> question;
            {
                std::lock_guard lock(m_mutex);
                if (auto it = session->questions.find(id->get<std::uint64_t>()); it != session->questions.end()) {
                    // Moved out and erased in one step under the mutex, so either this call or the
                    // expiry thread settles the question, not both.
                    question = std::move(it->second);
                    session->questions.erase(it);
                }
            }
            // Too late: its time ran out and it was refused.
            if (!question) continue;
            std::optional<std::string> refusal;
            // A refusal without a usable reason gets a standard text, since the reason is shown in
            // the console and in the navigation's answer.
            if (!allow->get<bool>()) {
                const auto reason = answer.find("reason");
                refusal = reason != answer.end() && reason->is_string() && !reason->get<std::string>().empty()
                              ? reason->get<std::string>()
                              : "refused by the egress guard";
            }
            // No grant is recorded here: the connection that asked is itself the request and goes
            // on with the verdict.
            if (question->waiter) {
                std::lock_guard lock(m_mutex);
                question->waiter->decided = true;
                question->waiter->refusal = refusal;
                m_verdicts_cv.notify_all();
                ++settled;
                continue;
            }
            auto tab = question->tab.lock();
            // The tab was closed in the meantime, so there is no paused request left, and the
            // answer is not counted as settled.
            if (!tab) continue;
            if (!refusal) {
                // Granted before the browser goes on, so that the proxy knows it when it comes.
                std::lock_guard lock(m_mutex);
                if (session->granted.size() >= max_grants) session->granted.clear();
                // A count and not a flag, because a page may send the same request several times
                // and each was allowed separately.
                ++session->granted[{question->method, question->url}];
                if (session->granted_authorities.size() >= max_grants) session->granted_authorities.clear();
                session->granted_authorities.insert(authority_of(question->url));
            }
            // Runs after the grant is stored and the mutex released. The other way round, the
            // request could reach the proxy before its grant and be asked about a second time.
            settle_request(tab, question->cdp_session, question->request_id, question->url, question->top_document,
                           refusal);
            ++settled;
        }
        return reply(200, json{{"settled", settled}});
    }
    return error_reply(404, "no such route");
}

// Entry point for browser messages. Download progress and window announcements belong to the whole
// browser; the rest is matched to a tab by its DevTools session, and messages of unknown sessions
// are dropped.
void HelperServer::on_event(const json& message) {
    const std::string method = message.value("method", "");
    const json params = message.value("params", json::object());
    if (method == "Browser.downloadProgress") {
        const std::string state = params.value("state", "");
        // Just the two end states are stored, so an id found in m_downloads is a download that has
        // finished one way or the other.
        if (state == "completed" || state == "canceled") {
            std::lock_guard lock(m_mutex);
            m_downloads[params.value("guid", "")] = state;
            m_downloads_cv.notify_all();
        }
        return;
    }
    const std::string cdp_session = message.value("sessionId", "");
    // A message without a sessionId comes from the browser-wide attachment set up in the
    // constructor. The same methods with a sessionId concern a tab's frames and workers and are
    // handled further down.
    if (cdp_session.empty() && (method == "Target.attachedToTarget" || method == "Target.detachedFromTarget")) {
        on_window_event(method, params);
        return;
    }
    std::shared_ptr<Tab> tab;
    {
        std::lock_guard lock(m_mutex);
        // The shared_ptr is copied so that the tab stays alive after the mutex is released, even
        // if it is closed while the event is handled.
        if (auto it = m_tabs.find(cdp_session); it != m_tabs.end()) tab = it->second;
    }
    if (!tab) return;
    if (method == "Fetch.requestPaused") {
        on_request_paused(tab, cdp_session, params);
        return;
    }
    if (method == "Target.attachedToTarget") {
        // A frame in another process or a worker of the tab: its requests are paused like the
        // tab's own before it is let run.
        const std::string child = params.value("sessionId", "");
        if (child.empty()) return;
        guard_target(tab, child, params.value("targetInfo", json::object()).value("targetId", ""));
        return;
    }
    if (method == "Target.detachedFromTarget") {
        const std::string child = params.value("sessionId", "");
        std::lock_guard lock(m_mutex);
        if (child != tab->cdp_session) m_tabs.erase(child);
        return;
    }
    // From here on the page's own state is updated. A child session sends load and network events
    // too, and counting those would end a navigation's wait early.
    if (cdp_session != tab->cdp_session) return;
    std::lock_guard lock(tab->mutex);
    if (method == "Page.loadEventFired") {
        ++tab->loads;
    } else if (method == "Page.frameStartedLoading") {
        // The top frame's id equals the target id, so frames that load inside the page do not mark
        // the tab as loading.
        if (params.value("frameId", "") == tab->target_id) {
            ++tab->starts;
            tab->loading = true;
        }
    } else if (method == "Page.frameStoppedLoading") {
        if (params.value("frameId", "") == tab->target_id) tab->loading = false;
    } else if (method == "Page.frameNavigated") {
        const json frame = params.value("frame", json::object());
        // A frame with a parent is an embedded one, and its address is not the tab's.
        if (!frame.contains("parentId")) tab->url = frame.value("url", tab->url);
    } else if (method == "Network.requestWillBeSent") {
        const std::string id = params.value("requestId", "");
        const json request = params.value("request", json::object());
        // A redirect hop arrives under the same request id. The entry is then overwritten with the
        // new address and start time, and the id is not listed twice.
        if (!tab->requests.contains(id)) tab->request_order.push_back(id);
        auto& entry = tab->requests[id];
        entry.url = request.value("url", "");
        entry.method = request.value("method", "GET");
        entry.started = params.value("timestamp", 0.0);
        // The 1001st request pushes out the oldest, from the map and the order list together so
        // that the two stay in step.
        if (tab->request_order.size() > max_entries) {
            tab->requests.erase(tab->request_order.front());
            tab->request_order.erase(tab->request_order.begin());
        }
    } else if (method == "Network.responseReceived") {
        if (auto it = tab->requests.find(params.value("requestId", "")); it != tab->requests.end()) {
            const int status = params.value("response", json::object()).value("status", 0);
            // Keeps the number within 16 bits. A missing status reads as 0 and leaves the field
            // unset, which is reported as null.
            if (status > 0 && status < 65536) it->second.status = static_cast<std::uint16_t>(status);
        }
    } else if (method == "Network.loadingFinished" || method == "Network.loadingFailed") {
        if (auto it = tab->requests.find(params.value("requestId", "")); it != tab->requests.end()) {
            const double finished = params.value("timestamp", 0.0);
            // Timestamps are in seconds: a start at 12.5 and an end at 12.75 give 250 ms. An end
            // before the start, or a start that was not recorded, leaves the duration unset.
            if (finished >= it->second.started && it->second.started > 0) {
                it->second.duration_ms = static_cast<std::uint64_t>((finished - it->second.started) * 1000.0);
            }
            // A failed load gets a duration but no size.
            if (method == "Network.loadingFinished") {
                it->second.size_bytes = static_cast<std::uint64_t>(params.value("encodedDataLength", 0.0));
            }
        }
    } else if (method == "Runtime.consoleAPICalled") {
        std::string text;
        // Joins the arguments with spaces, so console.log("a", 1) becomes "a 1". Objects arrive
        // without a value and are shown by their description, or by their type if there is none.
        for (const auto& arg : params.value("args", json::array())) {
            if (!text.empty()) text += ' ';
            if (auto v = arg.find("value"); v != arg.end()) {
                text += v->is_string() ? v->get<std::string>() : v->dump();
            } else {
                text += arg.value("description", arg.value("type", ""));
            }
        }
        json source = nullptr;
        const json frames = params.value("stackTrace", json::object()).value("callFrames", json::array());
        // Names the script at the top of the call stack as the source; without a stack or an
        // address it stays null.
        if (!frames.empty() && frames[0].contains("url") && !frames[0]["url"].get<std::string>().empty()) {
            source = frames[0]["url"];
        }
        if (tab->console.size() < max_entries) {
            tab->console.push_back({{"level", console_level(params.value("type", "log"))}, {"text", text}, {"source", source}});
        }
    }
    tab->cv.notify_all();
}

// Returns a shared owner or null, so a request that has found its session can finish even if the
// session is deleted meanwhile.
std::shared_ptr<HelperServer::Session> HelperServer::session(const std::string& id) {
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(id);
    return it == m_sessions.end() ? nullptr : it->second;
}

// Creates a blank tab, attaches to it and makes it the session's current one. It starts on
// about:blank so that request pausing is on before an address is loaded. On an error the text is
// returned and the session's tab list stays as it was.
std::expected<std::shared_ptr<HelperServer::Tab>, std::string>
HelperServer::open_tab(const std::shared_ptr<Session>& session) {
    auto target = m_browser->call("Target.createTarget", {{"url", "about:blank"}, {"browserContextId", session->context_id}}, "");
    if (!target) return std::unexpected(target.error());
    auto tab = std::make_shared<Tab>();
    tab->session = session;
    tab->target_id = target->value("targetId", "");
    auto attached = m_browser->call("Target.attachToTarget", {{"targetId", tab->target_id}, {"flatten", true}}, "");
    if (!attached) return std::unexpected(attached.error());
    tab->cdp_session = attached->value("sessionId", "");
    {
        std::lock_guard lock(m_mutex);
        // Entered before the domains are enabled, since enabling them starts the events that
        // on_event looks up here.
        m_tabs[tab->cdp_session] = tab;
        m_targets[tab->target_id] = tab;
    }
    for (const char* domain : {"Page.enable", "Network.enable", "Runtime.enable", "DOM.enable"}) {
        // Waits for each reply, unlike the posts in guard_target: a tab without these events could
        // not be followed, so a failure ends the opening.
        if (auto enabled = m_browser->call(domain, json::object(), tab->cdp_session); !enabled) {
            return std::unexpected(enabled.error());
        }
    }
    // Every request of the tab (documents, sub-resources, redirect hops) passes the origin
    // policy and the egress guard; so do those of its frames and workers once attached.
    auto fetch = m_browser->call("Fetch.enable", every_request_pattern(), tab->cdp_session);
    if (!fetch) return std::unexpected(fetch.error());
    auto attach = m_browser->call("Target.setAutoAttach", auto_attach_params(), tab->cdp_session);
    if (!attach) return std::unexpected(attach.error());
    // The tab becomes visible to other actions last, once its pausing and auto-attachment have
    // been confirmed.
    std::lock_guard lock(session->mutex);
    session->tabs.push_back(tab);
    session->current = tab;
    return tab;
}

namespace {

/// Waits for a navigation that an action may have started: a short window for it to begin,
/// then until the page stops loading.
void settle(HelperServer::Tab& tab, std::uint64_t starts_before, std::chrono::milliseconds start_window,
            std::chrono::milliseconds limit) {
    std::unique_lock lock(tab.mutex);
    // `starts_before` has to be read before the action, or a navigation that begins at once would
    // go unnoticed. A refusal also ends the wait.
    tab.cv.wait_for(lock, start_window, [&] { return tab.starts != starts_before || tab.blocked_url; });
    // Nothing began within the window, so the action did not navigate and there is no load to wait
    // for.
    if (tab.starts == starts_before) return;
    tab.cv.wait_for(lock, limit, [&] { return !tab.loading || tab.blocked_url; });
}

} // namespace

// Routes one checked request: the health probe, creating and deleting sessions, the guard's
// exchange and lastly the page actions, which go to route. Errors come back as replies with a JSON
// "error" field.
HelperReply HelperServer::handle(const HelperRequest& request) {
    if (request.method == "GET" && request.path == "/health") return reply(200, json{{"ok", true}});
    json body = json::object();
    // A missing body counts as an empty object, so that later lookups fall back to their defaults.
    if (!request.body.empty()) {
        body = json::parse(request.body, nullptr, false);
        if (body.is_discarded()) return error_reply(400, "body is not JSON");
    }
    if (request.path == "/sessions") {
        if (request.method != "POST") return error_reply(405, "method not allowed");
        // Built up completely before it enters m_sessions. A failure along the way returns 502,
        // and no request can have found a half-made session.
        auto created = std::make_shared<Session>();
        json params = {{"disposeOnDetach", false}};
        if (m_proxy) {
            auto settings = *m_proxy;
            // The callback lives in the proxy, which the session owns; a shared pointer here would
            // form a cycle and keep both alive for good.
            settings.vet = [this, weak = std::weak_ptr<Session>(created)](const ProxyTarget& target) {
                return vet_connection(weak, target);
            };
            auto proxy = EgressProxy::start(std::move(settings));
            if (!proxy) return error_reply(502, proxy.error());
            created->proxy = std::move(*proxy);
            params["proxyServer"] = created->proxy->address();
            // Chromium sends loopback addresses past a proxy by default. This entry takes that
            // exception away, so that pages reach localhost through the proxy as well.
            params["proxyBypassList"] = "<-loopback>";
        }
        auto context = m_browser->call("Target.createBrowserContext", params, "");
        if (!context) return error_reply(502, context.error());
        created->context_id = context->value("browserContextId", "");
        // A page's own downloads (an <a download>, an attachment) write nothing: only a
        // `download` operation opens a folder for one, inside the downloads folder.
        if (auto denied = deny_downloads(created->context_id); !denied)
            return error_reply(502, denied.error());
        {
            std::lock_guard lock(m_mutex);
            created->id = fmt::format("s{}", m_next_session++);
        }
        if (auto tab = open_tab(created); !tab) return error_reply(502, tab.error());
        std::lock_guard lock(m_mutex);
        m_sessions[created->id] = created;
        return reply(200, json{{"session_id", created->id}});
    }
    constexpr std::string_view prefix = "/sessions/";
    if (!request.path.starts_with(prefix)) return error_reply(404, "no such route");
    // "/sessions/s1/egress/answers" splits into id "s1" and action "egress/answers", because the
    // cut is made at the first slash alone. "/sessions/s1" gives an empty action, which is the
    // session itself.
    std::string rest = request.path.substr(prefix.size());
    const auto slash = rest.find('/');
    const std::string id = rest.substr(0, slash);
    const std::string action = slash == std::string::npos ? "" : rest.substr(slash + 1);
    auto found = session(id);
    if (!found) return error_reply(404, "unknown session");
    if (action.empty()) {
        if (request.method != "DELETE") return error_reply(405, "method not allowed");
        (void)m_browser->call("Target.disposeBrowserContext", {{"browserContextId", found->context_id}}, "");
        {
            std::lock_guard lock(m_mutex);
            m_sessions.erase(id);
            // Compares the owning session, so entries for frames, workers and opened windows of
            // its tabs go too.
            std::erase_if(m_tabs, [&](const auto& entry) { return entry.second->session.lock() == found; });
            found->closed = true;
            // Proxy connections blocked in vet_connection must be told before the map is cleared:
            // once their question is gone, no verdict or expiry could reach them. Questions from
            // the browser are simply dropped, as their context has already been disposed of.
            for (auto& [number, question] : found->questions) {
                if (!question.waiter) continue;
                question.waiter->decided = true;
                question.waiter->refusal = "the browser session is closing";
            }
            found->questions.clear();
            found->unasked.clear();
            found->questions_cv.notify_all();
            m_verdicts_cv.notify_all();
        }
        // Its connections may wait on this server; they end before the session can.
        std::lock_guard lock(found->mutex);
        // Done after the server's mutex is released, because the woken connections need it to
        // return from vet_connection.
        found->proxy.reset();
        return reply(200, json::object());
    }
    // Kept apart from route, which may first spend seconds returning the tab to about:blank; the
    // guard's verdicts must not wait for that.
    if (action.starts_with("egress/")) {
        if (request.method != "POST") return error_reply(405, "method not allowed");
        return egress_route(found, action, body);
    }
    // "state" is the one action read with GET; a GET on another action, or another method on
    // "state", is refused with 405.
    const bool is_get = action == "state";
    if ((request.method == "GET") != is_get) return error_reply(405, "method not allowed");
    return route(found, action, body);
}

// Runs one page action on the session's current tab. The shared helpers come first as lambdas that
// capture `tab` by reference, so when new_tab replaces it they work on the new tab. In most
// actions a failed browser call gives 502 and an element or option that cannot be found gives 422.
HelperReply HelperServer::route(const std::shared_ptr<Session>& session, const std::string& action, const json& body) {
    std::shared_ptr<Tab> tab;
    {
        std::lock_guard lock(session->mutex);
        tab = session->current;
    }
    if (!tab && action != "new_tab") return error_reply(409, "the session has no open tab");
    // A refused navigation leaves the tab on about:blank before anything else runs: the
    // browser may still be committing its error page, so the address is checked afterwards.
    auto go_blank = [&] {
        // Up to five rounds: go to about:blank, wait at most two seconds for the load, then ask
        // the browser for the real address. A load event alone proves little, since it may belong
        // to the error page still being committed.
        for (int attempt = 0; attempt < 5; ++attempt) {
            std::uint64_t loads_before = 0;
            {
                std::lock_guard lock(tab->mutex);
                loads_before = tab->loads;
            }
            (void)m_browser->call("Page.navigate", {{"url", "about:blank"}}, tab->cdp_session, 10s);
            {
                std::unique_lock lock(tab->mutex);
                tab->cv.wait_for(lock, 2s, [&] { return tab->loads != loads_before; });
            }
            auto info = m_browser->call("Target.getTargetInfo", {{"targetId", tab->target_id}}, "");
            if (info && info->value("targetInfo", json::object()).value("url", "") == "about:blank") break;
            std::this_thread::sleep_for(100ms);
        }
        std::lock_guard lock(tab->mutex);
        tab->blank_pending = false;
    };
    auto blank_if_refused = [&] {
        bool pending = false;
        {
            // The flag is copied and the lock released, because go_blank takes the same mutex
            // itself.
            std::lock_guard lock(tab->mutex);
            pending = tab->blank_pending;
        }
        if (pending) go_blank();
    };
    // A refusal can come after the previous action has returned, for example when a script
    // navigates later, so the check is made before every action and not just after a load.
    if (tab) blank_if_refused();
    auto fail = [](const std::string& message) { return error_reply(502, message); };
    // Maps a reference from the last snapshot to a DOM node id. "@e3" and "e3" mean the same; a
    // target that is not text, an unknown name or an element without a DOM node gives 422.
    auto resolve = [&](const json& target) -> std::expected<std::int64_t, HelperReply> {
        const std::string ref = target.is_string() ? target.get<std::string>() : "";
        std::string key = ref.starts_with('@') ? ref.substr(1) : ref;
        std::lock_guard lock(tab->mutex);
        auto it = tab->refs.find(key);
        if (it == tab->refs.end() || it->second == 0) {
            return std::unexpected(error_reply(422, fmt::format("element ref not resolvable: {}", ref)));
        }
        return it->second;
    };
    // Gets a script handle for a DOM node, which Runtime.callFunctionOn needs to use the element
    // as `this`.
    auto object_of = [&](std::int64_t backend_id) -> std::expected<std::string, std::string> {
        auto resolved = m_browser->call("DOM.resolveNode", {{"backendNodeId", backend_id}}, tab->cdp_session);
        if (!resolved) return std::unexpected(resolved.error());
        return resolved->value("object", json::object()).value("objectId", "");
    };
    // Runs a function with the element as `this`. `args` is a list in the protocol's form, such as
    // [{"value": "x"}], and the return value comes back as plain JSON under "result".
    auto call_on = [&](std::int64_t backend_id, const char* function, json args) -> std::expected<json, std::string> {
        auto object = object_of(backend_id);
        if (!object) return std::unexpected(object.error());
        return m_browser->call("Runtime.callFunctionOn",
                               {{"objectId", *object}, {"functionDeclaration", function}, {"arguments", std::move(args)},
                                {"awaitPromise", false}, {"returnByValue", true}},
                               tab->cdp_session);
    };
    // Why the session's proxy refuses `url`, if it does: it may refuse what the origin policy
    // lets through (an address the egress address guard refuses: "[::]", "LOCALHOST.", ...),
    // and the browser then shows the proxy's refusal as if it were the page.
    auto proxy_refusal = [&](const std::string& url) -> std::optional<std::string> {
        if (!session->proxy) return std::nullopt;
        const std::string scheme = qorva_base::to_ascii_lowercase(url.substr(0, url.find(':')));
        if (scheme != "http" && scheme != "https") return std::nullopt;
        return session->proxy->refusal_for(url);
    };
    // Taken before an action and handed to refused_load afterwards, so that refusals from earlier
    // actions are not blamed on this one. Without a proxy it is 0.
    auto refusals_now = [&]() -> std::uint64_t {
        return session->proxy ? session->proxy->refusal_count() : 0;
    };
    // A load the proxy refused when it looked the host's name up (an address it refuses, none at
    // all): the tab shows the proxy's answer, or an error page, in place of the page.
    auto refused_load =
        [&](std::uint64_t refusals_before,
            std::initializer_list<std::string_view> urls) -> std::optional<HelperReply> {
        if (!session->proxy) return std::nullopt;
        // Tried in the order given, and the first refused address is the one reported, so callers
        // put the address the tab ended on before the one they asked for.
        for (std::string_view url : urls) {
            if (auto refused = session->proxy->refused_since(refusals_before, url)) {
                go_blank();
                return reply(200, json{{"final_url", std::string(url)}, {"refused", *refused}});
            }
        }
        return std::nullopt;
    };
    // Asks the browser instead of using the tab's recorded address, and returns an empty string if
    // that fails.
    auto current_url = [&] {
        auto info = m_browser->call("Target.getTargetInfo", {{"targetId", tab->target_id}}, "");
        return info ? info->value("targetInfo", json::object()).value("url", std::string())
                    : std::string();
    };
    // Loads an address and reports where the tab ended up. A refusal is a 200 answer with the
    // refused address and, when known, the reason; 502 is kept for loads that failed otherwise.
    // The checks run from the earliest point of refusal to the latest: before sending, during the
    // load, then after redirects.
    auto navigate = [&](const std::string& url, bool wait) -> HelperReply {
        // A page the proxy refuses is refused here, before anything is requested, and the answer
        // says why, so that the caller reports the refusal rather than a loaded page.
        if (auto refused = proxy_refusal(url)) return reply(200, json{{"final_url", url}, {"refused", *refused}});
        std::uint64_t loads_before = 0;
        const std::uint64_t refusals_before = refusals_now();
        {
            // Clears the previous refusal and notes the load count before the navigation is sent,
            // so that the waits below react to this load alone.
            std::lock_guard lock(tab->mutex);
            tab->blocked_url.reset();
            tab->blocked_reason.clear();
            loads_before = tab->loads;
        }
        auto navigated = m_browser->call("Page.navigate", {{"url", url}}, tab->cdp_session, 55s);
        if (!navigated) return fail(navigated.error());
        std::unique_lock lock(tab->mutex);
        // A document refused while paused also fails with an error text. With `blocked_url` set it
        // is a refusal and is reported further down, not as a failed load.
        if (navigated->contains("errorText") && !tab->blocked_url) {
            // refused_load may call go_blank, which locks this mutex.
            lock.unlock();
            // A tunnel the proxy refused fails the load with an error of the browser's own.
            if (auto refused = refused_load(refusals_before, {url})) return *refused;
            return fail(fmt::format("navigation failed: {}", navigated->value("errorText", "")));
        }
        // A move within the same document, such as to "#part", has no loaderId and fires no load
        // event; waiting for one would cost the full 50 seconds.
        if (wait && !tab->blocked_url && navigated->contains("loaderId")) {
            tab->cv.wait_for(lock, 50s, [&] { return tab->loads != loads_before || tab->blocked_url; });
        }
        if (tab->blocked_url) {
            // Copied while locked, since blank_if_refused needs the mutex and later events may
            // change the fields.
            const std::string refused = *tab->blocked_url;
            const std::string reason = tab->blocked_reason;
            lock.unlock();
            blank_if_refused();
            // The egress guard's refusal is said as it is; the origin policy's is found again by
            // the caller from the address.
            if (!reason.empty()) return reply(200, json{{"final_url", refused}, {"refused", reason}});
            return reply(200, json{{"final_url", refused}});
        }
        lock.unlock();
        std::string final_url = current_url();
        if (final_url.empty()) final_url = url;
        // Where a redirect led: the proxy refused that hop and the tab shows its refusal.
        if (auto refused = proxy_refusal(final_url)) {
            go_blank();
            return reply(200, json{{"final_url", final_url}, {"refused", *refused}});
        }
        // The page's host failed the proxy's check of its certificate: the tab shows the proxy's
        // answer, not the page.
        if (auto unverified = session->proxy ? session->proxy->unverified_since(refusals_before, final_url) : std::nullopt) {
            go_blank();
            return reply(200, json{{"final_url", final_url}, {"refused", "not sent: " + *unverified}});
        }
        if (auto refused = refused_load(refusals_before, {final_url, url})) return *refused;
        return reply(200, json{{"final_url", final_url}});
    };
    // Call it right before an action that may navigate. Besides reading the counter it clears the
    // last refusal, which would otherwise end settle's wait at once.
    auto starts_now = [&] {
        std::lock_guard lock(tab->mutex);
        tab->blocked_url.reset();
        tab->blocked_reason.clear();
        return tab->starts;
    };

    if (action == "navigate") {
        if (!body.contains("url") || !body["url"].is_string()) return error_reply(400, "missing url");
        const std::string url = body["url"].get<std::string>();
        if (check_url_policy(m_policy, url).kind != OriginDecision::Kind::Allow) {
            // Refused before it starts; the answer names the address so the caller refuses too.
            return reply(200, json{{"final_url", url}});
        }
        return navigate(url, body.value("wait_until_loaded", true));
    }
    // Reads the accessibility tree, numbers its interactive elements and stores their DOM ids for
    // later actions. A page without nodes gives a bare WebArea, so the caller gets a tree either
    // way.
    if (action == "snapshot") {
        auto tree = m_browser->call("Accessibility.getFullAXTree", json::object(), tab->cdp_session);
        if (!tree) return fail(tree.error());
        const json nodes = tree->value("nodes", json::array());
        if (nodes.empty()) return reply(200, raw_aria_node_json(RawAriaNode{"WebArea", "", std::nullopt, false, false, {}}));
        // Holds pointers into `nodes`, which is const and outlives the tree building.
        std::map<std::string, const json*> by_id;
        for (const auto& node : nodes) by_id[node.value("nodeId", "")] = &node;
        // The first node of the reply is taken as the root, and the others are reached through its
        // child ids.
        auto root = build_node(by_id, nodes[0], "", 0);
        if (!root) return reply(200, raw_aria_node_json(RawAriaNode{"WebArea", "", std::nullopt, false, false, {}}));
        std::map<std::string, std::int64_t> refs;
        std::uint32_t counter = 0;
        collect_refs(*root, counter, refs);
        {
            std::lock_guard lock(tab->mutex);
            tab->refs = std::move(refs);
        }
        return reply(200, raw_aria_node_json(to_raw(*root)));
    }
    if (action == "read") {
        {
            std::unique_lock lock(tab->mutex);
            // Gives a running load up to 20 seconds to finish and then reads whatever is there, so
            // a page that keeps loading still yields its current HTML.
            tab->cv.wait_for(lock, 20s, [&] { return !tab->loading; });
        }
        // Depth 0 is enough, as just the root's node id is needed to ask for the outer HTML.
        auto document = m_browser->call("DOM.getDocument", {{"depth", 0}}, tab->cdp_session);
        if (!document) return fail(document.error());
        auto html = m_browser->call("DOM.getOuterHTML",
                                    {{"nodeId", document->value("root", json::object()).value("nodeId", 0)}},
                                    tab->cdp_session);
        if (!html) return fail(html.error());
        return reply(200, json{{"html", html->value("outerHTML", "")}});
    }
    if (action == "state") {
        auto info = m_browser->call("Target.getTargetInfo", {{"targetId", tab->target_id}}, "");
        if (!info) return fail(info.error());
        const json target = info->value("targetInfo", json::object());
        return reply(200, json{{"url", target.value("url", "")}, {"title", target.value("title", "")}});
    }
    if (action == "click") {
        auto node = resolve(body.value("target", json()));
        if (!node) return node.error();
        // Both counters are read before the click, because the navigation it starts may be over by
        // the time the call returns.
        const auto before = starts_now();
        const auto refusals_before = refusals_now();
        (void)m_browser->call("DOM.scrollIntoViewIfNeeded", {{"backendNodeId", *node}}, tab->cdp_session);
        // Calls the element's own click() and sends no mouse event, so whatever covers the element
        // on screen does not take the click.
        auto clicked = call_on(*node, "function(){this.click();}", json::array());
        if (!clicked) return fail(clicked.error());
        // A click that starts no navigation costs at most half a second here; one that does is
        // followed for up to 20 seconds.
        settle(*tab, before, 500ms, 20s);
        blank_if_refused();
        if (auto refused = refused_load(refusals_before, {current_url()})) return *refused;
        return reply(200, json::object());
    }
    if (action == "fill") {
        auto node = resolve(body.value("target", json()));
        if (!node) return node.error();
        // Focus comes first because Input.insertText types into whichever element has it.
        if (auto focused = m_browser->call("DOM.focus", {{"backendNodeId", *node}}, tab->cdp_session); !focused) {
            return fail(focused.error());
        }
        // Form fields keep their text in `value`, editable elements in `textContent`. Without this
        // step the new text would be added to the old.
        auto cleared = call_on(*node, "function(){if('value' in this){this.value='';}else{this.textContent='';}}", json::array());
        if (!cleared) return fail(cleared.error());
        auto typed = m_browser->call("Input.insertText", {{"text", body.value("text", "")}}, tab->cdp_session);
        if (!typed) return fail(typed.error());
        return reply(200, json::object());
    }
    if (action == "press") {
        const KeyInfo key = key_info(body.value("key", ""));
        const auto before = starts_now();
        const auto refusals_before = refusals_now();
        // A "keyDown" with text inserts the character, while "rawKeyDown" just reports the key.
        // Enter carries "\r" as its text, so it goes out as a keyDown; ArrowUp has none and goes
        // out raw.
        json down = {{"type", key.text.empty() ? "rawKeyDown" : "keyDown"}, {"key", key.key}, {"code", key.code},
                     {"windowsVirtualKeyCode", key.key_code}};
        if (!key.text.empty()) down["text"] = key.text;
        if (auto pressed = m_browser->call("Input.dispatchKeyEvent", down, tab->cdp_session); !pressed) return fail(pressed.error());
        (void)m_browser->call("Input.dispatchKeyEvent",
                              {{"type", "keyUp"}, {"key", key.key}, {"code", key.code}, {"windowsVirtualKeyCode", key.key_code}},
                              tab->cdp_session);
        // Handled like a click, since Enter in a form can submit it and load a new page.
        settle(*tab, before, 500ms, 20s);
        blank_if_refused();
        if (auto refused = refused_load(refusals_before, {current_url()})) return *refused;
        return reply(200, json::object());
    }
    if (action == "select") {
        auto node = resolve(body.value("target", json()));
        if (!node) return node.error();
        // Setting `value` from a script fires no events, so input and change are sent by hand for
        // the page's listeners. A select keeps a different value when no option matches, and the
        // final comparison turns that into the 422 below.
        auto selected = call_on(*node,
                                "function(v){this.value=v;this.dispatchEvent(new Event('input',{bubbles:true}));"
                                "this.dispatchEvent(new Event('change',{bubbles:true}));return this.value===v;}",
                                json::array({{{"value", body.value("value", "")}}}));
        if (!selected) return fail(selected.error());
        if (selected->value("result", json::object()).value("value", json(false)) != json(true)) {
            return error_reply(422, "no option with that value");
        }
        return reply(200, json::object());
    }
    if (action == "upload") {
        auto node = resolve(body.value("target", json()));
        if (!node) return node.error();
        // Just the path is sent; the browser opens the file itself, so the path must be valid
        // where the browser runs.
        auto set = m_browser->call("DOM.setFileInputFiles",
                                   {{"files", json::array({body.value("path", "")})}, {"backendNodeId", *node}},
                                   tab->cdp_session);
        if (!set) return fail(set.error());
        return reply(200, json::object());
    }
    // Fetches a file by navigating to it: downloads are opened for this context into a fresh
    // staging folder, the file is awaited there and then moved to its destination. Apart from this
    // window the session's downloads stay denied.
    if (action == "download") {
        const std::string url = body.value("url", "");
        const std::filesystem::path dest = body.value("dest_path", "");
        if (check_url_policy(m_policy, url).kind != OriginDecision::Kind::Allow) {
            return error_reply(403, fmt::format("download of {} refused by the origin policy", url));
        }
        // Staged beside the destination, inside the downloads folder: nothing is written
        // anywhere else, and the move into place is a rename.
        std::string staging_template = (dest.parent_path() / ".download-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself with a unique name and creates
        // the folder, which is why it gets the writable buffer.
        if (::mkdtemp(staging_template.data()) == nullptr)
            return fail("cannot create a staging directory");
        const std::filesystem::path staging = staging_template;
        {
            std::lock_guard lock(m_mutex);
            // Remembered so that the destructor can remove the folder if the server ends during
            // the download.
            m_staging.insert(staging);
        }
        // However the operation ends, downloads are denied again and the staging folder goes.
        struct Window {
            // Runs from the destructor and so covers the early returns below as well. Being
            // declared after the names it captures, it is destroyed before them.
            std::function<void()> close;
            ~Window() { close(); }
        } window{[&] {
            (void)deny_downloads(session->context_id);
            std::error_code ec;
            std::filesystem::remove_all(staging, ec);
            std::lock_guard lock(m_mutex);
            m_staging.erase(staging);
        }};
        // "allowAndName" stores the file under the download's id, so it is found as staging / guid
        // whatever name the server suggests.
        auto behaviour = m_browser->call("Browser.setDownloadBehavior",
                                         {{"behavior", "allowAndName"}, {"browserContextId", session->context_id},
                                          {"downloadPath", staging.string()}, {"eventsEnabled", true}},
                                         "");
        if (!behaviour) return fail(behaviour.error());
        // Ids that had already ended, in any session. The first ended id outside this set is taken
        // as the download started here.
        std::set<std::string> before;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& [guid, state] : m_downloads) before.insert(guid);
        }
        // The result of the navigation below is not looked at, since an address that turns into a
        // download ends its page load with an error; the download event tells the outcome.
        const auto refusals_before = refusals_now();
        (void)m_browser->call("Page.navigate", {{"url", url}}, tab->cdp_session, 55s);
        // The proxy refused the file's host when it looked it up: no download comes.
        if (auto refused = refused_load(refusals_before, {url})) return *refused;
        std::string guid;
        {
            std::unique_lock lock(m_mutex);
            m_downloads_cv.wait_for(lock, 50s, [&] {
                for (const auto& [g, state] : m_downloads) {
                    if (!before.contains(g)) {
                        guid = g;
                        return true;
                    }
                }
                return false;
            });
        }
        if (guid.empty() || m_downloads[guid] != "completed")
            return fail("download did not complete");
        std::error_code ec;
        std::filesystem::rename(staging / guid, dest, ec);
        // A rename can fail, for instance across file systems; the copy then writes the same file
        // and replaces one that is there. The staged original goes with its folder.
        if (ec) {
            std::filesystem::copy_file(staging / guid, dest, std::filesystem::copy_options::overwrite_existing, ec);
        }
        if (ec) return fail(fmt::format("cannot write {}: {}", dest.string(), ec.message()));
        return reply(200, json::object());
    }
    if (action == "screenshot") {
        // The image must reach the model whole: the Browser tool's result holds 50000
        // characters, and a cut inside the Base64 leaves no image. Too large, it is taken again
        // as JPEG at falling qualities, then scaled down, and the answer says the scale.
        constexpr std::size_t max_b64 = 49000;
        // Without options the whole page is captured, not just the visible part.
        const json opts = body.value("opts", json::object());
        const bool full_page = opts.value("full_page", true);
        // Any format other than "jpeg" is treated as png.
        std::string format = opts.value("format", "png") == "jpeg" ? "jpeg" : "png";
        json params = {{"format", format}, {"captureBeyondViewport", full_page}};
        auto shot = m_browser->call("Page.captureScreenshot", params, tab->cdp_session);
        if (!shot) return fail(shot.error());
        std::string data = shot->value("data", "");
        // The first picture is used as it is when it fits, and no "scale" in the answer means full
        // size.
        if (data.size() <= max_b64) return reply(200, json{{"b64", std::move(data)}, {"format", format}});

        auto metrics = m_browser->call("Page.getLayoutMetrics", json::object(), tab->cdp_session);
        if (!metrics) return fail(metrics.error());
        const json size = full_page ? metrics->value("cssContentSize", json::object())
                                    : metrics->value("cssVisualViewport", json::object());
        // The two size objects name their fields differently: the content size has width and
        // height, the visual viewport clientWidth and clientHeight.
        const double width = size.value("width", size.value("clientWidth", 0.0));
        const double height = size.value("height", size.value("clientHeight", 0.0));
        // The clip is given in page coordinates, so a view scrolled down by 800 starts at y = 800,
        // while a full page starts at the origin.
        const double left = full_page ? 0.0 : size.value("pageX", 0.0);
        const double top = full_page ? 0.0 : size.value("pageY", 0.0);
        if (width <= 0 || height <= 0) return fail("the page has no size to capture");
        format = "jpeg";
        double scale = 1.0;
        for (int attempt = 0; attempt < 30; ++attempt) {
            // Quality falls before size does. When the three tries fail, `data` holds the picture
            // at quality 40, whose length sets the next scale.
            for (int quality : {80, 60, 40}) {
                json again = {{"format", "jpeg"},
                              {"quality", quality},
                              {"captureBeyondViewport", full_page},
                              {"clip", {{"x", left}, {"y", top}, {"width", width}, {"height", height}, {"scale", scale}}}};
                shot = m_browser->call("Page.captureScreenshot", again, tab->cdp_session);
                if (!shot) return fail(shot.error());
                data = shot->value("data", "");
                if (data.size() <= max_b64) {
                    json answer = {{"b64", std::move(data)}, {"format", format}};
                    // Lets the caller convert positions in the picture back to page positions.
                    if (scale < 1.0) answer["scale"] = scale;
                    return reply(200, answer);
                }
            }
            // The data grows roughly with the area, the square of the scale, hence the root. With
            // 196000 characters sqrt(49000 / 196000) is 0.5, times 0.95 gives 0.475, and the scale
            // drops from 1 to 0.47. The upper bound of 0.9 keeps each round shrinking noticeably,
            // and the lower one of 0.3 stops one large picture from shrinking it too far.
            const double step = std::clamp(std::sqrt(static_cast<double>(max_b64) / static_cast<double>(data.size())) * 0.95,
                                           0.3, 0.9);
            scale = std::floor(scale * step * 100.0) / 100.0;
            // Rounded down to hundredths, the scale would reach 0 next, and a picture of no size
            // is useless.
            if (scale < 0.01) break;
        }
        return fail("the screenshot does not fit the tool's result even scaled down");
    }
    if (action == "wait_for") {
        const std::string selector = body.value("selector", "");
        // The caller gives up long before a day; the cap keeps the sum in range.
        const std::uint64_t wanted = std::min<std::uint64_t>(body.value("timeout_ms", std::uint64_t{0}), 86400000u);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wanted);
        for (;;) {
            // Fetched again in every round, because a navigation replaces the document and makes
            // old node ids invalid. A failure here just means another try.
            auto document = m_browser->call("DOM.getDocument", {{"depth", 0}}, tab->cdp_session);
            if (document) {
                auto found = m_browser->call(
                    "DOM.querySelector",
                    {{"nodeId", document->value("root", json::object()).value("nodeId", 0)}, {"selector", selector}},
                    tab->cdp_session);
                // An error from the query itself, such as a malformed selector, would not go away
                // by waiting, so it is returned at once.
                if (!found) return error_reply(400, found.error());
                if (found->value("nodeId", 0) != 0) return reply(200, json::object());
            }
            // Tested after the query, so a timeout of 0 still looks once.
            if (std::chrono::steady_clock::now() >= deadline) return error_reply(408, "selector did not match in time");
            std::this_thread::sleep_for(100ms);
        }
    }
    if (action == "network") {
        json entries = json::array();
        std::lock_guard lock(tab->mutex);
        // Lists requests in the order first seen. Fields whose event has not come yet, such as the
        // status of a running request, are null and not 0.
        for (const auto& id : tab->request_order) {
            const auto& r = tab->requests.at(id);
            entries.push_back({{"url", r.url}, {"method", r.method},
                               {"status", r.status ? json(*r.status) : json(nullptr)},
                               {"duration_ms", r.duration_ms ? json(*r.duration_ms) : json(nullptr)},
                               {"size_bytes", r.size_bytes ? json(*r.size_bytes) : json(nullptr)}});
        }
        return reply(200, json{{"entries", std::move(entries)}});
    }
    if (action == "console") {
        json entries;
        {
            std::lock_guard lock(tab->mutex);
            // Copied so that the proxy is asked without holding the tab's mutex. Assigning the
            // vector also makes `entries` an array when nothing was logged.
            entries = tab->console;
        }
        // What the session's proxy refused, after what the page logged.
        if (session->proxy) {
            for (const auto& refusal : session->proxy->refusals()) {
                // Tells apart three sources of refusal: the guard's verdict, a host the proxy
                // could not verify, and the proxy's own address rules.
                const std::string_view label = refusal.vetted       ? "egress denied"
                                               : refusal.unverified ? "not sent"
                                                                    : "blocked by the origin policy";
                entries.push_back({{"level", "error"},
                                   {"text", fmt::format("{}: {}: {}", label, refusal.target, refusal.reason)},
                                   {"source", nullptr}});
            }
        }
        return reply(200, json{{"entries", std::move(entries)}});
    }
    if (action == "new_tab") {
        auto opened = open_tab(session);
        if (!opened) return fail(opened.error());
        // Switches the lambdas above to the new tab. Without it navigate would load the address in
        // the old one.
        tab = *opened;
        if (body.contains("url") && body["url"].is_string()) {
            const std::string url = body["url"].get<std::string>();
            // Here a refused address gives 403, unlike the navigate action. By then the new tab is
            // already open and current, on about:blank.
            if (check_url_policy(m_policy, url).kind != OriginDecision::Kind::Allow || proxy_refusal(url)) {
                return error_reply(403, fmt::format("{} refused by the origin policy", url));
            }
            return navigate(url, true);
        }
        return reply(200, json::object());
    }
    if (action == "close_tab") {
        (void)m_browser->call("Target.closeTarget", {{"targetId", tab->target_id}}, "");
        {
            std::lock_guard lock(m_mutex);
            // Frames, workers and opened windows are registered under the same tab, so the removal
            // goes by tab and not by session id.
            std::erase_if(m_tabs, [&](const auto& entry) { return entry.second == tab; });
        }
        std::lock_guard lock(session->mutex);
        std::erase(session->tabs, tab);
        // The most recently opened tab left becomes current. With none left `current` is null, and
        // page actions get 409 until new_tab is called.
        session->current = session->tabs.empty() ? nullptr : session->tabs.back();
        return reply(200, json::object());
    }
    if (action == "back" || action == "forward") {
        auto history = m_browser->call("Page.getNavigationHistory", json::object(), tab->cdp_session);
        if (!history) return fail(history.error());
        // At entry 1 of three, back leads to 0 and forward to 2. Past either end nothing happens
        // and the answer is still 200.
        const int index = history->value("currentIndex", 0) + (action == "back" ? -1 : 1);
        const json entries = history->value("entries", json::array());
        if (index < 0 || index >= static_cast<int>(entries.size())) return reply(200, json::object());
        const auto before = starts_now();
        const auto refusals_before = refusals_now();
        auto moved = m_browser->call("Page.navigateToHistoryEntry", {{"entryId", entries[index].value("id", 0)}},
                                     tab->cdp_session);
        if (!moved) return fail(moved.error());
        // History moves get a full second to begin, twice what a click or key press gets.
        settle(*tab, before, 1000ms, 30s);
        blank_if_refused();
        if (auto refused = refused_load(refusals_before, {current_url()})) return *refused;
        return reply(200, json::object());
    }
    return error_reply(404, "no such route");
}

// Reads one HTTP/1.1 request, checks it and answers, then closes; a connection is not reused.
// Broken reads end it without an answer, while requests that can be read but not accepted get an
// error status.
void HelperServer::serve_connection(qorva_server::Connection& conn) {
    constexpr std::size_t max_line = 8192;
    // 4u << 20 is 4194304 bytes, or 4 MiB.
    constexpr std::size_t max_body = 4u << 20;
    conn.set_deadline(std::chrono::steady_clock::now() + 30s);
    auto respond = [&conn](const HelperReply& answer) {
        // The length is counted in bytes of the finished body, and "Connection: close" tells the
        // client not to send another request.
        const std::string head = fmt::format(
            "HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
            answer.status, answer.status < 300 ? "OK" : "Error", answer.body.size());
        (void)conn.write_all(head, answer.body);
        conn.finish();
    };
    std::string line;
    if (conn.read_line(line, max_line) != qorva_server::ReadStatus::Ok) return;
    const auto parts = qorva_base::split_whitespace(line);
    if (parts.size() != 3) return respond(error_reply(400, "bad request line"));
    HelperRequest request{std::string(parts[0]), std::string(parts[1]), {}};
    // The query string is dropped, as no route uses one and it would spoil the exact path
    // comparisons.
    if (auto query = request.path.find('?'); query != std::string::npos) request.path.resize(query);
    std::optional<std::string> host;
    std::optional<std::string> authorization;
    bool origin = false;
    std::string content_type;
    std::size_t length = 0;
    for (int count = 0;; ++count) {
        // Allows 100 fields plus the blank line that ends them; with a 101st field the loop comes
        // round once more and answers 431.
        if (count > 100) return respond(error_reply(431, "too many header fields"));
        if (conn.read_line(line, max_line) != qorva_server::ReadStatus::Ok) return;
        std::string_view field = line;
        while (!field.empty() && (field.back() == '\n' || field.back() == '\r')) field.remove_suffix(1);
        if (field.empty()) break;
        const auto colon = field.find(':');
        if (colon == std::string_view::npos) return respond(error_reply(400, "bad header field"));
        const std::string name = qorva_base::to_ascii_lowercase(field.substr(0, colon));
        const std::string value(qorva_base::trim(field.substr(colon + 1)));
        if (name == "host") {
            // Two Host fields would leave it open which one the check below has judged.
            if (host) return respond(error_reply(400, "repeated Host"));
            host = value;
        } else if (name == "authorization") {
            authorization = value;
        } else if (name == "origin") {
            origin = true;
        } else if (name == "content-type") {
            content_type = qorva_base::to_ascii_lowercase(value);
        } else if (name == "content-length") {
            std::size_t parsed = 0;
            const auto result = std::from_chars(value.data(), value.data() + value.size(), parsed);
            // The whole value must be digits that fit: "12x" stops before the end, "-1" and an
            // empty value do not parse, and too large a number sets the error code.
            if (result.ec != std::errc() || result.ptr != value.data() + value.size()) {
                return respond(error_reply(400, "bad Content-Length"));
            }
            length = parsed;
        } else if (name == "transfer-encoding") {
            // Bodies are read by length alone, so chunked transfer is refused and the client is
            // told to send a length.
            return respond(error_reply(411, "length required"));
        }
    }
    static const qorva_server::HostGuard guard = qorva_server::HostGuard::loopback_and("");
    // A page in a browser sends an Origin header; a rebound DNS name sends its own Host.
    if (!host || !guard.host_allowed(*host) || origin) return respond(error_reply(403, "forbidden"));
    // Checked against the announced length, before any of the body is read into memory.
    if (length > max_body) return respond(error_reply(413, "body too large"));
    if (length > 0 && conn.read_exact(request.body, length) != qorva_server::ReadStatus::Ok) return;
    // The health probe needs no token, but it has passed the Host and Origin checks above like any
    // other request.
    if (!(request.method == "GET" && request.path == "/health")) {
        if (!qorva_server::bearer_matches(authorization ? std::optional<std::string_view>(*authorization) : std::nullopt,
                                          m_token)) {
            return respond(error_reply(401, "unauthorized"));
        }
        // Browsers cannot send this content type to another origin from a plain form, so asking
        // for it keeps simple form posts out. An empty body needs no type.
        if (!request.body.empty() && !content_type.starts_with("application/json")) {
            return respond(error_reply(415, "JSON bodies only"));
        }
    }
    respond(handle(request));
}

} // namespace qorva_browser
