/*
 * Answers Home Assistant tool calls: it reads the operation from the JSON input, checks the
 * parameters that operation needs, calls the backend and wraps the outcome as JSON text. The check
 * functions return an optional message, and an empty optional means the value passed, so the
 * dispatcher can hand a message straight to the error result before the backend is reached. For a
 * service call the checks run in a fixed order: the shape of the names, the blocked domains, the
 * entity ID, then the data. Backend errors come back as text and are prefixed with the operation
 * that failed.
 */
#include <qorva_tools/homeassistant/homeassistant_tool.hpp>

#include <qorva_base/error.hpp>
#include <qorva_base/text.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_tools/services/service_tool.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

namespace qorva_tools::homeassistant {
namespace {

using nlohmann::json;

// Compares plain ASCII ranges, so the answer does not change with the locale, and a capital or an
// accented letter is refused.
bool is_lower_or_underscore(char c) {
    return (c >= 'a' && c <= 'z') || c == '_';
}
bool is_lower_digit_or_underscore(char c) {
    return is_lower_or_underscore(c) || (c >= '0' && c <= '9');
}

// Nests the backend's value under "result", so it can be an object, an array or null without
// clashing with the "success" flag.
ToolOutput success(json value) {
    return value_to_json_text(json{{"result", std::move(value)}, {"success", true}});
}

// Names a value's kind for the error text of parse_service_data. That caller has already dealt
// with null, objects and strings, so of the kinds tested here it can only get "boolean", "number"
// or "array".
std::string_view json_kind(const json& value) {
    if (value.is_boolean()) return "boolean";
    if (value.is_number()) return "number";
    if (value.is_array()) return "array";
    if (value.is_object()) return "object";
    if (value.is_string()) return "string";
    return "null";
}

} // namespace

// Returns an empty optional when the ID has the form domain.object and otherwise the message to
// show. The first character may be a letter or an underscore but not a digit; after the dot a
// digit may come first.
std::optional<std::string> validate_entity_id(std::string_view value) {
    // Splits at the first dot. For "light.living_room" the dot is at 5, so "ight" and
    // "living_room" are scanned after the first letter is tested. A second dot lands in the right
    // part and fails there. The tests on the dot must come first: they keep value[0] and the
    // length dot - 1 valid for an empty text or one that begins with a dot.
    const auto dot = value.find('.');
    const bool ok = dot != std::string_view::npos && dot > 0 && dot + 1 < value.size() &&
                    is_lower_or_underscore(value[0]) &&
                    std::ranges::all_of(value.substr(1, dot - 1), is_lower_digit_or_underscore) &&
                    std::ranges::all_of(value.substr(dot + 1), is_lower_digit_or_underscore);
    if (ok) return std::nullopt;
    return "Invalid entity_id format: " + qorva_base::debug_quote(value);
}

// Stricter about the start than validate_entity_id: a leading underscore is refused too. The name
// argument only labels the message, so one check serves both domains and services.
std::optional<std::string> validate_ha_name(std::string_view value, std::string_view name) {
    // The emptiness test guards value[0] and substr(1). A single letter such as "a" passes,
    // because all_of over the empty rest is true.
    const bool ok = !value.empty() && value[0] >= 'a' && value[0] <= 'z' &&
                    std::ranges::all_of(value.substr(1), is_lower_digit_or_underscore);
    if (ok) return std::nullopt;
    return fmt::format("Invalid {} format: {}", name, qorva_base::debug_quote(value));
}

// The comparison is exact, so it relies on validate_ha_name having run first: a domain with
// capitals or spaces has been refused by then and only the plain lower-case spelling gets here.
std::optional<std::string> check_blocked_domain(std::string_view domain) {
    if (std::ranges::find(blocked_service_domains, domain) == blocked_service_domains.end())
        return std::nullopt;
    return fmt::format("Service domain {} is blocked for security. Blocked domains: {}",
                       qorva_base::debug_quote(domain), fmt::join(blocked_service_domains, ", "));
}

// The result has three states: monostate when there is nothing to send, JSON for usable data, and
// a string that is an error message rather than data. A null pointer, a JSON null and a blank
// string all count as nothing to send.
ServiceData parse_service_data(const json* data) {
    if (data == nullptr || data->is_null()) return std::monostate{};
    if (data->is_object()) return *data;
    if (data->is_string()) {
        // The view points into the caller's JSON string, so it must be used before that value
        // changes; here it is parsed at once.
        const std::string_view text = qorva_base::trim(data->get_ref<const std::string&>());
        if (text.empty()) return std::monostate{};
        auto decoded = qorva_json::parse(text);
        if (!decoded) return "Invalid JSON string in 'data' parameter: " + decoded.error().display();
        return *std::move(decoded);
    }
    return fmt::format("'data' must be a JSON object or JSON-encoded string (got {})",
                       json_kind(*data));
}

HomeAssistantTool::HomeAssistantTool(std::shared_ptr<const HomeAssistantBackend> backend,
                                     BackendState state)
    : CatalogTool(ToolKind::Homeassistant, state), m_backend(std::move(backend)) {}

// Only "operation" is marked as required, because what else is needed depends on its value;
// execute_with_context makes those further checks. "data" has no type since it may be an object or
// a string.
json HomeAssistantTool::input_schema() const {
    const auto text = [](std::string_view description) {
        return json{{"type", "string"}, {"description", description}};
    };
    return json{
        {"type", "object"},
        {"properties",
         {{"operation",
           {{"type", "string"},
            {"enum", {"list_entities", "get_state", "list_services", "call_service"}},
            {"description", "Which Home Assistant operation to perform."}}},
          {"domain", text("HA domain (e.g. 'light', 'switch', 'climate'). Required for "
                          "'call_service'; optional filter for 'list_entities' and "
                          "'list_services'.")},
          {"service", text("HA service name (e.g. 'turn_on', 'set_temperature'). Required for "
                           "'call_service'.")},
          {"entity_id", text("Target entity ID (e.g. 'light.living_room'). Required for "
                             "'get_state'; optional for 'call_service'.")},
          {"area", text("Area/room name filter for 'list_entities' (matches against friendly "
                        "names).")},
          {"data",
           {{"description", "Extra service-call data -- a JSON object or a JSON-encoded string."}}}}},
        {"required", json::array({"operation"})},
    };
}

// Runs the same path as a call with a context, using a detached one because this entry point is
// given none.
ToolOutput HomeAssistantTool::execute(json input) const {
    return execute_with_context(std::move(input), ToolContext::detached());
}

ToolOutput HomeAssistantTool::execute_with_context(json input, const ToolContext& context) const {
    const auto& cancel = context.cancel;
    const auto operation = optional_string_param(input, "operation");
    if (!operation) return error_result_json("Missing required parameter: 'operation'");

    if (*operation == "get_state") {
        const auto entity_id = optional_string_param(input, "entity_id");
        if (!entity_id) return error_result_json("Missing required parameter: 'entity_id'");
        if (auto invalid = validate_entity_id(*entity_id)) return error_result_json(*invalid);
        auto state = m_backend->get_state(*entity_id, cancel);
        if (!state)
            return error_result_json(
                fmt::format("Failed to get state for {}: {}", *entity_id, state.error()));
        return success(*std::move(state));
    }
    if (*operation == "call_service") {
        const auto domain = optional_string_param(input, "domain");
        const auto service = optional_string_param(input, "service");
        if (!domain || !service)
            return error_result_json("Missing required parameters: 'domain' and 'service'");
        if (auto invalid = validate_ha_name(*domain, "domain")) return error_result_json(*invalid);
        if (auto invalid = validate_ha_name(*service, "service")) return error_result_json(*invalid);
        if (auto blocked = check_blocked_domain(*domain)) return error_result_json(*blocked);
        const auto entity_id = optional_string_param(input, "entity_id");
        // The entity is optional for a service call, but one that is given must be well formed; a
        // bad one stops the call instead of being dropped.
        if (entity_id) {
            if (auto invalid = validate_entity_id(*entity_id)) return error_result_json(*invalid);
        }
        // A missing "data" becomes a null pointer, which parse_service_data treats like an
        // explicit null. Otherwise the pointer refers into input and nothing is copied yet.
        const auto found = input.find("data");
        ServiceData data = parse_service_data(found == input.end() ? nullptr : &*found);
        if (const auto* message = std::get_if<std::string>(&data)) return error_result_json(*message);
        // Stays empty when no data was given, so the backend can tell that apart from an empty
        // object.
        std::optional<json> value;
        if (auto* given = std::get_if<json>(&data)) value = std::move(*given);
        auto called = m_backend->call_service(*domain, *service, entity_id, value, cancel);
        if (!called)
            return error_result_json(
                fmt::format("Failed to call {}.{}: {}", *domain, *service, called.error()));
        return success(*std::move(called));
    }
    if (*operation == "list_entities") {
        const auto domain = optional_string_param(input, "domain");
        // Without a domain the empty optional is passed on as it is, which means no filter; a
        // malformed domain is an error and not an empty list.
        if (domain) {
            if (auto invalid = validate_ha_name(*domain, "domain")) return error_result_json(*invalid);
        }
        auto listed = m_backend->list_entities(domain, optional_string_param(input, "area"), cancel);
        if (!listed) return error_result_json("Failed to list entities: " + listed.error());
        return success(*std::move(listed));
    }
    if (*operation == "list_services") {
        const auto domain = optional_string_param(input, "domain");
        if (domain) {
            if (auto invalid = validate_ha_name(*domain, "domain")) return error_result_json(*invalid);
        }
        auto listed = m_backend->list_services(domain, cancel);
        if (!listed) return error_result_json("Failed to list services: " + listed.error());
        return success(*std::move(listed));
    }
    // Reached only when no branch above matched. The comparison is exact, so "Get_State" ends here
    // too.
    return error_result_json(fmt::format("Unknown operation: {} (expected one of: list_entities, "
                                         "get_state, list_services, call_service)",
                                         qorva_base::debug_quote(*operation)));
}

} // namespace qorva_tools::homeassistant
