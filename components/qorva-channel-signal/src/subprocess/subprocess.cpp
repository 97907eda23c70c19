#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_channel_signal/subprocess/subprocess.hpp>

namespace qorva_channel_signal {

using qorva_channels::ChannelError;

ChannelError SignalError::to_channel_error() const {
    switch (m_kind) {
    case Kind::Spawn:
        return ChannelError::transport("spawn signal-cli: " + m_text);
    case Kind::Io:
        return ChannelError::transport(m_text);
    case Kind::Rpc:
        return ChannelError::rejected(std::to_string(m_code) + ": " + m_text);
    case Kind::Decode:
        return ChannelError::other("decode: " + m_text);
    case Kind::Timeout:
        return ChannelError::transport("timeout waiting for response id=" + std::to_string(m_id));
    case Kind::NotStarted:
        return ChannelError::not_started();
    case Kind::Closed:
        return ChannelError::transport("signal-cli subprocess closed unexpectedly");
    }
    return ChannelError::other(m_text);
}

void PendingRequests::fail_all(const SignalError& reply) {
    std::map<std::uint64_t, qorva_runtime::OneshotSender<RpcReply>> taken;
    {
        std::lock_guard lock(mutex);
        taken.swap(slots);
    }
    for (auto& [id, slot] : taken)
        (void)slot.send(std::unexpected(reply));
}

std::expected<SpawnedSignalCli, SignalError>
DefaultSignalSpawner::spawn(const std::string& program, const std::string& account) {
    auto [sender, receiver] = qorva_runtime::unbounded_channel<std::string>();
    auto shared_sender =
        std::make_shared<std::optional<qorva_runtime::UnboundedSender<std::string>>>(
            std::move(sender));
    auto builder = qorva_runtime::ProcessBuilder(program)
                       .args({"-a", account, "jsonRpc"})
                       .stdin_pipe()
                       .stdout_capped_lines(
                           [shared_sender](std::string_view bytes) {
                               if (*shared_sender) (void)(*shared_sender)->send(std::string(bytes));
                           },
                           kMaxLineBytes,
                           // The end of the output closes the line channel: the reader sees it.
                           [shared_sender] { shared_sender->reset(); })
                       .stderr_lines([](std::string_view line) {
                           QLOG_DEBUG(kSignalLogTarget, "", {{"stderr", std::string(line)}});
                       });
    auto process = builder.spawn();
    if (!process) {
        shared_sender->reset();
        return std::unexpected(SignalError::spawn(process.error().display()));
    }
    if (process->stdin_writer() == nullptr)
        return std::unexpected(SignalError::spawn("child stdin not captured"));
    SpawnedSignalCli spawned;
    spawned.child = std::make_shared<SignalChild>(std::move(*process));
    spawned.lines = std::make_shared<qorva_runtime::Receiver<std::string>>(std::move(receiver));
    return spawned;
}

void handle_line(std::string_view line, PendingRequests& pending,
                 qorva_channels::InboundQueue& inbound, InboundRule to_inbound) {
    auto frame = records::read_frame(line);
    if (!frame) {
        QLOG_WARN(kSignalLogTarget, "reader: skipping malformed JSON line",
                  {{"line", std::string(line)}, {"error", frame.error().display()}});
        return;
    }
    if (frame->id && (frame->id->is_number_unsigned() ||
                      (frame->id->is_number_integer() && frame->id->get<std::int64_t>() >= 0))) {
        const auto id = frame->id->get<std::uint64_t>();
        std::optional<qorva_runtime::OneshotSender<RpcReply>> slot;
        {
            std::lock_guard lock(pending.mutex);
            if (auto found = pending.slots.find(id); found != pending.slots.end()) {
                slot.emplace(std::move(found->second));
                pending.slots.erase(found);
            }
        }
        if (slot) {
            if (frame->error) {
                (void)slot->send(
                    std::unexpected(SignalError::rpc(frame->error->code, frame->error->message)));
            } else {
                (void)slot->send(frame->result.value_or(qorva_json::Value()));
            }
            return;
        }
    }
    if (!frame->method) return;
    if (*frame->method != "receive") {
        QLOG_TRACE(kSignalLogTarget, "reader: ignoring unhandled notification",
                   {{"method", *frame->method}});
        return;
    }
    if (!frame->params) {
        QLOG_DEBUG(kSignalLogTarget, "receive notification without params");
        return;
    }
    auto params = records::read_receive_params(*frame->params);
    if (!params) {
        QLOG_WARN(kSignalLogTarget, "reader: malformed `receive` params",
                  {{"error", params.error().display()}});
        return;
    }
    if (auto message = to_inbound(*params))
        inbound.push(qorva_channels::ChannelEvent::message(std::move(*message)));
}

void signal_cli_reader(qorva_runtime::Receiver<std::string>& lines, PendingRequests& pending,
                       qorva_channels::InboundQueue& inbound, InboundRule to_inbound,
                       const qorva_runtime::CancelToken& stop) {
    for (;;) {
        auto line = lines.recv(stop);
        if (!line) {
            if (line.error().kind() == qorva_runtime::RecvError::Kind::Cancelled) {
                QLOG_DEBUG(kSignalLogTarget, "reader: shutdown signalled");
                return;
            }
            QLOG_DEBUG(kSignalLogTarget, "reader: stdout EOF");
            pending.fail_all(SignalError::closed());
            return;
        }
        std::optional<std::string> failure;
        if (line->size() >= kMaxLineBytes && line->back() != '\n') {
            failure = "line longer than " + std::to_string(kMaxLineBytes) + " bytes";
        } else if (!qorva_base::is_valid_utf8(*line)) {
            failure = "stream did not contain valid UTF-8";
        }
        if (failure) {
            QLOG_WARN(kSignalLogTarget, "reader: io error reading stdout", {{"error", *failure}});
            pending.fail_all(SignalError::io(*failure));
            return;
        }
        const std::string_view trimmed = qorva_base::trim(*line);
        if (trimmed.empty()) continue;
        handle_line(trimmed, pending, inbound, to_inbound);
    }
}

RpcReply request(SignalChild& child, std::atomic<std::uint64_t>& next_id, PendingRequests& pending,
                 std::string_view method, const qorva_json::Value& params,
                 std::uint64_t timeout_secs, const qorva_runtime::CancelToken& cancel) {
    const std::uint64_t id = next_id.fetch_add(1);
    auto [slot, reply] = qorva_runtime::oneshot_channel<RpcReply>();
    {
        std::lock_guard lock(pending.mutex);
        pending.slots.insert_or_assign(id, std::move(slot));
    }
    const std::string line = records::write_request(method, params, id);
    {
        std::lock_guard lock(child.write_mutex);
        auto* input = child.process.stdin_writer();
        auto fail = [&](std::string_view what, const std::string& error) -> RpcReply {
            std::lock_guard pending_lock(pending.mutex);
            pending.slots.erase(id);
            return std::unexpected(SignalError::io(std::string(what) + error));
        };
        if (input == nullptr || !input->is_open())
            return fail("write request: ", "stdin of signal-cli is closed");
        if (auto written = input->write(line, cancel); !written)
            return fail("write request: ", written.error().display());
        if (auto written = input->write("\n", cancel); !written)
            return fail("write newline: ", written.error().display());
    }
    // An overflowing deadline is placed 30 years ahead.
    constexpr std::uint64_t kFarSeconds = 946080000;
    const auto timeout = std::chrono::seconds(std::min(timeout_secs, kFarSeconds));
    auto got = reply.recv_for(timeout, cancel);
    if (got) return std::move(*got);
    switch (got.error().kind()) {
    case qorva_runtime::RecvError::Kind::TimedOut: {
        std::lock_guard lock(pending.mutex);
        pending.slots.erase(id);
        return std::unexpected(SignalError::timeout(id));
    }
    case qorva_runtime::RecvError::Kind::Cancelled: {
        std::lock_guard lock(pending.mutex);
        pending.slots.erase(id);
        return std::unexpected(SignalError::io("cancelled"));
    }
    default:
        return std::unexpected(SignalError::closed());
    }
}

} // namespace qorva_channel_signal
