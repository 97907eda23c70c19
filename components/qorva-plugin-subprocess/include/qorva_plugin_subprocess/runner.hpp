#pragma once
// Subprocess plugins: a program the plugin ships, started as a child with a cleared
// environment, spoken to in JSON lines (one request per line on its standard input, one reply
// per line on its standard output, matched by id), supervised with restarts after crashes.
//
//     auto runner = qorva_plugin_subprocess::SubprocessPluginRunner::load(spec, manifest_path, verified);
//     if (!runner) return fail("SubprocessPluginRunner::load: " + runner.error().display());
//     for (const auto& tool : (*runner)->tools()) … ;               // from the "tools_list" reply
//     auto out = qorva_plugin_subprocess::supervise_subprocess_plugin(**runner, "echo", {{"text", "hi"}});
//     // out.output, out.is_error: a crash restarts the child and retries once; three crashes in
//     // a row disable the plugin for the runner's life
//
// Requests: {"id":1,"verb":"init"}, {"id":2,"verb":"list_tools"},
// {"id":3,"verb":"call_tool","name":"echo","input":{…}}. Replies: {"id":…,"kind":…, members of
// the kind}. Every request waits at most 30 s (its write included) for its reply. Each start of
// the child has its own reader (the child's monitor thread) and its own table of waiting
// requests, so a restart never touches the requests of the child that replaced it. Log target
// qorva_plugin_subprocess::runner.

