#include <qorva_tools/shell/bash_tool.hpp>

#include <qorva_base/head_tail.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_sandbox/select.hpp>
#include <qorva_sandbox/socket_rule.hpp>
#include <qorva_tools/shell/command_policy.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <variant>
#include <vector>

namespace qorva_tools {

namespace {

constexpr std::string_view description_head =
    "Executes a shell command and returns its output.\n"
    "\n"
    "IMPORTANT: Do NOT use Bash when a dedicated tool is available:\n"
    "- File search: use Glob (not find or ls)\n"
    "- Content search: use Grep (not grep or rg)\n"
    "- Read files: use Read (not cat, head, or tail)\n"
    "- Edit files: use Edit (not sed or awk)\n"
    "- Write files: use Write (not echo or cat with heredoc)\n";

constexpr std::string_view no_network_line =
    "- Web access: the Bash sandbox has NO NETWORK \u2014 curl/wget/git-fetch and other network "
    "commands fail (empty output). To read a URL use the WebFetch tool; to search the web use the "
    "`web` tool with operation \"search\". Do NOT retry with curl/wget.\n";

constexpr std::string_view network_line =
    "- Web access: the Bash sandbox has the network (QUORVEL_BASH_ALLOW_NETWORK is on): curl, wget "
    "and git fetch reach other hosts. To read a URL the WebFetch tool is still the better way; to "
    "search the web use the `web` tool with operation \"search\".\n";

constexpr std::string_view description_tail =
    "\n"
    "# Instructions\n"
    "- Use absolute paths to avoid working directory confusion.\n"
    "- When issuing multiple independent commands, make parallel tool calls instead of chaining "
    "them. Use `&&` only when commands depend on each other.\n"
    "- You may specify an optional timeout in milliseconds (default 120000, max 600000).\n"
    "\n"
    "# Git safety\n"
    "- Never force push, reset --hard, or use --no-verify unless explicitly asked.\n"
    "- Prefer creating new commits over amending existing ones.";

constexpr std::string_view missing_command = "Missing required parameter: command";
constexpr std::string_view cancelled_text = "Bash command cancelled by cancellation token";

// Lines as the tools count them: split at "\n", a "\r" right before it removed with it; a final
// "\n" ends the last line rather than starting an empty one; no lines in an empty text.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        if (newline != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (newline == std::string_view::npos) break;
        text.remove_prefix(newline + 1);
    }
    return lines;
}

bool is_noise(std::string_view line) {
    return std::any_of(
        sandbox_noise_markers.begin(), sandbox_noise_markers.end(),
        [&](std::string_view marker) { return line.find(marker) != std::string_view::npos; });
}

std::string format_result(std::int32_t exit_code, std::string_view out, std::string_view err) {
    return fmt::format("Exit code: {}\nSTDOUT:\n{}\nSTDERR:\n{}", exit_code, out, err);
}

/// The run's notes (what it left in the tree that the user must know of) after the result.
std::string with_notes(std::string text, const std::vector<std::string>& notes) {
    for (const auto& note : notes) text += "\n" + note;
    return text;
}

std::string timed_out_text(std::uint64_t timeout_ms) {
    return fmt::format("Command timed out after {}ms", timeout_ms);
}

std::string failed_text(std::string_view message) {
    return fmt::format("Failed to execute command: {}", message);
}

// What the steps before the run produced: the command and its time limit, the backend, the
// request.
struct Prepared {
    std::string command;
    std::uint64_t timeout_ms = 0;
    std::shared_ptr<const qorva_sandbox::SandboxBackend> backend;
    BashSandboxRequest request;
    qorva_sandbox::RunBounds bounds;
};

// A call that ended by its bounds: the caller's cancellation wins over the time limit. What the
// command wrote before a cancellation (`produced`: read as it came, or what the stopped run
// captured) goes with it, `chars_left_out` counting what its capture left out.
ToolOutput abandoned_output(const Prepared& prepared, std::string_view produced = {},
                            std::uint64_t chars_left_out = 0) {
    if (prepared.bounds.cancel.is_cancelled()) {
        if (produced.empty()) return ToolOutput::error(std::string(cancelled_text));
        std::string text(cancelled_text);
        text += '\n';
        text.append(produced);
        ToolOutput output = ToolOutput::error(std::move(text));
        output.chars_left_out = chars_left_out;
        return output;
    }
    return ToolOutput::error(timed_out_text(prepared.timeout_ms));
}

// What a stopped run of the plain road had printed, as the streaming road reads it: standard
// output, then standard error.
std::string printed_before_stop(const qorva_sandbox::SandboxError& error) {
    const auto* printed = error.printed();
    if (printed == nullptr) return {};
    return qorva_base::to_utf8_lossy(printed->stdout_bytes) +
           qorva_base::to_utf8_lossy(printed->stderr_bytes);
}

} // namespace

