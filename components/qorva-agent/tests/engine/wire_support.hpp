#pragma once
// The real Anthropic and OpenAI providers aimed at a loopback server, for tests that check what
// reaches the wire: no redirects, retries without waiting.

#include <chrono>
#include <memory>
#include <optional>
#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/providers.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_providers/openai/provider.hpp>
#include <qorva_runtime/cancel.hpp>
#include <string>

namespace engine_test {

/// An HTTP client for a loopback server: no redirects, short waits; nothing when it cannot be
/// built.
inline std::optional<qorva_egress::EgressClient> loopback_client() {
    auto client = qorva_egress::EgressClient::builder()
                      .connect_timeout(std::chrono::seconds(5))
                      .read_timeout(std::chrono::seconds(10))
                      .redirect(qorva_egress::RedirectPolicy::none())
                      .build();
    if (!client) return std::nullopt;
    return std::move(*client);
}

/// Retries that do not wait.
inline qorva_runtime::WaitStatus no_wait(std::chrono::milliseconds, const qorva_runtime::CancelToken&) {
    return qorva_runtime::WaitStatus::Elapsed;
}

/// The provider talking to `url`; null when the HTTP client cannot be built.
inline std::shared_ptr<qorva_providers::anthropic::AnthropicProvider>
loopback_anthropic_provider(std::string url) {
    auto client = loopback_client();
    if (!client) return nullptr;
    qorva_providers::anthropic::AnthropicEnvironment environment;
    environment.client = *client;
    environment.retry_wait = no_wait;
    return std::make_shared<qorva_providers::anthropic::AnthropicProvider>(
        "sk-test", std::move(url), qorva_config::ProviderCompat{}, qorva_config::DebugConfig{},
        std::move(environment));
}

/// The OpenAI provider talking to `url` as the vendor `provider_type`; null when the HTTP
/// client cannot be built.
inline std::shared_ptr<qorva_providers::openai::OpenAIProvider> loopback_openai_provider(std::string url,
                                                                                         std::string provider_type) {
    auto client = loopback_client();
    if (!client) return nullptr;
    qorva_providers::chat_exchange::ClientEnvironment environment;
    environment.client = *client;
    environment.retry_wait = no_wait;
    qorva_config::ProviderCompat compat;
    compat.provider_type = std::move(provider_type);
    return std::make_shared<qorva_providers::openai::OpenAIProvider>("sk-test", std::move(url), compat,
                                                                     qorva_config::DebugConfig{}, std::move(environment));
}

} // namespace engine_test
