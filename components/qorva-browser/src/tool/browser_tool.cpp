/*
 * Runs one browser operation per tool call and returns its outcome as JSON. execute_with_context
 * parses the op, confines local file paths to the downloads root, asks the origin policy and the
 * optional egress policy about the target, finds or opens the session for the sub-agent, and only
 * then hands the op to the backend on a separate thread. Meanwhile the calling thread answers the
 * page's own requests through attend until a result, a cancel or the time limit ends the wait.
 * m_sessions, guarded by m_mutex, maps sub-agent keys to session ids, and the destructor ends
 * those sessions through the supervisor.
 */
#include <qorva_browser/tool/browser_tool.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_browser/backends/sidecar/camoufox_backend.hpp>
#include <qorva_browser/helper/token.hpp>
#include <qorva_browser/supervisor/supervisor.hpp>

#include <qorva_base/text.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_tools/framework/path_guard.hpp>
#include <qorva_tools/framework/shared_tool.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

namespace qorva_browser {

namespace {

constexpr std::string_view setup_hint =
    "Browser tool is disabled by default. Add allowed domains to your config.toml to enable it:\n"
    "\n"
    "[browser.policy]\n"
    "# Allow specific domains (glob patterns supported)\n"
    "allowed_origins = [\"example.com\", \"*.example.org\"]\n"
    "\n"
    "Alternatively, set default_action = \"allow\" to permit all origins (not recommended \u2014 exposes SSRF risk).";

void write_optional_uint(qorva_json::Writer& writer, const std::optional<std::uint64_t>& value) {
    if (value) {
        writer.write_uint(*value);
    } else {
        writer.write_null();
    }
}

/// The first ancestor of `path` (itself included) that exists, canonical, and the components
/// walked past to reach it.
std::optional<std::pair<std::filesystem::path, std::filesystem::path>> real_prefix(const std::filesystem::path& path) {
    // With /dl present but neither /dl/new nor a.txt in it, canonical fails twice for
    // /dl/new/a.txt and walked holds a.txt, then new. Reading it backwards rebuilds new/a.txt,
    // returned beside the canonical form of /dl.
    std::filesystem::path current = path;
    std::vector<std::filesystem::path> walked;
    for (;;) {
        std::error_code ec;
        auto canonical = std::filesystem::canonical(current, ec);
        if (!ec) {
            std::filesystem::path rest;
            for (auto it = walked.rbegin(); it != walked.rend(); ++it) rest /= *it;
            return std::make_pair(canonical, rest);
        }
        if (!current.has_relative_path() || current == current.parent_path()) return std::nullopt;
        walked.push_back(current.filename());
        current = current.parent_path();
        if (current.empty()) return std::nullopt;
    }
}

/// `path` below `root`, component by component.
std::optional<std::filesystem::path> below(const std::filesystem::path& path, const std::filesystem::path& root) {
    // Equal paths give an empty path, not nullopt, so callers must test the optional and not its
    // content. Whole components are compared: /dl/a/b.txt below /dl gives a/b.txt, while /dlx/a
    // does not match. Symlinks and dot-dot are not resolved here; that is left to the caller.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty() && std::next(r) == root.end()) break; // a trailing separator
        if (p == path.end() || *p != *r) return std::nullopt;
    }
    std::filesystem::path rest;
    for (; p != path.end(); ++p) rest /= *p;
    return rest;
}

/// Whether two URLs name the same resource as a request sends it (scheme and host in any case,
/// the default port written or not, an empty path as "/").
bool same_address(const std::string& a, const std::string& b) {
    if (a == b) return true;
    auto left = qorva_egress::Url::parse(a);
    auto right = qorva_egress::Url::parse(b);
    if (!left || !right) return false;
    return left->scheme() == right->scheme() &&
           qorva_base::to_ascii_lowercase(left->host()) == qorva_base::to_ascii_lowercase(right->host()) &&
           left->port_or_default() == right->port_or_default() && left->path() == right->path() &&
           left->query() == right->query();
}

std::string op_error_text(const BrowserError& error) {
    if (error.kind() == BrowserError::Kind::Cancelled) return "browser op cancelled";
    return "browser: " + error.display();
}

} // namespace

