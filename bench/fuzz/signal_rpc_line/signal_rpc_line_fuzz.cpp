// What signal-cli writes on its output: JSON-RPC lines, run through the channel's reader task as
// they come (replies to the requests waiting for them, `receive` notifications turned into
// inbound messages). Every waiting request gets exactly one answer, and inbound messages hold
// valid UTF-8.

#include "support/fuzz.hpp"

#include <qorva_base/utf8.hpp>
#include <qorva_channel_signal/channel.hpp>
#include <qorva_channel_signal/subprocess/subprocess.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_runtime/channel.hpp>

#include <array>
#include <optional>

namespace sig = qorva_channel_signal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qorva_fuzz::text_of(data, size);

    // Requests 0..3 wait for their replies, as `request` registers them.
    sig::PendingRequests pending;
    std::array<std::optional<qorva_runtime::OneshotReceiver<sig::RpcReply>>, 4> replies;
    for (std::uint64_t id = 0; id < replies.size(); ++id) {
        auto [slot, reply] = qorva_runtime::oneshot_channel<sig::RpcReply>();
        pending.slots.insert_or_assign(id, std::move(slot));
        replies[id].emplace(std::move(reply));
    }

    // The output in lines with their line feeds, as the child's reader hands them over.
    auto [sender, lines] = qorva_runtime::unbounded_channel<std::string>();
    for (std::size_t at = 0; at < text.size();) {
        const auto end = text.find('\n', at);
        const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
        (void)sender.send(std::string(text.substr(at, next - at)));
        at = next;
    }
    sender = {};

    qorva_channels::InboundQueue inbound;
    sig::signal_cli_reader(lines, pending, inbound, &sig::SignalChannel::to_inbound_message,
                              qorva_runtime::CancelToken::never());

    // The output ended: whatever was not answered got the closed error.
    qorva_fuzz::check(pending.slots.empty(), "no request is left waiting once the output ends");
    for (auto& reply : replies) {
        auto got = reply->try_recv();
        qorva_fuzz::check(got.has_value(), "every waiting request got an answer");
    }
    for (const auto& event : inbound.drain()) {
        if (const auto* message = event.as_message()) {
            qorva_fuzz::check(qorva_base::is_valid_utf8(message->text) &&
                                  qorva_base::is_valid_utf8(message->sender) &&
                                  qorva_base::is_valid_utf8(message->conversation_id),
                              "inbound messages hold valid UTF-8");
        }
    }
    return 0;
}
