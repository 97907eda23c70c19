#pragma once
// The agent bus: an in-process broadcast ring on which the parts that run sub-agents announce
// what their children do. Any number of subscribers; each sees every event published after it
// subscribed. Publishing never waits and never fails the publisher.
//
//     qorva_agent::agents::AgentBus bus(256);
//     auto events = bus.subscribe();
//     (void)bus.send(qorva_agent::agents::Completed{"scan", 3, 120});
//     auto next = events.recv(token);   // the event, or RecvError Lagged{n} / Closed
//
// A subscriber that falls more than the capacity behind loses the oldest events and learns how
// many (Lagged), then goes on with the oldest event still held.

#include <nlohmann/json.hpp>
#include <qorva_json/value.hpp>
#include <qorva_runtime/channel.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qorva_agent::agents {

struct StatusUpdate {
    std::string agent;
    std::string message;
    friend bool operator==(const StatusUpdate&, const StatusUpdate&) = default;
};
struct ResultFragment {
    std::string agent;
    qorva_json::Value payload;
    friend bool operator==(const ResultFragment&, const ResultFragment&) = default;
};
struct RequestHelp {
    std::string agent;
    std::string question;
    friend bool operator==(const RequestHelp&, const RequestHelp&) = default;
};
struct Abort {
    std::string reason;
    friend bool operator==(const Abort&, const Abort&) = default;
};
/// A child started.
struct Spawned {
    std::string agent;
    std::optional<std::string> parent_call_id;
    /// Wall-clock milliseconds since the Unix epoch, 0 for a clock before it. (The field is
    /// 128 bits wide in the record's definition; 64 bits hold every millisecond count a clock
    /// can report.)
    std::uint64_t ts_ms = 0;
    friend bool operator==(const Spawned&, const Spawned&) = default;
};
/// The task prompt handed to a child, shortened by `preview_truncate` to 200 characters.
struct FirstMessage {
    std::string agent;
    std::string preview;
    friend bool operator==(const FirstMessage&, const FirstMessage&) = default;
};
struct Completed {
    std::string agent;
    std::uint64_t turns = 0;
    std::uint64_t output_tokens = 0;
    friend bool operator==(const Completed&, const Completed&) = default;
};
/// A child (or a workflow run) failed.
struct Errored {
    std::string agent;
    std::string error;
    friend bool operator==(const Errored&, const Errored&) = default;
};

using AgentBusEvent = std::variant<StatusUpdate, ResultFragment, RequestHelp, Abort, Spawned,
                                   FirstMessage, Completed, Errored>;

/// The capacity every caller gives the bus.
inline constexpr std::size_t agent_bus_capacity = 256;

/// A cheap handle on the ring's sending side; copies share one ring, which closes when the last
/// handle goes.
class AgentBus {
public:
    /// A ring of `capacity` rounded up to a power of two, with no subscriber yet. A capacity of
    /// 0 or above half the largest size is a programming error and stops the program.
    explicit AgentBus(std::size_t capacity = agent_bus_capacity);

    /// A receiver positioned after the newest event already published.
    [[nodiscard]] qorva_runtime::BroadcastReceiver<AgentBusEvent> subscribe() const;

    /// Hands the event to every subscriber present now and returns how many there are; with
    /// none, the event is dropped and 0 returned.
    std::size_t send(AgentBusEvent event) const;

    [[nodiscard]] std::size_t capacity() const { return m_capacity; }

private:
    std::size_t m_capacity;
    mutable qorva_runtime::BroadcastSender<AgentBusEvent> m_sender;
};

/// `agent_bus_send`: the bus's `send`.
inline std::size_t agent_bus_send(const AgentBus& bus, AgentBusEvent event) {
    return bus.send(std::move(event));
}

/// `text` when it has at most `limit` characters (code points), else its first `limit`
/// characters followed by "…".
[[nodiscard]] std::string preview_truncate(std::string_view text, std::size_t limit);

} // namespace qorva_agent::agents