#include <qorva_json/error.hpp>
#include <qorva_json/record.hpp>
#include <qorva_json/value.hpp>
#include <qorva_plugin_api/manifest/manifest.hpp>
#include <qorva_plugin_api/registry/contributions.hpp>
#include <qorva_runtime/process.hpp>

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorva_plugin_subprocess {

using qorva_json::Value;

inline constexpr std::string_view runner_log_target = "qorva_plugin_subprocess::runner";
/// The longest reply line, its line feed included.
inline constexpr std::size_t line_cap_bytes = 8388608;
inline constexpr std::chrono::milliseconds reply_deadline{30000};
/// The crash that brings the count to this disables the plugin.
inline constexpr std::uint8_t crash_threshold = 3;
/// The wait before a restart after strike 1, 2 and 3 or more.
inline constexpr std::array<std::chrono::milliseconds, 3> restart_backoff{
    std::chrono::milliseconds(100), std::chrono::milliseconds(500), std::chrono::milliseconds(2000)};

/// The 25 variables a plugin child may receive from this program's environment, in order.
[[nodiscard]] const std::array<std::string_view, 25>& forwarded_env();

/// The error of subprocess and MCP-bridge plugins.
class SubprocessError {
public:
    enum class Kind : std::uint8_t {
        SpawnFailed,
        ExitedUnexpectedly,
        RpcParse,
        BrokenPipe,
        PermissionDenied,
        Timeout,
        Protocol,
        ResponseMismatch,
        WorkerTerminated,
    };

    [[nodiscard]] static SubprocessError spawn_failed(std::string os_error);
    [[nodiscard]] static SubprocessError exited_unexpectedly(std::optional<int> code);
    [[nodiscard]] static SubprocessError rpc_parse(std::string text);
    [[nodiscard]] static SubprocessError broken_pipe();
    [[nodiscard]] static SubprocessError permission_denied(std::string text);
    [[nodiscard]] static SubprocessError timeout();
    [[nodiscard]] static SubprocessError protocol(std::string code, std::string message);
    [[nodiscard]] static SubprocessError response_mismatch(std::string text);
    [[nodiscard]] static SubprocessError worker_terminated();
    /// A failed write to a child: BrokenPipe when the pipe is closed, Timeout when the
    /// deadline passed, otherwise RpcParse with the error's text.
    [[nodiscard]] static SubprocessError from_write_error(const qorva_runtime::ProcessError& error);

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The text of SpawnFailed, RpcParse, PermissionDenied and ResponseMismatch; Protocol's code.
    [[nodiscard]] const std::string& detail() const { return m_detail; }
    /// Protocol's message.
    [[nodiscard]] const std::string& message() const { return m_message; }
    /// Whether the supervision takes it for a broken child (restart and retry).
    [[nodiscard]] bool is_crash() const;
    /// "subprocess spawn failed: …", "subprocess plugin protocol error [code]: message", …
    [[nodiscard]] std::string display() const;

    friend bool operator==(const SubprocessError&, const SubprocessError&) = default;

private:
    SubprocessError(Kind kind, std::string detail = {}, std::string message = {}, std::optional<int> code = {})
        : m_kind(kind), m_detail(std::move(detail)), m_message(std::move(message)), m_code(code) {}

    Kind m_kind;
    std::string m_detail;
    std::string m_message;
    std::optional<int> m_code;
};

// ---------------------------------------------------------------------------------------------
// Wire records

/// One tool a plugin declares; also read from the array [name, description, input_schema].
struct ToolDescriptor {
    std::string name;
    std::optional<std::string> description;
    /// JSON null when the plugin gives none.
    Value input_schema;

    friend bool operator==(const ToolDescriptor&, const ToolDescriptor&) = default;
    static const qorva_json::Record<ToolDescriptor>& record();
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
    /// The member "stdout".
    std::string output;
    std::optional<Value> structured;
    bool is_error = false;
    friend bool operator==(const CallToolResult&, const CallToolResult&) = default;
};
struct Ack {
    friend bool operator==(const Ack&, const Ack&) = default;
};
struct ErrorReply {
    std::string code;
    std::string message;
    std::optional<Value> data;
    friend bool operator==(const ErrorReply&, const ErrorReply&) = default;
};

/// A reply's body, by its kind: "init_result", "tools_list", "call_tool_result", "ack",
/// "error" (or the kind's position 0 to 4).
using SubprocessResponseBody = std::variant<InitResult, ToolsList, CallToolResult, Ack, ErrorReply>;

/// The variant's name and its members in order: `Ack`, `InitResult { manifest_version: "1",
/// capabilities: [] }`, … (values in JSON form).
[[nodiscard]] std::string debug_form(const SubprocessResponseBody& body);

struct SubprocessResponse {
    std::uint64_t id = 0;
    SubprocessResponseBody body;
};

/// One reply line (valid UTF-8, line ends cut): exactly one object with "id", "kind" (anywhere)
/// and the kind's members; other members ignored, any member twice refused; errors are the
/// JSON reader's, the object called "struct SubprocessResponse".
[[nodiscard]] qorva_json::Result<SubprocessResponse> read_subprocess_response(std::string_view text);

enum class SubprocessVerb : std::uint8_t { Init, ListTools, CallTool, Shutdown };

struct SubprocessRequest {
    SubprocessVerb verb = SubprocessVerb::Init;
    /// Only for CallTool: the tool's own name and the call's input.
    std::string name;
    Value input;

    [[nodiscard]] static SubprocessRequest init() { return {SubprocessVerb::Init, {}, {}}; }
    [[nodiscard]] static SubprocessRequest list_tools() { return {SubprocessVerb::ListTools, {}, {}}; }
    [[nodiscard]] static SubprocessRequest call_tool(std::string name, Value input) {
        return {SubprocessVerb::CallTool, std::move(name), std::move(input)};
    }
};

/// Compact, members id, verb, name, input; no line feed.
[[nodiscard]] std::string write_subprocess_request(std::uint64_t id, const SubprocessRequest& request);

// ---------------------------------------------------------------------------------------------
// Starting children

/// The program to start: `plugin_dir` joined with `binary_path`. With a signature-verified path
/// both are canonicalised and must name the same file (the canonical path is returned);
/// refused with PermissionDenied "plugin {}: cannot canonicalize spawn path {}: {}" or "plugin
/// {}: spawn path {} does not match the signature-verified path {} (artifact swapped after
/// verification?)".
[[nodiscard]] std::expected<std::filesystem::path, SubprocessError>
check_spawn_path(std::string_view plugin, const std::filesystem::path& plugin_dir,
                 const std::filesystem::path& binary_path, const std::optional<std::filesystem::path>& verified);

/// The builder of a plugin child: the environment cleared but for the set, valid-UTF-8
/// variables of `forwarded_env`, and `PYTHONPYCACHEPREFIX` (`plugin_bytecode_cache`) with
/// `PYTHONDONTWRITEBYTECODE=1`; standard input piped, standard error inherited, no working
/// directory. Its standard output is the caller's to set.
/// The folder Python looks for plugin children's bytecode in: the data home's "cache/python"
/// (inside the program's private folder, never made: no plugin child writes bytecode). Absolute.
[[nodiscard]] std::filesystem::path plugin_bytecode_cache();

[[nodiscard]] qorva_runtime::ProcessBuilder plugin_child_builder(const std::filesystem::path& program,
                                                                 const std::vector<std::string>& args);

/// "[\"PATH\", \"HOME\", …]": the list as log lines show it.
[[nodiscard]] std::string forwarded_env_text();

namespace detail {
struct ChildStart;
} // namespace detail

struct RunnerOptions {
    /// How long a request may take, its write included.
    std::chrono::milliseconds reply_deadline = qorva_plugin_subprocess::reply_deadline;
};

/// The reply of one "call_tool".
struct ToolCallReply {
    std::string output;
    std::optional<Value> structured;
    bool is_error = false;
};

/// One subprocess plugin: its child (replaced on restart), the request counter, the crash
/// count and what its first handshake told. Shared by every tool of the plugin; every call may
/// run concurrently with the others.
class SubprocessPluginRunner {
public:
    struct Handshake {
        std::string manifest_version;
        std::vector<std::string> capabilities;
        std::vector<ToolDescriptor> tools;
    };

    /// Starts the manifest's [runtime.subprocess] program (relative to the manifest's
    /// directory, checked against `verified` when given) and runs the handshake.
    [[nodiscard]] static std::expected<std::shared_ptr<SubprocessPluginRunner>, SubprocessError>
    load(const qorva_plugin_api::PluginSpec& manifest, const std::filesystem::path& manifest_path,
         const std::optional<std::filesystem::path>& verified);

    /// Starts `program` as plugin `name` and runs the handshake (what load does once the path is
    /// checked).
    [[nodiscard]] static std::expected<std::shared_ptr<SubprocessPluginRunner>, SubprocessError>
    start(std::string name, std::filesystem::path program, std::vector<std::string> args,
          RunnerOptions options = {});

    SubprocessPluginRunner(const SubprocessPluginRunner&) = delete;
    SubprocessPluginRunner& operator=(const SubprocessPluginRunner&) = delete;
    ~SubprocessPluginRunner();

    /// "init", then "list_tools", on the current child.
    [[nodiscard]] std::expected<Handshake, SubprocessError> handshake();
    /// One request on the current child; the reply's body whatever its kind.
    [[nodiscard]] std::expected<SubprocessResponseBody, SubprocessError> rpc(const SubprocessRequest& request);
    /// One "call_tool": an "error" reply is Protocol, another kind ResponseMismatch.
    [[nodiscard]] std::expected<ToolCallReply, SubprocessError> call_tool_once(std::string_view name,
                                                                             const Value& input);
    /// The tool call with crash handling, as a tool result (see the top of this file).
    [[nodiscard]] qorva_plugin_api::PluginToolOutput supervise(std::string_view tool, const Value& input);

    [[nodiscard]] const std::string& name() const { return m_name; }
    [[nodiscard]] const std::string& manifest_version() const { return m_first.manifest_version; }
    [[nodiscard]] const std::vector<std::string>& capabilities() const { return m_first.capabilities; }
    /// The tools of the first start; a restart keeps them.
    [[nodiscard]] const std::vector<ToolDescriptor>& tools() const { return m_first.tools; }
    [[nodiscard]] std::uint8_t crash_strikes() const { return m_crash_strikes.load(); }
    /// The current child's process id.
    [[nodiscard]] pid_t child_pid() const;

private:
    using ChildPtr = std::shared_ptr<detail::ChildStart>;

    SubprocessPluginRunner(std::string name, std::filesystem::path program, std::vector<std::string> args,
                           RunnerOptions options);
    [[nodiscard]] std::expected<ChildPtr, SubprocessError> spawn(std::string label) const;
    [[nodiscard]] std::pair<ChildPtr, std::uint64_t> current() const;
    [[nodiscard]] std::expected<SubprocessResponseBody, SubprocessError> rpc_on(detail::ChildStart& child,
                                                                               const SubprocessRequest& request);
    [[nodiscard]] std::expected<Handshake, SubprocessError> handshake_on(detail::ChildStart& child);
    [[nodiscard]] std::expected<ToolCallReply, SubprocessError> call_on(detail::ChildStart& child,
                                                                      std::string_view name, const Value& input);
    [[nodiscard]] std::expected<ToolCallReply, SubprocessError> supervised_call(std::string_view tool,
                                                                              const Value& input);
    [[nodiscard]] SubprocessError disabled() const;

    const std::string m_name;
    const std::filesystem::path m_program;
    const std::vector<std::string> m_args;
    const RunnerOptions m_options;
    std::atomic<std::uint64_t> m_next_id{1};
    std::atomic<std::uint8_t> m_crash_strikes{0};
    /// Guards the current child and the generation, which counts the crashes handled so far
    /// (restarts tried and the disabling crash): a call whose child failed in an earlier
    /// generation retries on the current child instead of striking again.
    mutable std::mutex m_current_mutex;
    ChildPtr m_current;
    std::uint64_t m_generation = 0;
    /// One restart at a time.
    std::mutex m_restart_mutex;
    Handshake m_first;
};

/// The runner's request: `runner.rpc(request)`.
[[nodiscard]] std::expected<SubprocessResponseBody, SubprocessError>
subprocess_plugin_rpc(SubprocessPluginRunner& runner, const SubprocessRequest& request);

/// `runner.supervise(tool, input)`.
[[nodiscard]] qorva_plugin_api::PluginToolOutput supervise_subprocess_plugin(SubprocessPluginRunner& runner,
                                                                            std::string_view tool,
                                                                            const Value& input);

/// One tool record per tool of the runner's first handshake, in order: the descriptor's name,
/// description (empty when absent) and schema, cap 50000, class 0, a handler that runs the
/// supervised call and holds the runner.
[[nodiscard]] std::vector<qorva_plugin_api::PluginTool>
subprocess_plugin_tools(const std::shared_ptr<SubprocessPluginRunner>& runner);

} // namespace qorva_plugin_subprocess
