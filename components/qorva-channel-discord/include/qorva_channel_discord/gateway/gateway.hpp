#pragma once
// The Discord gateway client: the background task through which a Discord channel receives
// messages. It holds one WebSocket session at a time, identifies the bot, keeps the session
// alive with heartbeats, queues every MESSAGE_CREATE as an inbound message and its own
// connection state as status events, and after a failed session waits (1 s, doubling up to
// 30 s) before it opens the next. It only receives: outbound messages go over REST.
//
//     qorva_channel_discord::gateway::GatewaySettings settings{.gateway_url = url, .token = token};
//     auto task = qorva_channels::BackgroundTask::spawn("discord-gateway",
//         [settings, inbound](const qorva_runtime::CancelToken& stop) {
//             qorva_channel_discord::gateway::gateway_reconnect_loop(settings, *inbound, stop);
//         });
//
// There is no session resumption: every new session identifies afresh. Log target
// "qorva_channel_discord::gateway".

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_json/value.hpp>
#include <set>
#include <string>
#include <string_view>

namespace qorva_json {
template <class T> class Record;
}

namespace qorva_channel_discord::gateway {

inline constexpr std::string_view kGatewayLogTarget = "qorva_channel_discord::gateway";

/// A frame received from the gateway.
struct GatewayPayload {
    std::uint64_t op = 0;
    qorva_json::Value d;
    std::optional<std::int64_t> s;
    std::optional<std::string> t;
    static const qorva_json::Record<GatewayPayload>& record();
};

struct HelloData {
    std::uint64_t heartbeat_interval = 0;
    static const qorva_json::Record<HelloData>& record();
};

struct MessageAuthor {
    std::string id;
    std::optional<std::string> username;
    bool bot = false;
    static const qorva_json::Record<MessageAuthor>& record();
};

struct MessageCreate {
    std::string id;
    std::string channel_id;
    std::string content;
    std::optional<std::string> timestamp;
    std::optional<MessageAuthor> author;
    static const qorva_json::Record<MessageCreate>& record();
};

/// A frame's payload, or nothing when it does not read (such frames are skipped).
[[nodiscard]] std::optional<GatewayPayload> read_payload(std::string_view text);
/// IDENTIFY (op 2), compact: {"op":2,"d":{"token":…,"intents":…,"properties":{"os":"linux",
/// "browser":"quorvel-core","device":"quorvel-core"}}}.
[[nodiscard]] std::string identify_payload(std::string_view token, std::uint64_t intents);
/// A heartbeat (op 1) carrying the last sequence number or null.
[[nodiscard]] std::string heartbeat_payload(std::optional<std::int64_t> last_sequence);
/// The gateway URL with "?v=10&encoding=json" appended when it holds no "?".
[[nodiscard]] std::string session_url(std::string_view gateway_url);
/// Seconds since the epoch of an RFC 3339 text (fractions dropped); 0 when it does not parse.
[[nodiscard]] std::int64_t rfc3339_seconds(std::string_view text);
/// The inbound message of a MESSAGE_CREATE, or nothing when it is filtered out (a channel not
/// allowed, a bot author).
[[nodiscard]] std::optional<qorva_channels::InboundMessage>
to_inbound_message(const MessageCreate& message, const std::set<std::string>& allowed_channel_ids);

/// Waits before a reconnect: true when the wait ended because `stop` was cancelled.
using BackoffWait =
    std::function<bool(std::chrono::milliseconds delay, const qorva_runtime::CancelToken& stop)>;
/// The real wait.
[[nodiscard]] BackoffWait real_backoff_wait();

struct GatewaySettings {
    std::string gateway_url;
    std::string token;
    std::set<std::string> allowed_channel_ids;
    std::uint64_t intents = (1u << 9) | (1u << 15);
    std::uint64_t heartbeat_grace_ms = 5000;
};

/// How one session ended without failing: the stop was requested (`reconnect` false), or the
/// server asked for a new session (op 7 or 9).
struct SessionEnd {
    bool reconnect = false;
};

/// One session from connecting to its end; a failure is a text ("connect: …", "stream closed
/// before HELLO", "heartbeat ack missing past grace window", "close frame", …). The connection
/// is dropped without a closing handshake.
[[nodiscard]] std::expected<SessionEnd, std::string>
discord_gateway_run(std::string_view session_url, const GatewaySettings& settings,
                    qorva_channels::InboundQueue& inbound, const qorva_runtime::CancelToken& stop);

/// Runs sessions until `stop` is cancelled.
void gateway_reconnect_loop(const GatewaySettings& settings, qorva_channels::InboundQueue& inbound,
                            const qorva_runtime::CancelToken& stop,
                            const BackoffWait& wait = real_backoff_wait());

} // namespace qorva_channel_discord::gateway
