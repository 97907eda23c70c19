// The agent protocol server's body readers (the session, message, prompt and approval bodies a
// client posts), its message-event reader, and the client's reader of one stream frame. The
// first byte picks the reader, the rest is its text. Any bytes give a record or an error with
// its text; a record written reads back and writes the same text again.

#include "support/fuzz.hpp"

#include <qorva_acp/client/client.hpp>
#include <qorva_acp/records/message_event.hpp>
#include <qorva_acp/records/session.hpp>

#include <qorva_json/record.hpp>

namespace {

template <class T> void body_round_trip(std::string_view text) {
    auto body = qorva_acp::read_body<T>(text);
    if (!body) {
        qorva_fuzz::check(!body.error().text().empty(), "a refused body says why");
        return;
    }
    const std::string written = qorva_json::write(*body);
    auto again = qorva_acp::read_body<T>(written);
    qorva_fuzz::check(again.has_value(), "a written body reads back");
    qorva_fuzz::check(qorva_json::write(*again) == written, "a written body reads back the same");
}

void event_round_trip(std::string_view text) {
    auto event = qorva_acp::message_event_from_json(text);
    if (!event) {
        (void)event.error().display();
        return;
    }
    const std::string written = qorva_acp::to_json(*event);
    auto again = qorva_acp::message_event_from_json(written);
    qorva_fuzz::check(again.has_value(), "a written event reads back");
    qorva_fuzz::check(qorva_acp::to_json(*again) == written, "a written event reads back the same");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text = qorva_fuzz::text_of(data + 1, size - 1);
    switch (data[0] % 6) {
    case 0: body_round_trip<qorva_acp::SessionCreateRequest>(text); break;
    case 1: body_round_trip<qorva_acp::MessageBody>(text); break;
    case 2: body_round_trip<qorva_acp::PromptBody>(text); break;
    case 3: body_round_trip<qorva_acp::ApprovalResolveRequest>(text); break;
    case 4: event_round_trip(text); break;
    default:
        if (auto frame = qorva_acp::parse_frame(text); frame && *frame) (void)qorva_acp::to_json(**frame);
        break;
    }
    return 0;
}
