#pragma once
// The `Browser` tool: one browser operation per call, checked locally (paths under the downloads
// root, target URLs against the origin policy and then the program's egress guard, the one that
// WebFetch's requests pass: its allowlist, its refusal of exfiltration-shaped requests and its
// prompt before the first request to a new host hold whatever the origin policy allows; the
// origin policy can only narrow them), run in the caller's session on the backend
// under a per-kind time limit and the call's cancellation token, answered as one compact JSON
// text or an error text.
//
//     auto tool = qorva_browser::build_browser_tool(policy);      // the sidecar backend
//     tool->execute({{"op", {{"kind", "navigate"}, {"url", "https://shop.example/"}}}});
//         // {"kind":"ok"}, or "browser: ...", "policy: ...", "session: ...", the setup hint
//
// One tool object serves every call; sessions (one per `sub_agent`, the empty key without one)
// are kept in a map guarded by a mutex held only for a lookup or an insertion. When the tool
// goes, the helper process of each of its sessions is ended through the supervisor.

#include <qorva_browser/aria/snapshot.hpp>
#include <qorva_browser/op/browser_op.hpp>
#include <qorva_browser/policy/origin_policy.hpp>

#include <qorva_egress/policy.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/tool.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace qorva_browser {

class SidecarSupervisor;

class BrowserError {
public:
    enum class Kind : std::uint8_t {
        BackendCrashed,
        PolicyDenied,
        PolicySuspended,
        Cancelled,
        ElementRefUnresolvable,
        Network,
        Backend,
        NotImplemented,
    };

