#pragma once
// The Discord REST backend of the `discord_server` tool: one request per action against the
// v10 API as a bot, one retry after a rate-limit answer, 45 seconds for the whole dispatch.
//
//     auto backend = qorva_agent::backends::wire_discord_backend();   // DISCORD_BOT_TOKEN set?
//     if (backend) registry.register_tool(qorva_tools::services::new_discord_tool(backend));
//
// Identifiers go into their paths as one percent-encoded segment each ("." included), so that a
// "/", "?" or ".." in an identifier cannot reach another endpoint.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <qorva_agent/backends/shared_client.hpp>
#include <qorva_base/env.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_tools/services/discord_tool.hpp>
#include <string>
#include <string_view>

namespace qorva_agent::backends {

inline constexpr std::string_view discord_default_base_url = "https://discord.com/api/v10";

/// The product address in the bot's User-Agent.
inline constexpr std::string_view discord_product_url = "https://github.com/quorvel/quorvel-core";

/// The limits of one dispatch; tests shorten them.
struct DiscordLimits {
    std::chrono::milliseconds wall_clock_cap{45000};
    /// Waits of a rate-limit answer above this fail without a retry.
    std::chrono::milliseconds retry_after_cap{30000};
    /// Sleeps between the rate-limited request and its retry; true when the wait ran out (false:
    /// cancelled). Empty: a cancellable sleep.
    std::function<bool(std::chrono::nanoseconds, const qorva_runtime::CancelToken&)> sleep;
};

/// One action's request: method, path after the base URL, optional JSON body.
struct DiscordRoute {
    std::string method;
    std::string path;
    std::optional<nlohmann::json> body;
    friend bool operator==(const DiscordRoute&, const DiscordRoute&) = default;
};

/// The request of `args.action`; nothing for an action outside the table.
[[nodiscard]] std::optional<DiscordRoute> discord_route(const qorva_tools::services::DiscordArgs& args);

/// The wait a 429 answer's Retry-After asks for: absent, not printable or not a number → 1 s;
/// negative or NaN → 0.
[[nodiscard]] double discord_retry_after_seconds(const std::optional<std::string_view>& header);

class HttpDiscordBackend final : public qorva_tools::services::DiscordBackend {
public:
    HttpDiscordBackend(std::string_view token, qorva_egress::EgressClient client,
                       std::string base_url = std::string(discord_default_base_url),
                       DiscordLimits limits = {});

    [[nodiscard]] qorva_tools::services::DiscordOutcome
    dispatch(const qorva_tools::services::DiscordArgs& args,
             const qorva_runtime::CancelToken& cancel) const override;

private:
    std::string m_authorization;
    std::string m_base_url;
    qorva_egress::EgressClient m_client;
    DiscordLimits m_limits;
};

/// With `DISCORD_BOT_TOKEN` set and not blank: logs "discord: DISCORD_BOT_TOKEN found, wiring
/// HttpDiscordBackend" and returns the backend over a new `shared_http_client(network)`.
/// Otherwise nothing, and no log line.
[[nodiscard]] std::shared_ptr<const qorva_tools::services::DiscordBackend>
wire_discord_backend(const qorva_base::Environment& env = qorva_base::process_environment(),
                     const BackendNetwork& network = {},
                     std::string base_url = std::string(discord_default_base_url));

} // namespace qorva_agent::backends
