/*
 * Imitates the REST API of Home Assistant on a loopback server, with entities and services kept in
 * memory. The test fills the shared state and reads it back, while the server's handler answers
 * from the same state; both sides take its mutex for that. A service call changes the entities it
 * names, so a later read by either side shows the effect. Each request needs the token given at
 * construction.
 */
#include <qorva_testkit/home_assistant.hpp>

#include <algorithm>
#include <utility>

namespace qorva_testkit {
namespace {

using nlohmann::json;

constexpr std::string_view timestamp = "2026-01-01T00:00:00.000000+00:00";

json message(std::string_view text) {
    return json{{"message", text}};
}

} // namespace

// The token is stored before the server exists, so answer can read it without the lock. The
// handler's copy of the shared pointer keeps the state alive while a request is being answered.
FakeHomeAssistant::FakeHomeAssistant(std::string token) : m_state(std::make_shared<State>()) {
    m_state->token = std::move(token);
    m_server = std::make_unique<LoopbackServer>(
        [state = m_state](const Request& request) { return answer(*state, request); });
}

void FakeHomeAssistant::add_entity(const std::string& entity_id, const std::string& state,
                                   json attributes) {
    const std::lock_guard lock(m_state->mutex);
    m_state->entities.push_back(json{{"entity_id", entity_id},
                                     {"state", state},
                                     {"attributes", std::move(attributes)},
                                     {"last_changed", timestamp},
                                     {"last_updated", timestamp},
                                     {"context", {{"id", "01J0000000000000000000000"}}}});
}

void FakeHomeAssistant::add_service(const std::string& domain,
                                    std::initializer_list<std::string> services) {
    json names = json::object();
    for (const auto& name : services) names[name] = json{{"name", name}, {"fields", json::object()}};
    const std::lock_guard lock(m_state->mutex);
    m_state->services.push_back(json{{"domain", domain}, {"services", std::move(names)}});
}

// An unknown entity gives an empty string, the same as an entity whose state is empty.
std::string FakeHomeAssistant::state_of(const std::string& entity_id) const {
    const json found = entity(entity_id);
    return found.is_null() ? std::string() : found.at("state").get<std::string>();
}

// Returns a copy, so the result doesn't follow later service calls; null means that no entity has
// this id.
json FakeHomeAssistant::entity(const std::string& entity_id) const {
    const std::lock_guard lock(m_state->mutex);
    for (const auto& e : m_state->entities) {
        if (e.at("entity_id") == entity_id) return e;
    }
    return nullptr;
}

Response FakeHomeAssistant::answer(State& state, const Request& request) {
    // A missing header compares unequal to any string, so it gets 401 too.
    if (request.header("Authorization") != "Bearer " + state.token)
        return Response::text(401, "401: Unauthorized");
    const std::string path = request.path();
    const std::lock_guard lock(state.mutex);
    if (request.method == "GET" && path == "/api/")
        return Response::json_value(200, message("API running."));
    if (request.method == "GET" && path == "/api/states")
        return Response::json_value(200, json(state.entities));
    if (request.method == "GET" && path.starts_with("/api/states/")) {
        const std::string id = path.substr(std::string_view("/api/states/").size());
        for (const auto& e : state.entities) {
            if (e.at("entity_id") == id) return Response::json_value(200, e);
        }
        return Response::json_value(404, message("Entity not found."));
    }
    if (request.method == "GET" && path == "/api/services")
        return Response::json_value(200, json(state.services));
    if (request.method == "POST" && path.starts_with("/api/services/")) {
        const std::string rest = path.substr(std::string_view("/api/services/").size());
        const auto slash = rest.find('/');
        const std::string domain = rest.substr(0, slash);
        const std::string service = slash == std::string::npos ? "" : rest.substr(slash + 1);
        // The domain must offer the service: light/turn_on needs turn_on registered under light. A
        // path without a second slash leaves the service name empty.
        const bool known = std::ranges::any_of(state.services, [&](const json& d) {
            return d.at("domain") == domain && d.at("services").contains(service);
        });
        if (!known) return Response::json_value(400, message("Service not found."));
        // An empty body counts as {}, while unparsable text becomes a discarded value that fails
        // the object test below.
        json body = request.body.empty() ? json::object() : request.json_body();
        if (!body.is_object()) return Response::json_value(400, message("Invalid JSON specified."));
        std::vector<std::string> targets;
        if (auto target = body.find("entity_id"); target != body.end()) {
            if (target->is_string()) targets.push_back(target->get<std::string>());
            if (target->is_array()) {
                for (const auto& t : *target) {
                    if (t.is_string()) targets.push_back(t.get<std::string>());
                }
            }
        }
        json changed = json::array();
        for (auto& e : state.entities) {
            const std::string id = e.at("entity_id").get<std::string>();
            // Ids that match no entity are passed over, so a call that names only unknown ones, or
            // none, answers 200 with an empty list.
            if (std::ranges::find(targets, id) == targets.end()) continue;
            if (service == "turn_on") e["state"] = "on";
            if (service == "turn_off") e["state"] = "off";
            if (service == "toggle") e["state"] = e.at("state") == "on" ? "off" : "on";
            // Every other field becomes an attribute, whatever the service: brightness 120 in the
            // body ends up as attributes.brightness. The entity is copied to the answer after
            // this, so the answer shows the new values.
            for (const auto& [key, value] : body.items()) {
                if (key != "entity_id") e["attributes"][key] = value;
            }
            changed.push_back(e);
        }
        return Response::json_value(200, changed);
    }
    return Response::json_value(404, message("Not found"));
}

} // namespace qorva_testkit
