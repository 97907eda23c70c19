/*
 * Checks which vendors can be reached with the keys found in the environment.
 * provider_health_probe starts one thread for each row of the probes table, and each thread
 * requests that vendor's model list through run_probe and writes its own result slot.
 * classify_probe_outcome turns the response or the egress error into a status and a short detail
 * text. The threads are joined before the results are returned in table order.
 */
#include <qorva_providers/health.hpp>

#include <qorva_base/thread.hpp>

#include <qorva_providers/chat_exchange.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_runtime/cancel.hpp>

#include <array>
#include <thread>
#include <utility>

namespace qorva_providers::health {

using qorva_egress::EgressError;

namespace {

// A failing probe shows at most this much of the vendor's answer; reading more is pointless.
constexpr std::size_t max_probe_body_bytes = 64 * 1024;
// Counted in code points, not bytes, so the cut does not split a character.
constexpr std::size_t detail_characters = 120;

// One row of the table. The provider text is more than a label: run_probe compares it to choose
// the authentication header, so renaming a row can switch it to bearer authentication.
struct Probe {
    std::string_view provider;
    std::string_view key_variable;
    std::string_view base_variable;
    std::string_view default_base;
    std::string_view path;
};

// The size of this array also sets the number of threads and results, and its order is the order
// of the returned list.
constexpr std::array<Probe, 4> probes{{
    {"Anthropic", "ANTHROPIC_API_KEY", "ANTHROPIC_API_BASE", "https://api.anthropic.com",
     "/v1/models"},
    {"OpenAI", "OPENAI_API_KEY", "OPENAI_API_BASE", "https://api.openai.com", "/v1/models"},
    {"Gemini", "GEMINI_API_KEY", "GEMINI_API_BASE", "https://generativelanguage.googleapis.com",
     "/v1beta/models"},
    {"Groq", "GROQ_API_KEY", "GROQ_API_BASE", "https://api.groq.com", "/openai/v1/models"},
}};

// A value that is not valid UTF-8 counts as unset: a key then reads as "no key", and a base
// address falls back to the default.
std::optional<std::string> valid_variable(const qorva_base::Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || !qorva_base::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

ProviderHealth run_probe(const Probe& probe, const qorva_base::Environment& env,
                         const qorva_egress::EgressClient& client) {
    const auto key = valid_variable(env, probe.key_variable);
    // Without a key nothing is sent, and the vendor is reported as NoKey, not as Failed.
    if (!key || key->empty()) {
        return {std::string(probe.provider), "no key", ProviderHealthStatus::NoKey};
    }
    std::string base = valid_variable(env, probe.base_variable).value_or(std::string(probe.default_base));
    while (base.ends_with('/')) base.pop_back();

    const auto url = chat_exchange::join_versioned_path(base, probe.path);
    // A base that cannot be joined with the path is reported as this vendor's failure, so the
    // other probes are not affected.
    if (!url) return {std::string(probe.provider), url.error().display(), ProviderHealthStatus::Failed};
    auto builder = client.get(*url);
    if (probe.provider == "Anthropic") {
        builder.header("x-api-key", *key, qorva_egress::Sensitivity::Sensitive);
        builder.header("anthropic-version", "2023-06-01");
    } else if (probe.provider == "Gemini") {
        builder.header("x-goog-api-key", *key, qorva_egress::Sensitivity::Sensitive);
    } else {
        builder.bearer_auth(*key);
    }
    // A probe cannot be cancelled from outside; its time is bounded by the client, which carries
    // probe_timeout when it is built here.
    const auto cancel = qorva_runtime::CancelToken::never();
    auto stream = builder.send_streaming(cancel);
    if (!stream) return classify_probe_outcome(probe.provider, std::unexpected(stream.error()));
    qorva_egress::Response response;
    response.status = stream->status();
    response.headers = stream->headers();
    response.url = stream->url();
    // The body is read only on failure, because a success shows the fixed text "reachable".
    if (!stream->is_success()) {
        auto body = stream->read_to_end(max_probe_body_bytes, cancel);
        // If reading fails the body stays empty and the status is still reported, for example as
        // "503: ".
        if (body) response.body = std::move(*body);
    }
    return classify_probe_outcome(probe.provider, std::move(response));
}

} // namespace

ProviderHealth classify_probe_outcome(std::string_view provider,
                                      std::expected<qorva_egress::Response, EgressError> outcome) {
    // Starts as Failed, so only the success branch has to change the status.
    ProviderHealth result{std::string(provider), {}, ProviderHealthStatus::Failed};
    if (outcome) {
        if (outcome->is_success()) {
            result.detail = "reachable";
            result.status = ProviderHealthStatus::Reachable;
            return result;
        }
        // Made valid UTF-8 first, since the cut below counts code points. A 401 with the body "bad
        // key" becomes "401: bad key".
        const std::string body = qorva_base::to_utf8_lossy(outcome->body);
        result.detail = std::to_string(outcome->status) + ": " +
                        std::string(qorva_base::truncate_to_code_points(body, detail_characters));
        return result;
    }
    const EgressError& error = outcome.error();
    // Tested before the error kinds, so a request denied by egress is not described as a
    // connection or transport problem.
    if (error.is_denied()) {
        result.detail = "unreachable: egress denied \u2014 " + error.message();
        return result;
    }
    const std::string_view kind = error.kind() == EgressError::Kind::Timeout   ? "timeout"
                                  : error.kind() == EgressError::Kind::Connect ? "connect error"
                                                                               : "transport error";
    // The text without the URL is used, so the address does not show up in the detail.
    result.detail = "unreachable: " + std::string(kind) + " \u2014 " + error.text_without_url();
    return result;
}

std::vector<ProviderHealth> provider_health_probe(const qorva_base::Environment& env,
                                                  const std::optional<qorva_egress::EgressClient>& client) {
    std::optional<qorva_egress::EgressClient> probe_client = client;
    if (!probe_client) {
        auto built = qorva_egress::EgressClient::builder()
                         .connect_timeout(probe_timeout)
                         .total_timeout(probe_timeout)
                         .redirect(qorva_egress::RedirectPolicy::none())
                         .build();
        // An empty list therefore means that no client could be built, not that the vendors
        // failed.
        if (!built) return {};
        probe_client = std::move(*built);
    }
    std::array<ProviderHealth, probes.size()> results;
    {
        // Declared in an inner scope, after everything the threads refer to. Leaving the scope
        // joins them, also when starting a later thread throws, so results and probe_client
        // outlive each worker. The index is captured by value because the loop goes on changing
        // it.
        std::array<std::jthread, probes.size()> workers;
        for (std::size_t i = 0; i < probes.size(); ++i) {
            workers[i] = qorva_base::start_jthread_or_throw([&, i] { results[i] = run_probe(probes[i], env, *probe_client); });
        }
    } // joined here
    return {results.begin(), results.end()};
}

} // namespace qorva_providers::health
