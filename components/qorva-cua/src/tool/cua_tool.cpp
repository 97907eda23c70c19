/*
 * Carries out desktop operations given as JSON, subject to a policy and, where the policy asks for
 * it, to a person's approval. The input is parsed into an operation, tied to a session, judged
 * against the front application, and only then passed to the backend; the result or error is
 * turned into tool output at the end. Calls may overlap: the session ids and remembered approvals
 * they share are guarded by one mutex, which is released before anything that may wait, such as a
 * question or the backend.
 */
#include <qorva_cua/tool/cua_tool.hpp>

#include <qorva_cua/tool/fit_screenshot.hpp>

#include <qorva_tools/framework/shared_tool.hpp>

#include <nlohmann/json.hpp>

namespace qorva_cua {

// Leaves the backend and the approvals slot at their defaults; a caller that wants its own sets
// them before `create`.
CuaToolConfig CuaToolConfig::from_registration(const qorva_plugin_api::CuaToolSpec& spec, bool capability_enabled) {
    CuaToolConfig config;
    config.name = spec.name;
    config.policy.hitl_per_op_apps = spec.hitl_per_op_apps;
    config.policy.forbidden_apps = spec.forbidden_apps;
    config.policy.forbidden_key_combos = spec.forbidden_key_combos;
    config.policy.require_first_use_approval = spec.require_first_use_approval != 0;
    config.capability_enabled = capability_enabled;
    return config;
}

// The capability is checked first, so a disabled tool gets no backend at all. A backend in the
// configuration takes precedence; otherwise a deferred one receives a factory for this platform.
std::expected<std::shared_ptr<CuaTool>, CuaError> CuaTool::create(CuaToolConfig config) {
    if (!config.capability_enabled) return std::unexpected(CuaError::capability_disabled());
    auto backend = config.backend ? std::move(config.backend)
                                  : std::make_shared<DeferredBackend>([] { return make_backend(this_platform()); });
    auto tool = std::make_shared<CuaTool>(std::move(backend), std::move(config.policy));
    tool->set_name(std::move(config.name));
    tool->set_approvals(std::move(config.approvals));
    return tool;
}

CuaTool::CuaTool(std::shared_ptr<CuaBackend> backend, CuaPolicy policy)
    : m_policy(std::move(policy)), m_backend(std::move(backend)) {}

std::string_view CuaTool::description() const {
    return qorva_tools::cua_tool_description();
}

// The schema only says that `op` is an object; its kinds and fields are checked by `read_cua_op`
// when a call arrives.
nlohmann::json CuaTool::input_schema() const {
    return {{"type", "object"},
            {"properties",
             {{"op",
               {{"type", "object"}, {"description", "CUA operation tagged by `kind` (see qorva_cua::op::CuaOp)."}}},
              {"sub_agent",
               {{"type", nlohmann::json::array({"string", "null"})}, {"description", "Optional sub-agent name; isolates modifier state."}}}}},
            {"required", nlohmann::json::array({"op"})}};
}

// Only looks up: a key that no call has used yet gives nullopt, and the empty key stands for calls
// without a sub-agent.
std::optional<std::string> CuaTool::session_for(const std::string& key) const {
    const std::lock_guard lock(m_sessions_mutex);
    if (auto it = m_sessions.find(key); it != m_sessions.end()) return it->second;
    return std::nullopt;
}

qorva_tools::ToolOutput CuaTool::execute(nlohmann::json input) const {
    return execute_with_context(std::move(input), qorva_tools::ToolContext::detached());
}

qorva_tools::ToolOutput CuaTool::execute_with_context(nlohmann::json input,
                                                      const qorva_tools::ToolContext& context) const {
    if (!input.is_object() || !input.contains("op")) {
        return qorva_tools::ToolOutput::error("cua: missing required field `op`");
    }
    auto op = read_cua_op(input["op"]);
    if (!op) return qorva_tools::ToolOutput::error("cua: invalid op: " + op.error());
    auto done = run(input, *op, context);
    // A screenshot reaches the model whole or not at all: never cut inside its Base64.
    if (done && std::holds_alternative<result::Screenshot>(*done)) {
        // By now the operation has been carried out, so an error here means only that its picture
        // could not be delivered. The moved-from result is either replaced below or abandoned with
        // the error.
        auto fitted = fit_screenshot(std::get<result::Screenshot>(std::move(*done)), max_result_size());
        if (!fitted) return qorva_tools::ToolOutput::error("cua: " + CuaError::image(fitted.error()).display());
        *done = std::move(*fitted);
    }
    if (!done) {
        if (done.error().kind() == CuaError::Kind::Cancelled) return qorva_tools::ToolOutput::error("cua op cancelled");
        return qorva_tools::ToolOutput::error("cua: " + done.error().display());
    }
    return qorva_tools::ToolOutput::success(write_cua_result(*done));
}

std::expected<CuaResult, CuaError> CuaTool::run(const nlohmann::json& input, const CuaOp& op,
                                                const qorva_tools::ToolContext& context) const {
    std::string key;
    // A missing, null or non-string `sub_agent` leaves the key empty, which selects the main
    // session.
    if (auto it = input.find("sub_agent"); it != input.end() && it->is_string()) key = it->get<std::string>();
    std::string session_id;
    {
        const std::lock_guard lock(m_sessions_mutex);
        // Creates the id on the first call with a key and returns the stored one afterwards: no
        // sub-agent gives "cua-main", "helper" gives "cua-helper".
        auto [it, inserted] = m_sessions.try_emplace(key, key.empty() ? std::string("cua-main") : "cua-" + key);
        session_id = it->second;
    }
    const CuaSession session{std::move(session_id), key.empty() ? std::nullopt : std::optional<std::string>(key)};
    const qorva_runtime::CancelToken& cancel = context.cancel;

    // An unknown front application, or a failing query, is the empty id: the policy decides
    // what that means.
    std::string app_id;
    if (auto app = m_backend->frontmost_app(); app && *app) app_id = **app;

    const PolicyDecision decision = m_policy.evaluate(op, app_id);
    // A denial ends the call before any grant or approver is consulted, so neither can override
    // it.
    if (const auto* deny = std::get_if<decision::Deny>(&decision)) {
        return std::unexpected(CuaError::policy_denied(deny->message));
    }
    if (const auto* ask = std::get_if<decision::RequireApproval>(&decision)) {
        // With no application to tell apart, one answer stands for the session.
        const bool session_wide = app_id.empty() && m_policy.hitl_per_op_apps.empty();
        // An earlier answer is reused only when `session_wide` holds; with a known application, or
        // any application listed for approval per operation, the stored answers are not consulted.
        bool approved = false;
        if (session_wide) {
            const std::lock_guard lock(m_sessions_mutex);
            approved = m_unknown_app_approved.contains(session.id);
        }
        // A standing grant lets this call through without being recorded, so once it is withdrawn
        // the next call is asked about again.
        if (!approved && m_approvals && m_approvals->granted()) approved = true;
        if (!approved) {
            const auto approver = m_approvals ? m_approvals->get() : nullptr;
            if (!approver) return std::unexpected(CuaError::approval_required(ask->message));
            // No lock is held here, since the answer may take as long as a person needs and other
            // sessions must be able to go on. A refusal returns the same error as having no
            // approver.
            switch (approver->ask({context.call_id, app_id, std::string(kind_name(op)), ask->message}, cancel)) {
            case ApprovalAnswer::Approved: break;
            case ApprovalAnswer::Cancelled: return std::unexpected(CuaError::cancelled());
            case ApprovalAnswer::Declined: return std::unexpected(CuaError::approval_required(ask->message));
            }
            // Recorded under the session id after an actual approval, so a session with a
            // different id is still asked.
            if (session_wide) {
                const std::lock_guard lock(m_sessions_mutex);
                m_unknown_app_approved.insert(session.id);
            }
        }
    }
    // A call cancelled before it reaches the desktop sends nothing.
    if (cancel.is_cancelled()) return std::unexpected(CuaError::cancelled());
    auto done = m_backend->execute(session, op, cancel);
    // The application is marked as seen only after the operation succeeded; a failed one leaves
    // the policy's record unchanged. An unknown application has no id to record.
    if (done && !app_id.empty()) m_policy.mark_seen(app_id);
    return done;
}

} // namespace qorva_cua
