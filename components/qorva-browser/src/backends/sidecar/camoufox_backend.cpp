/*
 * Carries out browser operations by posting JSON over HTTP to a helper process and turning its
 * answers into results or errors. A session is opened first, which may start the helper through
 * the supervisor, and its id then forms the path of later requests. All of them go through send,
 * which checks who listens before anything leaves. Beside this, a session can have a desk: a
 * polling thread queues the helper's questions about page requests, and attend takes them off the
 * queue, asks the caller's decider and posts the verdicts. Closing a session or destroying the
 * backend stops its poller.
 */
#include <qorva_browser/backends/sidecar/camoufox_backend.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_browser/aria/snapshot.hpp>
#include <qorva_browser/helper/token.hpp>
#include <qorva_browser/readability/extract.hpp>
#include <qorva_browser/supervisor/listener_owner.hpp>

#include <qorva_base/env.hpp>
#include <qorva_egress/status_text.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/reader.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <condition_variable>
#include <deque>
#include <thread>

namespace qorva_browser {

namespace {

// Looked up by op.index(), so the order must match the alternatives of BrowserOp: index 3 gives
// "/click". An alternative added or moved there needs the same change here, or operations go to
// the wrong route.
constexpr std::array<std::string_view, 18> generic_paths = {
    "", "", "", "/click", "/fill", "/press", "/select", "/upload", "/download", "/screenshot",
    "", "/wait_for", "/network", "/console", "/new_tab", "/close_tab", "/back", "/forward"};

// A status without a known reason keeps its number, as in "599 <unknown status code>", so an error
// text does not end in a bare gap.
std::string status_text(int status) {
    const auto reason = qorva_egress::canonical_reason(status);
    return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

// A missing key, a value that is not a string and a body that is not an object all give an empty
// string, so callers cannot tell these cases from empty text.
std::string text_member(const nlohmann::json& value, const char* key) {
    if (value.is_object()) {
        if (auto it = value.find(key); it != value.end() && it->is_string()) return it->get<std::string>();
    }
    return {};
}

/// The helper's answer that it refused the page a load led to (its proxy would not fetch it):
/// `{"final_url": …, "refused": reason}`.
std::optional<BrowserError> refused_page(const nlohmann::json& body) {
    if (!body.is_object()) return std::nullopt;
    const auto refused = body.find("refused");
    if (refused == body.end() || !refused->is_string()) return std::nullopt;
    // A missing final_url leaves the address empty; the refusal itself still stands.
    return BrowserError::policy_denied(text_member(body, "final_url"), refused->get<std::string>());
}

// Reads the number at 64 bits and compares before narrowing, so one too large counts as absent
// instead of wrapping: 70000 for a 16-bit status gives nullopt, not 4464. Negative numbers and
// fractions count as absent too.
template <class T>
std::optional<T> unsigned_member(const nlohmann::json& entry, const char* key) {
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto value = it->get<std::uint64_t>();
    if (value > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(value);
}

/// The helper's answers to screenshot, network_log and console carry their data; a helper that
/// sends none gets the plain "ok".
BrowserResult generic_result(const BrowserOp& op, const std::string& body) {
    // With exceptions off, broken text parses to a discarded value, which is not an object and so
    // ends in the plain Ok.
    auto value = nlohmann::json::parse(body, nullptr, false);
    if (!value.is_object()) return result::Ok{};
    if (std::holds_alternative<op::Screenshot>(op)) {
        auto b64 = value.find("b64");
        auto format = value.find("format");
        if (b64 == value.end() || !b64->is_string() || format == value.end() || !format->is_string()) return result::Ok{};
        std::optional<double> scale;
        if (auto it = value.find("scale"); it != value.end() && it->is_number()) scale = it->get<double>();
        return result::Screenshot{b64->get<std::string>(), format->get<std::string>(), scale};
    }
    const auto entries = value.find("entries");
    if (entries == value.end() || !entries->is_array()) return result::Ok{};
    if (std::holds_alternative<op::NetworkLog>(op)) {
        result::Network out;
        for (const auto& entry : *entries) {
            // One malformed entry is passed over without losing the rest of the log.
            if (!entry.is_object()) continue;
            out.entries.push_back({text_member(entry, "url"), text_member(entry, "method"),
                                   unsigned_member<std::uint16_t>(entry, "status"),
                                   unsigned_member<std::uint64_t>(entry, "duration_ms"),
                                   unsigned_member<std::uint64_t>(entry, "size_bytes")});
        }
        return out;
    }
    // execute calls this for three operations; the other two have returned by now, so what is left
    // is the console.
    result::Console out;
    for (const auto& entry : *entries) {
        if (!entry.is_object()) continue;
        ConsoleEntry item;
        // An unknown or missing level name counts as Log, so the line itself is kept.
        item.level = console_level_from_name(text_member(entry, "level")).value_or(ConsoleLevel::Log);
        item.text = text_member(entry, "text");
        if (auto source = entry.find("source"); source != entry.end() && source->is_string()) {
            item.source = source->get<std::string>();
        }
        out.entries.push_back(std::move(item));
    }
    return out;
}

/// How long one fetch of the helper's questions waits for one to come.
constexpr std::uint64_t question_wait_ms = 20000;

} // namespace

// Shared between one poller, which adds questions, and the attend calls, which take them. It is
// held by shared_ptr so that an attend still running keeps it alive after stop_desk has taken it
// off the map. The thread must be joined before the desk goes, since destroying a joinable
// std::thread ends the program.
struct CamoufoxBackend::Desk {
    struct Question {
        std::uint64_t id = 0;
        std::string method;
        std::string url;
        /// When the helper stops waiting for the answer (and refuses the request itself).
        std::chrono::steady_clock::time_point deadline;
    };
    // Guards the queue. The condition variable is signalled both when questions come in and when
    // the operation being attended ends.
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Question> waiting;
    // Cancels the poller's request in flight as well as its pause, so that joining it need not sit
    // out a full question wait.
    qorva_runtime::CancelToken stop;
    std::thread poller;
};

// Can be called again for the same session: a second call finds the entry and leaves the running
// poller alone. The check and the entry share one lock, so two callers at once cannot start two
// pollers.
void CamoufoxBackend::start_desk(const std::string& session_id) {
    auto desk = std::make_shared<Desk>();
    {
        std::lock_guard lock(m_desks_mutex);
        if (m_desks.contains(session_id)) return;
        m_desks[session_id] = desk;
    }
    // From the session's first call on, the questions are fetched all along, between calls too,
    // so that they are at hand when a call comes; only a call answers them (see attend), and the
    // helper refuses those that wait past its limit.
    desk->poller = qorva_base::start_thread_or_throw([this, desk, path = "/sessions/" + session_id + "/egress/questions"] {
        using namespace std::chrono_literals;
        while (!desk->stop.is_cancelled()) {
            // The helper is asked to hold the request for up to 20 seconds, well inside the
            // client's total limit of 90, so a quiet spell does not count as a failure.
            auto answer = send("POST", path, nlohmann::json{{"wait_ms", question_wait_ms}}, desk->stop);
            if (desk->stop.is_cancelled()) return;
            if (answer && answer->status == 404) return; // the session, or the route, is gone
            // After a failure the loop pauses, so that a helper that is down is not asked in a
            // tight loop.
            if (!answer || answer->status != 200) {
                (void)qorva_runtime::sleep_for(250ms, desk->stop);
                continue;
            }
            auto value = nlohmann::json::parse(answer->body, nullptr, false);
            const auto questions = value.is_object() ? value.find("questions") : value.end();
            if (!value.is_object() || questions == value.end() || !questions->is_array()) continue;
            const auto now = std::chrono::steady_clock::now();
            std::lock_guard lock(desk->mutex);
            for (const auto& question : *questions) {
                const auto id = question.is_object() ? question.find("id") : question.end();
                // Without a usable id a verdict could not be matched to its question, so such an
                // entry is skipped.
                if (!question.is_object() || id == question.end() || !id->is_number_unsigned()) continue;
                // The helper sends the time left rather than a clock time, so the deadline is set
                // on this process's steady clock: 5000 becomes now plus five seconds. A missing
                // value becomes 0, the deadline then equals now, and the erase below drops the
                // question at once.
                const auto left = std::chrono::milliseconds(unsigned_member<std::uint32_t>(question, "wait_ms_left").value_or(0));
                desk->waiting.push_back(
                    {id->get<std::uint64_t>(), text_member(question, "method"), text_member(question, "url"), now + left});
            }
            // Between calls nothing is answered; what the helper has refused meanwhile is dropped.
            std::erase_if(desk->waiting, [&](const Desk::Question& waiting) { return waiting.deadline <= now; });
            desk->cv.notify_all();
        }
    });
}

// The desk leaves the map under the lock, but is cancelled and joined outside it, so that other
// sessions need not wait for this poller to end. A session without a desk is left as it is.
void CamoufoxBackend::stop_desk(const std::string& session_id) {
    std::shared_ptr<Desk> desk;
    {
        std::lock_guard lock(m_desks_mutex);
        auto it = m_desks.find(session_id);
        if (it == m_desks.end()) return;
        desk = std::move(it->second);
        m_desks.erase(it);
    }
    // Cancel has to come before join: the poller otherwise loops on until it is told that the
    // session is gone.
    desk->stop.cancel();
    if (desk->poller.joinable()) desk->poller.join();
}

// The lookup is made afresh after the start, because another thread may stop the desk in between.
// That case gives nullptr, which attend handles.
std::shared_ptr<CamoufoxBackend::Desk> CamoufoxBackend::desk(const std::string& session_id) {
    start_desk(session_id);
    std::lock_guard lock(m_desks_mutex);
    auto it = m_desks.find(session_id);
    return it == m_desks.end() ? nullptr : it->second;
}

CamoufoxBackend::~CamoufoxBackend() {
    // The ids are copied first because stop_desk locks the same mutex and erases from the map,
    // which would break a loop over it. The pollers use this object through send, so they have to
    // be joined before its members go.
    std::vector<std::string> ids;
    {
        std::lock_guard lock(m_desks_mutex);
        for (const auto& [id, desk] : m_desks) ids.push_back(id);
    }
    for (const auto& id : ids) stop_desk(id);
}

// Blocks while an operation runs elsewhere, and returns once `until` is cancelled or the deadline
// passes. The decider runs on the calling thread with no lock held, so it may take its time while
// the poller goes on queueing.
void CamoufoxBackend::attend(const std::string& session_id, const PageRequestDecider& decide,
                             const qorva_runtime::CancelToken& until, std::chrono::steady_clock::time_point deadline) {
    auto found = desk(session_id);
    // With no desk there is nothing to answer, but the call still lasts as long as it otherwise
    // would.
    if (!found) {
        (void)until.wait_until(deadline);
        return;
    }
    // The lock is taken before notifying so that a cancel cannot fall between the waiter's check
    // of its condition and its going to sleep, where the wake-up would be lost.
    auto wake = until.on_cancel([found] {
        std::lock_guard lock(found->mutex);
        found->cv.notify_all();
    });
    const std::string path = "/sessions/" + session_id + "/egress/answers";
    // What waits when the operation ends is answered too, so that every call, however short,
    // answers what the pages asked before it ended.
    for (bool last = false; !last;) {
        std::deque<Desk::Question> batch;
        {
            std::unique_lock lock(found->mutex);
            const auto ready = [&] { return !found->waiting.empty() || until.is_cancelled(); };
            // The largest time point stands for no deadline. It takes the untimed wait and so
            // stays out of the clock arithmetic in wait_until, where it could overflow.
            if (deadline == std::chrono::steady_clock::time_point::max()) {
                found->cv.wait(lock, ready);
            } else if (!found->cv.wait_until(lock, deadline, ready)) {
                // wait_until returns the condition's own value, so this point is reached only with
                // an empty queue and no cancel; questions that are there at the deadline are still
                // handled.
                return;
            }
            // Read under the same lock as the swap, so a question queued before the cancel was
            // seen is in this final batch.
            last = until.is_cancelled();
            // Emptying the queue in one step keeps the lock short and gives a question to one
            // attend call only.
            batch.swap(found->waiting);
        }
        // One the helper has refused already is not put to the user.
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(batch, [&](const Desk::Question& question) { return question.deadline <= now; });
        // This still runs the loop's own test, so an empty batch after the cancel ends the loop
        // instead of waiting again.
        if (batch.empty()) continue;
        // The verdicts of a batch go out together once the last is decided, so a slow decision
        // holds up the others. The post uses a token that is never cancelled, because the final
        // batch is sent after `until` has been.
        nlohmann::json answers = nlohmann::json::array();
        for (const auto& question : batch) {
            qorva_egress::Request request;
            request.method = question.method.empty() ? "GET" : question.method;
            request.url = question.url;
            const auto verdict = decide(request);
            if (verdict.allowed()) {
                answers.push_back({{"id", question.id}, {"allow", true}});
            } else {
                answers.push_back({{"id", question.id}, {"allow", false}, {"reason", *verdict.refusal()}});
            }
        }
        // Unanswered, the helper refuses them when their time is up.
        (void)send("POST", path, nlohmann::json{{"answers", std::move(answers)}}, qorva_runtime::CancelToken::never());
    }
}

// A variable that is set but empty counts as unset.
std::string default_sidecar_base_url() {
    if (auto url = qorva_base::get_env("QUORVEL_BROWSER_SIDECAR_URL"); url && !url->empty()) return *url;
    return "http://127.0.0.1:9377";
}

qorva_egress::EgressClient build_sidecar_client(const std::optional<BrowserPolicy>& policy) {
    auto builder = qorva_egress::EgressClient::builder();
    builder.pool_idle_timeout(std::chrono::seconds(5))
        .connect_timeout(std::chrono::seconds(10))
        .total_timeout(std::chrono::seconds(90));
    if (policy) {
        // The callback holds its own copy of the policy, because the client lives on after the
        // reference passed in here.
        builder.redirect(qorva_egress::RedirectPolicy::custom(
            [copy = *policy](const qorva_egress::RedirectAttempt& attempt) { return check_redirect(copy, attempt); }));
    }
    if (auto client = builder.build()) return std::move(*client);
    return qorva_egress::EgressClient::make_default();
}

// The client is built from m_policy, not from the parameter, which has been moved out by then.
// This relies on m_policy being declared before m_client, since members are initialised in
// declaration order.
CamoufoxBackend::CamoufoxBackend(std::string base_url, std::optional<BrowserPolicy> policy,
                                 std::shared_ptr<SidecarSupervisor> supervisor)
    : m_base_url(std::move(base_url)), m_policy(std::move(policy)), m_client(build_sidecar_client(m_policy)),
      m_supervisor(std::move(supervisor)) {
    if (!m_base_url.empty() && m_base_url.back() == '/') m_base_url.pop_back();
}

HelperLaunch CamoufoxBackend::helper_launch() const {
    HelperLaunch launch;
    launch.program = default_helper_program();
    std::uint16_t port = 9377;
    // The helper has to listen where send will look for it: a base address ending in :9400 gives
    // "--port 9400". An address that does not parse keeps 9377, the port of the default address.
    if (auto url = qorva_egress::Url::parse(m_base_url)) port = url->port_or_default();
    launch.args = {"--port", std::to_string(port)};
    if (m_policy) {
        launch.args.push_back("--policy");
        launch.args.push_back(policy_to_json(*m_policy));
    }
    return launch;
}

// An answer with any HTTP status is a success here; callers judge the status themselves. The error
// kinds matter too, since open_session starts the helper on Network but not on Backend or
// Cancelled.
std::expected<CamoufoxBackend::Answer, BrowserError>
CamoufoxBackend::send(const std::string& method, const std::string& path, const std::optional<nlohmann::json>& body,
                      const qorva_runtime::CancelToken& cancel) const {
    const std::string address = path.starts_with('/') ? m_base_url + path : m_base_url + "/" + path;
    // Any user may listen at a free loopback port: the token and the request go only to a
    // listener of the user's own, and none there yet means the helper is not running.
    const auto own = check_url_listener(m_base_url);
    // A failed check is a Backend error, so it does not lead to a launch; an address where nothing
    // listens is a Network error, which can.
    if (!own) return std::unexpected(BrowserError::backend(own.error()));
    if (*own == Listener::None) return std::unexpected(BrowserError::network("nothing listens at " + m_base_url));
    auto request = m_client.request(method, address);
    if (auto token = load_or_create_helper_token()) request.bearer_auth(*token);
    if (body) request.json(*body);
    auto response = request.send(cancel);
    if (!response) {
        if (response.error().kind() == qorva_egress::EgressError::Kind::Cancelled) return std::unexpected(BrowserError::cancelled());
        return std::unexpected(BrowserError::network(response.error().display()));
    }
    return Answer{response->status, std::move(response->body)};
}

// Asks for a session and, when nothing answers, starts the helper and asks once more. A second
// failure is returned as it is.
std::expected<std::string, BrowserError> CamoufoxBackend::open_session(bool persistent_profile) {
    const nlohmann::json body = {{"persistent_profile", persistent_profile}};
    const auto never = qorva_runtime::CancelToken::never();
    auto answer = send("POST", "/sessions", body, never);
    bool launched = false;
    // A helper that answers with an error status is running, so it is not started again; neither
    // is one for which no supervisor was given.
    if (!answer && answer.error().kind() == BrowserError::Kind::Network && m_supervisor) {
        // Nothing answers at the helper's address: start it, then ask again.
        if (auto started = m_supervisor->ensure_helper(helper_launch(), never); !started) {
            // Both texts are kept: why the first request failed and why the start did.
            return std::unexpected(BrowserError::network(answer.error().detail() + "; " + started.error()));
        }
        launched = true;
        answer = send("POST", "/sessions", body, never);
    }
    if (!answer) return std::unexpected(answer.error());
    if (answer->status < 200 || answer->status > 299) {
        return std::unexpected(BrowserError::backend("open_session HTTP " + status_text(answer->status)));
    }
    auto value = qorva_json::parse(answer->body);
    if (!value) return std::unexpected(BrowserError::backend("open_session json: " + value.error().display()));
    // An answer that is valid JSON but names no session still succeeds, under this fixed id.
    std::string id = "camoufox-sess";
    if (value->is_object()) {
        if (auto it = value->find("session_id"); it != value->end() && it->is_string()) id = it->get<std::string>();
    }
    // Recorded only for a helper the supervisor has just started or has a process id for, not for
    // one that was running on its own.
    if (m_supervisor && (launched || m_supervisor->helper_pid() != 0)) m_supervisor->record_session(id);
    return id;
}

// The poller is stopped first, so that it does not go on asking about a session being deleted. The
// status is not looked at: a 404 for a session already gone counts as closed, and only a failed
// request is an error.
std::expected<void, BrowserError> CamoufoxBackend::close_session(const std::string& session_id) {
    stop_desk(session_id);
    auto answer = send("DELETE", "/sessions/" + session_id, std::nullopt, qorva_runtime::CancelToken::never());
    if (!answer) return std::unexpected(answer.error());
    return {};
}

// Operations that need their own request body or reading of the answer have a branch; the rest
// share one path through generic_paths. Throughout, a failed request is reported first, then a
// status outside 200 to 299, and only then is the body read.
std::expected<BrowserResult, BrowserError>
CamoufoxBackend::execute(const std::string& session_id, BrowserOp op, const qorva_runtime::CancelToken& cancel) {
    const std::string base = "/sessions/" + session_id;
    auto fail_status = [](std::string_view method, const std::string& path, int status) {
        return std::unexpected(BrowserError::backend(fmt::format("{} {} HTTP {}", method, path, status_text(status))));
    };
    auto ok_status = [](int status) { return status >= 200 && status <= 299; };

    if (auto* navigate = std::get_if<op::Navigate>(&op)) {
        const std::string path = base + "/navigate";
        auto answer = send("POST", path, nlohmann::json{{"url", navigate->url}, {"wait_until_loaded", navigate->wait_until_loaded}},
                           cancel);
        if (!answer) return std::unexpected(answer.error());
        if (!ok_status(answer->status)) return fail_status("POST", path, answer->status);
        auto value = qorva_json::parse(answer->body);
        const nlohmann::json body = value ? std::move(*value) : nlohmann::json(nullptr);
        // Comes before the policy check, so a load the helper refused is reported with the
        // helper's own reason.
        if (auto refused = refused_page(body)) return std::unexpected(std::move(*refused));
        // Redirects can lead away from the address asked for, so the one the page ended at is
        // checked as well. Deny becomes a denial with the policy's text, Ask a suspension that
        // names the final address.
        if (m_policy && body.is_object()) {
            if (auto it = body.find("final_url"); it != body.end() && it->is_string()) {
                const std::string final_url = it->get<std::string>();
                auto decision = check_url_policy(*m_policy, final_url);
                if (decision.kind == OriginDecision::Kind::Deny) {
                    return std::unexpected(BrowserError::policy_denied(final_url, "post-redirect final_url: " + decision.text));
                }
                if (decision.kind == OriginDecision::Kind::Ask) {
                    return std::unexpected(BrowserError::policy_suspended(final_url));
                }
            }
        }
        return result::Ok{};
    }
    if (std::holds_alternative<op::Snapshot>(op)) {
        const std::string path = base + "/snapshot";
        auto answer = send("POST", path, nlohmann::json::object(), cancel);
        if (!answer) return std::unexpected(answer.error());
        if (!ok_status(answer->status)) return fail_status("POST", path, answer->status);
        auto root = read_raw_aria_node(answer->body);
        if (!root) return std::unexpected(BrowserError::backend(fmt::format("POST {} json: {}", path, root.error().display())));
        AriaSnapshot snapshot;
        {
            std::lock_guard lock(m_counter_mutex);
            // The counter is shared by the sessions of this backend, so it is raised under a lock
            // and two snapshots taken at once get different ids.
            snapshot.snapshot_id = ++m_snapshot_counter;
        }
        // Starts from zero for each snapshot, so the count belongs to that snapshot alone.
        std::uint32_t counter = 0;
        render_aria_tree(*root, 0, snapshot.text, snapshot.nodes, counter);
        return result::Snapshot{std::move(snapshot)};
    }
    if (auto* read = std::get_if<op::Read>(&op)) {
        const std::string path = base + "/read";
        auto answer = send("POST", path, nlohmann::json{{"mode", read_mode_name(read->mode)}}, cancel);
        if (!answer) return std::unexpected(answer.error());
        if (!ok_status(answer->status)) return fail_status("POST", path, answer->status);
        auto value = qorva_json::parse(answer->body);
        if (!value) return std::unexpected(BrowserError::backend(fmt::format("POST {} json: {}", path, value.error().display())));
        // The mode is used twice, by the helper and by the extraction here. An answer without
        // "html" is read as an empty page, while one that is not JSON has failed above.
        return result::Read{extract_main_content(text_member(*value, "html"), read->mode)};
    }
    if (std::holds_alternative<op::GetState>(op)) {
        const std::string path = base + "/state";
        auto answer = send("GET", path, std::nullopt, cancel);
        if (!answer) return std::unexpected(answer.error());
        if (!ok_status(answer->status)) return fail_status("GET", path, answer->status);
        auto value = qorva_json::parse(answer->body);
        if (!value) return std::unexpected(BrowserError::backend(fmt::format("GET {} json: {}", path, value.error().display())));
        return result::State{text_member(*value, "url"), text_member(*value, "title")};
    }

    // Safe to index only while generic_paths has an entry for each alternative of BrowserOp.
    const std::string path = base + std::string(generic_paths[op.index()]);
    auto answer = send("POST", path, write_browser_op(op), cancel);
    if (!answer) return std::unexpected(answer.error());
    if (!ok_status(answer->status)) return fail_status("POST", path, answer->status);
    // An operation that loaded a page (a click that navigates, a new tab's address, a download)
    // the helper's proxy refused.
    if (auto value = qorva_json::parse(answer->body); value) {
        if (auto refused = refused_page(*value)) return std::unexpected(std::move(*refused));
    }
    if (std::holds_alternative<op::Screenshot>(op) || std::holds_alternative<op::NetworkLog>(op) ||
        std::holds_alternative<op::Console>(op)) {
        return generic_result(op, answer->body);
    }
    // For the remaining operations a good status without a refusal is the whole result, so their
    // body may be empty or not JSON.
    return result::Ok{};
}

} // namespace qorva_browser
