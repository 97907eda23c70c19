#pragma once
// signal-cli as a child process in JSON-RPC mode: one JSON document per line, requests on its
// standard input, responses and notifications on its standard output.
//
//     DefaultSignalSpawner spawner;
//     auto spawned = spawner.spawn("signal-cli", "+15551234567");   // signal-cli -a … jsonRpc
//     auto reader = BackgroundTask::spawn("signal-reader", [&](const CancelToken& stop) {
//         signal_cli_reader(*spawned->lines, pending, inbound, stop);
//     });
//     auto reply = request(*spawned->child, next_id, *pending, "send", params, 10, cancel);
//
// The reader completes waiting requests from responses (by id), queues `receive` notifications
// as inbound messages, and fails every waiting request when the output ends. The child's
// standard error goes to the debug log. Log target "qorva_channel_signal".

#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <qorva_channel_signal/records/records.hpp>
#include <qorva_channels/adapter/adapter.hpp>
#include <qorva_runtime/channel.hpp>
#include <qorva_runtime/process.hpp>
#include <string>
#include <string_view>

namespace qorva_channel_signal {

inline constexpr std::string_view kSignalLogTarget = "qorva_channel_signal";
/// The longest output line read; a longer one ends the reader like a read failure.
inline constexpr std::size_t kMaxLineBytes = 16u * 1024 * 1024;

class SignalError {
public:
    enum class Kind { Spawn, Io, Rpc, Decode, Timeout, NotStarted, Closed };

    static SignalError spawn(std::string text) { return {Kind::Spawn, std::move(text), 0, 0}; }
    static SignalError io(std::string text) { return {Kind::Io, std::move(text), 0, 0}; }
    static SignalError rpc(std::int64_t code, std::string message) {
        return {Kind::Rpc, std::move(message), code, 0};
    }
    static SignalError decode(std::string text) { return {Kind::Decode, std::move(text), 0, 0}; }
    static SignalError timeout(std::uint64_t id) { return {Kind::Timeout, {}, 0, id}; }
    static SignalError not_started() { return {Kind::NotStarted, {}, 0, 0}; }
    static SignalError closed() { return {Kind::Closed, {}, 0, 0}; }

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] const std::string& text() const { return m_text; }
    [[nodiscard]] std::int64_t code() const { return m_code; }
    [[nodiscard]] std::uint64_t id() const { return m_id; }

    /// Spawn → Transport "spawn signal-cli: …", Io → Transport, Rpc → Rejected "<code>: <msg>",
    /// Decode → Other "decode: …", Timeout → Transport "timeout waiting for response id=<id>",
    /// Closed → Transport "signal-cli subprocess closed unexpectedly".
    [[nodiscard]] qorva_channels::ChannelError to_channel_error() const;

private:
    SignalError(Kind kind, std::string text, std::int64_t code, std::uint64_t id)
        : m_kind(kind), m_text(std::move(text)), m_code(code), m_id(id) {}
    Kind m_kind;
    std::string m_text;
    std::int64_t m_code;
    std::uint64_t m_id;
};

/// What a waiting request receives: the response's `result` (null when it had none), or an error.
using RpcReply = std::expected<qorva_json::Value, SignalError>;

/// The requests waiting for a response, by id.
struct PendingRequests {
    std::mutex mutex;
    std::map<std::uint64_t, qorva_runtime::OneshotSender<RpcReply>> slots;

    /// Answers every waiting request with `reply` and empties the table.
    void fail_all(const SignalError& reply);
};

/// The running child: its process (stdin piped) behind the lock that keeps request lines whole.
struct SignalChild {
    std::mutex write_mutex;
    qorva_runtime::Process process;
    explicit SignalChild(qorva_runtime::Process p) : process(std::move(p)) {}
};

/// What a spawn hands back: the child, and its output lines (raw bytes with their "\n"; the
/// sending side closes when the output ends).
struct SpawnedSignalCli {
    std::shared_ptr<SignalChild> child;
    std::shared_ptr<qorva_runtime::Receiver<std::string>> lines;
};

class SignalSpawner {
public:
    virtual ~SignalSpawner() = default;
    [[nodiscard]] virtual std::expected<SpawnedSignalCli, SignalError>
    spawn(const std::string& program, const std::string& account) = 0;
};

/// Starts `<program> -a <account> jsonRpc` (a bare name looked up on PATH) with three pipes, in
/// its own process group; its standard error lines go to the debug log.
class DefaultSignalSpawner final : public SignalSpawner {
public:
    [[nodiscard]] std::expected<SpawnedSignalCli, SignalError>
    spawn(const std::string& program, const std::string& account) override;
};

/// Inbound message of a `receive` notification, or nothing for envelopes without content.
using InboundRule =
    std::optional<qorva_channels::InboundMessage> (*)(const records::ReceiveParams&);

/// Handles one trimmed, non-empty output line.
void handle_line(std::string_view line, PendingRequests& pending,
                 qorva_channels::InboundQueue& inbound, InboundRule to_inbound);

/// The reader task's body: until `stop`, the end of the output, or a read failure.
void signal_cli_reader(qorva_runtime::Receiver<std::string>& lines, PendingRequests& pending,
                       qorva_channels::InboundQueue& inbound, InboundRule to_inbound,
                       const qorva_runtime::CancelToken& stop);

/// Numbers the request, registers its reply slot, writes the line and waits at most
/// `timeout_secs` from the end of the write for the reply.
[[nodiscard]] RpcReply request(SignalChild& child, std::atomic<std::uint64_t>& next_id,
                               PendingRequests& pending, std::string_view method,
                               const qorva_json::Value& params, std::uint64_t timeout_secs,
                               const qorva_runtime::CancelToken& cancel);

} // namespace qorva_channel_signal