std::string compose_bash_description(qorva_sandbox::NetworkPolicy::Kind network,
                                     qorva_sandbox::SocketRule sockets) {
    std::string text(description_head);
    text += network == qorva_sandbox::NetworkPolicy::Kind::AllowAll ? network_line : no_network_line;
    text += qorva_sandbox::socket_rule_description(sockets);
    text += '\n';
    text += description_tail;
    return text;
}

std::string_view bash_description() {
    static const std::string text =
        compose_bash_description(bash_network_policy().kind, qorva_sandbox::socket_rule());
    return text;
}

nlohmann::json bash_input_schema() {
    return nlohmann::json{
        {"type", "object"},
        {"properties",
         {{"command", {{"type", "string"}, {"description", "The command to execute"}}},
          {"timeout",
           {{"type", "integer"},
            {"description", "Timeout in milliseconds (default 120000, max 600000)"}}}}},
        {"required", nlohmann::json::array({"command"})},
    };
}

std::string bash_call_summary(const nlohmann::json& input) {
    std::string summary = "Execute: ";
    if (input.is_object()) {
        const auto it = input.find("command");
        if (it != input.end() && it->is_string()) {
            const auto& command = it->get_ref<const std::string&>();
            summary += qorva_base::truncate_to_bytes(command, 80);
        }
    }
    return summary;
}

std::uint64_t bash_timeout_ms(const nlohmann::json& input) {
    if (!input.is_object()) return bash_default_timeout_ms;
    const auto it = input.find("timeout");
    if (it == input.end()) return bash_default_timeout_ms;
    if (it->is_number_unsigned()) return std::min(it->get<std::uint64_t>(), bash_max_timeout_ms);
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return std::min(static_cast<std::uint64_t>(it->get<std::int64_t>()), bash_max_timeout_ms);
    return bash_default_timeout_ms;
}

BashSandboxRequest build_bash_sandbox_request(std::string_view command,
                                              const qorva_sandbox::EnvPairs& parent_env,
                                              const qorva_base::Environment& env) {
    BashSandboxRequest request;
    request.policy.env = qorva_sandbox::build_scrubbed_env({}, parent_env);
    request.policy.network = bash_network_policy(env);
    request.command.argv = {"/bin/sh", "-c", std::string(command)};
    return request;
}

BashSandboxRequest build_bash_sandbox_request(std::string_view command) {
    return build_bash_sandbox_request(command, qorva_sandbox::process_env_pairs(),
                                      qorva_base::process_environment());
}

BashTool::BashTool() : BashTool(Sources{}) {}

BashTool::BashTool(Sources sources) : m_sources(std::move(sources)) {
    if (!m_sources.select_backend)
        m_sources.select_backend = [] { return qorva_sandbox::select_sandbox_backend(); };
    if (!m_sources.parent_env)
        m_sources.parent_env = [] { return qorva_sandbox::process_env_pairs(); };
    const auto& env = m_sources.env != nullptr ? *m_sources.env : qorva_base::process_environment();
    m_description = compose_bash_description(bash_network_policy(env).kind, qorva_sandbox::socket_rule());
}

nlohmann::json BashTool::input_schema() const {
    return bash_input_schema();
}

bool BashTool::is_read_only(const nlohmann::json& /*input*/) const {
    return false;
}

std::string BashTool::tool_call_summary(const nlohmann::json& input) const {
    return bash_call_summary(input);
}

std::optional<std::string> BashTool::refusal_before_asking(const nlohmann::json& input) const {
    if (!input.is_object()) return std::nullopt;
    const auto it = input.find("command");
    if (it == input.end() || !it->is_string()) return std::nullopt;
    if (auto refusal = unrunnable_command(it->get_ref<const std::string&>()))
        return std::string(*refusal);
    return std::nullopt;
}

namespace {

// Parameter, policy, cancellation, time limit, backend and request, in that order. Gives the
// final output when the call ends before anything runs.
std::variant<ToolOutput, Prepared> prepare(const BashTool::Sources& sources,
                                           const qorva_base::Environment& env,
                                           const nlohmann::json& input,
                                           const qorva_runtime::CancelToken& cancel) {
    if (!input.is_object()) return ToolOutput::error(std::string(missing_command));
    const auto it = input.find("command");
    if (it == input.end() || !it->is_string())
        return ToolOutput::error(std::string(missing_command));
    Prepared prepared;
    prepared.command = it->get<std::string>();
    if (auto refusal = check_bash_command(prepared.command))
        return ToolOutput::error(std::string(*refusal));
    if (cancel.is_cancelled()) return ToolOutput::error(std::string(cancelled_text));
    prepared.timeout_ms = bash_timeout_ms(input);
    prepared.bounds.cancel = cancel;
    prepared.bounds.deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(prepared.timeout_ms);
    prepared.backend = sources.select_backend();
    prepared.request = build_bash_sandbox_request(prepared.command, sources.parent_env(), env);
    return prepared;
}

} // namespace

