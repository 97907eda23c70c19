#pragma once
// What the client does with a message the server starts: a line holding "method" is a request
// (with an id) or a notification, never the reply to one of the client's requests, so the ids of
// the two directions are never confused. Requests get their answer here, whatever the
// transport: "ping" an empty result, every method the client did not declare -32601.

#include <optional>
#include <string>
#include <string_view>

namespace qorva_mcp::detail {

/// The notice of a server whose tool list changed.
inline constexpr std::string_view tools_list_changed = "notifications/tools/list_changed";

struct ServerMessage {
    std::string method;
    /// The line to send back (a request's answer, without a line feed); none for a notification.
    std::optional<std::string> reply;
};

/// Nothing when `text` is not a JSON object with a "method" member (a reply, or text that the
/// reply reader judges).
[[nodiscard]] std::optional<ServerMessage> read_server_message(std::string_view text);

} // namespace qorva_mcp::detail
