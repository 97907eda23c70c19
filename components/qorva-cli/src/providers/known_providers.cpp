#include <qorva_cli/providers/known_providers.hpp>

#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/url.hpp>
#include <qorva_runtime/cancel.hpp>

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

std::optional<std::string> validate_provider_key(ProviderId provider, std::string_view key,
                                                 const qorva_base::Environment& env,
                                                 const std::optional<qorva_egress::EgressClient>& client) {
    const Endpoint& endpoint = endpoints[static_cast<std::size_t>(provider)];
    std::string base = variable(env, endpoint.base_variable).value_or(std::string(endpoint.default_base));
    while (base.ends_with('/')) base.pop_back();
    const auto http = client ? *client : client_with_limit(key_check_timeout);
    auto request = http.get(base + std::string(endpoint.models_path));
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
    if (!response) {
        if (response.error().kind() == qorva_egress::EgressError::Kind::Timeout)
            return std::string("timed out — check your connection");
        return std::string("network error");
    }
    if (response->is_success()) return std::nullopt;
    if (response->status == 401 || response->status == 403) return fmt::format("key rejected ({})", response->status);
    return fmt::format("unexpected response ({})", response->status);
}

std::string ollama_probe_url(const qorva_base::Environment& env) {
    if (auto configured = variable(env, "OLLAMA_BASE_URL")) {
        if (auto url = qorva_egress::Url::parse(*configured); url && (url->scheme() == "http" || url->scheme() == "https"))
            return url->origin() + "/v1/models";
    }
    return "http://127.0.0.1:11434/v1/models";
}

OllamaProbe probe_ollama_server(const qorva_base::Environment& env) {
    constexpr std::chrono::seconds limit{2};
    const auto http = client_with_limit(limit);
    auto response = http.get(ollama_probe_url(env)).max_body_bytes(1 << 20).send(qorva_runtime::CancelToken::never());
    if (!response) {
        return OllamaProbe{response.error().kind() == qorva_egress::EgressError::Kind::Timeout ? OllamaProbe::Kind::TimedOut
                                                                                             : OllamaProbe::Kind::Failed,
                           0};
    }
    return OllamaProbe{OllamaProbe::Kind::Answered, static_cast<std::uint16_t>(response->status)};
}

} // namespace qorva_cli::providers
