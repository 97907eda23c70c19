/*
 * Parses one line of JSON into a ProtocolCommand and converts approval modes between
 * configuration, text and enumeration. The "type" field selects a record, which fills the matching
 * alternative of the command; a failure at any step returns the error instead of a partly read
 * command. The schemas are function-local statics, built on first use and then shared, so they do
 * not depend on the order of static initialisation. The mode names used in JSON are repeated in
 * approval_mode_name, and the two have to agree.
 */
#include <qorva_protocol/commands.hpp>

#include <qorva_config/sections/default.hpp>
#include <qorva_json/record.hpp>
#include <qorva_json/source.hpp>
#include <qorva_json/writer.hpp>

#include <type_traits>

namespace qorva_protocol {

// Declared before the records so that the framework finds it for the `mode` member.
const qorva_json::Enum<ApprovalMode>& json_schema(std::type_identity<ApprovalMode>);

namespace {

using qorva_json::Record;
using qorva_json::Source;
using qorva_json::Status;
using qorva_json::TextSource;
using qorva_json::Writer;

// ---------------------------------------------------------------------------------------------
// ApprovalScope: "once", "always", or {"always_prefix": {"prefix": "..."}} (the payload also as
// ["..."]). Read from the one-member map form whole first, so its size is checked before its key.

using ScopeValue = decltype(ApprovalScope::value);

// Describes the bare variant inside ApprovalScope, not the struct; read_scope and write_scope
// bridge the two. Of AlwaysPrefix only `prefix` is a field here, so JSON cannot set its `literal`
// flag, which decides in ApprovalRegistry::remember how the prefix is cut.
const qorva_json::Enum<ScopeValue>& scope_schema() {
    static const auto e =
        qorva_json::Enum<ScopeValue>("ApprovalScope")
            .value(ScopeValue(ApprovalScope::Once{}), "once")
            .value(ScopeValue(ApprovalScope::Always{}), "always")
            .struct_variant<ApprovalScope::AlwaysPrefix>(
                "always_prefix", Record<ApprovalScope::AlwaysPrefix>("ApprovalScope::AlwaysPrefix")
                                     .required("prefix", &ApprovalScope::AlwaysPrefix::prefix));
    return e;
}

Status read_scope(Source& source, ApprovalScope& out) {
    return scope_schema().read(source, out.value);
}

void write_scope(Writer& writer, const ApprovalScope& scope) {
    scope_schema().write(writer, scope.value);
}

// Given by hand to the `scope` field below, so the struct itself shows up in JSON as nothing more
// than its variant.
const auto scope_codec = qorva_json::custom<ApprovalScope>(read_scope, write_scope);

// ---------------------------------------------------------------------------------------------
// The kinds' records. Their names give the array-form texts ("struct variant
// ProtocolCommand::Message with 3 elements").

using namespace command;

// The overloads of record_for are told apart by their tag argument alone, which carries a type and
// no data. A message without `files` is accepted; one without `msg_id` or `content` is an error.
const Record<Message>& record_for(std::type_identity<Message>) {
    static const auto r = Record<Message>("ProtocolCommand::Message")
                              .required("msg_id", &Message::msg_id)
                              .required("content", &Message::content)
                              .defaulted("files", &Message::files);
    return r;
}

const Record<Stop>& record_for(std::type_identity<Stop>) {
    // A record without fields: the "type" tag says everything.
    static const auto r = Record<Stop>("ProtocolCommand::Stop");
    return r;
}

const Record<ToolApprove>& record_for(std::type_identity<ToolApprove>) {
    // Only `call_id` is needed. Without `scope` the approval takes the default of ApprovalScope,
    // and without `answer` it carries no text for the tool.
    static const auto r = Record<ToolApprove>("ProtocolCommand::ToolApprove")
                              .required("call_id", &ToolApprove::call_id)
                              .defaulted("scope", &ToolApprove::scope, scope_codec)
                              .optional("answer", &ToolApprove::answer);
    return r;
}

const Record<ToolDeny>& record_for(std::type_identity<ToolDeny>) {
    // A denial needs no `reason`; the field then keeps its default.
    static const auto r = Record<ToolDeny>("ProtocolCommand::ToolDeny")
                              .required("call_id", &ToolDeny::call_id)
                              .defaulted("reason", &ToolDeny::reason);
    return r;
}

const Record<InitHistory>& record_for(std::type_identity<InitHistory>) {
    static const auto r =
        Record<InitHistory>("ProtocolCommand::InitHistory").required("text", &InitHistory::text);
    return r;
}

const Record<SetMode>& record_for(std::type_identity<SetMode>) {
    // `mode` is read through the schema declared at the top, so an unknown mode name fails the
    // whole command.
    static const auto r =
        Record<SetMode>("ProtocolCommand::SetMode").required("mode", &SetMode::mode);
    return r;
}

const Record<SetConfig>& record_for(std::type_identity<SetConfig>) {
    // No field is required: a command naming only `model` is accepted, and the settings it leaves
    // out stay absent rather than being reset.
    static const auto r = Record<SetConfig>("ProtocolCommand::SetConfig")
                              .optional("model", &SetConfig::model)
                              .optional("thinking", &SetConfig::thinking)
                              .optional("thinking_budget", &SetConfig::thinking_budget)
                              .optional("effort", &SetConfig::effort)
                              .optional("compaction", &SetConfig::compaction);
    return r;
}

const Record<AddMcpServer>& record_for(std::type_identity<AddMcpServer>) {
    // The record does not tie the optional fields to `transport`, so a `url` next to a `command`
    // still parses; how they fit together is not decided at this stage.
    static const auto r = Record<AddMcpServer>("ProtocolCommand::AddMcpServer")
                              .required("name", &AddMcpServer::name)
                              .required("transport", &AddMcpServer::transport)
                              .optional("command", &AddMcpServer::command)
                              .optional("args", &AddMcpServer::args)
                              .optional("env", &AddMcpServer::env)
                              .optional("url", &AddMcpServer::url)
                              .optional("headers", &AddMcpServer::headers);
    return r;
}

const Record<ApprovalResume>& record_for(std::type_identity<ApprovalResume>) {
    // In prompts written by ProtocolApprovalEmitter the resume token is the call id itself, so the
    // token sent back here names the pending call.
    static const auto r = Record<ApprovalResume>("ProtocolCommand::ApprovalResume")
                              .required("resume_token", &ApprovalResume::resume_token)
                              .required("approved", &ApprovalResume::approved)
                              .optional("modifications", &ApprovalResume::modifications);
    return r;
}

const Record<Ping>& record_for(std::type_identity<Ping>) {
    static const auto r = Record<Ping>("ProtocolCommand::Ping");
    return r;
}

// ---------------------------------------------------------------------------------------------
// The command: internally tagged by "type", the kinds in declaration order.

const qorva_json::Tagged<ProtocolCommand>& command_schema() {
    // A new kind of command needs its record_for overload above and an entry here; the text in the
    // entry is the value expected in "type".
    static const auto t =
        qorva_json::Tagged<ProtocolCommand>("ProtocolCommand", "type")
            .variant<Message>("message", record_for(std::type_identity<Message>{}))
            .variant<Stop>("stop", record_for(std::type_identity<Stop>{}))
            .variant<ToolApprove>("tool_approve", record_for(std::type_identity<ToolApprove>{}))
            .variant<ToolDeny>("tool_deny", record_for(std::type_identity<ToolDeny>{}))
            .variant<InitHistory>("init_history", record_for(std::type_identity<InitHistory>{}))
            .variant<SetMode>("set_mode", record_for(std::type_identity<SetMode>{}))
            .variant<SetConfig>("set_config", record_for(std::type_identity<SetConfig>{}))
            .variant<AddMcpServer>("add_mcp_server", record_for(std::type_identity<AddMcpServer>{}))
            .variant<ApprovalResume>("approval_resume",
                                     record_for(std::type_identity<ApprovalResume>{}))
            .variant<Ping>("ping", record_for(std::type_identity<Ping>{}));
    return t;
}

} // namespace

// Five spellings read as Force, but "force" alone is entered as its value, the name
// approval_mode_name gives too; the others are aliases for reading.
const qorva_json::Enum<ApprovalMode>& json_schema(std::type_identity<ApprovalMode>) {
    // The order of the names is the order of the "unknown variant" list.
    static const auto e =
        qorva_json::Enum<ApprovalMode>("ApprovalMode")
            .value(ApprovalMode::Default, "default")
            .value(ApprovalMode::AutoEdit, "auto_edit")
            .alias(ApprovalMode::Force, "dangerously-skip-permissions")
            .alias(ApprovalMode::Force, "dangerously_skip_permissions")
            .alias(ApprovalMode::Force, "dangerously_skip_sandbox_and_permissions")
            .value(ApprovalMode::Force, "force")
            .alias(ApprovalMode::Force, "yolo");
    return e;
}

ApprovalMode approval_mode_of(qorva_config::ApprovalMode configured) {
    // The two enumerations are separate types and are matched by name, not cast, so their numeric
    // values need not agree.
    switch (configured) {
    case qorva_config::ApprovalMode::Default:
        return ApprovalMode::Default;
    case qorva_config::ApprovalMode::AutoEdit:
        return ApprovalMode::AutoEdit;
    case qorva_config::ApprovalMode::Force:
        return ApprovalMode::Force;
    }
    // Reached only by a value outside the enumerators, which then gets the mode that pre-approves
    // nothing.
    return ApprovalMode::Default;
}

std::string_view approval_mode_name(ApprovalMode mode) {
    switch (mode) {
    case ApprovalMode::Default:
        return "default";
    case ApprovalMode::AutoEdit:
        return "auto_edit";
    case ApprovalMode::Force:
        return "force";
    }
    return "default";
}

std::optional<ApprovalMode> parse_approval_mode(std::string_view name) {
    // Goes through the JSON schema, so the names accepted here are those of the `set_mode`
    // command, aliases included: "yolo" gives Force, and an unknown name gives nullopt.
    auto mode = qorva_json::from_value<ApprovalMode>(qorva_json::Value(std::string(name)));
    if (!mode) return std::nullopt;
    return *mode;
}

qorva_json::Result<ProtocolCommand> parse_protocol_command(std::string_view line) {
    TextSource source(line);
    ProtocolCommand command;
    if (auto s = command_schema().read(source, command); !s)
        return std::unexpected(std::move(s.error()));
    // Reading stops at the end of the command's value, so this check is what rejects a line with
    // something after it, such as `{"type":"ping"} x`.
    if (auto s = source.finish(); !s) return std::unexpected(std::move(s.error()));
    return command;
}

} // namespace qorva_protocol
