#pragma once
// Reachability checks of four hosted model APIs (Anthropic, OpenAI, Gemini, Groq) for the
// diagnostics surface: one authenticated, read-only request each (the model list), reduced to
// one line. Only environment variables are read; configured providers are not touched.
//
//     for (const auto& result : qorva_providers::health::provider_health_probe())
//         show(result.provider, result.detail);   // "Anthropic", "reachable" / "no key" / ...

#include <qorva_base/env.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_egress/error.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_providers::health {

enum class ProviderHealthStatus { Reachable, NoKey, Failed };

struct ProviderHealth {
    std::string provider; ///< "Anthropic", "OpenAI", "Gemini", "Groq"
    std::string detail;   ///< "reachable", "no key", "401: <body>", "unreachable: ..."
    ProviderHealthStatus status = ProviderHealthStatus::Failed;

    friend bool operator==(const ProviderHealth&, const ProviderHealth&) = default;
};

/// Connect and whole-exchange limits of a probe.
inline constexpr std::chrono::seconds probe_timeout{5};

/// The four probes, run at once, in the order Anthropic, OpenAI, Gemini, Groq. A probe without
/// a key sends nothing. `client` replaces the probes' own client (5 s connect, 5 s exchange);
/// when that one cannot be built, the result is empty.
[[nodiscard]] std::vector<ProviderHealth>
provider_health_probe(const qorva_base::Environment& env = qorva_base::process_environment(),
                      const std::optional<qorva_egress::EgressClient>& client = std::nullopt);

/// A send's outcome as a result line: 2xx "reachable"; another status "<status>: <first 120
/// characters of the body>"; a refusal "unreachable: egress denied — <reason>"; a transport
/// failure "unreachable: <timeout | connect error | transport error> — <text without URL>".
[[nodiscard]] ProviderHealth
classify_probe_outcome(std::string_view provider,
                       std::expected<qorva_egress::Response, qorva_egress::EgressError> outcome);

} // namespace qorva_providers::health
