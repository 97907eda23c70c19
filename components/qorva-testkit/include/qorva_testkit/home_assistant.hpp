#pragma once
// A fake Home Assistant instance on 127.0.0.1 that speaks its REST API: the entity states, the
// service domains and service calls that change states, behind a long-lived bearer token.
//
//     qorva_testkit::FakeHomeAssistant ha("secret-token");
//     ha.add_entity("light.kitchen", "off", {{"friendly_name", "Kitchen Ceiling"}});
//     ha.add_service("light", {"turn_on", "turn_off", "toggle"});
//     ... point HASS_URL at ha.url() ...
//     EXPECT_EQ(ha.state_of("light.kitchen"), "on");
//
// Routes (as Home Assistant answers them):
//   GET  /api/                          {"message": "API running."}
//   GET  /api/states                    every state object, in the order added
//   GET  /api/states/<entity_id>        one state object; 404 {"message": "Entity not found."}
//   GET  /api/services                  [{"domain": d, "services": {name: {...}}}, ...]
//   POST /api/services/<domain>/<svc>   runs the service on the body's `entity_id` (a text or a
//                                       list): turn_on / turn_off / toggle set the state, other
//                                       members of the body become attributes; answers the
//                                       changed states; 400 {"message": "Service not found."}
// A request without "Authorization: Bearer <token>" gets 401 with the text "401: Unauthorized".
// Scripted responses (`server().enqueue`) take precedence over the routes, for faults.

#include <qorva_testkit/http_server.hpp>

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qorva_testkit {

class FakeHomeAssistant {
public:
    explicit FakeHomeAssistant(std::string token);

    void add_entity(const std::string& entity_id, const std::string& state,
                    nlohmann::json attributes = nlohmann::json::object());
    void add_service(const std::string& domain, std::initializer_list<std::string> services);

    /// The entity's current state text; "" when it does not exist.
    [[nodiscard]] std::string state_of(const std::string& entity_id) const;
    /// The entity's whole state object; null when it does not exist.
    [[nodiscard]] nlohmann::json entity(const std::string& entity_id) const;

    /// "http://127.0.0.1:<port>".
    [[nodiscard]] std::string url() const { return m_server->url(); }
    [[nodiscard]] LoopbackServer& server() { return *m_server; }
    [[nodiscard]] const LoopbackServer& server() const { return *m_server; }

private:
    struct State {
        std::string token;
        mutable std::mutex mutex;
        std::vector<nlohmann::json> entities;
        std::vector<nlohmann::json> services;
    };
    [[nodiscard]] static Response answer(State& state, const Request& request);

    std::shared_ptr<State> m_state;
    std::unique_ptr<LoopbackServer> m_server;
};

} // namespace qorva_testkit
