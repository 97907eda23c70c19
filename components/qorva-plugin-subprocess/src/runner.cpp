/*
 * Runs a plugin as a child process that answers JSON requests line by line, and restarts it when a
 * call crashes. Starting a runner spawns the child, then sends init and list_tools; the answers of
 * that first start are kept. A request takes an id, waits in the child's own reply table and is
 * answered by the reader on the monitor thread. Supervised calls add crash strikes, a backoff, one
 * restart and one retry, and stop for good at a threshold. The current child and its generation
 * change together under one mutex, while a second mutex lets one call at a time handle a crash.
 */
#include <qorva_plugin_subprocess/runner.hpp>

#include "channel.hpp"

#include <qorva_base/env.hpp>
#include <qorva_base/error.hpp>
#include <qorva_base/fs.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_json/source.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/cancel.hpp>

#include <fmt/format.h>
#include <qorva_config/paths.hpp>

#include <algorithm>
#include <system_error>
#include <thread>

namespace qorva_plugin_subprocess {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view target = runner_log_target;

// The record functions here build their description on first use and return the same object
// afterwards. A required member that is absent makes the reply unparseable, while an optional or
// defaulted one may be left out.
const qorva_json::Record<InitResult>& init_result_record() {
    static const auto r = qorva_json::Record<InitResult>("InitResult")
                              .required("manifest_version", &InitResult::manifest_version)
                              .required("capabilities", &InitResult::capabilities);
    return r;
}
const qorva_json::Record<ToolsList>& tools_list_record() {
    static const auto r = qorva_json::Record<ToolsList>("ToolsList").required("tools", &ToolsList::tools);
    return r;
}
const qorva_json::Record<CallToolResult>& call_tool_result_record() {
    static const auto r = qorva_json::Record<CallToolResult>("CallToolResult")
                              .required("stdout", &CallToolResult::output)
                              .optional("structured", &CallToolResult::structured)
                              .defaulted("is_error", &CallToolResult::is_error);
    return r;
}
const qorva_json::Record<Ack>& ack_record() {
    static const auto r = qorva_json::Record<Ack>("Ack");
    return r;
}
const qorva_json::Record<ErrorReply>& error_record() {
    static const auto r = qorva_json::Record<ErrorReply>("Error")
                              .required("code", &ErrorReply::code)
                              .required("message", &ErrorReply::message)
                              .optional("data", &ErrorReply::data);
    return r;
}

// The position in this list is the number that read_kind returns and that the switch in
// read_subprocess_response uses, so a change of order or a new kind has to be made in both.
constexpr std::array<std::string_view, 5> kinds{"init_result", "tools_list", "call_tool_result", "ack", "error"};

// Reads the members left after id and kind into a T and stores it in the response body. `out` is
// assigned only after a successful read, so a failure leaves it as it was.
template <class T>
qorva_json::Status read_body(const qorva_json::Record<T>& record, const qorva_json::Members& members,
                             SubprocessResponseBody& out) {
    auto source = qorva_json::BufferSource::of_members(members);
    T body{};
    if (auto read = record.read(source, body); !read) return read;
    out = std::move(body);
    return {};
}

std::string value_text(const Value& value) { return qorva_json::to_compact(value); }

// Gives Some("text") or None, the form used by debug_form in mismatch messages.
std::string optional_text(const std::optional<std::string>& text) {
    return text ? "Some(" + qorva_base::debug_quote(*text) + ")" : "None";
}

std::string optional_value(const std::optional<Value>& value) {
    return value ? "Some(" + value_text(*value) + ")" : "None";
}

std::string io_text(int os_error) { return qorva_base::io_error_display(std::error_code(os_error, std::system_category())); }

/// The kind's index from its name or position.
qorva_json::Result<std::size_t> read_kind(qorva_json::Source& source) {
    auto kind = source.peek();
    if (!kind) return std::unexpected(kind.error());
    // Needed only for the error at the end, which lists the accepted names.
    std::vector<std::string> names(kinds.begin(), kinds.end());
    // A kind may be given by position as well as by name: 1 and "tools_list" both yield index 1.
    // The largest accepted number is 4, the last position.
    if (*kind == qorva_json::Kind::Number) {
        auto index = qorva_json::read_unsigned(source, kinds.size() - 1, "variant index 0 <= i < 5");
        if (!index) return std::unexpected(index.error());
        return static_cast<std::size_t>(*index);
    }
    auto name = qorva_json::expect_string(source, "variant identifier");
    if (!name) return std::unexpected(name.error());
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (*name == kinds[i]) return i;
    }
    return std::unexpected(qorva_json::unknown_variant(source, *name, names));
}

} // namespace

