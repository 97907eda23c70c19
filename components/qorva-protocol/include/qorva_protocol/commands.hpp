#pragma once
// Host protocol commands: what a host writes, one JSON object per line, on the agent's standard
// input in the --json-stream mode.
//
//     auto command = qorva_protocol::parse_protocol_command(
//         R"({"type":"tool_approve","call_id":"c1","scope":{"always_prefix":{"prefix":"git "}}})");
//     if (!command) report(command.error().display());   // "missing field `call_id`", ...
//     else if (auto* approve = std::get_if<qorva_protocol::command::ToolApprove>(&*command)) ...
//
// The tag "type" may stand anywhere in the object; a command may also be written as an array
// whose first element is the tag and whose other elements are the members in declaration order.
// Members a kind does not know are skipped.

#include <qorva_json/error.hpp>
#include <qorva_json/value.hpp>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_config {
/// Declared in <qorva_config/sections/default.hpp>; named here without the record machinery.
enum class ApprovalMode : std::uint8_t;
} // namespace qorva_config

namespace qorva_protocol {

/// How far a tool approval reaches. Written "once", "always" or
/// {"always_prefix":{"prefix":"<text>"}}.
struct ApprovalScope {
    /// This call only (the default).
    struct Once {
        friend bool operator==(const Once&, const Once&) = default;
    };
    /// This call and every later call of the same tool name.
    struct Always {
        friend bool operator==(const Always&, const Always&) = default;
    };
    /// This call and later commands of the same tool category that start with `prefix`.
    struct AlwaysPrefix {
        std::string prefix;
        /// The prefix reads as written, its "*", "{" and ":" included: the UI's editor showed the
        /// user this text as what the rule covers. Never read from a host, whose prefixes keep
        /// the rule syntax ("git commit:*").
        bool literal = false;
        friend bool operator==(const AlwaysPrefix&, const AlwaysPrefix&) = default;
    };

    std::variant<Once, Always, AlwaysPrefix> value;

    [[nodiscard]] static ApprovalScope once() { return {Once{}}; }
    [[nodiscard]] static ApprovalScope always() { return {Always{}}; }
    [[nodiscard]] static ApprovalScope always_prefix(std::string prefix) {
        return {AlwaysPrefix{std::move(prefix), false}};
    }
    /// A prefix that covers exactly the text it shows (the UI's "always allow commands starting
    /// with:" editor).
    [[nodiscard]] static ApprovalScope always_literal_prefix(std::string prefix) {
        return {AlwaysPrefix{std::move(prefix), true}};
    }

    friend bool operator==(const ApprovalScope&, const ApprovalScope&) = default;
};

/// The approval mode the engine runs under.
enum class ApprovalMode : std::uint8_t { Default, AutoEdit, Force };

/// "default", "auto_edit" or "force".
[[nodiscard]] std::string_view approval_mode_name(ApprovalMode mode);
/// The engine's mode for the configuration's `approval_mode` of the same name.
[[nodiscard]] ApprovalMode approval_mode_of(qorva_config::ApprovalMode configured);
/// The mode named `name` (exact, case-sensitive): the three canonical names, and for Force also
/// "yolo", "dangerously-skip-permissions", "dangerously_skip_permissions" and
/// "dangerously_skip_sandbox_and_permissions".
[[nodiscard]] std::optional<ApprovalMode> parse_approval_mode(std::string_view name);

namespace command {

/// One user turn.
struct Message {
    std::string msg_id;
    std::string content;
    std::vector<std::string> files;
    friend bool operator==(const Message&, const Message&) = default;
};

/// Stop: a running turn is abandoned and the session ends.
struct Stop {
    friend bool operator==(const Stop&, const Stop&) = default;
};

/// Approves a waiting tool call.
struct ToolApprove {
    std::string call_id;
    ApprovalScope scope;
    /// The host's answer when the waiting call asked the user a question.
    std::optional<std::string> answer;
    friend bool operator==(const ToolApprove&, const ToolApprove&) = default;
};

/// Refuses a waiting tool call.
struct ToolDeny {
    std::string call_id;
    std::string reason;
    friend bool operator==(const ToolDeny&, const ToolDeny&) = default;
};

/// Earlier conversation for the system prompt.
struct InitHistory {
    std::string text;
    friend bool operator==(const InitHistory&, const InitHistory&) = default;
};

struct SetMode {
    ApprovalMode mode = ApprovalMode::Default;
    friend bool operator==(const SetMode&, const SetMode&) = default;
};

/// Run settings to change; only the members given ask for a change.
struct SetConfig {
    std::optional<std::string> model;
    std::optional<std::string> thinking;
    std::optional<std::uint32_t> thinking_budget;
    std::optional<std::string> effort;
    std::optional<std::string> compaction;
    friend bool operator==(const SetConfig&, const SetConfig&) = default;
};

/// Registers and connects one MCP server. `transport` is any text here; the run loop checks it.
struct AddMcpServer {
    std::string name;
    std::string transport;
    std::optional<std::string> command;
    std::optional<std::vector<std::string>> args;
    std::optional<std::map<std::string, std::string>> env;
    std::optional<std::string> url;
    std::optional<std::map<std::string, std::string>> headers;
    friend bool operator==(const AddMcpServer&, const AddMcpServer&) = default;
};

/// Answers a suspended approval.
struct ApprovalResume {
    std::string resume_token;
    bool approved = false;
    std::optional<qorva_json::Value> modifications;
    friend bool operator==(const ApprovalResume&, const ApprovalResume&) = default;
};

struct Ping {
    friend bool operator==(const Ping&, const Ping&) = default;
};

} // namespace command

/// One host command; the alternatives are in declaration order (the order of the tag list in
/// the "unknown variant" message).
using ProtocolCommand =
    std::variant<command::Message, command::Stop, command::ToolApprove, command::ToolDeny,
                 command::InitHistory, command::SetMode, command::SetConfig, command::AddMcpServer,
                 command::ApprovalResume, command::Ping>;

/// Reads the text of one input line (without its line end) as one command. Only whitespace
/// (space, tab, line feed, carriage return) may surround the JSON value. Failures while reading
/// the text and the tag (syntax, a wrong top-level value, the tag missing, repeated, unknown or
/// not a string, nesting beyond 127 levels, trailing characters) carry " at line L column C" in
/// their display(); failures while filling the kind's members carry no position. Nothing of a
/// failed command survives. Keeps no state.
[[nodiscard]] qorva_json::Result<ProtocolCommand> parse_protocol_command(std::string_view line);

} // namespace qorva_protocol
