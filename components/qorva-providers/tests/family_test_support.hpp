#pragma once
// Shared pieces of the OpenAI-compatible, Azure, Gemini, Vertex AI and Cohere tests.

#include "provider_test_support.hpp"

#include <qorva_providers/chat_exchange.hpp>

namespace provider_tests {

/// The providers' environment with a test client, the real clock and real retry waits.
inline qorva_providers::chat_exchange::ClientEnvironment quick_env() {
    qorva_providers::chat_exchange::ClientEnvironment environment;
    environment.client = test_client();
    return environment;
}

} // namespace provider_tests
