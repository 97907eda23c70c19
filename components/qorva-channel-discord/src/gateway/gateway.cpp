#include <algorithm>
#include <nlohmann/json.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/time.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_channel_discord/gateway/gateway.hpp>
#include <qorva_egress/websocket.hpp>
#include <qorva_json/json.hpp>

namespace qorva_channel_discord::gateway {

using qorva_channels::ChannelEvent;
using qorva_channels::ChannelStatus;
using qorva_egress::WebSocketError;
using Clock = std::chrono::steady_clock;

const qorva_json::Record<GatewayPayload>& GatewayPayload::record() {
    static const auto r = qorva_json::Record<GatewayPayload>("GatewayPayload")
                              .required("op", &GatewayPayload::op)
                              .defaulted("d", &GatewayPayload::d)
                              .optional("s", &GatewayPayload::s)
                              .optional("t", &GatewayPayload::t);
    return r;
}

const qorva_json::Record<HelloData>& HelloData::record() {
    static const auto r = qorva_json::Record<HelloData>("HelloData")
                              .required("heartbeat_interval", &HelloData::heartbeat_interval);
    return r;
}

const qorva_json::Record<MessageAuthor>& MessageAuthor::record() {
    static const auto r = qorva_json::Record<MessageAuthor>("MessageAuthor")
                              .required("id", &MessageAuthor::id)
                              .optional("username", &MessageAuthor::username)
                              .defaulted("bot", &MessageAuthor::bot);
    return r;
}

const qorva_json::Record<MessageCreate>& MessageCreate::record() {
    static const auto r = qorva_json::Record<MessageCreate>("MessageCreate")
                              .required("id", &MessageCreate::id)
                              .required("channel_id", &MessageCreate::channel_id)
                              .defaulted("content", &MessageCreate::content)
                              .optional("timestamp", &MessageCreate::timestamp)
                              .optional("author", &MessageCreate::author);
    return r;
}

std::optional<GatewayPayload> read_payload(std::string_view text) {
    auto payload = qorva_json::read<GatewayPayload>(text);
    if (!payload) return std::nullopt;
    return std::move(*payload);
}

std::string identify_payload(std::string_view token, std::uint64_t intents) {
    // Written by hand: the members go out in this fixed order.
    return R"({"op":2,"d":{"token":)" +
           qorva_json::to_compact(qorva_json::Value(qorva_base::to_utf8_lossy(token))) +
           R"(,"intents":)" + std::to_string(intents) +
           R"(,"properties":{"os":"linux","browser":"quorvel-core","device":"quorvel-core"}}})";
}

std::string heartbeat_payload(std::optional<std::int64_t> last_sequence) {
    return R"({"op":1,"d":)" +
           (last_sequence ? std::to_string(*last_sequence) : std::string("null")) + "}";
}

std::string session_url(std::string_view gateway_url) {
    if (gateway_url.find('?') != std::string_view::npos) return std::string(gateway_url);
    return std::string(gateway_url) + "?v=10&encoding=json";
}

std::int64_t rfc3339_seconds(std::string_view text) {
    const auto time = qorva_base::parse_rfc3339(text);
    if (!time) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count();
}

std::optional<qorva_channels::InboundMessage>
to_inbound_message(const MessageCreate& message, const std::set<std::string>& allowed_channel_ids) {
    if (!allowed_channel_ids.empty() && !allowed_channel_ids.contains(message.channel_id))
        return std::nullopt;
    if (message.author && message.author->bot) return std::nullopt;
    qorva_channels::InboundMessage inbound;
    inbound.message_id = message.id;
    inbound.conversation_id = message.channel_id;
    if (!message.author) {
        inbound.sender = "unknown";
    } else {
        inbound.sender = message.author->username.value_or(message.author->id);
    }
    inbound.text = message.content;
    inbound.timestamp = message.timestamp ? rfc3339_seconds(*message.timestamp) : 0;
    return inbound;
}

BackoffWait real_backoff_wait() {
    return [](std::chrono::milliseconds delay, const qorva_runtime::CancelToken& stop) {
        return qorva_runtime::sleep_for(delay, stop) == qorva_runtime::WaitStatus::Cancelled;
    };
}

namespace {

/// The text of a data frame; a binary one is decoded as UTF-8 with bad bytes replaced.
std::string frame_text(const qorva_egress::WsFrame& frame) {
    if (frame.kind == qorva_egress::WsFrameKind::Binary)
        return qorva_base::to_utf8_lossy(frame.payload);
    return frame.payload;
}

} // namespace

std::expected<SessionEnd, std::string> discord_gateway_run(std::string_view url,
                                                           const GatewaySettings& settings,
                                                           qorva_channels::InboundQueue& inbound,
                                                           const qorva_runtime::CancelToken& stop) {
    auto ws = qorva_egress::WebSocket::connect(url, stop);
    if (!ws) {
        if (ws.error().kind() == WebSocketError::Kind::Cancelled) return SessionEnd{false};
        return std::unexpected("connect: " + ws.error().display());
    }

    // HELLO; frames that are not a readable HELLO are skipped.
    std::uint64_t interval_ms = 0;
    for (;;) {
        if (stop.is_cancelled()) return SessionEnd{false};
        auto frame = ws->read(stop);
        if (!frame) {
            switch (frame.error().kind()) {
            case WebSocketError::Kind::Cancelled:
                return SessionEnd{false};
            case WebSocketError::Kind::Closed:
                return std::unexpected(std::string("stream closed before HELLO"));
            default:
                return std::unexpected("ws read before HELLO: " + frame.error().display());
            }
        }
        if (frame->kind == qorva_egress::WsFrameKind::Close)
            return std::unexpected(std::string("close frame before HELLO"));
        auto payload = read_payload(frame_text(*frame));
        if (!payload || payload->op != 10) continue;
        auto hello = qorva_json::from_value<HelloData>(payload->d);
        if (!hello) continue;
        interval_ms = hello->heartbeat_interval;
        break;
    }
    // A zero interval cannot pace heartbeats: the session fails rather than spin.
    if (interval_ms == 0) return std::unexpected(std::string("invalid heartbeat_interval 0"));

    const auto interval =
        std::chrono::milliseconds(std::min<std::uint64_t>(interval_ms, 24ull * 3600 * 1000));
    const auto grace = std::chrono::milliseconds(
        std::min<std::uint64_t>(settings.heartbeat_grace_ms, 24ull * 3600 * 1000));
    std::optional<Clock::time_point> unacked_since;
    std::optional<std::int64_t> last_sequence;

    if (auto sent = ws->send_text(identify_payload(settings.token, settings.intents), stop);
        !sent) {
        if (sent.error().kind() == WebSocketError::Kind::Cancelled) return SessionEnd{false};
        return std::unexpected("identify send: " + sent.error().display());
    }
    inbound.push(ChannelEvent::status(ChannelStatus::Connected));

    // The first tick is taken at once; the first heartbeat goes out one interval later, and
    // ticks stay on that grid (a stall delivers the missed ones back to back).
    Clock::time_point next_tick = Clock::now() + interval;

    auto heartbeat = [&](Clock::time_point now) -> std::optional<std::string> {
        if (auto sent = ws->send_text(heartbeat_payload(last_sequence), stop); !sent) {
            if (sent.error().kind() == WebSocketError::Kind::Cancelled) return std::string();
            return "heartbeat send: " + sent.error().display();
        }
        if (!unacked_since) unacked_since = now;
        return std::nullopt;
    };

    for (;;) {
        if (stop.is_cancelled()) return SessionEnd{false};
        const auto now = Clock::now();
        if (now >= next_tick) {
            next_tick += interval;
            if (unacked_since && now - *unacked_since > interval + grace) {
                return std::unexpected(std::string("heartbeat ack missing past grace window"));
            }
            if (auto failed = heartbeat(now)) {
                if (failed->empty()) return SessionEnd{false};
                return std::unexpected(std::move(*failed));
            }
            continue;
        }
        auto frame = ws->read_until(next_tick, stop);
        if (!frame) {
            switch (frame.error().kind()) {
            case WebSocketError::Kind::Cancelled:
                return SessionEnd{false};
            case WebSocketError::Kind::Closed:
                return std::unexpected(std::string("ws stream ended"));
            default:
                return std::unexpected("ws read: " + frame.error().display());
            }
        }
        if (!*frame) continue; // the tick is due
        if ((*frame)->kind == qorva_egress::WsFrameKind::Close)
            return std::unexpected(std::string("close frame"));
        auto payload = read_payload(frame_text(**frame));
        if (!payload) continue;
        if (payload->s) last_sequence = payload->s;
        switch (payload->op) {
        case 0:
            if (payload->t == "MESSAGE_CREATE") {
                if (auto created = qorva_json::from_value<MessageCreate>(payload->d)) {
                    if (auto message = to_inbound_message(*created, settings.allowed_channel_ids)) {
                        inbound.push(ChannelEvent::message(std::move(*message)));
                    }
                }
            }
            break;
        case 1:
            if (auto failed = heartbeat(Clock::now())) {
                if (failed->empty()) return SessionEnd{false};
                return std::unexpected(std::move(*failed));
            }
            break;
        case 7:
        case 9:
            return SessionEnd{true};
        case 11:
            unacked_since.reset();
            break;
        default:
            QLOG_TRACE(kGatewayLogTarget, "ignoring unhandled gateway opcode",
                       {{"op", static_cast<std::int64_t>(payload->op)}});
            break;
        }
    }
}

void gateway_reconnect_loop(const GatewaySettings& settings, qorva_channels::InboundQueue& inbound,
                            const qorva_runtime::CancelToken& stop, const BackoffWait& wait) {
    const std::string url = session_url(settings.gateway_url);
    std::uint64_t backoff_ms = 1000;
    for (;;) {
        if (stop.is_cancelled()) return;
        auto session = discord_gateway_run(url, settings, inbound, stop);
        if (session && session->reconnect) {
            backoff_ms = 1000;
            continue;
        }
        if (session) return;
        QLOG_WARN(
            kGatewayLogTarget, "gateway session ended; backing off before reconnect",
            {{"error", session.error()}, {"backoff_ms", static_cast<std::int64_t>(backoff_ms)}});
        inbound.push(ChannelEvent::status(ChannelStatus::Reconnecting));
        if (wait(std::chrono::milliseconds(backoff_ms), stop) || stop.is_cancelled()) return;
        backoff_ms = std::min<std::uint64_t>(backoff_ms * 2, 30000);
    }
}

} // namespace qorva_channel_discord::gateway
