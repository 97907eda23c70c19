#pragma once
// The Home Assistant backend behind `homeassistant`: its REST API under `HASS_URL` with the
// long-lived token `HASS_TOKEN` as a bearer credential, one request per operation, each bounded
// by a 15-second wall-clock deadline.
//
//     auto backend = qorva_agent::backends::wire_home_assistant_backend(env);   // logs when wired
//     if (backend) auto states = backend->list_entities("light", std::nullopt, cancel);
//
// Home Assistant lives on the user's own network (http://homeassistant.local:8123), so this
// client, unlike the other backends, dials whatever address `HASS_URL`'s host resolves to, and
// nothing else: it follows no redirect (the token must not travel to another address; a 3xx is
// reported as "HA {op} returned HTTP 3xx: …").

#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_base/env.hpp>
#include <qorva_tools/homeassistant/homeassistant_tool.hpp>
#include <qorva_tools/framework/tool_sets.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_agent::backends {

/// The time limits of one operation.
struct HomeAssistantLimits {
    /// The HTTP request as a whole ("HA request timed out after 15s").
    std::chrono::milliseconds request{15000};
    /// The whole operation, the egress policy's questions included.
    std::chrono::milliseconds deadline{15000};
};

class HttpHomeAssistantBackend final : public qorva_tools::homeassistant::HomeAssistantBackend {
public:
    /// `base_url` without its trailing "/" characters. `network`: its resolver serves the
    /// instance's host name (any address it gives may be dialled), its policy every request.
    HttpHomeAssistantBackend(std::string base_url, std::string token,
                             const BackendNetwork& network = {}, HomeAssistantLimits limits = {});

    [[nodiscard]] const std::string& base_url() const { return m_base_url; }

    [[nodiscard]] std::expected<nlohmann::json, std::string>
    list_entities(const std::optional<std::string>& domain, const std::optional<std::string>& area,
                  const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] std::expected<nlohmann::json, std::string>
    get_state(const std::string& entity_id, const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] std::expected<nlohmann::json, std::string>
    list_services(const std::optional<std::string>& domain,
                  const qorva_runtime::CancelToken& cancel) const override;
    [[nodiscard]] std::expected<nlohmann::json, std::string>
    call_service(const std::string& domain, const std::string& service,
                 const std::optional<std::string>& entity_id,
                 const std::optional<nlohmann::json>& data,
                 const qorva_runtime::CancelToken& cancel) const override;

private:
    /// One request to "<base>/api/<path>" and its answer as JSON (null for a blank body).
    [[nodiscard]] std::expected<nlohmann::json, std::string>
    request(std::string_view label, std::string_view method, const std::string& path,
            const nlohmann::json* body, const qorva_runtime::CancelToken& cancel) const;

    std::string m_base_url;
    std::string m_token;
    qorva_egress::EgressClient m_client;
    HomeAssistantLimits m_limits;
};

/// `HASS_URL` and `HASS_TOKEN` (both set and not blank): the backend, after the info line
/// "homeassistant: HASS_URL + HASS_TOKEN resolved, wiring HttpHomeAssistantBackend"; otherwise
/// nothing, silently.
[[nodiscard]] std::shared_ptr<const qorva_tools::homeassistant::HomeAssistantBackend>
wire_home_assistant_backend(const qorva_base::Environment& env, const BackendNetwork& network = {},
                            HomeAssistantLimits limits = {});

/// Sets the factory of `homeassistant`: the tool over `wire_home_assistant_backend` of the build
/// context's environment (the process's when it has none); no tool without a backend.
void set_home_assistant_tool_factory(qorva_tools::ToolFactories& factories,
                                     BackendNetwork network = {}, HomeAssistantLimits limits = {});

} // namespace qorva_agent::backends
