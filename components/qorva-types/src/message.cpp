/*
 * Declares how messages, their blocks and two enumerations map to JSON, and builds and recognises
 * the text of reminders. The record of a message reaches its blocks through the tagged union,
 * which picks a block's own record by its "type" text; timestamps pass through the text codec.
 * Each schema is a function-local static, built on the first call and returned by reference, so it
 * lives until the program ends. Reminder text is recognised by its opening tag alone, which ties
 * the function that writes it to the one that tests it.
 */
#include <qorva_base/text.hpp>
#include <qorva_base/time.hpp>
#include <qorva_types/message.hpp>
#include <utility>

namespace qorva_types {

using qorva_json::Enum;
using qorva_json::Record;
using qorva_json::Tagged;

std::string as_str(Role role) {
    switch (role) {
    case Role::User: return "user";
    case Role::Assistant: return "assistant";
    case Role::System: return "system";
    case Role::Tool: return "tool";
    }
    // Reached only by a value cast from outside the four enumerators; it then reads as "user".
    return "user";
}

const Enum<Role>& json_schema(std::type_identity<Role>) {
    // These four texts repeat those of as_str, so a changed or added role needs editing in both
    // places.
    static const auto e = Enum<Role>("Role")
                              .value(Role::User, "user")
                              .value(Role::Assistant, "assistant")
                              .value(Role::System, "system")
                              .value(Role::Tool, "tool");
    return e;
}

const Enum<CacheBreakpoint>& json_schema(std::type_identity<CacheBreakpoint>) {
    static const auto e = Enum<CacheBreakpoint>("CacheBreakpoint").value(CacheBreakpoint::Breakpoint, "breakpoint");
    return e;
}

const Record<TextBlock>& TextBlock::record() {
    static const auto r = Record<TextBlock>("ContentBlock::Text").required("text", &TextBlock::text);
    return r;
}

const Record<ToolUseBlock>& ToolUseBlock::record() {
    // Field order matters here: it is the order of writing and the order in which an array form is
    // read.
    static const auto r = Record<ToolUseBlock>("ContentBlock::ToolUse")
                              .required("id", &ToolUseBlock::id)
                              .required("name", &ToolUseBlock::name)
                              .required("input", &ToolUseBlock::input)
                              .optional("extra", &ToolUseBlock::extra);
    return r;
}

const Record<ToolResultBlock>& ToolResultBlock::record() {
    static const auto r = Record<ToolResultBlock>("ContentBlock::ToolResult")
                              .required("tool_use_id", &ToolResultBlock::tool_use_id)
                              .required("content", &ToolResultBlock::content)
                              .required("is_error", &ToolResultBlock::is_error);
    return r;
}

const Record<ThinkingBlock>& ThinkingBlock::record() {
    static const auto r = Record<ThinkingBlock>("ContentBlock::Thinking")
                              .required("thinking", &ThinkingBlock::thinking)
                              .optional("signature", &ThinkingBlock::signature)
                              .optional("producer", &ThinkingBlock::producer)
                              .object_only();
    return r;
}

const Tagged<ContentBlock>& json_schema(std::type_identity<ContentBlock>) {
    // The tag belongs to the stored form, so renaming one would leave blocks already written under
    // the old tag unreadable.
    static const auto t = Tagged<ContentBlock>("ContentBlock", "type")
                              .variant<TextBlock>("text")
                              .variant<ToolUseBlock>("tool_use")
                              .variant<ToolResultBlock>("tool_result")
                              .variant<ThinkingBlock>("thinking");
    return t;
}

namespace {
std::expected<qorva_base::SystemTime, std::string> parse_timestamp(std::string_view text) {
    auto t = qorva_base::parse_rfc3339(text);
    // The codec takes a plain string as its error, so the parser's error object is turned into its
    // display text.
    if (!t) return std::unexpected(t.error().display());
    return *t;
}
std::string format_timestamp(const qorva_base::SystemTime& t) { return qorva_base::format_rfc3339(t); }
} // namespace

qorva_json::TextCodec<qorva_base::SystemTime> rfc3339_codec() {
    return qorva_json::text_codec<qorva_base::SystemTime>(parse_timestamp, format_timestamp,
                                                          "an RFC 3339 formatted date and time string");
}

std::string system_reminder(std::string_view text) {
    std::string out = "<system-reminder>\n";
    out += text;
    out += "\n</system-reminder>";
    return out;
}

bool is_system_reminder(std::string_view text) {
    // Only the start is tested: "\n <system-reminder>" followed by anything counts, while a tag
    // later in the text does not.
    return qorva_base::trim(text).starts_with("<system-reminder>");
}

// The result points into `block`, so it lives no longer than the block does; null means another
// kind of block or a reminder.
const TextBlock* user_words(const ContentBlock& block) {
    const auto* text = std::get_if<TextBlock>(&block);
    return text != nullptr && !is_system_reminder(text->text) ? text : nullptr;
}

Message Message::text(Role role, std::string text) {
    // Timestamp, cache breakpoint and stop value stay absent; a caller that wants them sets them
    // afterwards.
    Message m;
    m.role = role;
    m.content.emplace_back(TextBlock{std::move(text)});
    return m;
}

const Record<Message>& Message::record() {
    static const auto r = Record<Message>("Message")
                              .required("role", &Message::role)
                              .required("content", &Message::content)
                              .optional("timestamp", &Message::timestamp, rfc3339_codec())
                              .optional("cache_breakpoint", &Message::cache_breakpoint)
                              .optional("stopped", &Message::stopped)
                              .object_only();
    return r;
}

} // namespace qorva_types
