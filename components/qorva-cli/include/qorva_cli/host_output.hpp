#pragma once
// Small shared pieces of the front ends: the masking list that the approval broker fills with
// the ids of pending approvals, the record from which the JSON-stream host builds its sink, the
// engine's user id, a reader of non-empty variables and the sign-in redirect query parser.
//
//     qorva_cli::SharedStringList pending;               // the broker replaces its contents
//     qorva_cli::share_string_list(host.masking, pending);
//     std::string safe = qorva_cli::redact_registered_values(host.masking, tool_output);

#include <qorva_base/env.hpp>
#include <qorva_protocol/redaction.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_protocol {
class ProtocolWriter;
} // namespace qorva_protocol

namespace qorva_cli {

// The masking list is the protocol component's: one implementation for every front end.
using qorva_protocol::redact_registered_values;
using qorva_protocol::share_string_list;
using qorva_protocol::SharedStringList;

/// What the JSON-stream host builds its sink from.
struct StreamHost {
    explicit StreamHost(std::shared_ptr<qorva_protocol::ProtocolWriter> writer);

    /// The host's state slot (its meaning is the host's); empty at first.
    std::optional<std::string> state;
    std::shared_ptr<qorva_protocol::ProtocolWriter> writer;
    /// Two flags of the host, both false at first.
    struct Flags {
        bool first = false;
        bool second = false;
    };
    std::shared_ptr<std::mutex> flags_lock = std::make_shared<std::mutex>();
    std::shared_ptr<Flags> flags = std::make_shared<Flags>();
    /// The texts that the sink masks (shared with the approval broker's pending ids).
    SharedStringList masking;
    /// The id of the message being answered, stamped on the events written for it.
    std::shared_ptr<std::shared_mutex> message_id_lock = std::make_shared<std::shared_mutex>();
    std::shared_ptr<std::string> message_id = std::make_shared<std::string>();
    std::uint32_t counter = 0;
};

/// Stores a copy of `text` as the host's current message id.
void set_locked_string(StreamHost& host, std::string_view text);
/// The host's current message id.
[[nodiscard]] std::string locked_string(const StreamHost& host);


struct OAuthRedirectParams {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;

    friend bool operator==(const OAuthRedirectParams&, const OAuthRedirectParams&) = default;
};

/// The `code`, `state` and `error` of the query after the first "?" (percent escapes decoded,
/// "+" kept; a value that does not decode to UTF-8 kept raw; a later key wins).
[[nodiscard]] OAuthRedirectParams parse_oauth_redirect_query(std::string_view url);

} // namespace qorva_cli
