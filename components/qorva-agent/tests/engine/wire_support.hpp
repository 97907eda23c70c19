#pragma once
// The real Anthropic provider aimed at a loopback server, for tests that check what reaches the
// wire: no redirects, retries without waiting.

#include <chrono>
#include <memory>
#include <qorva_config/sections/diagnostics.hpp>
#include <qorva_config/sections/providers.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_providers/anthropic/provider.hpp>
#include <qorva_runtime/cancel.hpp>
#include <string>

namespace engine_test {

/// The provider talking to `url`; null when the HTTP client cannot be built.
inline std::shared_ptr<qorva_providers::anthropic::AnthropicProvider>
loopback_anthropic_provider(std::string url) {
    auto client = qorva_egress::EgressClient::builder()
                      .connect_timeout(std::chrono::seconds(5))
                      .read_timeout(std::chrono::seconds(10))
                      .redirect(qorva_egress::RedirectPolicy::none())
                      .build();
    if (!client) return nullptr;
    qorva_providers::anthropic::AnthropicEnvironment environment;
    environment.client = *client;
    environment.retry_wait = [](std::chrono::milliseconds, const qorva_runtime::CancelToken&) {
        return qorva_runtime::WaitStatus::Elapsed;
    };
    return std::make_shared<qorva_providers::anthropic::AnthropicProvider>(
        "sk-test", std::move(url), qorva_config::ProviderCompat{}, qorva_config::DebugConfig{},
        std::move(environment));
}

} // namespace engine_test