namespace detail {
/// One start of the program: its process, its own table of waiting requests and its input. The
/// reader (on the process's monitor thread) holds the same table.
struct ChildStart {
    // Each start gets a table of its own, so a reader left over from an earlier child cannot
    // answer or end requests made to its successor.
    std::shared_ptr<ReplySlots<SubprocessResponseBody>> slots;
    qorva_runtime::Process process;
    ChildInput input;

    // The input takes its writer from the process member, which is declared before it and
    // therefore already constructed. The parameter is empty by then.
    ChildStart(std::shared_ptr<ReplySlots<SubprocessResponseBody>> s, qorva_runtime::Process p)
        : slots(std::move(s)), process(std::move(p)), input(process.stdin_writer()) {}
};
} // namespace detail

namespace {

// Static because each child's reader keeps a pointer to it. The text for a message without an id
// is empty, since parsing already fails when the id is missing.
const detail::ReaderProtocol<SubprocessResponseBody>& reader_protocol() {
    static const detail::ReaderProtocol<SubprocessResponseBody> protocol{
        target,
        "subprocess stdout closed",
        "subprocess plugin sent over-length line (no newline within cap) \u2014 dropping transport",
        "subprocess plugin sent unparseable line",
        "subprocess plugin response for unknown id (dropping)",
        "",
        [](std::string_view text)
            -> std::expected<std::pair<std::optional<std::uint64_t>, SubprocessResponseBody>, std::string> {
            auto response = read_subprocess_response(text);
            if (!response) return std::unexpected(response.error().display());
            return std::pair<std::optional<std::uint64_t>, SubprocessResponseBody>{response->id,
                                                                                 std::move(response->body)};
        }};
    return protocol;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The error

SubprocessError SubprocessError::spawn_failed(std::string os_error) { return {Kind::SpawnFailed, std::move(os_error)}; }
// The code is empty when no exit status is known, and display then prints "status: None"; a code
// of 3 prints "status: Some(3)".
SubprocessError SubprocessError::exited_unexpectedly(std::optional<int> code) {
    return {Kind::ExitedUnexpectedly, {}, {}, code};
}
SubprocessError SubprocessError::rpc_parse(std::string text) { return {Kind::RpcParse, std::move(text)}; }
SubprocessError SubprocessError::broken_pipe() { return {Kind::BrokenPipe}; }
SubprocessError SubprocessError::permission_denied(std::string text) {
    return {Kind::PermissionDenied, std::move(text)};
}
SubprocessError SubprocessError::timeout() { return {Kind::Timeout}; }
SubprocessError SubprocessError::protocol(std::string code, std::string message) {
    return {Kind::Protocol, std::move(code), std::move(message)};
}
SubprocessError SubprocessError::response_mismatch(std::string text) {
    return {Kind::ResponseMismatch, std::move(text)};
}
SubprocessError SubprocessError::worker_terminated() { return {Kind::WorkerTerminated}; }

// Sorts a failed write into the kinds that callers tell apart. EPIPE means that nothing reads the
// pipe any more, so it counts the same as an input already closed on this side. Other system
// errors keep their text under the parse kind.
SubprocessError SubprocessError::from_write_error(const qorva_runtime::ProcessError& error) {
    using K = qorva_runtime::ProcessError::Kind;
    if (error.kind() == K::StdinClosed) return broken_pipe();
    if (error.kind() == K::TimedOut) return timeout();
    if (error.kind() == K::Io && error.os_error() == EPIPE) return broken_pipe();
    if (error.os_error() != 0) return rpc_parse(io_text(error.os_error()));
    return rpc_parse(error.display());
}

// Decides whether supervised_call restarts the child. The three kinds listed are returned to the
// caller at once, without a strike; every other kind, Timeout and Protocol among them, counts as a
// crash. A kind added later falls under the default and counts too.
bool SubprocessError::is_crash() const {
    switch (m_kind) {
    case Kind::SpawnFailed:
    case Kind::PermissionDenied:
    case Kind::ResponseMismatch: return false;
    default: return true;
    }
}

std::string SubprocessError::display() const {
    switch (m_kind) {
    case Kind::SpawnFailed: return "subprocess spawn failed: " + m_detail;
    case Kind::ExitedUnexpectedly:
        return fmt::format("subprocess exited unexpectedly (status: {})",
                           m_code ? fmt::format("Some({})", *m_code) : std::string("None"));
    case Kind::RpcParse: return "subprocess RPC parse error: " + m_detail;
    case Kind::BrokenPipe: return "subprocess broken pipe (stdin/stdout dropped)";
    case Kind::PermissionDenied: return "subprocess plugin permission denied: " + m_detail;
    case Kind::Timeout: return "subprocess timeout (request exceeded deadline)";
    case Kind::Protocol: return fmt::format("subprocess plugin protocol error [{}]: {}", m_detail, m_message);
    case Kind::ResponseMismatch: return "subprocess plugin response mismatch: " + m_detail;
    case Kind::WorkerTerminated: return "subprocess plugin worker terminated";
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Records

const std::array<std::string_view, 25>& forwarded_env() {
    // The names copied from this process's environment into a plugin's. Anything not listed stays
    // out of the child, as its environment is cleared first.
    static constexpr std::array<std::string_view, 25> names{
        "PATH",         "HOME",        "USER",         "LANG",
        "TZ",           "LC_ALL",      "LC_CTYPE",     "LC_MESSAGES",
        "LC_MONETARY",  "LC_NUMERIC",  "LC_TIME",      "TMPDIR",
        "SYSTEMROOT",   "WINDIR",      "COMSPEC",      "PATHEXT",
        "PROCESSOR_ARCHITECTURE",      "USERPROFILE",  "APPDATA",
        "LOCALAPPDATA", "PROGRAMFILES", "PROGRAMFILES(X86)", "PSMODULEPATH",
        "TEMP",         "TMP"};
    return names;
}

std::string forwarded_env_text() {
    std::string out = "[";
    for (const auto& name : forwarded_env()) {
        // The opening bracket is already in the text, so a size above 1 means that a name came
        // before and a comma is due.
        if (out.size() > 1) out += ", ";
        out += qorva_base::debug_quote(name);
    }
    return out + "]";
}

const qorva_json::Record<ToolDescriptor>& ToolDescriptor::record() {
    static const auto r = qorva_json::Record<ToolDescriptor>("ToolDescriptor")
                              .required("name", &ToolDescriptor::name)
                              .optional("description", &ToolDescriptor::description)
                              .defaulted("input_schema", &ToolDescriptor::input_schema)
                              .strict_array(1);
    return r;
}

// Renders a reply for mismatch messages, one overload for each body type; a new body type does not
// compile until it has an overload here.
std::string debug_form(const SubprocessResponseBody& body) {
    struct Render {
        std::string operator()(const InitResult& r) const {
            // Only the opening bracket is added here. The closing one stands in the format string
            // below, and the tools list is built the same way.
            std::string caps = "[";
            for (std::size_t i = 0; i < r.capabilities.size(); ++i) {
                if (i > 0) caps += ", ";
                caps += qorva_base::debug_quote(r.capabilities[i]);
            }
            return fmt::format("InitResult {{ manifest_version: {}, capabilities: {}] }}",
                               qorva_base::debug_quote(r.manifest_version), caps);
        }
        std::string operator()(const ToolsList& r) const {
            std::string tools = "[";
            for (std::size_t i = 0; i < r.tools.size(); ++i) {
                const auto& t = r.tools[i];
                if (i > 0) tools += ", ";
                tools += fmt::format("ToolDescriptor {{ name: {}, description: {}, input_schema: {} }}",
                                     qorva_base::debug_quote(t.name), optional_text(t.description),
                                     value_text(t.input_schema));
            }
            return fmt::format("ToolsList {{ tools: {}] }}", tools);
        }
        std::string operator()(const CallToolResult& r) const {
            return fmt::format("CallToolResult {{ stdout: {}, structured: {}, is_error: {} }}",
                               qorva_base::debug_quote(r.output), optional_value(r.structured), r.is_error);
        }
        std::string operator()(const Ack&) const { return "Ack"; }
        std::string operator()(const ErrorReply& r) const {
            return fmt::format("Error {{ code: {}, message: {}, data: {} }}", qorva_base::debug_quote(r.code),
                               qorva_base::debug_quote(r.message), optional_value(r.data));
        }
    };
    return std::visit(Render{}, body);
}

// Reads one reply line in two passes: the object is first kept as a list of members, then id and
// kind are picked out and the remainder is read by the record of that kind. This lets kind stand
// anywhere in the object, even after the members that depend on it.
qorva_json::Result<SubprocessResponse> read_subprocess_response(std::string_view text) {
    qorva_json::TextSource source(text);
    auto kind = source.peek();
    if (!kind) return std::unexpected(kind.error());
    if (*kind != qorva_json::Kind::Object) {
        return std::unexpected(qorva_json::invalid_type(source, "struct SubprocessResponse"));
    }
    qorva_json::Members members;
    if (auto kept = qorva_json::keep_members(source, members); !kept) return std::unexpected(kept.error());
    // Text after the closing brace makes the whole line an error, before any member is
    // interpreted.
    if (auto finished = source.finish(); !finished) return std::unexpected(finished.error());

    // "id" and "kind" are the response's own members; the rest belong to the kind.
    std::optional<std::uint64_t> id;
    std::optional<std::size_t> index;
    qorva_json::Members rest;
    for (const auto& [key, value] : members) {
        if (key == "id" || key == "kind") {
            // The optionals double as "already seen" marks. A second id or kind is refused rather
            // than replacing the first, so a reply cannot name two requests.
            if ((key == "id" && id) || (key == "kind" && index)) {
                return qorva_json::located(source, qorva_json::duplicate_field(source, key));
            }
            auto inner = qorva_json::BufferSource::of_value(value);
            if (key == "id") {
                auto read = qorva_json::read_unsigned(inner, UINT64_MAX, "u64");
                if (!read) return qorva_json::located(source, std::move(read.error()));
                id = *read;
            } else {
                auto read = read_kind(inner);
                if (!read) return qorva_json::located(source, std::move(read.error()));
                index = *read;
            }
            continue;
        }
        rest.emplace_back(key, value);
    }
    // Both are checked after the loop, so a missing id is reported ahead of a missing kind when
    // neither is there.
    if (!id) return qorva_json::located(source, qorva_json::missing_field(source, "id"));
    if (!index) return qorva_json::located(source, qorva_json::missing_field(source, "kind"));

    SubprocessResponse out;
    out.id = *id;
    qorva_json::Status read;
    // The numbers are positions in `kinds`: "tools_list" is 1 and reads a ToolsList. The default
    // stands for 4, the error reply, as read_kind returns nothing larger.
    switch (*index) {
    case 0: read = read_body(init_result_record(), rest, out.body); break;
    case 1: read = read_body(tools_list_record(), rest, out.body); break;
    case 2: read = read_body(call_tool_result_record(), rest, out.body); break;
    case 3: read = read_body(ack_record(), rest, out.body); break;
    default: read = read_body(error_record(), rest, out.body); break;
    }
    if (!read) return qorva_json::located(source, std::move(read.error()));
    return out;
}

// Builds the request without its line feed, which rpc_on appends. A list_tools request with id 7
// becomes {"id":7,"verb":"list_tools"}.
std::string write_subprocess_request(std::uint64_t id, const SubprocessRequest& request) {
    static constexpr std::array<std::string_view, 4> verbs{"init", "list_tools", "call_tool", "shutdown"};
    std::string out;
    out.reserve(128);
    {
        qorva_json::Writer writer(out, qorva_json::Style::Compact);
        writer.begin_object();
        writer.key("id");
        writer.write_uint(id);
        writer.key("verb");
        // The enumerator's value is the index, so the verbs have to stay in the order of
        // SubprocessVerb.
        writer.write_string(verbs[static_cast<std::size_t>(request.verb)]);
        // The other verbs carry no arguments, so a name or input set on such a request is not
        // sent.
        if (request.verb == SubprocessVerb::CallTool) {
            writer.key("name");
            writer.write_string(request.name);
            writer.key("input");
            writer.write_value(request.input);
        }
        writer.end_object();
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Starting children

std::expected<fs::path, SubprocessError> check_spawn_path(std::string_view plugin, const fs::path& plugin_dir,
                                                         const fs::path& binary_path,
                                                         const std::optional<fs::path>& verified) {
    // Joins the plugin folder and the manifest's binary path, then settles which path is started.
    // Without a verified path the joined one is returned as it is, with no look at the disk.
    const fs::path spawn = plugin_dir / binary_path;
    if (!verified) return spawn;
    std::error_code ec;
    // Resolves links and dot segments, so two spellings of one file compare equal: /p/bin/../run
    // becomes /p/run. The file has to exist, otherwise the start is refused.
    const fs::path canonical = fs::canonical(spawn, ec);
    if (ec) {
        return std::unexpected(SubprocessError::permission_denied(fmt::format(
            "plugin {}: cannot canonicalize spawn path {}: {}", plugin, spawn.string(), qorva_base::io_error_display(ec))));
    }
    fs::path checked = fs::canonical(*verified, ec);
    // A verified path that cannot be resolved is compared as given, so it matches only if it
    // already equals the canonical spawn path.
    if (ec) checked = *verified;
    // Compares component by component, lengths included, so /p/run does not match /p/run/x. The
    // resolved path is returned instead of the joined one, so the path started is the one that was
    // compared.
    if (std::equal(canonical.begin(), canonical.end(), checked.begin(), checked.end())) return checked;
    return std::unexpected(SubprocessError::permission_denied(
        fmt::format("plugin {}: spawn path {} does not match the signature-verified path {} (artifact swapped after "
                    "verification?)",
                    plugin, canonical.string(), checked.string())));
}

fs::path plugin_bytecode_cache() {
    auto dir = qorva_config::config_home_dir() / "cache" / "python";
    std::error_code ec;
    // A relative folder is tied to this process's current directory, so the child receives an
    // absolute path.
    if (!dir.is_absolute()) dir = fs::absolute(dir, ec);
    return dir;
}

// Prepares what every plugin child has in common. Standard output is not set up here: the caller
// has to install its reader with read_stdout_with before spawning.
qorva_runtime::ProcessBuilder plugin_child_builder(const fs::path& program, const std::vector<std::string>& args) {
    qorva_runtime::ProcessBuilder builder(program.string());
    builder.args(args).env_clear();
    for (const auto& name : forwarded_env()) {
        auto value = qorva_base::get_env(name);
        // An unset variable or one whose value is not valid UTF-8 is left out, and the child sees
        // it as unset.
        if (value && qorva_base::is_valid_utf8(*value)) builder.env(std::string(name), std::move(*value));
    }
    // Python reads bytecode only from a cache folder of this program, never from the plugin
    // folder's `__pycache__/`, which no signature covers, whatever Python the plugin starts; and
    // writes none.
    builder.env("PYTHONPYCACHEPREFIX", plugin_bytecode_cache().string()).env("PYTHONDONTWRITEBYTECODE", "1");
    // The input is a pipe because requests are written to it; the child's error output goes to the
    // same place as this process's own.
    builder.stdin_pipe().stderr_inherit();
    return builder;
}

// ---------------------------------------------------------------------------------------------
// The runner

SubprocessPluginRunner::SubprocessPluginRunner(std::string name, fs::path program, std::vector<std::string> args,
                                               RunnerOptions options)
    : m_name(std::move(name)), m_program(std::move(program)), m_args(std::move(args)), m_options(options) {}

SubprocessPluginRunner::~SubprocessPluginRunner() = default;

std::expected<fs::path, SubprocessError> detail::manifest_program(const qorva_plugin_api::PluginSpec& manifest,
                                                                  const fs::path& manifest_path,
                                                                  const std::optional<fs::path>& verified,
                                                                  std::string_view kind) {
    const std::string& name = manifest.plugin.name;
    const auto& runtime = manifest.runtime;
    // Callers rely on this check: after a success they dereference the runtime and subprocess
    // tables directly. `kind` includes its trailing space, so "mcp-bridge " gives "mcp-bridge
    // manifest is missing" and an empty one gives "manifest is missing".
    if (!runtime || !runtime->subprocess || !runtime->subprocess->binary_path) {
        return std::unexpected(SubprocessError::rpc_parse(
            fmt::format("plugin {}: {}manifest is missing [runtime.subprocess].binary_path", name, kind)));
    }
    // Catches an empty path and a bare root such as "/". A plain file name passes, its parent path
    // being empty, and the binary path is then used relative to the current directory.
    if (manifest_path.empty() || !manifest_path.has_relative_path()) {
        return std::unexpected(
            SubprocessError::rpc_parse(fmt::format("plugin {}: manifest_path has no parent directory", name)));
    }
    return check_spawn_path(name, manifest_path.parent_path(), *runtime->subprocess->binary_path, verified);
}

SubprocessError detail::spawn_error(const qorva_runtime::ProcessError& error) {
    return SubprocessError::spawn_failed(io_text(error.os_error()));
}

std::expected<std::shared_ptr<SubprocessPluginRunner>, SubprocessError>
SubprocessPluginRunner::load(const qorva_plugin_api::PluginSpec& manifest, const fs::path& manifest_path,
                             const std::optional<fs::path>& verified) {
    auto program = detail::manifest_program(manifest, manifest_path, verified, "");
    if (!program) return std::unexpected(program.error());
    return start(manifest.plugin.name, std::move(*program), manifest.runtime->subprocess->args);
}

// Gives back a runner only after its child has answered both greeting requests. A failure at any
// step returns that step's error and no runner.
std::expected<std::shared_ptr<SubprocessPluginRunner>, SubprocessError>
SubprocessPluginRunner::start(std::string name, fs::path program, std::vector<std::string> args, RunnerOptions options) {
    std::shared_ptr<SubprocessPluginRunner> runner(
        new SubprocessPluginRunner(std::move(name), std::move(program), std::move(args), options));
    auto child = runner->spawn(runner->m_program.string());
    if (!child) return std::unexpected(child.error());
    // Set without the lock, as no other thread can know the runner yet.
    runner->m_current = std::move(*child);
    auto greeted = runner->handshake_on(*runner->m_current);
    if (!greeted) return std::unexpected(greeted.error()); // dropping the runner kills the child
    runner->m_first = std::move(*greeted);
    return runner;
}

// Starts a child without touching the runner's state; the caller decides when it becomes current.
// The label is used only as the binary name in the reader's log lines, which sets a restarted
// child apart from the first.
std::expected<SubprocessPluginRunner::ChildPtr, SubprocessError> SubprocessPluginRunner::spawn(std::string label) const {
    auto slots = std::make_shared<detail::ReplySlots<SubprocessResponseBody>>();
    auto builder = plugin_child_builder(m_program, m_args);
    QLOG_INFO(target, "subprocess plugin spawning with cleared env",
              {{"binary", m_program.string()}, {"forwarded_env", qorva_base::log_display(forwarded_env_text())}});
    // The reader has to be on the builder before the spawn, and it shares the table with the
    // ChildStart made below.
    detail::read_stdout_with(builder, &reader_protocol(), slots, std::move(label));
    auto process = builder.spawn();
    if (!process) return std::unexpected(detail::spawn_error(process.error()));
    if (process->stdin_writer() == nullptr) return std::unexpected(SubprocessError::broken_pipe());
    return std::make_shared<detail::ChildStart>(std::move(slots), std::move(*process));
}

// Copies the child and its generation under one lock, so the two belong together. The copied
// pointer keeps the child object alive for a call still using it after a restart has put another
// in its place.
std::pair<SubprocessPluginRunner::ChildPtr, std::uint64_t> SubprocessPluginRunner::current() const {
    std::lock_guard lock(m_current_mutex);
    return {m_current, m_generation};
}

pid_t SubprocessPluginRunner::child_pid() const { return current().first->process.pid(); }

// Every request gets a deadline of its own, so a greeting of two requests can take up to twice the
// reply deadline. Ids come from one counter for all children of the runner and do not start over
// after a restart.
std::expected<SubprocessResponseBody, SubprocessError> SubprocessPluginRunner::rpc_on(detail::ChildStart& child,
                                                                                     const SubprocessRequest& request) {
    const std::uint64_t id = m_next_id.fetch_add(1);
    std::string line = write_subprocess_request(id, request);
    line += '\n';
    return detail::exchange(child.input, *child.slots, id, line,
                            std::chrono::steady_clock::now() + m_options.reply_deadline);
}

// One exchange with the current child, with no strike, restart or retry. An error reply from the
// plugin is returned as a body, not as an error.
std::expected<SubprocessResponseBody, SubprocessError> SubprocessPluginRunner::rpc(const SubprocessRequest& request) {
    auto [child, generation] = current();
    (void)generation;
    return rpc_on(*child, request);
}

// Sends init and then list_tools, the second only after a proper init_result. At each step an
// error reply becomes a protocol error that keeps the plugin's code, and a reply of another kind
// becomes a mismatch.
std::expected<SubprocessPluginRunner::Handshake, SubprocessError>
SubprocessPluginRunner::handshake_on(detail::ChildStart& child) {
    Handshake out;
    auto init = rpc_on(child, SubprocessRequest::init());
    if (!init) return std::unexpected(init.error());
    if (auto* error = std::get_if<ErrorReply>(&*init)) {
        return std::unexpected(SubprocessError::protocol(error->code, error->message));
    }
    auto* result = std::get_if<InitResult>(&*init);
    if (!result) return std::unexpected(SubprocessError::response_mismatch("expected init_result, got " + debug_form(*init)));
    out.manifest_version = std::move(result->manifest_version);
    out.capabilities = std::move(result->capabilities);

    auto listed = rpc_on(child, SubprocessRequest::list_tools());
    if (!listed) return std::unexpected(listed.error());
    if (auto* error = std::get_if<ErrorReply>(&*listed)) {
        return std::unexpected(SubprocessError::protocol(error->code, error->message));
    }
    auto* tools = std::get_if<ToolsList>(&*listed);
    if (!tools) {
        return std::unexpected(SubprocessError::response_mismatch("expected tools_list, got " + debug_form(*listed)));
    }
    out.tools = std::move(tools->tools);
    return out;
}

// Greets the current child again and hands the answers to the caller; the results stored at the
// first start are not changed.
std::expected<SubprocessPluginRunner::Handshake, SubprocessError> SubprocessPluginRunner::handshake() {
    return handshake_on(*current().first);
}

// Narrows the reply to a call_tool to the result body. A tool that reports its own failure is
// still a success here, with is_error set, and so never counts as a crash.
std::expected<ToolCallReply, SubprocessError> SubprocessPluginRunner::call_on(detail::ChildStart& child,
                                                                             std::string_view name,
                                                                             const Value& input) {
    auto reply = rpc_on(child, SubprocessRequest::call_tool(std::string(name), input));
    if (!reply) return std::unexpected(reply.error());
    if (auto* result = std::get_if<CallToolResult>(&*reply)) {
        return ToolCallReply{std::move(result->output), std::move(result->structured), result->is_error};
    }
    if (auto* error = std::get_if<ErrorReply>(&*reply)) {
        return std::unexpected(SubprocessError::protocol(error->code, error->message));
    }
    return std::unexpected(SubprocessError::response_mismatch("expected call_tool_result, got " + debug_form(*reply)));
}

// A single attempt on the current child, which neither reads nor changes the strikes.
std::expected<ToolCallReply, SubprocessError> SubprocessPluginRunner::call_tool_once(std::string_view name,
                                                                                    const Value& input) {
    return call_on(*current().first, name, input);
}

SubprocessError SubprocessPluginRunner::disabled() const {
    return SubprocessError::permission_denied(
        fmt::format("plugin {}: auto-disabled after {} crashes", m_name, crash_threshold));
}

// Calls a tool and, after a crash, restarts the child and tries once more, so a tool is sent at
// most twice. When no retry takes place, the caller gets the first failure rather than the
// restart's own error.
std::expected<ToolCallReply, SubprocessError> SubprocessPluginRunner::supervised_call(std::string_view tool,
                                                                                     const Value& input) {
    // Checked before anything is sent: once the threshold is reached, new calls leave the child
    // alone.
    if (m_crash_strikes.load() >= crash_threshold) return std::unexpected(disabled());
    // The generation is remembered to tell, after a failure, whether this very child is still the
    // current one.
    auto [child, generation] = current();
    auto first = call_on(*child, tool, input);
    if (first) {
        // A success clears the count, so the threshold is about crashes with no successful
        // supervised call in between.
        m_crash_strikes.store(0);
        return first;
    }
    if (!first.error().is_crash()) return first;

    // Held to the end of the function, through backoff, restart and retry. Suppose two calls fail
    // on generation 0: the first restarts the child and makes it 1, then the second gets the lock,
    // sees 1 instead of 0 and goes straight to its retry.
    std::lock_guard restart(m_restart_mutex);
    auto retry_on_current = [&]() -> std::expected<ToolCallReply, SubprocessError> {
        // Asks for the current child afresh, since the one used for the first attempt may have
        // been replaced. A failure here is logged and returned without a strike.
        auto retry = call_on(*current().first, tool, input);
        if (retry) {
            m_crash_strikes.store(0);
            return retry;
        }
        QLOG_WARN(target, "subprocess retry after restart still failed",
                  {{"plugin", m_name}, {"error", retry.error().display()}});
        return retry;
    };
    // Another call already handled the crash of this child (restarted it, or was disabled by
    // it): this failure is the same crash, so it costs no strike and no further restart.
    if (current().second != generation) {
        // The call that handled the crash may have reached the threshold; it raised the generation
        // then as well, which is how the waiting call arrives here.
        if (m_crash_strikes.load() >= crash_threshold) return std::unexpected(disabled());
        return retry_on_current();
    }
    // Raised even where the child was not replaced, so that calls waiting for the restart lock do
    // not count the same crash again.
    auto bump_generation = [&] {
        std::lock_guard lock(m_current_mutex);
        ++m_generation;
    };

    // fetch_add returns the count before this crash, hence the added 1. From a count of 255 the
    // sum is 256: the strike is held at 255 and the stored count is put back to 255.
    const unsigned sum = static_cast<unsigned>(m_crash_strikes.fetch_add(1)) + 1;
    const unsigned strike = std::min(sum, 255u);
    if (sum > 255) m_crash_strikes.store(255);
    QLOG_WARN(target, "subprocess plugin crash",
              {{"plugin", m_name}, {"strike", strike}, {"threshold", crash_threshold}, {"error", first.error().display()}});
    // The last strike starts no new child; the caller gets the error of its own attempt, and later
    // calls get the disabled message.
    if (strike >= crash_threshold) {
        QLOG_WARN(target, fmt::format("auto-disabled after {} crashes", crash_threshold), {{"plugin", m_name}});
        bump_generation();
        return first;
    }

    // Strike 1 takes entry 0, strike 2 entry 1, and strikes beyond the table take its last entry.
    // The strike is at least 1 here, so the subtraction cannot wrap.
    const auto backoff = restart_backoff[std::min<std::size_t>(strike - 1, restart_backoff.size() - 1)];
    QLOG_DEBUG(target, "subprocess restart backoff",
               {{"plugin", m_name}, {"strike", strike}, {"backoff_ms", static_cast<std::uint64_t>(backoff.count())}});
    // The restart lock stays held during the pause, so other failed calls wait as well, but
    // m_current_mutex is free and new calls can still pick up the old child.
    std::this_thread::sleep_for(backoff);

    // The old child goes first: killed and waited for, its waiting requests ended. Its reader
    // stops when its output closes and touches only the old child's table.
    child->process.kill();
    // Writers need the same lock, so no line goes to the old child while it is being waited for.
    child->input.locked([&] { (void)child->process.wait(qorva_runtime::CancelToken::never()); });
    // Requests still waiting on the old child end now with WorkerTerminated instead of running to
    // their deadlines. That counts as a crash, so those calls queue for the restart lock and then
    // find a newer generation.
    child->slots->clear();

    auto fresh = spawn("<restart:" + m_name + ">");
    if (!fresh) {
        QLOG_WARN(target, "subprocess restart spawn failed", {{"plugin", m_name}, {"error", fresh.error().display()}});
        // The killed child stays current. Calls already waiting skip the strike because of the new
        // generation; the next fresh call fails on the dead child, takes the next strike and tries
        // another start.
        bump_generation();
        return first;
    }
    // Done before the swap, so no other call can reach the new child ahead of its init and
    // list_tools.
    auto greeted = handshake_on(**fresh); // the first start's results stay
    {
        // Child and generation change under one lock, so current never pairs the new child with
        // the old number. The swap happens even if the greeting failed, which lets go of the dead
        // child.
        std::lock_guard lock(m_current_mutex);
        m_current = *fresh;
        ++m_generation;
    }
    if (!greeted) {
        QLOG_WARN(target, "subprocess restart handshake failed",
                  {{"plugin", m_name}, {"error", greeted.error().display()}});
        return first;
    }
    // The retry runs with the restart lock still held, so another failed call cannot replace the
    // new child in the middle of it.
    return retry_on_current();
}

// Turns every outcome into a tool output. Text and error flag are passed on, the structured value
// is not, and a failure becomes an error text naming plugin and tool.
qorva_plugin_api::PluginToolOutput SubprocessPluginRunner::supervise(std::string_view tool, const Value& input) {
    auto outcome = supervised_call(tool, input);
    if (outcome) return {std::move(outcome->output), outcome->is_error};
    return qorva_plugin_api::PluginToolOutput::error(
        fmt::format("subprocess plugin '{}' tool '{}': {}", m_name, tool, outcome.error().display()));
}

std::expected<SubprocessResponseBody, SubprocessError> subprocess_plugin_rpc(SubprocessPluginRunner& runner,
                                                                            const SubprocessRequest& request) {
    return runner.rpc(request);
}

qorva_plugin_api::PluginToolOutput supervise_subprocess_plugin(SubprocessPluginRunner& runner, std::string_view tool,
                                                               const Value& input) {
    return runner.supervise(tool, input);
}

// Builds one tool for each descriptor the runner holds. The list is not refreshed after a restart,
// because supervised_call discards the new greeting's answers.
std::vector<qorva_plugin_api::PluginTool> subprocess_plugin_tools(const std::shared_ptr<SubprocessPluginRunner>& runner) {
    std::vector<qorva_plugin_api::PluginTool> tools;
    for (const auto& descriptor : runner->tools()) {
        qorva_plugin_api::PluginTool tool;
        tool.name = descriptor.name;
        // A tool listed without a description gets an empty one.
        tool.description = descriptor.description.value_or(std::string());
        tool.input_schema = descriptor.input_schema;
        tool.max_result_size = 50000;
        tool.is_deferred = false;
        tool.timeout_class = qorva_plugin_api::TimeoutClass::Info;
        // Native code with the user's rights: nothing bounds what a call does.
        tool.approval = qorva_plugin_api::ApprovalCategory::Exec;
        // The handler owns a share of the runner, so the child stays available while a tool
        // exists, and it keeps its own copy of the name. Calls go through supervise, so crashes of
        // all the plugin's tools add to one count.
        tool.handler = qorva_plugin_api::make_tool_handler(
            [runner, name = descriptor.name](qorva_plugin_api::PluginToolRequest request) {
                return runner->supervise(name, request.input);
            });
        tools.push_back(std::move(tool));
    }
    return tools;
}

} // namespace qorva_plugin_subprocess
