/*
 * Runs the Home Assistant tool and its HTTP backend against an in-process fake instance, over real
 * loopback requests. A test either sends JSON input through the tool and compares the output
 * envelope, or calls the backend directly and compares its value-or-error result. The fake keeps
 * entity state and a request log, so tests also check what went over the wire and in which order.
 * Answers queued on the fake's server are used up before the fake answers by itself, so the order
 * of queued answers must match the order of calls.
 */
#include "backends/test_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <qorva_agent/backends/homeassistant.hpp>
#include <qorva_base/env.hpp>
#include <qorva_base/log.hpp>
#include <qorva_testkit/home_assistant.hpp>
#include <qorva_testkit/http_server.hpp>

namespace qorva_agent::backends {
namespace {

namespace tk = qorva_testkit;
namespace ha = qorva_tools::homeassistant;
using nlohmann::json;
using qorva_tools::ToolOutput;
using testing::RecordingPolicy;
using testing::TestResolver;

// Shared by the fake instance and the backends the fixture builds, so their calls are authorised.
// A test that wants a refusal has to pass a different token by hand.
constexpr std::string_view token = "ha-long-lived-token";

// Builds the envelope the tool puts around a successful result. It is compared as parsed JSON, so
// key order and spacing in the tool's text do not matter here.
json ok(json result) {
    return json{{"result", std::move(result)}, {"success", true}};
}
// Unlike the success helper this compares serialised text. nlohmann's default object sorts its
// keys, so "error" comes out before "success", and a change in the tool's formatting would fail
// these comparisons.
ToolOutput failed(std::string_view message) {
    return ToolOutput::error(json{{"error", message}, {"success", false}}.dump());
}

/// The fake instance with a few lights and a switch, and a tool over a backend pointed at it.
struct Home {
    // The seed data is what the counts in the tests rest on: four entities, two of them lights,
    // two with "kitchen" in the friendly name in different case, and a sensor with no friendly
    // name at all. Adding an entity here changes the expected totals.
    Home() {
        fake.add_entity("light.kitchen", "off", {{"friendly_name", "Kitchen Ceiling"}});
        fake.add_entity("light.hall", "on", {{"friendly_name", "Hall"}});
        fake.add_entity("switch.kitchen_fan", "off", {{"friendly_name", "KITCHEN Fan"}});
        fake.add_entity("sensor.outside", "3.5", json::object());
        fake.add_service("light", {"turn_on", "turn_off", "toggle"});
        fake.add_service("switch", {"turn_on", "turn_off"});
    }

    BackendNetwork network() { return testing::loopback_network(resolver, policy); }
    // The limits default to the backend's own; the timeout test passes short ones. The token is
    // the one the fake was created with.
    std::shared_ptr<HttpHomeAssistantBackend> backend(std::string url,
                                                      HomeAssistantLimits limits = {}) {
        return std::make_shared<HttpHomeAssistantBackend>(std::move(url), std::string(token),
                                                          network(), limits);
    }
    // Builds a fresh tool and backend for each call, so nothing is carried over on the client
    // side. Entity states and the request log live in the fake and do accumulate across calls.
    ToolOutput call(const json& input) { return ha::HomeAssistantTool(backend(fake.url())).execute(input); }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros need a function returning void.
    // After an unexpected error the output is still parsed and returned, so later checks in the
    // test may fail as well.
    json result(const json& input) {
        const auto out = call(input);
        EXPECT_FALSE(out.is_error) << out.output;
        return json::parse(out.output);
    }

