// One frame from the Discord gateway, read as the gateway task reads it: the payload, then a
// HELLO's interval or a MESSAGE_CREATE turned into an inbound message. A frame that reads never
// breaks the heartbeat: the sequence number it carried goes out and reads back unchanged.

#include "support/fuzz.hpp"

#include <qorva_base/utf8.hpp>
#include <qorva_channel_discord/gateway/gateway.hpp>
#include <qorva_json/record.hpp>

namespace gateway = qorva_channel_discord::gateway;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A binary frame is read as UTF-8 with bad bytes replaced, as the gateway does.
    const std::string text = qorva_base::to_utf8_lossy(qorva_fuzz::text_of(data, size));
    auto payload = gateway::read_payload(text);
    if (!payload) return 0;

    const std::string beat = gateway::heartbeat_payload(payload->s);
    auto again = gateway::read_payload(beat);
    qorva_fuzz::check(again && again->op == 1, "a heartbeat reads back");
    qorva_fuzz::check(again->d.is_null() ? !payload->s : (payload->s && again->d == *payload->s),
                      "a heartbeat carries the last sequence number");

    if (payload->op == 10) {
        (void)qorva_json::from_value<gateway::HelloData>(payload->d);
    } else if (payload->op == 0 && payload->t == "MESSAGE_CREATE") {
        auto created = qorva_json::from_value<gateway::MessageCreate>(payload->d);
        if (!created) return 0;
        auto any = gateway::to_inbound_message(*created, {});
        const bool from_bot = created->author && created->author->bot;
        qorva_fuzz::check(any.has_value() != from_bot, "only a bot's messages are filtered with no channel list");
        if (any) {
            qorva_fuzz::check(any->conversation_id == created->channel_id && any->text == created->content,
                              "the inbound message keeps the channel and the text");
            qorva_fuzz::check(qorva_base::is_valid_utf8(any->sender), "the sender is valid UTF-8");
        }
        auto only_other = gateway::to_inbound_message(*created, {"not-a-channel-id"});
        qorva_fuzz::check(!only_other || created->channel_id == "not-a-channel-id",
                          "a channel outside the list is filtered");
    }
    return 0;
}
