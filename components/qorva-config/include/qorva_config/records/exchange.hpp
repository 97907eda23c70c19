#pragma once
// Records that several subsystems exchange, with one reader each: what MCP servers send (tool
// definitions, resources and their contents), the JSON-RPC error object, one file of a rewind
// checkpoint, one name of the terminal UI's frecency store; and the diagnostic text of a
// subprocess plugin's reply.
//
//     // a JSON-RPC response read from text; `error` may be null
//     qorva_json::TextSource source(R"({"code":-32601,"message":"no such method"})");
//     auto error = qorva_config::read_json_rpc_error(source);     // Result<optional<JsonRpcError>>
//
//     // a tools/list result already parsed
//     auto tools = qorva_config::read_mcp_tool_defs(std::move(result["tools"]));
//     if (!tools) log(tools.error().display());                    // "missing field `inputSchema`"
//
// Every record also has a qorva_json codec, so an enclosing record declares its field with the
// record's type and gets the same reader. The rules, beyond the framework's (record.hpp):
//   - unknown keys are skipped; a key twice in one object of JSON text is "duplicate field `k`"
//     (a parsed value has kept the later one);
//   - optional keys (absent or null: no value) must still hold their place in the array form;
//     defaulted ones may also be left off its end;
//   - an array with more elements than the record has keys fails: in JSON text with "trailing
//     characters", in a parsed value with "invalid length <n>, expected fewer elements in array".
// Errors from JSON text end in " at line L column C"; errors from a parsed value have no
// position.

#include <qorva_config/toml/record.hpp>

#include <qorva_json/error.hpp>
#include <qorva_json/value.hpp>

#include <nlohmann/json.hpp> // records hold JSON values

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qorva_json {
class Source;
template <class T>
class Record;
} // namespace qorva_json

namespace qorva_config {

/// The `error` object of a JSON-RPC 2.0 response. Array form: all three positions.
struct JsonRpcError {
    std::int64_t code = 0;                  ///< required
    std::string message;                    ///< required
    std::optional<qorva_json::Value> data;  ///< optional; null reads as none

    friend bool operator==(const JsonRpcError&, const JsonRpcError&) = default;
    static const qorva_json::Record<JsonRpcError>& record();
};

/// One entry of an MCP `resources/list` result. Array form: `uri`, `name`, `description`.
struct McpResource {
    std::string uri;                          ///< required
    std::optional<std::string> name;          ///< optional
    std::optional<std::string> description;   ///< optional
    std::optional<std::string> mime_type;     ///< `mimeType`, defaulted

    friend bool operator==(const McpResource&, const McpResource&) = default;
    static const qorva_json::Record<McpResource>& record();
};

/// One entry of an MCP `resources/read` result. Array form: `uri` alone suffices.
struct ResourceContent {
    std::string uri;                       ///< required
    std::optional<std::string> mime_type;  ///< `mimeType`, defaulted
    std::optional<std::string> text;       ///< defaulted

    friend bool operator==(const ResourceContent&, const ResourceContent&) = default;
    static const qorva_json::Record<ResourceContent>& record();
};

/// One tool of an MCP `tools/list` result.
struct McpToolDef {
    std::string name;                        ///< required
    std::optional<std::string> description;  ///< optional
    qorva_json::Value input_schema;          ///< `inputSchema`, required; null is the null value

    friend bool operator==(const McpToolDef&, const McpToolDef&) = default;
    static const qorva_json::Record<McpToolDef>& record();
};

/// One file of a rewind checkpoint (`files` of its `meta.json`).
struct FileEntry {
    std::filesystem::path path;       ///< required, used as written
    std::optional<std::string> blob;  ///< optional: the name of its stored copy under `blobs`

    friend bool operator==(const FileEntry&, const FileEntry&) = default;
    static const qorva_json::Record<FileEntry>& record();
};

namespace frecency {

/// The use record of one name in `frecency.json`.
struct Entry {
    std::uint32_t hits = 0;       ///< required
    std::uint64_t last_used = 0;  ///< required: seconds since 1970-01-01 UTC

