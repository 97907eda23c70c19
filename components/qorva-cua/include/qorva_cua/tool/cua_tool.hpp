#pragma once
// The `Cua` tool: one computer-use operation per call, checked by the per-application policy
// and run on the desktop backend in the caller's session.
//
//     auto config = qorva_cua::CuaToolConfig::from_registration(spec, /*capability_enabled=*/true);
//     auto tool = qorva_cua::CuaTool::create(std::move(config));         // or CapabilityDisabled
//     (*tool)->execute({{"op", {{"kind", "left_click"}, {"x", 10}, {"y", 20}}}});   // {"kind":"ok"}
//
// A call reads `op`, finds its session ("cua-main", or "cua-" and the `sub_agent` name), asks
// the backend which application is in front, asks the policy, and runs the operation. When the
// policy wants a person's approval, the run's standing grant (--auto-approve, force mode) gives
// it, else the tool asks through its approver: approved, the operation runs; declined, expired
// or with nobody to ask, the call ends with "cua: policy requires approval (suspend): …". After
// a success the application counts as seen. When the front application cannot be told (an X
// server without a window manager), an approval covers the rest of the caller's session rather
// than one operation, unless per-operation applications are configured (the unknown one might
// be among them).

#include <qorva_cua/backends/backend.hpp>
#include <qorva_cua/policy/cua_policy.hpp>
#include <qorva_cua/tool/approval.hpp>

#include <qorva_plugin_api/registry/contributions.hpp>
#include <qorva_tools/framework/tool.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace qorva_cua {

struct CuaToolConfig {
    /// The name the model sees (the registration's name).
    std::string name;
    CuaPolicy policy;
    bool capability_enabled = false;
    /// Where approval questions go; null: nobody is asked.
    std::shared_ptr<ApproverSlot> approvals;
    /// The backend; null: this build's platform backend, made at the first call.
    std::shared_ptr<CuaBackend> backend;

    /// The policy's lists and first-use switch from the registration (its last flag unused).
    [[nodiscard]] static CuaToolConfig from_registration(const qorva_plugin_api::CuaToolSpec& spec,
                                                         bool capability_enabled);
};

class CuaTool final : public qorva_tools::Tool {
public:
    /// `CapabilityDisabled` with the switch off.
    [[nodiscard]] static std::expected<std::shared_ptr<CuaTool>, CuaError> create(CuaToolConfig config);
    /// The tool named "Cua" over `backend` and `policy`, with an empty session map.
    CuaTool(std::shared_ptr<CuaBackend> backend, CuaPolicy policy);

    [[nodiscard]] std::string_view name() const override { return m_name; }
    [[nodiscard]] std::string_view description() const override;
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] bool is_read_only(const nlohmann::json&) const override { return false; }
    [[nodiscard]] qorva_tools::ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] qorva_tools::ToolOutput execute_with_context(nlohmann::json input,
                                                               const qorva_tools::ToolContext& context) const override;
    [[nodiscard]] qorva_tools::ToolCategory category() const override { return qorva_tools::ToolCategory::Exec; }

    void set_name(std::string name) { m_name = std::move(name); }
    void set_approvals(std::shared_ptr<ApproverSlot> approvals) { m_approvals = std::move(approvals); }
    [[nodiscard]] const CuaPolicy& policy() const { return m_policy; }
    [[nodiscard]] const std::shared_ptr<CuaBackend>& backend() const { return m_backend; }
    /// The session id stored for a sub-agent key, if any.
    [[nodiscard]] std::optional<std::string> session_for(const std::string& key) const;

private:
    [[nodiscard]] std::expected<CuaResult, CuaError> run(const nlohmann::json& input, const CuaOp& op,
                                                         const qorva_tools::ToolContext& context) const;

    CuaPolicy m_policy;
    std::string m_name = "Cua";
    std::shared_ptr<CuaBackend> m_backend;
    std::shared_ptr<ApproverSlot> m_approvals;
    mutable std::mutex m_sessions_mutex;
    mutable std::unordered_map<std::string, std::string> m_sessions;
    /// Sessions whose operations on an unknown front application were approved.
    mutable std::unordered_set<std::string> m_unknown_app_approved;
};

} // namespace qorva_cua
