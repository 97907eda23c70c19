/*
 * Turns a MessageEvent into JSON text and back. Each event type binds JSON member names to its
 * fields in record(), and tagged() joins seven of these types under a "kind" tag. to_json() and
 * message_event_from_json() both go through tagged(), so one description serves both directions,
 * while event_kind() and is_final() answer from the variant alone.
 */
#include <qorva_acp/records/message_event.hpp>

namespace qorva_acp {

namespace event {

const qorva_json::Record<Thinking>& Thinking::record() {
    // Built on the first call and then shared: a function-local static is initialised once even
    // when threads race, and the returned reference stays valid after the call.
    static const auto r = qorva_json::Record<Thinking>("MessageEvent::Thinking").required("text", &Thinking::text);
    return r;
}
const qorva_json::Record<TextDelta>& TextDelta::record() {
    static const auto r = qorva_json::Record<TextDelta>("MessageEvent::TextDelta").required("text", &TextDelta::text);
    return r;
}
const qorva_json::Record<ToolCallEvent>& ToolCallEvent::record() {
    static const auto r =
        qorva_json::Record<ToolCallEvent>("MessageEvent::ToolCall").required("call", &ToolCallEvent::call);
    return r;
}
// Not a kind of its own: tagged() has no variant for it, so it cannot stand as a MessageEvent by
// itself.
const qorva_json::Record<ApprovalAsker>& ApprovalAsker::record() {
    static const auto r = qorva_json::Record<ApprovalAsker>("MessageEvent::ApprovalAsker")
                              .required("name", &ApprovalAsker::name)
                              .defaulted("agent", &ApprovalAsker::agent)
                              .omit_when_empty();
    return r;
}
const qorva_json::Record<ApprovalRequired>& ApprovalRequired::record() {
    static const auto r = qorva_json::Record<ApprovalRequired>("MessageEvent::ApprovalRequired")
                              .required("call", &ApprovalRequired::call)
                              .required("reason", &ApprovalRequired::reason)
                              .optional("sub_agent", &ApprovalRequired::sub_agent);
    return r;
}
const qorva_json::Record<ToolResultEvent>& ToolResultEvent::record() {
    static const auto r = qorva_json::Record<ToolResultEvent>("MessageEvent::ToolResult")
                              .required("result", &ToolResultEvent::result);
    return r;
}
const qorva_json::Record<Done>& Done::record() {
    static const auto r = qorva_json::Record<Done>("MessageEvent::Done").required("stop_reason", &Done::stop_reason);
    return r;
}
const qorva_json::Record<Error>& Error::record() {
    static const auto r = qorva_json::Record<Error>("MessageEvent::Error").required("error", &Error::error);
    return r;
}

} // namespace event

namespace {

const qorva_json::Tagged<MessageEvent>& tagged() {
    static const auto t = qorva_json::Tagged<MessageEvent>("MessageEvent", "kind")
                              .variant<event::Thinking>("thinking")
                              .variant<event::TextDelta>("text_delta")
                              .variant<event::ToolCallEvent>("tool_call")
                              .variant<event::ApprovalRequired>("approval_required")
                              .variant<event::ToolResultEvent>("tool_result")
                              .variant<event::Done>("done")
                              .variant<event::Error>("error");
    return t;
}

} // namespace

std::string_view event_kind(const MessageEvent& event) {
    // Indexed by event.index(), so the entries have to stand in the order of the variant's
    // alternatives; index 1 gives "text_delta". A new alternative needs an entry here and the same
    // name in tagged().
    static constexpr std::string_view kinds[] = {"thinking",    "text_delta", "tool_call", "approval_required",
                                                 "tool_result", "done",       "error"};
    return kinds[event.index()];
}

bool is_final(const MessageEvent& event) {
    // Tests by type, so unlike event_kind() this does not depend on the order of alternatives.
    return std::holds_alternative<event::Done>(event) || std::holds_alternative<event::Error>(event);
}

std::string to_json(const MessageEvent& event) {
    std::string out;
    qorva_json::Writer writer(out, qorva_json::Style::Compact);
    tagged().write(writer, event);
    return out;
}

qorva_json::Result<MessageEvent> message_event_from_json(std::string_view text) {
    qorva_json::TextSource source(text);
    MessageEvent out;
    if (auto s = tagged().read(source, out); !s) return std::unexpected(std::move(s.error()));
    // Runs once the event has been read; if it fails, the filled event is dropped and the error
    // returned instead.
    if (auto s = source.finish(); !s) return std::unexpected(std::move(s.error()));
    return out;
}

} // namespace qorva_acp