    friend bool operator==(const Entry&, const Entry&) = default;
    static const qorva_json::Record<Entry>& record();
};

} // namespace frecency

/// The `error` value of a JSON-RPC response read from JSON text: null gives none.
[[nodiscard]] qorva_json::Result<std::optional<JsonRpcError>> read_json_rpc_error(qorva_json::Source& source);
/// The value of `resources`, `contents` or `tools` of an MCP result, which must be an array
/// ("a sequence").
[[nodiscard]] qorva_json::Result<std::vector<McpResource>> read_mcp_resources(qorva_json::Value value);
[[nodiscard]] qorva_json::Result<std::vector<ResourceContent>> read_resource_contents(qorva_json::Value value);
[[nodiscard]] qorva_json::Result<std::vector<McpToolDef>> read_mcp_tool_defs(qorva_json::Value value);
/// The value of `files` in a checkpoint's `meta.json`, from JSON text.
[[nodiscard]] qorva_json::Result<std::vector<FileEntry>> read_checkpoint_files(qorva_json::Source& source);
/// The value of `entries` in `frecency.json`, from JSON text ("a map"); a name given twice
/// keeps its later entry.
[[nodiscard]] qorva_json::Result<std::map<std::string, frecency::Entry>>
read_frecency_entries(qorva_json::Source& source);

// ---- subprocess plugin replies ----

namespace plugin {

/// A tool as a subprocess plugin describes it.
struct ToolDescriptor {
    std::string name;
    std::optional<std::string> description;
    qorva_json::Value input_schema;

    friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
};

struct InitResult {
    std::string manifest_version;
    std::vector<std::string> capabilities;
    friend bool operator==(const InitResult&, const InitResult&) = default;
};
struct ToolsList {
    std::vector<ToolDescriptor> tools;
    friend bool operator==(const ToolsList&, const ToolsList&) = default;
};
struct CallToolResult {
    std::string stdout_text; ///< `stdout`
    std::optional<qorva_json::Value> structured;
    bool is_error = false;
    friend bool operator==(const CallToolResult&, const CallToolResult&) = default;
};
struct Ack {
    friend bool operator==(const Ack&, const Ack&) = default;
};
struct Error {
    std::string code;
    std::string message;
    std::optional<qorva_json::Value> data;
    friend bool operator==(const Error&, const Error&) = default;
};

/// The body of a subprocess plugin's reply, tagged "init_result", "tools_list",
/// "call_tool_result", "ack" and "error" on the wire.
using ReplyBody = std::variant<InitResult, ToolsList, CallToolResult, Ack, Error>;

} // namespace plugin

/// Appends the reply's diagnostic text to `out`, as the plugin loader quotes it in "expected
/// init_result, got {}": the kind's name, then for kinds with fields " { ", each field as
/// "name: text" separated by ", ", and " }". Texts are quoted with `"`, `\` and control
/// characters escaped; lists are "[a, b]"; optional values "None" or "Some(…)"; JSON values
/// their compact JSON text. `Ack` is "Ack"; an error without data reads
/// `Error { code: "E1", message: "boom", data: None }`.
void describe_plugin_reply(const plugin::ReplyBody& reply, std::string& out);

} // namespace qorva_config

QORVA_CONFIG_RECORD_CODEC(qorva_config::JsonRpcError);
QORVA_CONFIG_RECORD_CODEC(qorva_config::McpResource);
QORVA_CONFIG_RECORD_CODEC(qorva_config::ResourceContent);
QORVA_CONFIG_RECORD_CODEC(qorva_config::McpToolDef);
QORVA_CONFIG_RECORD_CODEC(qorva_config::FileEntry);
QORVA_CONFIG_RECORD_CODEC(qorva_config::frecency::Entry);
