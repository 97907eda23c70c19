#pragma once
// Small text routines of the engine: whether a provider failure is worth a retry, cutting a text
// to a byte budget with a visible marker, and telling hook status lines from texts for the user.
//
//     if (qorva_agent::engine::is_fatal_provider_error("API error 401: bad key")) give_up();
//     std::string summary = qorva_agent::engine::truncate_with_marker(output, 4096);
//         // a longer text: its characters that begin before byte 4096, then "…[truncated]"
//     if (qorva_agent::engine::is_hook_notice(line)) log_debug(line); else show(line);

#include <cstddef>
#include <string>
#include <string_view>

namespace qorva_agent::engine {

/// The 14-byte marker that ends every cut text: U+2026 followed by "[truncated]".
inline constexpr std::string_view truncation_marker = "\xE2\x80\xA6[truncated]";

/// True when a failed model stream must not be tried again: the text begins with "API error "
/// or "API " followed by a 4xx status that stands alone (no further digit), or the first
/// occurrence of one of 400, 401, 403, 404, 409, 413, 422, 429 (tried in that order) is neither
/// preceded nor followed by a digit. Case-sensitive and byte-wise; the empty text is retryable.
[[nodiscard]] bool is_fatal_provider_error(std::string_view message);

/// `text` unchanged when it has at most `limit` bytes; otherwise every character that begins
/// before byte `limit` (so up to 3 bytes past it) followed by `truncation_marker`.
[[nodiscard]] std::string truncate_with_marker(std::string_view text, std::size_t limit);

/// True for hook status lines, which go to the debug log and never to the user: texts that begin
/// with "[plugin-hook:", "[hook:", or one of the event names pre_tool_use, post_tool_use,
/// pre_user_turn, post_user_turn, pre_session, post_session, on_turn_start, on_turn_end,
/// on_session_end followed by " fired".
[[nodiscard]] bool is_hook_notice(std::string_view text);

} // namespace qorva_agent::engine
