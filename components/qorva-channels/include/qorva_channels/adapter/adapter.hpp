#pragma once
// The interface of one chat channel instance and the records that cross it.
//
//     class MyChannel final : public qorva_channels::ChannelAdapter { ... };
//     auto events = channel.poll_events();          // what the channel's own tasks queued
//     auto receipt = channel.send({.conversation_id = "123", .text = "hi"}, cancel);
//     if (!receipt) log(receipt.error().display());  // "transport: server 503 Service Unavailable"
//
// The manager calls one channel's operations one at a time, holding that channel's lock
// (manager.hpp). `poll_events` never waits for network traffic: a channel collects inbound
// traffic in its own background tasks into an `InboundQueue`, and `poll_events` drains it.

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <qorva_runtime/cancel.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_channels {

/// The failure of every channel operation.
class ChannelError {
public:
    enum class Kind { NotStarted, AuthFailed, Transport, Config, Rejected, Other };

    static ChannelError not_started() { return {Kind::NotStarted, {}}; }
    static ChannelError auth_failed(std::string text) {
        return {Kind::AuthFailed, std::move(text)};
    }
    static ChannelError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
    static ChannelError config(std::string text) { return {Kind::Config, std::move(text)}; }
    static ChannelError rejected(std::string text) { return {Kind::Rejected, std::move(text)}; }
    static ChannelError other(std::string text) { return {Kind::Other, std::move(text)}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The text after the prefix (empty for NotStarted).
    [[nodiscard]] const std::string& text() const { return m_text; }
    /// "channel not started", "auth failed: …", "transport: …", "config: …",
    /// "rejected by platform: …", "channel error: …".
    [[nodiscard]] std::string display() const;

    friend bool operator==(const ChannelError&, const ChannelError&) = default;

private:
    ChannelError(Kind kind, std::string text) : m_kind(kind), m_text(std::move(text)) {}
    Kind m_kind;
    std::string m_text;
};

/// An inbound chat message.
struct InboundMessage {
    std::string message_id;
    /// Where it was posted: the value to answer into the same conversation.
    std::string conversation_id;
    std::string sender;
    std::string text;
    std::vector<std::string> attachments;
    /// Seconds since the Unix epoch; 0 when unknown.
    std::int64_t timestamp = 0;

    friend bool operator==(const InboundMessage&, const InboundMessage&) = default;
};

/// A change of a channel's state. The first three carry the numbers 0, 1 and 2 of the state
/// form; Connected and Reconnecting are the connection states of channels with a live session.
enum class ChannelStatus {
    Stopped = 0,
    Starting = 1,
    Started = 2,
    Connected = 3,
    Reconnecting = 4
};

[[nodiscard]] std::string_view status_name(ChannelStatus status);

/// One element of what `poll_events` returns: a message or a status change.
struct ChannelEvent {
    std::variant<InboundMessage, ChannelStatus> value;

    static ChannelEvent message(InboundMessage message) { return {std::move(message)}; }
    static ChannelEvent status(ChannelStatus status) { return {status}; }
    [[nodiscard]] const InboundMessage* as_message() const {
        return std::get_if<InboundMessage>(&value);
    }
    [[nodiscard]] std::optional<ChannelStatus> as_status() const {
        if (const auto* s = std::get_if<ChannelStatus>(&value)) return *s;
        return std::nullopt;
    }

    friend bool operator==(const ChannelEvent&, const ChannelEvent&) = default;
};

/// A message to send. The manager passes `conversation_id` on unchanged, an empty one included.
struct OutgoingMessage {
    std::string conversation_id;
    std::string text;
    /// The platform's id of a message to answer.
    std::optional<std::string> reply_to;

    friend bool operator==(const OutgoingMessage&, const OutgoingMessage&) = default;
};

/// The success result of `send`.
struct SendReceipt {
    std::string message_id;
    std::string conversation_id;
    /// Seconds since the Unix epoch; 0 when the platform gave no usable time.
    std::int64_t timestamp = 0;

    friend bool operator==(const SendReceipt&, const SendReceipt&) = default;
};

class ChannelAdapter {
public:
    virtual ~ChannelAdapter() = default;

    /// The registered name of this instance.
    [[nodiscard]] virtual std::string name() const = 0;
    /// The platform word: "discord", "signal", ...
    [[nodiscard]] virtual std::string kind() const = 0;
    [[nodiscard]] virtual std::expected<void, ChannelError>
    start(const qorva_runtime::CancelToken& cancel) = 0;
    [[nodiscard]] virtual std::expected<void, ChannelError> stop() = 0;
    /// The events queued since the last call, oldest first; never waits for traffic.
    [[nodiscard]] virtual std::expected<std::vector<ChannelEvent>, ChannelError> poll_events() = 0;
    [[nodiscard]] virtual std::expected<SendReceipt, ChannelError>
    send(OutgoingMessage message, const qorva_runtime::CancelToken& cancel) = 0;
    /// The JSON schema text of the platform's configuration.
    [[nodiscard]] virtual std::string_view config_schema() const = 0;
    /// Tells the channel how to learn whether anything reads its inbound messages (the
    /// manager's broadcast has a receiver). Set before `start`; a channel that changes the
    /// platform's state when it takes a message (mail marked read) does so only while the
    /// answer is true. The default ignores it.
    virtual void set_inbound_reader(std::function<bool()> has_reader) { (void)has_reader; }
};

/// A channel's unbounded inbound queue, shared with its background tasks.
class InboundQueue {
public:
    void push(ChannelEvent event) {
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    /// Appends the batch under one lock, in order.
    void push_all(std::vector<ChannelEvent> events) {
        std::lock_guard lock(m_mutex);
        for (auto& event : events)
            m_events.push_back(std::move(event));
    }
    /// Whether nothing is queued.
    [[nodiscard]] bool empty() {
        std::lock_guard lock(m_mutex);
        return m_events.empty();
    }
    /// Everything queued, oldest first; the queue is left empty.
    [[nodiscard]] std::vector<ChannelEvent> drain() {
        std::lock_guard lock(m_mutex);
        std::vector<ChannelEvent> out(std::make_move_iterator(m_events.begin()),
                                      std::make_move_iterator(m_events.end()));
        m_events.clear();
        return out;
    }

private:
    std::mutex m_mutex;
    std::deque<ChannelEvent> m_events;
};

} // namespace qorva_channels
