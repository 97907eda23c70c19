#pragma once
// `homeassistant`: the model reads and controls a Home Assistant instance through four
// operations (list_entities, get_state, list_services, call_service), over the backend that
// start-up wires from `HASS_URL` and `HASS_TOKEN`.
//
//     qorva_tools::homeassistant::HomeAssistantTool tool(backend);
//     tool.execute({{"operation", "call_service"}, {"domain", "light"}, {"service", "turn_on"},
//                   {"entity_id", "light.kitchen"}, {"data", {{"brightness", 120}}}});
//     // {"result":{"affected_entities":[…],"service":"light.turn_on","success":true},"success":true}
//
// Identifiers are checked against fixed patterns before anything is sent (the backend puts them
// into request paths unchanged), and service domains that run commands or scripts on the Home
// Assistant host (shell_command, python_script, hassio, …) are refused.

#include <qorva_runtime/cancel.hpp>
#include <qorva_tools/framework/catalog_tool.hpp>

#include <qorva_json/value.hpp>

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qorva_tools::homeassistant {

/// Home Assistant as the tool uses it. Each operation is one request and yields a JSON value or
/// one finished error text; all may run at once on one backend, and each ends early when
/// `cancel` is cancelled.
class HomeAssistantBackend {
public:
    virtual ~HomeAssistantBackend() = default;
    /// {"count": N, "entities": [...]}: the entity states, kept when their entity id's domain
    /// equals `domain` and their friendly name holds `area` (ignoring case).
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string>
    list_entities(const std::optional<std::string>& domain, const std::optional<std::string>& area,
                  const qorva_runtime::CancelToken& cancel) const = 0;
    /// The entity's state object as Home Assistant sends it.
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string>
    get_state(const std::string& entity_id, const qorva_runtime::CancelToken& cancel) const = 0;
    /// {"count": N, "domains": [...]}: the service domains, kept when their domain is `domain`.
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string>
    list_services(const std::optional<std::string>& domain,
                  const qorva_runtime::CancelToken& cancel) const = 0;
    /// {"affected_entities": [...], "service": "D.S", "success": true}.
    [[nodiscard]] virtual std::expected<nlohmann::json, std::string>
    call_service(const std::string& domain, const std::string& service,
                 const std::optional<std::string>& entity_id,
                 const std::optional<nlohmann::json>& data,
                 const qorva_runtime::CancelToken& cancel) const = 0;
};

/// The service domains `call_service` refuses, in byte order.
inline constexpr std::array<std::string_view, 6> blocked_service_domains{
    "command_line", "hassio", "pyscript", "python_script", "rest_command", "shell_command"};

/// Nothing when `value` is a lower-case domain, one dot and a lower-case object id
/// (`^[a-z_][a-z0-9_]*\.[a-z0-9_]+$`); else "Invalid entity_id format: \"…\"".
[[nodiscard]] std::optional<std::string> validate_entity_id(std::string_view value);
/// Nothing when `value` matches `^[a-z][a-z0-9_]*$`; else "Invalid {name} format: \"…\"".
[[nodiscard]] std::optional<std::string> validate_ha_name(std::string_view value,
                                                          std::string_view name);
/// Nothing unless `domain` is blocked; else the refusal listing the blocked domains.
[[nodiscard]] std::optional<std::string> check_blocked_domain(std::string_view domain);

/// The `data` member read for `call_service`: nothing (absent, null, blank text), a JSON value
/// (an object, or what a JSON text decodes to), or an error message.
using ServiceData = std::variant<std::monostate, nlohmann::json, std::string>;
[[nodiscard]] ServiceData parse_service_data(const nlohmann::json* data);

class HomeAssistantTool final : public CatalogTool {
public:
    explicit HomeAssistantTool(std::shared_ptr<const HomeAssistantBackend> backend,
                               BackendState state = BackendState::Configured);

    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    /// As `execute`; the request ends when the call is cancelled.
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;

private:
    std::shared_ptr<const HomeAssistantBackend> m_backend;
};

} // namespace qorva_tools::homeassistant
