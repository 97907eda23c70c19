#pragma once
// The conversation: messages of the user, the model, the system and tools, each an ordered list
// of content blocks.
//
//     using namespace qorva_types;
//     Message m = Message::text(Role::User, "hello");
//     m.content.push_back(ToolUseBlock{.id = "c1", .name = "Read", .input = {{"path", "a.txt"}}});
//     std::string json = qorva_json::write(m);
//         // {"role":"user","content":[{"type":"text","text":"hello"},
//         //  {"type":"tool_use","id":"c1","name":"Read","input":{"path":"a.txt"}}]}
//     auto back = qorva_json::read<Message>(json);       // Result<Message>; errors as
//                                                        // "missing field `role` at line 1 column 2"
//
// JSON form: a message is {"role", "content", "timestamp", "cache_breakpoint"} in that order,
// the last two only when present; a block is an object whose first member "type" is its tag
// ("text", "tool_use", "tool_result", "thinking") followed by its fields. Readers also take the
// array forms (fields in order) and the tag anywhere in a block object; members with other keys
// are skipped. Timestamps are RFC 3339 with any offset when read, UTC "Z" with 3, 6 or 9 fraction
// digits (only when not zero) when written.

#include <qorva_base/clock.hpp>
#include <qorva_json/record.hpp>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace qorva_types {

/// Who speaks. Written "user", "assistant", "system", "tool".
enum class Role { User, Assistant, System, Tool };

/// "user", "assistant", "system" or "tool".
std::string as_str(Role role);

/// A message that carries a prompt-cache breakpoint. Written "breakpoint".
enum class CacheBreakpoint { Breakpoint };

struct TextBlock {
    std::string text;

    friend bool operator==(const TextBlock&, const TextBlock&) = default;
    static const qorva_json::Record<TextBlock>& record();
};

/// A call of a tool by the model.
struct ToolUseBlock {
    std::string id;   ///< the call's identifier
    std::string name; ///< the tool's name as the model sees it
    qorva_json::Value input; ///< the call's arguments (null is kept)
    /// Data of the provider that belongs to the call and must go back with it (Gemini keeps
    /// {"thoughtSignature": ...} here).
    std::optional<qorva_json::Value> extra;

    friend bool operator==(const ToolUseBlock&, const ToolUseBlock&) = default;
    static const qorva_json::Record<ToolUseBlock>& record();
};

/// The answer to the tool-use block whose `id` equals `tool_use_id` (the pairing is not checked
/// here).
struct ToolResultBlock {
    std::string tool_use_id;
    std::string content; ///< the tool's output or error message
    bool is_error = false;

    friend bool operator==(const ToolResultBlock&, const ToolResultBlock&) = default;
    static const qorva_json::Record<ToolResultBlock>& record();
};

/// The model's reasoning text, with the signature its provider gave the block (Anthropic signs
/// thinking and refuses a tool loop whose thinking comes back unsigned). `signature` is written
/// only when present, so files without it read as before.
struct ThinkingBlock {
    std::string thinking;
    std::optional<std::string> signature = std::nullopt;
    /// The model that produced the block; its reasoning (and a signature, which only that
    /// model can check) goes back to that model alone. Absent in blocks stored before it was
    /// kept: those count as the session's own model's.
    std::optional<std::string> producer = std::nullopt;

    friend bool operator==(const ThinkingBlock&, const ThinkingBlock&) = default;
    static const qorva_json::Record<ThinkingBlock>& record();
};

/// One block of a message, internally tagged by "type".
using ContentBlock = std::variant<TextBlock, ToolUseBlock, ToolResultBlock, ThinkingBlock>;

struct Message {
    Role role = Role::User;
    std::vector<ContentBlock> content; ///< may be empty
    std::optional<qorva_base::SystemTime> timestamp; ///< UTC; absent when none was recorded
    std::optional<CacheBreakpoint> cache_breakpoint;
    /// On an answer the vendor refused, filtered or broke off: the vendor's stop value. What
    /// the message holds was shown, but is no answer.
    std::optional<std::string> stopped{};

    /// A message of one text block.
    static Message text(Role role, std::string text);

    friend bool operator==(const Message&, const Message&) = default;
    static const qorva_json::Record<Message>& record();
};

/// Text the agent puts into a user message for the model alone (facts recalled at a session's
/// start, the skill hint of a turn): "<system-reminder>\n", `text`, "\n</system-reminder>". It
/// rides in the conversation as its own text block, so that later requests repeat it byte for
/// byte, and it is never taken for the user's words.
[[nodiscard]] std::string system_reminder(std::string_view text);

/// Whether a text block's text is such a reminder (it begins, after white space, with
/// "<system-reminder>").
[[nodiscard]] bool is_system_reminder(std::string_view text);

/// Whether `block` is a text block of the user's own words: a text block that is no reminder.
[[nodiscard]] const TextBlock* user_words(const ContentBlock& block);

// JSON declarations of the enumerations and the block union (found by argument-dependent lookup).
const qorva_json::Enum<Role>& json_schema(std::type_identity<Role>);
const qorva_json::Enum<CacheBreakpoint>& json_schema(std::type_identity<CacheBreakpoint>);
const qorva_json::Tagged<ContentBlock>& json_schema(std::type_identity<ContentBlock>);

/// The timestamp field codec: RFC 3339 text with any offset in, UTC "Z" out.
qorva_json::TextCodec<qorva_base::SystemTime> rfc3339_codec();

} // namespace qorva_types
