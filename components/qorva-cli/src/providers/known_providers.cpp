#include <qorva_cli/providers/known_providers.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_config/provider_type.hpp>
#include <qorva_providers/chat_exchange.hpp>
#include <qorva_runtime/cancel.hpp>
#include <quorvel_ollama/provider.hpp>

#include <fmt/format.h>

namespace qorva_cli::providers {

namespace {

enum class Auth { Bearer, Anthropic, Google };

struct Endpoint {
    std::string_view base_variable;
    std::string_view default_base;
    std::string_view models_path;
    Auth auth = Auth::Bearer;
};

/// The model list of each provider, in the order of KNOWN_PROVIDERS.
constexpr std::array<Endpoint, KNOWN_PROVIDERS.size()> endpoints{{
    {"ANTHROPIC_API_BASE", "https://api.anthropic.com", "/v1/models", Auth::Anthropic},
    {"OPENAI_API_BASE", "https://api.openai.com", "/v1/models"},
    {"OPENROUTER_API_BASE", "https://openrouter.ai/api", "/v1/models"},
    {"GEMINI_API_BASE", "https://generativelanguage.googleapis.com", "/v1beta/models", Auth::Google},
    {"GROQ_API_BASE", "https://api.groq.com", "/openai/v1/models"},
    {"XAI_API_BASE", "https://api.x.ai", "/v1/models"},
    {"MISTRAL_API_BASE", "https://api.mistral.ai", "/v1/models"},
    {"DEEPSEEK_API_BASE", "https://api.deepseek.com", "/models"},
    {"FIREWORKS_API_BASE", "https://api.fireworks.ai", "/inference/v1/models"},
    {"TOGETHER_API_BASE", "https://api.together.xyz", "/v1/models"},
    {"CEREBRAS_API_BASE", "https://api.cerebras.ai", "/v1/models"},
    {"PERPLEXITY_API_BASE", "https://api.perplexity.ai", "/models"},
    {"MOONSHOT_API_BASE", "https://api.moonshot.ai", "/v1/models"},
}};

struct Prefix {
    std::string_view prefix;
    KeyDetection found;
};

constexpr KeyDetection issued_by(ProviderId provider) { return {KeyDetection::Kind::Provider, provider}; }

/// Tried in order: the longer "sk-" forms before the bare one that several vendors share
/// (OpenAI, DeepSeek, Moonshot).
constexpr std::array<Prefix, 11> prefixes{{
    {"sk-ant-", issued_by(ProviderId::Anthropic)},
    {"sk-or-", issued_by(ProviderId::OpenRouter)},
    {"sk-proj-", issued_by(ProviderId::OpenAi)},
    {"sk-", {KeyDetection::Kind::Ambiguous, ProviderId::Anthropic}},
    {"AIza", issued_by(ProviderId::Gemini)},
    {"gsk_", issued_by(ProviderId::Groq)},
    {"xai-", issued_by(ProviderId::Xai)},
    {"fw_", issued_by(ProviderId::Fireworks)},
    {"tgp_", issued_by(ProviderId::Together)},
    {"csk-", issued_by(ProviderId::Cerebras)},
    {"pplx-", issued_by(ProviderId::Perplexity)},
}};

std::optional<std::string> variable(const qorva_base::Environment& env, std::string_view name) {
    auto value = env.get(name);
    if (!value || !qorva_base::is_valid_utf8(*value) || qorva_base::trim(*value).empty()) return std::nullopt;
    return std::string(qorva_base::trim(*value));
}

qorva_egress::EgressClient client_with_limit(std::chrono::milliseconds limit) {
    auto built = qorva_egress::EgressClient::builder()
                     .connect_timeout(limit)
                     .total_timeout(limit)
                     .redirect(qorva_egress::RedirectPolicy::none())
                     .build();
    return built ? std::move(*built) : qorva_egress::EgressClient::with_standard_timeouts();
}

} // namespace

KeyDetection detect_provider_from_key(std::string_view key) {
    const std::string_view trimmed = qorva_base::trim(key);
    for (const auto& [prefix, found] : prefixes)
        if (trimmed.starts_with(prefix)) return found;
    return KeyDetection{};
}

std::optional<ProviderId> provider_by_slug(std::string_view slug) {
    for (std::size_t i = 0; i < KNOWN_PROVIDERS.size(); ++i)
        if (KNOWN_PROVIDERS[i].slug == slug) return provider_at(i);
    return std::nullopt;
}

std::string key_check_url(ProviderId provider, const std::optional<std::string>& given,
                          const std::filesystem::path& config_file, const qorva_base::Environment& env) {
    const Endpoint& endpoint = endpoints[static_cast<std::size_t>(provider)];
    // A base the user named is an API root: the run adds its paths to it, so the check does too.
    std::optional<std::string> named = given && !qorva_base::trim(*given).empty()
                                           ? std::optional<std::string>(std::string(qorva_base::trim(*given)))
                                           : variable(env, "BASE_URL");
    if (!named) {
        if (auto config = qorva_config::parse_config_file(config_file)) {
            const auto entry = config->providers.find(std::string(known_provider(provider).slug));
            if (entry != config->providers.end() && entry->second.base_url &&
                !qorva_base::trim(*entry->second.base_url).empty())
                named = std::string(qorva_base::trim(*entry->second.base_url));
        }
    }
    // The run lists models under a named root through the same join, so a root that already
    // ends in its version ("…/v1") is not given a second one.
    // (A list path that opens with "/" always stays on the root's server.)
    if (named)
        return qorva_providers::chat_exchange::models_list_url(
                   *named, endpoint.auth == Auth::Google ? "/v1beta/models" : "/v1/models")
            .value_or(*named);
    std::string base = variable(env, endpoint.base_variable).value_or(std::string(endpoint.default_base));
    while (base.ends_with('/')) base.pop_back();
    return base + std::string(endpoint.models_path);
}

std::optional<KeyCheckFailure> validate_provider_key(ProviderId provider, std::string_view key, const std::string& url,
                                                     const std::optional<qorva_egress::EgressClient>& client) {
    const Endpoint& endpoint = endpoints[static_cast<std::size_t>(provider)];
    const auto http = client ? *client : client_with_limit(key_check_timeout);
    auto request = http.get(url);
    const std::string token(qorva_base::trim(key));
    switch (endpoint.auth) {
        case Auth::Anthropic:
            request.header("x-api-key", token, qorva_egress::Sensitivity::Sensitive);
            request.header("anthropic-version", "2023-06-01");
            break;
        case Auth::Google: request.header("x-goog-api-key", token, qorva_egress::Sensitivity::Sensitive); break;
        case Auth::Bearer: request.bearer_auth(token); break;
    }
    request.total_timeout(key_check_timeout).max_body_bytes(1 << 20);
    auto response = request.send(qorva_runtime::CancelToken::never());
    using Kind = KeyCheckFailure::Kind;
    if (!response) {
        if (response.error().kind() == qorva_egress::EgressError::Kind::Timeout)
            return KeyCheckFailure{Kind::TimedOut, "timed out — check your connection"};
        // Nothing answered: the key was never judged, so nothing may say it was rejected.
        return KeyCheckFailure{Kind::Unreachable, "could not reach " + url};
    }
    if (response->is_success()) return std::nullopt;
    if (response->status == 401 || response->status == 403)
        return KeyCheckFailure{Kind::Rejected, fmt::format("key rejected ({})", response->status)};
    return KeyCheckFailure{Kind::Unexpected, fmt::format("unexpected response ({})", response->status)};
}

std::string ollama_probe_url(const qorva_base::Environment& env) {
    return qorva_config::ollama_tags_url(qorva_config::ollama_chat_url(env));
}

OllamaProbe probe_ollama_server(const qorva_base::Environment& env) {
    constexpr std::chrono::seconds limit{2};
    const auto http = client_with_limit(limit);
    auto response = http.get(ollama_probe_url(env)).max_body_bytes(1 << 20).send(qorva_runtime::CancelToken::never());
    if (!response) {
        return OllamaProbe{response.error().kind() == qorva_egress::EgressError::Kind::Timeout ? OllamaProbe::Kind::TimedOut
                                                                                             : OllamaProbe::Kind::Failed,
                           0, {}};
    }
    OllamaProbe probe{OllamaProbe::Kind::Answered, static_cast<std::uint16_t>(response->status), {}};
    if (response->is_success())
        probe.models = quorvel_ollama::provider::parse_local_models(response->body).value_or(std::vector<std::string>{});
    return probe;
}

} // namespace qorva_cli::providers