ToolOutput BashTool::execute(nlohmann::json input) const {
    return execute_with_context(std::move(input), ToolContext::detached());
}

ToolOutput BashTool::execute_streaming(nlohmann::json input, ToolStreamSink& sink) const {
    return execute_streaming_with_context(std::move(input), ToolContext::detached(), sink);
}

ToolOutput BashTool::execute_with_context(nlohmann::json input, const ToolContext& context) const {
    const qorva_base::Environment& env =
        m_sources.env != nullptr ? *m_sources.env : qorva_base::process_environment();
    auto step = prepare(m_sources, env, input, context.cancel);
    if (auto* done = std::get_if<ToolOutput>(&step)) return std::move(*done);
    Prepared& prepared = std::get<Prepared>(step);

    auto result = prepared.backend->execute(prepared.request.policy,
                                            std::move(prepared.request.command), prepared.bounds);
    if (!result) {
        if (result.error().kind() == qorva_sandbox::SandboxError::Kind::Abandoned) {
            const auto* printed = result.error().printed();
            return abandoned_output(prepared, printed_before_stop(result.error()),
                                    printed != nullptr ? printed->chars_past_capture : 0);
        }
        return ToolOutput::error(failed_text(result.error().display()));
    }

    const std::string out = qorva_base::to_utf8_lossy(result->stdout_bytes);
    const std::string err_text = qorva_base::to_utf8_lossy(result->stderr_bytes);
    std::string err;
    bool first = true;
    for (std::string_view line : split_lines(err_text)) {
        if (is_noise(line)) continue;
        if (!first) err += '\n';
        err += line;
        first = false;
    }
    ToolOutput output{with_notes(format_result(result->exit_code, out, err), result->notes), result->exit_code != 0};
    output.chars_left_out = result->chars_past_capture;
    return append_no_network_note(prepared.command, bash_network_policy(env), std::move(output));
}

ToolOutput BashTool::execute_streaming_with_context(nlohmann::json input,
                                                    const ToolContext& context,
                                                    ToolStreamSink& sink) const {
    const qorva_base::Environment& env =
        m_sources.env != nullptr ? *m_sources.env : qorva_base::process_environment();
    auto step = prepare(m_sources, env, input, context.cancel);
    if (auto* done = std::get_if<ToolOutput>(&step)) return std::move(*done);
    Prepared& prepared = std::get<Prepared>(step);

    std::optional<std::int32_t> exit_code;
    // Each stream bounded as the plain road's capture is: its head and its last bytes.
    qorva_base::HeadAndTail out(qorva_sandbox::max_captured_bytes);
    qorva_base::HeadAndTail err(qorva_sandbox::max_captured_bytes);
    const auto forward_output_lines = [&](std::string_view bytes, qorva_base::HeadAndTail& into) {
        const std::string text = qorva_base::to_utf8_lossy(bytes);
        for (std::string_view line : split_lines(text)) {
            sink.chunk(line);
            into.append(line);
            into.append("\n");
        }
    };
    const qorva_sandbox::StreamEventCallback on_event =
        [&](qorva_sandbox::SandboxStreamEvent event) {
            std::visit(
                [&](auto& e) {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, qorva_sandbox::StdoutEvent>)
                        forward_output_lines(e.bytes, out);
                    else if constexpr (std::is_same_v<E, qorva_sandbox::StderrEvent>)
                        forward_output_lines(e.bytes, err);
                    else
                        exit_code = e.exit_code;
                },
                event);
        };
    auto result = prepared.backend->execute_streaming(
        prepared.request.policy, std::move(prepared.request.command), prepared.bounds, on_event);
    const std::uint64_t left_out = out.dropped_chars() + err.dropped_chars();
    if (!result && result.error().kind() == qorva_sandbox::SandboxError::Kind::Abandoned)
        return abandoned_output(prepared, out.kept() + err.kept(), left_out);
    const std::string out_text = std::move(out).take();
    const std::string err_text = std::move(err).take();
    if (!exit_code) {
        const std::string_view trimmed = qorva_base::trim_end(err_text);
        return ToolOutput::error(failed_text(
            trimmed.empty() ? std::string_view("sandbox produced no exit status") : trimmed));
    }
    ToolOutput output{with_notes(format_result(*exit_code, out_text, err_text), result ? result->notes : std::vector<std::string>{}),
                      *exit_code != 0};
    output.chars_left_out = left_out;
    return append_no_network_note(prepared.command, bash_network_policy(env), std::move(output));
}

} // namespace qorva_tools