std::string BrowserError::display() const {
    switch (m_kind) {
    case Kind::BackendCrashed: return fmt::format("backend crashed (retryable): {}", m_detail);
    case Kind::PolicyDenied: return fmt::format("policy denied: {} (url={})", m_detail, m_url);
    case Kind::PolicySuspended: return fmt::format("policy suspended: ask required for {}", m_url);
    case Kind::Cancelled: return "operation cancelled";
    case Kind::ElementRefUnresolvable: return fmt::format("element ref not resolvable: {}", m_detail);
    case Kind::Network: return fmt::format("network error: {}", m_detail);
    case Kind::Backend: return fmt::format("backend error: {}", m_detail);
    case Kind::NotImplemented: return fmt::format("not implemented in this backend: {}", m_detail);
    }
    return m_detail;
}

// These names appear in the JSON result and are also what console_level_from_name accepts, so
// changing one changes both.
std::string_view console_level_name(ConsoleLevel level) {
    switch (level) {
    case ConsoleLevel::Log: return "log";
    case ConsoleLevel::Info: return "info";
    case ConsoleLevel::Warn: return "warn";
    case ConsoleLevel::Error: return "error";
    case ConsoleLevel::Debug: return "debug";
    }
    return "log";
}

std::optional<ConsoleLevel> console_level_from_name(std::string_view name) {
    for (auto level : {ConsoleLevel::Log, ConsoleLevel::Info, ConsoleLevel::Warn, ConsoleLevel::Error, ConsoleLevel::Debug}) {
        if (console_level_name(level) == name) return level;
    }
    return std::nullopt;
}

std::string write_browser_result(const BrowserResult& outcome) {
    std::string out;
    std::visit(
        [&out](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // write_aria_snapshot appends its own JSON to the string, so this branch builds the
            // enclosing object by hand and returns before a Writer is created.
            if constexpr (std::is_same_v<T, result::Snapshot>) {
                out = "{\"kind\":\"snapshot\",\"snapshot\":";
                write_aria_snapshot(out, value.snapshot);
                out += '}';
                return;
            }
            qorva_json::Writer writer(out);
            writer.begin_object();
            writer.key("kind");
            // A result type added to the variant needs a branch in this chain: without one the key
            // would be written with no value.
            if constexpr (std::is_same_v<T, result::Ok>) {
                writer.write_string("ok");
            } else if constexpr (std::is_same_v<T, result::State>) {
                writer.write_string("state");
                writer.key("url");
                writer.write_string(value.url);
                writer.key("title");
                writer.write_string(value.title);
            } else if constexpr (std::is_same_v<T, result::Network>) {
                writer.write_string("network");
                writer.key("entries");
                writer.begin_array();
                for (const auto& entry : value.entries) {
                    writer.begin_object();
                    writer.key("url");
                    writer.write_string(entry.url);
                    writer.key("method");
                    writer.write_string(entry.method);
                    writer.key("status");
                    write_optional_uint(writer, entry.status ? std::optional<std::uint64_t>(*entry.status) : std::nullopt);
                    writer.key("duration_ms");
                    write_optional_uint(writer, entry.duration_ms);
                    writer.key("size_bytes");
                    write_optional_uint(writer, entry.size_bytes);
                    writer.end_object();
                }
                writer.end_array();
            } else if constexpr (std::is_same_v<T, result::Console>) {
                writer.write_string("console");
                writer.key("entries");
                writer.begin_array();
                for (const auto& entry : value.entries) {
                    writer.begin_object();
                    writer.key("level");
                    writer.write_string(console_level_name(entry.level));
                    writer.key("text");
                    writer.write_string(entry.text);
                    writer.key("source");
                    if (entry.source) {
                        writer.write_string(*entry.source);
                    } else {
                        writer.write_null();
                    }
                    writer.end_object();
                }
                writer.end_array();
            } else if constexpr (std::is_same_v<T, result::Screenshot>) {
                writer.write_string("screenshot");
                writer.key("b64");
                writer.write_string(value.b64);
                writer.key("format");
                writer.write_string(value.format);
                // Left out when absent, unlike the optional network and console fields, which are
                // written as null.
                if (value.scale) {
                    writer.key("scale");
                    writer.write_double(*value.scale);
                }
            } else if constexpr (std::is_same_v<T, result::Read>) {
                writer.write_string("read");
                writer.key("markdown");
                writer.write_string(value.markdown);
            }
            writer.end_object();
        },
        outcome);
    return out;
}