    // These members are initialised before the constructor body runs, which is why the body can
    // already add entities to the fake.
    TestResolver resolver;
    std::shared_ptr<RecordingPolicy> policy = std::make_shared<RecordingPolicy>();
    tk::FakeHomeAssistant fake{std::string(token)};
};

TEST(HomeAssistant, OperationsAgainstTheInstance) {
    Home home;
    const json all = home.result({{"operation", "list_entities"}});
    EXPECT_EQ(all.at("result").at("count"), 4);
    // The listing keeps the instance's order, so the entity added first is at index 0.
    EXPECT_EQ(all.at("result").at("entities").at(0).at("entity_id"), "light.kitchen");

    const json lights = home.result({{"operation", "list_entities"}, {"domain", "light"}});
    EXPECT_EQ(lights.at("result").at("count"), 2);
    // The filter is padded with blanks and in lower case, yet matches both names, so it is trimmed
    // and compared without regard to case.
    const json kitchen = home.result({{"operation", "list_entities"}, {"area", " kitchen "}});
    EXPECT_EQ(kitchen.at("result").at("count"), 2); // Kitchen Ceiling, KITCHEN Fan
    // The two filters are combined with "and": the area alone gives two entities and the domain
    // then drops the light, leaving the fan.
    const json both =
        home.result({{"operation", "list_entities"}, {"domain", "switch"}, {"area", "Kitchen"}});
    EXPECT_EQ(both.at("result").at("entities").at(0).at("entity_id"), "switch.kitchen_fan");
    EXPECT_EQ(both.at("result").at("count"), 1);

    // The entity object comes back unchanged as the result, with no count or wrapper of its own.
    EXPECT_EQ(home.result({{"operation", "get_state"}, {"entity_id", "light.hall"}}),
              ok(home.fake.entity("light.hall")));

    // The fake registers services for light and switch; the filter leaves one domain entry, and
    // the count is of domains, not of the two services inside it.
    const json services = home.result({{"operation", "list_services"}, {"domain", "switch"}});
    EXPECT_EQ(services.at("result").at("count"), 1);
    EXPECT_EQ(services.at("result").at("domains").at(0).at("domain"), "switch");

    // The entity is given beside the data rather than inside it; the body check at the end of the
    // test shows how the two are merged.
    const json called = home.result({{"operation", "call_service"},
                                     {"domain", "light"},
                                     {"service", "turn_on"},
                                     {"entity_id", "light.kitchen"},
                                     {"data", {{"brightness", 120}}}});
    EXPECT_EQ(home.fake.state_of("light.kitchen"), "on");
    EXPECT_EQ(called.at("result").at("service"), "light.turn_on");
    EXPECT_EQ(called.at("result").at("success"), true);
    // The fake's entity is read after the call, so this expects the affected list to carry the new
    // "on" state and not the one from before.
    EXPECT_EQ(called.at("result").at("affected_entities"), json::array({home.fake.entity("light.kitchen")}));

    // Four listings come first (indexes 0 to 3), then get_state at 4, list_services at 5 and the
    // service call at 6. The filtered listings therefore cost one request each, and inserting a
    // call above shifts the indexes below.
    const auto requests = home.fake.server().requests();
    // ASSERT stops the test here if the log is shorter, because the lines below index into it.
    ASSERT_EQ(requests.size(), 7u);
    EXPECT_EQ(requests[0].target, "/api/states");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + std::string(token));
    EXPECT_EQ(requests[0].header("Accept"), "application/json");
    EXPECT_EQ(requests[4].target, "/api/states/light.hall");
    EXPECT_EQ(requests[5].target, "/api/services");
    EXPECT_EQ(requests[6].method, "POST");
    EXPECT_EQ(requests[6].target, "/api/services/light/turn_on");
    // Compared as text, so the merged object must be compact and have its keys sorted: entity_id
    // joins the caller's brightness in one flat object.
    EXPECT_EQ(requests[6].body, R"({"brightness":120,"entity_id":"light.kitchen"})");
    EXPECT_EQ(requests[6].header("Content-Type"), "application/json");
}

TEST(HomeAssistant, TrailingSlashesAndFilterEdges) {
    Home home;
    // The queued listing mixes one real match with near misses: an id that merely begins with
    // "light", one with no dot, a numeric id and an element that is not an object. Filtering must
    // match on the "light." prefix and skip malformed elements without failing, which leaves a
    // count of 1.
    home.fake.server().enqueue(tk::Response::json_value(
        200, json::array({{{"entity_id", "light.kitchen"}}, {{"entity_id", "lightning.x"}},
                          {{"entity_id", "light"}}, {{"entity_id", 3}}, "light.y"})));
    // All three trailing slashes have to go, otherwise joining the base with "/api/states" would
    // send a target with extra slashes.
    const auto backend = home.backend(home.fake.url() + "///");
    EXPECT_EQ(backend->base_url(), home.fake.url());
    EXPECT_EQ(backend->list_entities("light", std::nullopt, {}),
              (json{{"count", 1}, {"entities", {{{"entity_id", "light.kitchen"}}}}}));
    EXPECT_EQ(home.fake.server().requests().at(0).target, "/api/states");
    // The queued answer is spent, so the fake lists its own four entities. The backend accepts
    // "Light" but compares domains case-sensitively, so the answer is an empty list rather than an
    // error.
    EXPECT_EQ(backend->list_entities("Light", std::nullopt, {}),
              (json{{"count", 0}, {"entities", json::array()}}));

    // Service entries are filtered by their domain alone: the odd "services": 7 is passed through
    // untouched, while the entry with a numeric domain and the bare string are dropped.
    home.fake.server().enqueue(tk::Response::json_value(
        200, json::array({{{"domain", "light"}, {"services", 7}}, {{"domain", 1}}, "light"})));
    EXPECT_EQ(backend->list_services("light", {}),
              (json{{"count", 1}, {"domains", {{{"domain", "light"}, {"services", 7}}}}}));
}

TEST(HomeAssistant, AnswerErrors) {
    Home home;
    auto& server = home.fake.server();
    // Six answers are queued and used up by the next six calls in the same order. The seventh call
    // finds the queue empty and gets the fake's own 404, so neither list can be reordered alone.
    server.enqueue(tk::Response::json(200, "{}"));
    // A blank body on a 200 is not treated as a parse error. The call that receives it reports a
    // non-array payload, just like the call that gets an object.
    server.enqueue(tk::Response::text(200, "  \n"));
    server.enqueue(tk::Response::text(200, "not json"));
    server.enqueue(tk::Response::status_only(429).with_header("Retry-After", "30"));
    server.enqueue(tk::Response::status_only(429));
    // The body has 1000 characters, while the expected message ends after the first 300, which
    // shows that long error bodies are cut.
    server.enqueue(tk::Response::text(401, std::string(700, 'a') + std::string(300, 'b')));
    EXPECT_EQ(home.call({{"operation", "list_entities"}}),
              failed("Failed to list entities: HA list_entities returned a non-array payload"));
    EXPECT_EQ(home.call({{"operation", "list_services"}}),
              failed("Failed to list services: HA list_services returned a non-array payload"));
    // The message ends with the JSON parser's own wording, so the test compares just the part the
    // tool and backend write.
    const auto not_json = home.call({{"operation", "get_state"}, {"entity_id", "light.a"}});
    EXPECT_TRUE(not_json.output.starts_with(
        R"({"error":"Failed to get state for light.a: HA get_state response was not valid JSON: )"))
        << not_json.output;
    EXPECT_EQ(home.call({{"operation", "get_state"}, {"entity_id", "light.a"}}),
              failed("Failed to get state for light.a: HA get_state returned HTTP 429 (rate "
                     "limited); Retry-After: 30"));
    // The same status without the header: the message says "<unset>" instead of leaving the value
    // out.
    EXPECT_EQ(home.call({{"operation", "get_state"}, {"entity_id", "light.a"}}),
              failed("Failed to get state for light.a: HA get_state returned HTTP 429 (rate "
                     "limited); Retry-After: <unset>"));
    EXPECT_EQ(home.call({{"operation", "list_services"}}),
              failed("Failed to list services: HA list_services returned HTTP 401: " +
                     std::string(300, 'a')));
    EXPECT_EQ(home.call({{"operation", "get_state"}, {"entity_id", "light.none"}}),
              failed("Failed to get state for light.none: HA get_state returned HTTP 404: "
                     R"({"message":"Entity not found."})"));

    // A wrong token is the instance's own refusal.
    const auto wrong = std::make_shared<HttpHomeAssistantBackend>(home.fake.url(), "nope",
                                                                  home.network());
    // Calling the backend directly shows which layer writes what: the "Failed to get state for
    // ..." prefix is missing here because the tool adds it. The second 401 is the instance's
    // response body, quoted after the backend's own status text.
    EXPECT_EQ(wrong->get_state("light.hall", {}),
              std::unexpected(std::string("HA get_state returned HTTP 401: 401: Unauthorized")));
}

TEST(HomeAssistant, ServiceDataForms) {
    Home home;
    // Pairs a form of the "data" argument with the exact body that must be posted when entity_id
    // is "light.kitchen".
    struct Case {
        json data;
        std::string body;
    };
    // An entity_id inside the data wins over the separate argument, so the first case posts
    // light.hall. A string is decoded as JSON first. A blank string, a string holding a non-object
    // such as "[1, 2]", and null all count as no data, leaving the entity_id by itself.
    const std::vector<Case> cases{
        {{{"brightness", 120}, {"entity_id", "light.hall"}},
         R"({"brightness":120,"entity_id":"light.hall"})"},
        {R"({"brightness": 5})", R"({"brightness":5,"entity_id":"light.kitchen"})"},
        {"   ", R"({"entity_id":"light.kitchen"})"},
        {"[1, 2]", R"({"entity_id":"light.kitchen"})"},
        {nullptr, R"({"entity_id":"light.kitchen"})"},
    };
    for (const auto& c : cases) {
        const auto out = home.call({{"operation", "call_service"},
                                    {"domain", "light"},
                                    {"service", "toggle"},
                                    {"entity_id", "light.kitchen"},
                                    {"data", c.data}});
        EXPECT_FALSE(out.is_error) << out.output;
        EXPECT_EQ(home.fake.server().last_request()->body, c.body) << c.data;
    }
    // With neither an entity nor data the body is still an empty JSON object, not an empty string.
    home.call({{"operation", "call_service"}, {"domain", "light"}, {"service", "turn_off"}});
    EXPECT_EQ(home.fake.server().last_request()->body, "{}");
    // Remembers the count after the accepted calls, so that the refused inputs below can be shown
    // to add no request.
    const std::size_t sent = home.fake.server().request_count();

    EXPECT_EQ(home.call({{"operation", "call_service"}, {"domain", "light"}, {"service", "toggle"},
                         {"data", 3}}),
              failed("'data' must be a JSON object or JSON-encoded string (got number)"));
    // A real array is refused, although the string "[1, 2]" above was accepted as no data. The two
    // forms take different paths, so a change to one must not be assumed to cover the other.
    EXPECT_EQ(home.call({{"operation", "call_service"}, {"domain", "light"}, {"service", "toggle"},
                         {"data", json::array()}}),
              failed("'data' must be a JSON object or JSON-encoded string (got array)"));
    // A string that does not parse is an error, unlike one that parses to a non-object. The
    // parser's own text follows the prefix and is left unchecked.
    const auto bad = home.call({{"operation", "call_service"}, {"domain", "light"},
                                {"service", "toggle"}, {"data", "{nope"}});
    EXPECT_TRUE(bad.output.starts_with(R"({"error":"Invalid JSON string in 'data' parameter: )"))
        << bad.output;
    EXPECT_EQ(home.fake.server().request_count(), sent);

    // An object answer succeeds with no affected entities.
    home.fake.server().enqueue(tk::Response::json(200, R"({"unexpected":true})"));
    // The service name is taken from the request, so it is present even though the answer says
    // nothing usable about entities.
    EXPECT_EQ(home.result({{"operation", "call_service"}, {"domain", "light"}, {"service", "toggle"}}),
              ok({{"affected_entities", json::array()}, {"service", "light.toggle"}, {"success", true}}));
}

TEST(HomeAssistant, InputChecksSendNothing) {
    Home home;
    // The refusal lists the blocked domains in alphabetical order, whichever of them was asked
    // for.
    const std::string blocked_tail =
        " is blocked for security. Blocked domains: command_line, hassio, pyscript, "
        "python_script, rest_command, shell_command";
    struct Case {
        json input;
        std::string message;
    };
    // The first case passes a bare string instead of an object and must fail like a missing
    // operation, as must a blank one. Operation names are case-sensitive. An entity id needs
    // lower-case text on both sides of exactly one dot; since the id becomes part of the request
    // path, "../config" would otherwise point outside /api/states/.
    const std::vector<Case> cases{
        {json("get_state"), "Missing required parameter: 'operation'"},
        {{{"operation", "  "}}, "Missing required parameter: 'operation'"},
        {{{"operation", "Get_State"}},
         "Unknown operation: \"Get_State\" (expected one of: list_entities, get_state, "
         "list_services, call_service)"},
        {{{"operation", "get_state"}}, "Missing required parameter: 'entity_id'"},
        {{{"operation", "get_state"}, {"entity_id", "light.Kitchen"}},
         "Invalid entity_id format: \"light.Kitchen\""},
        {{{"operation", "get_state"}, {"entity_id", "light"}}, "Invalid entity_id format: \"light\""},
        {{{"operation", "get_state"}, {"entity_id", "light.a.b"}},
         "Invalid entity_id format: \"light.a.b\""},
        {{{"operation", "get_state"}, {"entity_id", "../config"}},
         "Invalid entity_id format: \"../config\""},
        {{{"operation", "call_service"}, {"domain", "light"}},
         "Missing required parameters: 'domain' and 'service'"},
        {{{"operation", "call_service"}, {"domain", "Light"}, {"service", "x"}},
         "Invalid domain format: \"Light\""},
        {{{"operation", "call_service"}, {"domain", "light"}, {"service", "turn on"}},
         "Invalid service format: \"turn on\""},
        {{{"operation", "call_service"}, {"domain", "shell_command"}, {"service", "x"}},
         "Service domain \"shell_command\"" + blocked_tail},
        {{{"operation", "call_service"}, {"domain", "hassio"}, {"service", "host_reboot"}},
         "Service domain \"hassio\"" + blocked_tail},
        {{{"operation", "call_service"}, {"domain", "light"}, {"service", "x"}, {"entity_id", "x"}},
         "Invalid entity_id format: \"x\""},
        {{{"operation", "list_entities"}, {"domain", "2light"}}, "Invalid domain format: \"2light\""},
        {{{"operation", "list_services"}, {"domain", "a-b"}}, "Invalid domain format: \"a-b\""},
    };
    for (const auto& c : cases) EXPECT_EQ(home.call(c.input), failed(c.message)) << c.input;
    // Checked after the whole loop: a single request from a single case would make this fail.
    EXPECT_EQ(home.fake.server().request_count(), 0u);
    // The counterpart to "2light" above: a digit is accepted later in a domain, but not as its
    // first character. The fake has no such entities, and finding none is still a success.
    EXPECT_FALSE(home.call({{"operation", "list_entities"}, {"domain", "light_2"}}).is_error);
    EXPECT_FALSE(home.call({{"operation", "get_state"}, {"entity_id", "_private.x"}}).output.empty());

    // is_read_only is asked about the input alone, and the operation has to match exactly. The
    // padded " get_state " is therefore not reported as read-only.
    const ha::HomeAssistantTool tool(home.backend(home.fake.url()));
    EXPECT_TRUE(tool.is_read_only({{"operation", "get_state"}}));
    EXPECT_FALSE(tool.is_read_only({{"operation", " get_state "}}));
    EXPECT_FALSE(tool.is_read_only({{"operation", "call_service"}}));
}

TEST(HomeAssistant, HangingServerAndRedirects) {
    Home home;
    // Stands in for the redirect target and has an answer ready, so a client that followed the
    // redirect would succeed here and be counted.
    tk::LoopbackServer elsewhere;
    elsewhere.enqueue(tk::Response::json(200, "{}"));
    home.fake.server().enqueue(
        tk::Response::status_only(302).with_header("Location", elsewhere.url("/api/states/x")));
    home.fake.server().enqueue(tk::Response::no_answer());
    // The deadline is far longer than the request limit, so the 400 ms request limit is what ends
    // the second call. The limit appears in the message in seconds, as 0.4s.
    const auto backend = home.backend(home.fake.url(), {.request = std::chrono::milliseconds(400),
                                                        .deadline = std::chrono::seconds(15)});
    // The redirect itself is reported as the failure. Nothing follows the colon because the 302
    // has an empty body.
    EXPECT_EQ(backend->get_state("light.a", {}),
              std::unexpected(std::string("HA get_state returned HTTP 302: ")));
    EXPECT_EQ(elsewhere.request_count(), 0u);
    EXPECT_EQ(backend->get_state("light.a", {}),
              std::unexpected(std::string("HA request timed out after 0.4s")));

    home.fake.server().enqueue(tk::Response::no_answer());
    // The limits are swapped so that the overall deadline runs out first. Its message names the
    // operation, which the request time-out above does not, so the two causes can be told apart.
    const auto short_deadline = home.backend(
        home.fake.url(), {.request = std::chrono::seconds(15), .deadline = std::chrono::milliseconds(400)});
    EXPECT_EQ(short_deadline->list_services(std::nullopt, {}),
              std::unexpected(std::string("HA list_services exceeded wall-clock deadline of 0.4s")));
}

// The instance is on the user's network: its host may resolve to a private address, which the
// other backends' clients refuse to dial.
TEST(HomeAssistant, DialsTheInstanceWhateverItsAddress) {
    Home home;
    // The made-up host name resolves to loopback, where the fake listens, so the connection can
    // work if the address is accepted.
    home.resolver.answer("homeassistant.local", {{"127.0.0.1"}});
    // Built by hand instead of through Home::network(), because that helper is meant for loopback
    // tests. The end of this test shows that a plain client on this network refuses the same
    // address.
    const BackendNetwork public_only{qorva_egress::AddressGuard{home.resolver.hook(), {}},
                                     home.policy};
    const auto port = std::to_string(home.fake.server().port());
    // The port has to be part of the URL, since the resolver supplies just the address.
    HttpHomeAssistantBackend backend("http://homeassistant.local:" + port, std::string(token),
                                     public_only);
    auto states = backend.list_entities(std::nullopt, std::nullopt, {});
    ASSERT_TRUE(states.has_value()) << states.error();
    EXPECT_EQ(states->at("count"), 4);
    // The policy still sees the request, under its host name and not under the resolved address.
    EXPECT_EQ(home.policy->hops(),
              (std::vector<std::string>{"GET http://homeassistant.local:" + port + "/api/states"}));

    // The same network in a backend client reaches nothing private.
    auto client = shared_http_client(public_only);
    // The same URL as the call that just succeeded, so the difference lies in the client and not
    // in the name or the server.
    auto refused = client.get("http://homeassistant.local:" + port + "/api/states").send({});
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().display().find("SSRF guard"), std::string::npos);
}

TEST(HomeAssistant, WiredOnlyWithUrlAndToken) {
    Home home;
    qorva_base::LogCapture capture;
    // A token made of blanks counts as unset, so a URL alone does not produce a backend.
    const qorva_base::MapEnvironment url_only{{"HASS_URL", home.fake.url()}, {"HASS_TOKEN", "  "}};
    EXPECT_EQ(wire_home_assistant_backend(url_only, home.network()), nullptr);
    // Missing configuration is normal and must stay silent; the log line is kept for the case
    // where a backend is really wired.
    EXPECT_TRUE(capture.records_for("qorva_agent::tool_backends::homeassistant").empty());

    // The trailing slash checks that a URL from the environment is normalised like one passed to
    // the constructor.
    const qorva_base::MapEnvironment both{{"HASS_URL", home.fake.url() + "/"},
                                          {"HASS_TOKEN", std::string(token)}};
    const auto backend = wire_home_assistant_backend(both, home.network());
    ASSERT_NE(backend, nullptr);
    const auto lines = capture.records_for("qorva_agent::tool_backends::homeassistant");
    ASSERT_EQ(lines.size(), 1u);
    // The line names the variables that were found but neither of their values, which keeps the
    // token out of the log.
    EXPECT_EQ(lines[0].message,
              "homeassistant: HASS_URL + HASS_TOKEN resolved, wiring HttpHomeAssistantBackend");
    // A real lookup shows that both variables reached the backend: with another token the fake
    // would answer 401.
    EXPECT_TRUE(backend->get_state("light.hall", {}).has_value());
}

} // namespace
} // namespace qorva_agent::backends