    [[nodiscard]] static BrowserError backend_crashed(std::string message) { return {Kind::BackendCrashed, std::move(message), {}}; }
    [[nodiscard]] static BrowserError policy_denied(std::string url, std::string reason) {
        return {Kind::PolicyDenied, std::move(reason), std::move(url)};
    }
    [[nodiscard]] static BrowserError policy_suspended(std::string url) { return {Kind::PolicySuspended, {}, std::move(url)}; }
    [[nodiscard]] static BrowserError cancelled() { return {Kind::Cancelled, {}, {}}; }
    [[nodiscard]] static BrowserError element_ref_unresolvable(std::string reference) {
        return {Kind::ElementRefUnresolvable, std::move(reference), {}};
    }
    [[nodiscard]] static BrowserError network(std::string message) { return {Kind::Network, std::move(message), {}}; }
    [[nodiscard]] static BrowserError backend(std::string message) { return {Kind::Backend, std::move(message), {}}; }
    [[nodiscard]] static BrowserError not_implemented(std::string what) { return {Kind::NotImplemented, std::move(what), {}}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The message, reason, reference or what, as the kind carries it.
    [[nodiscard]] const std::string& detail() const { return m_detail; }
    [[nodiscard]] const std::string& url() const { return m_url; }
    /// "backend crashed (retryable): …", "policy denied: … (url=…)", "operation cancelled", ...
    [[nodiscard]] std::string display() const;

    friend bool operator==(const BrowserError&, const BrowserError&) = default;

private:
    BrowserError(Kind kind, std::string detail, std::string url)
        : m_kind(kind), m_detail(std::move(detail)), m_url(std::move(url)) {}
    Kind m_kind;
    std::string m_detail;
    std::string m_url;
};

struct NetworkEntry {
    std::string url;
    std::string method;
    std::optional<std::uint16_t> status;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::uint64_t> size_bytes;
    friend bool operator==(const NetworkEntry&, const NetworkEntry&) = default;
};

enum class ConsoleLevel : std::uint8_t { Log, Info, Warn, Error, Debug };
/// "log", "info", "warn", "error", "debug".
[[nodiscard]] std::string_view console_level_name(ConsoleLevel level);
[[nodiscard]] std::optional<ConsoleLevel> console_level_from_name(std::string_view name);

struct ConsoleEntry {
    ConsoleLevel level = ConsoleLevel::Log;
    std::string text;
    std::optional<std::string> source;
    friend bool operator==(const ConsoleEntry&, const ConsoleEntry&) = default;
};

namespace result {
struct Ok {
    friend bool operator==(const Ok&, const Ok&) = default;
};
struct Snapshot {
    AriaSnapshot snapshot;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};
struct State {
    std::string url;
    std::string title;
    friend bool operator==(const State&, const State&) = default;
};
struct Network {
    std::vector<NetworkEntry> entries;
    friend bool operator==(const Network&, const Network&) = default;
};
struct Console {
    std::vector<ConsoleEntry> entries;
    friend bool operator==(const Console&, const Console&) = default;
};
struct Screenshot {
    std::string b64;
    std::string format;
    /// Image pixels per CSS pixel when the helper scaled the image down to fit the tool's
    /// result (written as "scale" after `format`); absent at full size.
    std::optional<double> scale;
    friend bool operator==(const Screenshot&, const Screenshot&) = default;
};
struct Read {
    std::string markdown;
    friend bool operator==(const Read&, const Read&) = default;
};
} // namespace result

using BrowserResult = std::variant<result::Ok, result::Snapshot, result::State, result::Network, result::Console,
                                   result::Screenshot, result::Read>;

/// Compact JSON, `kind` first, then the fields in their order; absent entry values as null.
[[nodiscard]] std::string write_browser_result(const BrowserResult& result);

/// Decides one request that a page asks to make: allowed, or refused with the reason.
using PageRequestDecider = std::function<qorva_egress::PolicyDecision(const qorva_egress::Request&)>;

/// Reaches a browser. Shared by every call; every operation may run concurrently. A blocking
/// operation returns early with `Cancelled` (or whatever its transport reports) once `cancel`
/// fires; the tool cancels it when the call's time limit passes or the call is cancelled.
class BrowserBackend {
public:
    virtual ~BrowserBackend() = default;
    [[nodiscard]] virtual std::expected<std::string, BrowserError> open_session(bool persistent_profile) = 0;
    [[nodiscard]] virtual std::expected<void, BrowserError> close_session(const std::string& session_id) = 0;
    [[nodiscard]] virtual std::expected<BrowserResult, BrowserError>
    execute(const std::string& session_id, BrowserOp op, const qorva_runtime::CancelToken& cancel) = 0;
    [[nodiscard]] virtual std::string_view name() const = 0;
    /// Decides with `decide`, on the calling thread, the requests that the pages of the session
    /// wait to make, until `until` is cancelled (what waits then is decided too) or `deadline`
    /// passes. The tool calls it on the
    /// call's own thread while an operation runs, so that the guard's prompt reaches the user
    /// of that call. The default has no such requests and only waits.
    virtual void attend(const std::string& session_id, const PageRequestDecider& decide,
                        const qorva_runtime::CancelToken& until, std::chrono::steady_clock::time_point deadline) {
        (void)session_id;
        (void)decide;
        (void)until.wait_until(deadline);
    }
};

/// The per-kind time limit: 60 s for navigate, upload, download; 30 s for read, screenshot;
/// 10 s for click, fill, press, select; wait_for its own timeout plus 2 s (saturating); 15 s
/// for the rest.
[[nodiscard]] std::chrono::milliseconds op_time_limit(const BrowserOp& op);

/// The text shown when the default-deny policy refuses a URL: how to allow origins.
[[nodiscard]] std::string_view browser_setup_hint();

/// "downloads" in the helper's private folder (`helper_runtime_dir`).
[[nodiscard]] std::filesystem::path default_downloads_root();
/// Creates `root` 0700 when missing; refuses a symlink or a directory of another owner.
[[nodiscard]] std::expected<void, std::string> prepare_downloads_root(const std::filesystem::path& root);

/// The local-path check of upload and download: the guard's normalised path, or the refusal
/// text (without the "browser: " prefix).
[[nodiscard]] std::expected<std::string, std::string> check_local_path(std::string_view given,
                                                                       const std::filesystem::path& downloads_root);

class BrowserTool final : public qorva_tools::Tool {
public:
    /// `egress` decides on each target URL after the origin policy; the default forwards to the
    /// guard the program installed for every outbound request.
    BrowserTool(BrowserPolicy policy, std::shared_ptr<BrowserBackend> backend,
                std::shared_ptr<SidecarSupervisor> supervisor, std::filesystem::path downloads_root,
                std::shared_ptr<qorva_egress::EgressPolicy> egress = std::make_shared<qorva_egress::DefaultEgressPolicy>());
    ~BrowserTool() override;
    BrowserTool(const BrowserTool&) = delete;
    BrowserTool& operator=(const BrowserTool&) = delete;

    [[nodiscard]] std::string_view name() const override;
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] bool is_read_only(const nlohmann::json&) const override { return false; }
    [[nodiscard]] qorva_tools::ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] qorva_tools::ToolOutput execute_with_context(nlohmann::json input,
                                                               const qorva_tools::ToolContext& context) const override;
    [[nodiscard]] qorva_tools::ToolCategory category() const override { return qorva_tools::ToolCategory::Mcp; }

    [[nodiscard]] const BrowserPolicy& policy() const { return m_policy; }
    [[nodiscard]] const std::filesystem::path& downloads_root() const { return m_downloads_root; }
    /// The session id stored for `key`, if any.
    [[nodiscard]] std::optional<std::string> session_for(const std::string& key) const;

private:
    BrowserPolicy m_policy;
    std::shared_ptr<BrowserBackend> m_backend;
    std::shared_ptr<SidecarSupervisor> m_supervisor;
    std::filesystem::path m_downloads_root;
    std::shared_ptr<qorva_egress::EgressPolicy> m_egress;
    mutable std::mutex m_mutex;
    mutable std::unordered_map<std::string, std::string> m_sessions;
};

/// The tool over the sidecar backend at the default address, with a supervisor that launches
/// the helper when nothing answers there; `policy` goes to the tool, the backend, the redirect
/// check and the helper.
[[nodiscard]] std::shared_ptr<BrowserTool> build_browser_tool(const BrowserPolicy& policy);

} // namespace qorva_browser