std::chrono::milliseconds op_time_limit(const BrowserOp& op) {
    using std::chrono::milliseconds;
    if (const auto* wait = std::get_if<op::WaitFor>(&op)) {
        // The call gets 2 seconds beyond the wait that was asked for, which leaves the backend
        // time to report its own timeout: 5000 gives 7000. The test subtracts because the addition
        // could wrap around; a request near the top of the range is held at cap, the largest count
        // the signed milliseconds type can hold.
        constexpr std::uint64_t extra = 2000;
        constexpr auto cap = static_cast<std::uint64_t>(std::numeric_limits<milliseconds::rep>::max());
        const std::uint64_t sum = wait->timeout_ms > cap - extra ? cap : wait->timeout_ms + extra;
        return milliseconds(static_cast<milliseconds::rep>(sum));
    }
    // The cases are positions in the BrowserOp variant, so reordering or inserting alternatives
    // shifts the limits without a compile error. WaitFor never reaches this switch.
    switch (op.index()) {
    case 0: case 7: case 8: return milliseconds(60000);  // navigate, upload, download
    case 2: case 9: return milliseconds(30000);          // read, screenshot
    case 3: case 4: case 5: case 6: return milliseconds(10000); // click, fill, press, select
    default: return milliseconds(15000);
    }
}

std::string_view browser_setup_hint() {
    return setup_hint;
}

std::filesystem::path default_downloads_root() {
    return helper_runtime_dir() / "downloads";
}

std::expected<void, std::string> prepare_downloads_root(const std::filesystem::path& root) {
    return ensure_private_dir(root);
}

// Returns the guarded path, which the caller writes back into the op, or the reason for the
// refusal. Two checks follow the guard: one on the names of the components, one on where the path
// leads on disk.
std::expected<std::string, std::string> check_local_path(std::string_view given,
                                                         const std::filesystem::path& downloads_root) {
    auto guarded = qorva_tools::guard_tool_path(given);
    if (!guarded) return std::unexpected(fmt::format("rejected local path {}: {}", given, guarded.error().display()));
    const std::filesystem::path normalized = *guarded;

    // Only the part below the downloads root is tested for dot names, since the root itself may
    // lie under a dot directory; a path outside the root is tested in full.
    const auto inside = below(normalized, downloads_root);
    const std::filesystem::path checked = inside ? *inside : normalized;
    for (const auto& component : checked) {
        const std::string name = component.string();
        if (component == checked.root_directory() || name.empty()) continue;
        if (name.front() == '.') {
            return std::unexpected(
                fmt::format("rejected local path {}: dotfile/config component {} not permitted", given, name));
        }
    }

    // Both sides are resolved so that symlinks are compared by where they lead. If /dl/link points
    // to /etc, the text /dl/link/x lies below /dl, but it resolves to /etc/x and is refused.
    // real_prefix is used because the destination of a download may not exist yet.
    auto root = real_prefix(downloads_root);
    if (!root) return std::unexpected(fmt::format("downloads root {} has no real prefix", downloads_root.string()));
    auto target = real_prefix(normalized);
    if (!target) return std::unexpected(fmt::format("local path {} has no real prefix", given));
    const std::filesystem::path resolved = target->second.empty() ? target->first : target->first / target->second;
    if (!below(resolved, root->first)) {
        return std::unexpected(fmt::format("local path {} resolves outside downloads root {}", given,
                                           root->first.string()));
    }
    return normalized.string();
}

// backend must not be null, as calls use it unchecked; supervisor and egress may be. Without
// egress, the requests of pages are allowed by this class with no further check.
BrowserTool::BrowserTool(BrowserPolicy policy, std::shared_ptr<BrowserBackend> backend,
                         std::shared_ptr<SidecarSupervisor> supervisor, std::filesystem::path downloads_root,
                         std::shared_ptr<qorva_egress::EgressPolicy> egress)
    : m_policy(std::move(policy)), m_backend(std::move(backend)), m_supervisor(std::move(supervisor)),
      m_downloads_root(std::move(downloads_root)), m_egress(std::move(egress)) {}

// The ids are copied under m_mutex and the kills run after it is released, since ending a helper
// can mean waiting for its process. Without a supervisor the sessions are not ended here.
BrowserTool::~BrowserTool() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [key, id] : m_sessions) ids.push_back(id);
    }
    if (m_supervisor) {
        for (const auto& id : ids) m_supervisor->kill_browser_process(id);
    }
}

std::string_view BrowserTool::name() const {
    return qorva_tools::browser_tool_name;
}

std::string_view BrowserTool::description() const {
    return qorva_tools::browser_tool_description();
}

