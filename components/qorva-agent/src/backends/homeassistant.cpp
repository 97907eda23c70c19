/*
 * Turns Home Assistant tool calls into REST requests and hands back JSON or an error string. The
 * public operations go through request(), which sends one authenticated call, bounds it by a
 * request time-out and a wall-clock deadline, and words the failures; the operations then filter
 * or reshape what it returns. List filters run here, after the whole list has been fetched. The
 * wiring at the end reads the URL and token from the environment, and when either is missing it
 * yields no backend and so no tool.
 */
#include <qorva_agent/backends/homeassistant.hpp>

#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/reader.hpp>
#include <qorva_runtime/cancel.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <utility>

namespace qorva_agent::backends {
namespace {

using nlohmann::json;
namespace ha = qorva_tools::homeassistant;

constexpr std::string_view log_target = "qorva_agent::tool_backends::homeassistant";

// Accepts tab and the bytes 0x20 to 0x7E, so a header value with control bytes, DEL or non-ASCII
// text is never copied into an error message. An empty value passes, since all_of holds for an
// empty range.
bool is_printable_header(std::string_view value) {
    return std::ranges::all_of(value, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

/// The instance's client: the backends' time-outs, no redirects, and any address the
/// instance's host name resolves to.
qorva_egress::EgressClient home_assistant_client(const BackendNetwork& network) {
    // Only the resolver comes from the network's guard; the address test is replaced with one that
    // accepts everything, which lets an instance on a local network be reached.
    qorva_egress::AddressGuard guard{.resolver = network.guard.resolver,
                                     .permitted = [](const qorva_egress::IpAddress&) {
                                         return true;
                                     }};
    auto builder = qorva_egress::EgressClient::builder();
    // The 300-second total is the client's default; request() sets its own total from the limits
    // on every call.
    builder.connect_timeout(std::chrono::seconds(30))
        .read_timeout(std::chrono::seconds(300))
        .total_timeout(std::chrono::seconds(300))
        .redirect(qorva_egress::RedirectPolicy::none())
        .guard_addresses(std::move(guard));
    // The client keeps the builder's default policy when the network carries none.
    if (network.policy) builder.policy(network.policy);
    auto client = builder.build();
    // The client is built in the backend constructor's initialiser list, which has no way to
    // return an error, so a failed build is written to standard error and ends the process.
    if (!client) {
        qorva_base::write_standard_error(
            "fatal: the Home Assistant HTTP client could not be built; its TLS backend must initialise at "
            "start-up: " +
            client.error().display() + "\n");
        std::abort();
    }
    return *std::move(client);
}

/// Cancels `token` when `deadline` passes, until it is destroyed.
class DeadlineWatch {
public:
    // The thread captures this, so the object must stay where it is, hence the deleted copies. The
    // wait ends in one of two ways: the deadline elapses and the token is cancelled, or the
    // destructor cancels m_done and the token is left alone.
    DeadlineWatch(qorva_runtime::CancelToken token, std::chrono::steady_clock::time_point deadline)
        : m_thread([this, token = std::move(token), deadline] {
              if (m_done.wait_until(deadline) == qorva_runtime::WaitStatus::Elapsed) {
                  // Set before the cancel, so a request that returns because of that cancel
                  // already finds expired() true.
                  m_expired = true;
                  token.cancel();
              }
          }) {}
    ~DeadlineWatch() {
        // Wakes the waiting thread first; joining without this would block a fast request until
        // the full deadline had passed.
        m_done.cancel();
        m_thread.join();
    }
    DeadlineWatch(const DeadlineWatch&) = delete;
    DeadlineWatch& operator=(const DeadlineWatch&) = delete;

    /// True once the deadline cancelled the token; read after the request returned.
    [[nodiscard]] bool expired() const { return m_expired.load(); }

private:
    qorva_runtime::CancelToken m_done;
    std::atomic<bool> m_expired{false};
    // Declared last because members are initialised in declaration order: the thread uses m_done
    // and m_expired as soon as it starts.
    std::thread m_thread;
};

// Words an error from send(). The limit appears only in the time-out text, while the other kinds
// carry the error's own description. A cancelled call has no case of its own here and takes the
// default wording unless its kind is one of those listed.
std::string send_failure(const qorva_egress::EgressError& error,
                         std::chrono::milliseconds request_limit) {
    using Kind = qorva_egress::EgressError::Kind;
    switch (error.kind()) {
    case Kind::Timeout:
        return fmt::format("HA request timed out after {}s", seconds_text(request_limit));
    case Kind::Connect:
        return "HA connect failed: " + error.display();
    case Kind::Redirect:
        return "HA refused redirect (SSRF policy): " + error.display();
    default:
        return "HA transport error: " + error.display();
    }
}

std::expected<json, std::string> non_array(std::string_view label) {
    return std::unexpected(fmt::format("HA {} returned a non-array payload", label));
}

} // namespace

// Building the client here means a backend that exists can send at once; no request is made until
// an operation is called.
HttpHomeAssistantBackend::HttpHomeAssistantBackend(std::string base_url, std::string token,
                                                   const BackendNetwork& network,
                                                   HomeAssistantLimits limits)
    : m_base_url(strip_trailing_slashes(std::move(base_url))), m_token(std::move(token)),
      m_client(home_assistant_client(network)), m_limits(limits) {}

// Runs one call from start to finish. The label only names the operation in error texts, path is
// relative to "/api/", and a null body means none is sent. Success yields the parsed JSON, or null
// for a blank body, so callers must check the shape before using it.
std::expected<json, std::string>
HttpHomeAssistantBackend::request(std::string_view label, std::string_view method,
                                  const std::string& path, const json* body,
                                  const qorva_runtime::CancelToken& cancel) const {
    const auto deadline = std::chrono::steady_clock::now() + m_limits.deadline;
    // The watch cancels this child rather than the caller's token, which keeps a passed deadline
    // distinguishable from a caller who gave up.
    const qorva_runtime::CancelToken call = cancel.child();
    std::expected<qorva_egress::Response, qorva_egress::EgressError> response;
    bool expired = false;
    {
        // Lives only for this block, so its thread has been joined before the response is
        // examined.
        DeadlineWatch watch(call, deadline);
        auto builder = m_client.request(std::string(method), fmt::format("{}/api/{}", m_base_url, path));
        builder.total_timeout(m_limits.request).bearer_auth(m_token);
        if (body != nullptr) {
            builder.header("Content-Type", "application/json")
                .header("Accept", "application/json")
                .json(*body);
        } else {
            builder.header("Accept", "application/json");
        }
        response = builder.send(call);
        // Must be read while the watch still exists. It matters only when the send failed: an
        // answer that arrived just as the deadline passed is still used.
        expired = watch.expired();
    }
    if (!response) {
        // When the caller cancelled as well, the deadline is not blamed and the transport error is
        // reported instead.
        if (expired && !cancel.is_cancelled())
            return std::unexpected(fmt::format("HA {} exceeded wall-clock deadline of {}s", label,
                                               seconds_text(m_limits.deadline)));
        return std::unexpected(send_failure(response.error(), m_limits.request));
    }
    // Tested before the general status check, which would otherwise swallow the 429 and lose the
    // Retry-After hint. A missing or unprintable header is shown as "<unset>".
    if (response->status == 429) {
        const auto retry_after = response->headers.get("Retry-After");
        const std::string shown = retry_after && is_printable_header(*retry_after)
                                      ? std::string(*retry_after)
                                      : std::string("<unset>");
        return std::unexpected(fmt::format("HA {} returned HTTP 429 (rate limited); Retry-After: {}",
                                           label, shown));
    }
    // Invalid bytes are replaced first, because this text goes both into error messages and into
    // the JSON parser.
    const std::string text = qorva_base::to_utf8_lossy(response->body);
    if (!response->is_success())
        return std::unexpected(fmt::format("HA {} returned HTTP {}: {}", label, response->status,
                                           first_chars(text, 300)));
    // A successful answer without content is no parse error. The list operations then reject the
    // null as a non-array, and call_service reports no affected entities.
    if (qorva_base::trim(text).empty()) return json(nullptr);
    auto parsed = qorva_json::parse(text);
    if (!parsed)
        return std::unexpected(
            fmt::format("HA {} response was not valid JSON: {}", label, parsed.error().display()));
    return *std::move(parsed);
}

std::expected<json, std::string>
HttpHomeAssistantBackend::list_entities(const std::optional<std::string>& domain,
                                        const std::optional<std::string>& area,
                                        const qorva_runtime::CancelToken& cancel) const {
    auto states = request("list_entities", "GET", "states", nullptr, cancel);
    if (!states) return states;
    if (!states->is_array()) return non_array("list_entities");
    // Lower-cased once here and compared with lower-cased names below. The area is matched as a
    // substring of the friendly name: "Kitchen" finds "kitchen ceiling light".
    const std::optional<std::string> wanted_area =
        area ? std::optional(qorva_base::to_lowercase(*area)) : std::nullopt;
    json kept = json::array();
    for (auto& element : *states) {
        if (domain) {
            // Elements of an unexpected shape are skipped instead of failing the whole list.
            // Without a domain or an area no shape is checked, and every element is kept.
            const auto id = element.is_object() ? element.find("entity_id") : element.end();
            if (!element.is_object() || id == element.end() || !id->is_string()) continue;
            const auto& text = id->get_ref<const std::string&>();
            // For "light.kitchen" the dot is at 5 and the prefix is "light", which must equal the
            // domain exactly and in the same case. An id without a dot never matches.
            const auto dot = text.find('.');
            if (dot == std::string::npos || std::string_view(text).substr(0, dot) != *domain)
                continue;
        }
        if (wanted_area) {
            // Checked with contains() first because at() throws on a missing path. The pointer is
            // static so that it is parsed only once.
            static const json::json_pointer friendly_name("/attributes/friendly_name");
            if (!element.is_object() || !element.contains(friendly_name) ||
                !element.at(friendly_name).is_string())
                continue;
            const std::string name =
                qorva_base::to_lowercase(element.at(friendly_name).get_ref<const std::string&>());
            // An empty area is found in every name, so it keeps each entity that has a string
            // friendly name.
            if (name.find(*wanted_area) == std::string::npos) continue;
        }
        kept.push_back(std::move(element));
    }
    // Taken before kept is moved into the answer and can no longer be relied on for its size.
    const auto count = kept.size();
    return json{{"count", count}, {"entities", std::move(kept)}};
}

std::expected<json, std::string>
HttpHomeAssistantBackend::get_state(const std::string& entity_id,
                                    const qorva_runtime::CancelToken& cancel) const {
    return request("get_state", "GET", "states/" + entity_id, nullptr, cancel);
}

std::expected<json, std::string>
HttpHomeAssistantBackend::list_services(const std::optional<std::string>& domain,
                                        const qorva_runtime::CancelToken& cancel) const {
    auto services = request("list_services", "GET", "services", nullptr, cancel);
    if (!services) return services;
    if (!services->is_array()) return non_array("list_services");
    json kept = json::array();
    for (auto& element : *services) {
        if (domain) {
            // The whole "domain" value is compared here, unlike the entity ids, where only the
            // part before the dot counts.
            const auto found = element.is_object() ? element.find("domain") : element.end();
            if (!element.is_object() || found == element.end() || !found->is_string() ||
                found->get_ref<const std::string&>() != *domain)
                continue;
        }
        kept.push_back(std::move(element));
    }
    const auto count = kept.size();
    return json{{"count", count}, {"domains", std::move(kept)}};
}

std::expected<json, std::string>
HttpHomeAssistantBackend::call_service(const std::string& domain, const std::string& service,
                                       const std::optional<std::string>& entity_id,
                                       const std::optional<json>& data,
                                       const qorva_runtime::CancelToken& cancel) const {
    // Starts as an object so that a call without entity or data still posts "{}".
    json body = json::object();
    if (entity_id) body["entity_id"] = *entity_id;
    if (data && data->is_object()) {
        // Copied after entity_id, so an "entity_id" key inside data replaces the argument. Data
        // that is not an object is ignored.
        for (const auto& [key, value] : data->items()) body[key] = value;
    }
    auto answer = request("call_service", "POST", fmt::format("services/{}/{}", domain, service),
                          &body, cancel);
    if (!answer) return answer;
    // Reached only after a success status and a readable body, which is what "success" stands for.
    // An answer that is not an array counts as no affected entities; "light" and "turn_on" give
    // the service "light.turn_on".
    return json{{"affected_entities", answer->is_array() ? *answer : json::array()},
                {"service", domain + "." + service},
                {"success", true}};
}

// Returns null when either variable is missing or blank, and logs only once both are present,
// without their values.
std::shared_ptr<const ha::HomeAssistantBackend>
wire_home_assistant_backend(const qorva_base::Environment& env, const BackendNetwork& network,
                            HomeAssistantLimits limits) {
    auto url = qorva_base::env_non_blank(env, "HASS_URL");
    if (!url) return nullptr;
    auto token = qorva_base::env_non_blank(env, "HASS_TOKEN");
    if (!token) return nullptr;
    QLOG_INFO(log_target, "homeassistant: HASS_URL + HASS_TOKEN resolved, wiring HttpHomeAssistantBackend",
              {});
    return std::make_shared<HttpHomeAssistantBackend>(std::move(*url), std::move(*token), network,
                                                      limits);
}

void set_home_assistant_tool_factory(qorva_tools::ToolFactories& factories, BackendNetwork network,
                                     HomeAssistantLimits limits) {
    // The lambda owns its copies of network and limits because it runs later, once for each tool
    // build. Variables supplied by the context take the place of the process environment entirely;
    // the two are not merged.
    factories.set(qorva_tools::ToolKind::Homeassistant,
                  [network = std::move(network), limits](const qorva_tools::ToolBuildContext& context)
                      -> std::unique_ptr<qorva_tools::Tool> {
                      const auto& env = context.environment.variables != nullptr
                                            ? *context.environment.variables
                                            : qorva_base::process_environment();
                      auto backend = wire_home_assistant_backend(env, network, limits);
                      if (!backend) return nullptr;
                      return std::make_unique<ha::HomeAssistantTool>(std::move(backend));
                  });
}

} // namespace qorva_agent::backends
