#pragma once
// The provider for the Anthropic Messages API.
//
//     auto provider = std::make_shared<qorva_providers::anthropic::AnthropicProvider>(
//         key_text, "https://api.anthropic.com", compat, debug);
//     provider->set_prompt_caching(true);
//     auto stream = provider->stream(request, cancel);
//
// One chat turn is one streaming POST to base URL + "/v1/messages" with a key from the
// provider's pool, sent through the retry policy; a 2xx answer is decoded by one producer task
// into a queue of 64 events. The model list comes from GET "/v1/models" and falls back to the
// built-in aliases.

#include <qorva_providers/chat_exchange.hpp>
#include <qorva_providers/key_rotation.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_providers/retry.hpp>

#include <qorva_base/clock.hpp>
#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/providers.hpp>
#include <qorva_egress/client.hpp>

#include <atomic>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qorva_providers::anthropic {

/// The vendor's public API base, used when the configuration names none.
inline constexpr std::string_view anthropic_default_base_url = "https://api.anthropic.com";
inline constexpr std::string_view anthropic_version = "2023-06-01";
inline constexpr std::string_view prompt_caching_beta = "prompt-caching-2024-07-31";
/// The time-outs every chat client shares: each further piece of an answer, the model list.
using chat_exchange::models_timeout;
using chat_exchange::request_read_timeout;

/// What a provider is built with beyond its settings; the defaults are the real ones. Tests
/// pass a client with short time-outs, a fake clock for the key pool, and waits that return at
/// once.
struct AnthropicEnvironment {
    /// The HTTP client; absent: `EgressClient::with_timeout(300 s)`.
    std::optional<qorva_egress::EgressClient> client;
    /// The clock of the key pool and of generated tool-call ids; must outlive the provider.
    const qorva_base::Clock* clock = &qorva_base::system_clock();
    /// The waits of the retry policy; absent: real sleeps.
    retry::RetryWait retry_wait;
};

/// The request headers, in this order: x-api-key, anthropic-version, content-type and, when
/// `prompt_caching`, anthropic-beta. A key holding a control byte (below 0x20 but tab, or 0x7F)
/// fails with Connection "Invalid x-api-key header: failed to parse header value".
[[nodiscard]] std::expected<qorva_egress::Headers, ProviderError>
anthropic_headers(bool prompt_caching, std::string_view key);

class AnthropicProvider final : public LlmProvider {
public:
    /// Splits `key_text` into the key pool; prompt caching starts on. Never fails.
    AnthropicProvider(std::string_view key_text, std::string base_url,
                      qorva_config::ProviderCompat compat, qorva_config::DebugConfig dumps,
                      AnthropicEnvironment environment = {});

    /// Set by the factory before the provider is shared.
    void set_prompt_caching(bool enabled) { m_prompt_caching.store(enabled); }
    [[nodiscard]] bool prompt_caching() const { return m_prompt_caching.load(); }

    [[nodiscard]] std::expected<EventStream, ProviderError>
    stream(const ChatRequest& request, const qorva_runtime::CancelToken& cancel) const override;
    /// "anthropic".
    [[nodiscard]] std::string name() const override { return "anthropic"; }
    /// The account's models, or the "anthropic" aliases when they cannot be had.
    [[nodiscard]] std::vector<ModelInfo>
    list_models(const qorva_runtime::CancelToken& cancel) const override;

    [[nodiscard]] const std::string& base_url() const { return m_base_url; }
    [[nodiscard]] const qorva_config::ProviderCompat& compat() const { return m_compat; }
    [[nodiscard]] const qorva_config::DebugConfig& dumps() const { return m_dumps; }
    [[nodiscard]] const key_rotation::SharedKeyPool& key_pool() const { return m_key_pool; }

private:
    qorva_config::ProviderCompat m_compat;
    std::string m_base_url;
    qorva_config::DebugConfig m_dumps;
    qorva_egress::EgressClient m_client;
    key_rotation::SharedKeyPool m_key_pool;
    std::atomic<bool> m_prompt_caching{true};
    const qorva_base::Clock* m_clock;
    retry::RetryWait m_retry_wait;
};

} // namespace qorva_providers::anthropic