nlohmann::json BrowserTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"op", {{"type", "object"}, {"description", "Browser operation tagged by `kind` (see design §5.16)."}}},
              {"sub_agent",
               {{"type", {"string", "null"}}, {"description", "Optional sub-agent name; isolates cookie jar/tab."}}}}},
            {"required", {"op"}}};
}

std::optional<std::string> BrowserTool::session_for(const std::string& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_sessions.find(key);
    if (it == m_sessions.end()) return std::nullopt;
    return it->second;
}

qorva_tools::ToolOutput BrowserTool::execute(nlohmann::json input) const {
    const auto context = qorva_tools::ToolContext::detached();
    return execute_with_context(std::move(input), context);
}

qorva_tools::ToolOutput BrowserTool::execute_with_context(nlohmann::json input,
                                                          const qorva_tools::ToolContext& context) const {
    using qorva_tools::ToolOutput;
    if (!input.is_object() || !input.contains("op")) return ToolOutput::error("browser: missing required field `op`");
    auto parsed = read_browser_op(input.at("op"));
    if (!parsed) return ToolOutput::error("browser: invalid op: " + parsed.error());
    BrowserOp op = std::move(*parsed);

    // Local paths: only files under the downloads root may be sent or written.
    std::string* local = nullptr;
    if (auto* upload = std::get_if<op::Upload>(&op)) local = &upload->path;
    if (auto* download = std::get_if<op::Download>(&op)) local = &download->dest_path;
    // At most one of the two matched, since op holds one alternative. The pointer leads into op,
    // so the checked path replaces the given one before op is moved to the worker.
    if (local != nullptr) {
        auto checked = check_local_path(*local, m_downloads_root);
        if (!checked) return ToolOutput::error("browser: " + checked.error());
        *local = std::move(*checked);
    }

    // Target origins.
    std::optional<std::string> target;
    // The target the guard has just allowed: the browser's own request for it is not asked
    // about again (a second prompt for what the user has just answered).
    std::optional<std::string> allowed_target;
    if (const auto* navigate = std::get_if<op::Navigate>(&op)) target = navigate->url;
    if (const auto* download = std::get_if<op::Download>(&op)) target = download->url;
    if (const auto* tab = std::get_if<op::NewTab>(&op)) target = tab->url;
    if (target) {
        auto decision = check_url_policy(m_policy, *target);
        if (decision.kind == OriginDecision::Kind::Ask) {
            return ToolOutput::error("policy: " + BrowserError::policy_suspended(*target).display());
        }
        if (decision.kind == OriginDecision::Kind::Deny) {
            // The setup hint is for a policy that has not been filled in: denied by the default
            // action, with no allowed origins. The prefix must match the text check_url_policy
            // produces, otherwise the plain denial is shown.
            if (decision.text.starts_with("default_action=Deny") && m_policy.allowed_origins.empty() &&
                m_policy.default_action == PolicyAction::Deny) {
                return ToolOutput::error(std::string(setup_hint));
            }
            return ToolOutput::error("policy: " + BrowserError::policy_denied(*target, decision.text).display());
        }
        // The page is fetched by the browser, not by an egress client, so the guard every
        // outbound request of the program passes is asked here, as WebFetch's client asks it.
        if (m_egress) {
            qorva_egress::Request hop;
            hop.method = "GET";
            hop.url = *target;
            const auto verdict = m_egress->check(hop, context.cancel);
            // Tested before the verdict, so a cancel during the check is reported as a cancel and
            // not as a denial.
            if (context.cancel.is_cancelled()) return ToolOutput::error("browser op cancelled");
            if (!verdict.allowed()) {
                return ToolOutput::error(
                    "policy: " + BrowserError::policy_denied(*target, "egress denied: " + *verdict.refusal()).display());
            }
            allowed_target = *target;
        }
    }

    std::string key;
    // A missing, null or non-string sub_agent gives the empty key, so such calls share one
    // session.
    if (auto it = input.find("sub_agent"); it != input.end() && it->is_string()) key = it->get<std::string>();
    std::string session;
    if (auto found = session_for(key)) {
        session = std::move(*found);
    } else {
        // Reached only after the checks above, so an op they refuse opens no session.
        auto opened = m_backend->open_session(false);
        if (!opened) return ToolOutput::error("session: " + opened.error().display());
        session = *opened;
        std::lock_guard lock(m_mutex);
        m_sessions[key] = session;
    }

    // The backend call races the call's token and the per-kind limit; the loser is cancelled.
    struct Race {
        std::mutex mutex;
        std::optional<std::expected<BrowserResult, BrowserError>> outcome;
        qorva_runtime::CancelToken done;
    };
    // Shared with the detached worker, which may still be running after a timeout; the shared_ptr
    // keeps it alive for whichever side finishes last. mutex guards outcome, while done is the
    // wake-up signal for both a finished operation and a cancel by the caller.
    auto race = std::make_shared<Race>();
    const auto limit = op_time_limit(op);
    // A child token lets a timeout stop the backend call without cancelling the caller's own
    // token.
    const auto op_token = context.cancel.child();
    // Everything the worker needs is captured by value, because it is detached and can outlive
    // both this call and the tool; the copied pointer keeps the backend alive.
    qorva_base::start_thread_or_throw([race, backend = m_backend, session, op = std::move(op), op_token]() mutable {
        auto outcome = backend->execute(session, std::move(op), op_token);
        {
            std::lock_guard lock(race->mutex);
            race->outcome = std::move(outcome);
        }
        // Signalled after outcome is stored and the lock released, so a thread woken by it finds
        // the result.
        race->done.cancel();
    }).detach();
    auto registration = context.cancel.on_cancel([race] { race->done.cancel(); });
    const auto now = std::chrono::steady_clock::now();
    // op_time_limit can return the largest millisecond count, which would overflow when added to
    // now; limits of 365 days or more therefore become the furthest time point. A WaitFor of 5000
    // ms simply gives now plus 7 seconds.
    const auto deadline = limit >= std::chrono::hours(24 * 365) ? std::chrono::steady_clock::time_point::max()
                                                                 : now + limit;
    // While the operation runs, and once more when it ends, this thread (the call's, on which a
    // prompt reaches the user of the call) answers for every request the session's pages wait to
    // make: sub-resources, frames, scripts' fetches, workers, windows, redirect hops.
    const PageRequestDecider decide = [&](const qorva_egress::Request& request) {
        // The approval is used up by the first matching GET: the reset sends a later request for
        // the same address, such as a reload, through m_egress again. allowed_target is set only
        // after an egress check, so without m_egress this branch is not taken.
        if (allowed_target && request.method == "GET" && same_address(request.url, *allowed_target)) {
            allowed_target.reset();
            return qorva_egress::PolicyDecision::allow();
        }
        if (context.cancel.is_cancelled()) return qorva_egress::PolicyDecision::deny("the browser call was cancelled");
        if (!m_egress) return qorva_egress::PolicyDecision::allow();
        return m_egress->check(request, context.cancel);
    };
    m_backend->attend(session, decide, race->done, deadline);
    registration.reset();

    std::optional<std::expected<BrowserResult, BrowserError>> outcome;
    {
        std::lock_guard lock(race->mutex);
        outcome = std::move(race->outcome);
    }
    // No outcome means that a cancel or the deadline ended the wait first. A result already stored
    // by then is used, even if the caller has cancelled as well.
    if (!outcome) {
        // Tells the worker to stop; whatever it still stores in race is read by nobody and freed
        // with it.
        op_token.cancel();
        if (context.cancel.is_cancelled()) return ToolOutput::error("browser op cancelled");
        return ToolOutput::error(op_error_text(
            BrowserError::backend(fmt::format("browser op timed out after {}ms", limit.count()))));
    }
    if (!*outcome) return ToolOutput::error(op_error_text(outcome->error()));
    return ToolOutput::success(write_browser_result(**outcome));
}

// Gives one supervisor to both the backend and the tool, so that the tool's destructor works on
// the same records the backend can reach.
std::shared_ptr<BrowserTool> build_browser_tool(const BrowserPolicy& policy) {
    auto settings = browser_pid_dir();
    const std::string base_url = default_sidecar_base_url();
    // A base URL that ends in a slash loses it first, so the path becomes /health and not
    // //health.
    settings.health_url = (base_url.ends_with('/') ? base_url.substr(0, base_url.size() - 1) : base_url) + "/health";
    auto supervisor = std::make_shared<SidecarSupervisor>(std::move(settings));
    auto backend = std::make_shared<CamoufoxBackend>(base_url, policy, supervisor);
    // A failure to prepare this directory is ignored, and the tool is built all the same.
    auto root = default_downloads_root();
    (void)prepare_downloads_root(root);
    return std::make_shared<BrowserTool>(policy, std::move(backend), std::move(supervisor), std::move(root));
}

} // namespace qorva_browser
