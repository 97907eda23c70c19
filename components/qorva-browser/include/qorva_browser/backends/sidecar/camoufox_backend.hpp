#pragma once
// The sidecar backend: each operation becomes one HTTP request under /sessions to the browser
// helper on the loopback host, and the helper's answer becomes a BrowserResult.
//
//     auto backend = qorva_browser::CamoufoxBackend::create("http://127.0.0.1:9377", policy, supervisor);
//     auto session = backend->open_session(false);                 // POST /sessions
//     auto state = backend->execute(*session, qorva_browser::op::GetState{}, cancel);   // GET .../state
//
// Snapshots are shaped here (outline and element list), page HTML reduced to readable text
// here, and the final address of a navigation checked against the policy here. When nothing
// answers at the address, `open_session` has the supervisor start the helper and asks again.

#include <qorva_browser/policy/origin_policy.hpp>
#include <qorva_browser/supervisor/supervisor.hpp>
#include <qorva_browser/tool/browser_tool.hpp>

#include <qorva_egress/client.hpp>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qorva_browser {

/// "http://127.0.0.1:9377", or $QUORVEL_BROWSER_SIDECAR_URL when set.
[[nodiscard]] std::string default_sidecar_base_url();

/// Connect 10 s, 90 s a request, idle connections closed after 5 s; with a policy, every
/// redirect hop is checked against it.
[[nodiscard]] qorva_egress::EgressClient build_sidecar_client(const std::optional<BrowserPolicy>& policy);

class CamoufoxBackend final : public BrowserBackend {
public:
    /// `base_url` loses one trailing "/". Without a supervisor nothing is launched.
    CamoufoxBackend(std::string base_url, std::optional<BrowserPolicy> policy,
                    std::shared_ptr<SidecarSupervisor> supervisor = nullptr);

    [[nodiscard]] std::expected<std::string, BrowserError> open_session(bool persistent_profile) override;
    [[nodiscard]] std::expected<void, BrowserError> close_session(const std::string& session_id) override;
    [[nodiscard]] std::expected<BrowserResult, BrowserError>
    execute(const std::string& session_id, BrowserOp op, const qorva_runtime::CancelToken& cancel) override;
    [[nodiscard]] std::string_view name() const override { return "camoufox"; }
    /// Answers the questions the helper asks about the requests of the session's pages, which
    /// a thread of the session fetches from it from the first of these calls until the session
    /// is closed or the backend goes.
    void attend(const std::string& session_id, const PageRequestDecider& decide, const qorva_runtime::CancelToken& until,
                std::chrono::steady_clock::time_point deadline) override;
    ~CamoufoxBackend() override;
    CamoufoxBackend(const CamoufoxBackend&) = delete;
    CamoufoxBackend& operator=(const CamoufoxBackend&) = delete;

    [[nodiscard]] const std::string& base_url() const { return m_base_url; }
    /// The helper's arguments for a launch: its port and the policy.
    [[nodiscard]] HelperLaunch helper_launch() const;

private:
    struct Answer {
        int status = 0;
        std::string body;
    };
    std::expected<Answer, BrowserError> send(const std::string& method, const std::string& path,
                                             const std::optional<nlohmann::json>& body,
                                             const qorva_runtime::CancelToken& cancel) const;
    /// The questions of one session's pages that wait for the guard, and the thread that
    /// fetches them from the helper.
    struct Desk;
    void start_desk(const std::string& session_id);
    void stop_desk(const std::string& session_id);
    /// The session's desk, started on first use.
    std::shared_ptr<Desk> desk(const std::string& session_id);

    std::string m_base_url;
    std::optional<BrowserPolicy> m_policy;
    qorva_egress::EgressClient m_client;
    std::shared_ptr<SidecarSupervisor> m_supervisor;
    std::mutex m_counter_mutex;
    std::uint32_t m_snapshot_counter = 0;
    mutable std::mutex m_desks_mutex;
    std::map<std::string, std::shared_ptr<Desk>> m_desks;
};

} // namespace qorva_browser
