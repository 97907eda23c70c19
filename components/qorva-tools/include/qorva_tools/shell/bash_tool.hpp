#pragma once
// The Bash tool: the model's way to run a shell command on the host.
//
//     qorva_tools::BashTool bash;
//     auto out = bash.execute_with_context({{"command", "make -j8"}, {"timeout", 60000}}, context);
//     // out.output == "Exit code: 0\nSTDOUT:\n…\nSTDERR:\n…"
//
// Every call takes the same road: the command policy (`check_bash_command`), a fresh choice of
// sandbox backend, a request with a scrubbed environment (`build_bash_sandbox_request`), a run
// under the call's time limit and cancellation token, and one result text. The command runs as
// `/bin/sh -c <command>` in this program's current directory, which the sandbox leaves writable.
// A call that times out or is cancelled kills the command's whole process tree.

#include <qorva_base/env.hpp>
#include <qorva_sandbox/env.hpp>
#include <qorva_sandbox/sandbox.hpp>
#include <qorva_sandbox/socket_rule.hpp>
#include <qorva_tools/framework/tool.hpp>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qorva_tools {

inline constexpr std::uint64_t bash_default_timeout_ms = 120000;
inline constexpr std::uint64_t bash_max_timeout_ms = 600000;

/// Standard-error lines holding any of these are a sandbox wrapper's noise; the non-streaming run
/// drops them.
inline constexpr std::array<std::string_view, 3> sandbox_noise_markers{
    "/private/var/select/sh", "sandbox_init", "SandboxProfileLoaded"};

/// The description the model is shown, telling what the sandbox's runs allow: the network or
/// none (`network`), and which Unix sockets (`sockets`, one line of the sandbox's own).
[[nodiscard]] std::string compose_bash_description(qorva_sandbox::NetworkPolicy::Kind network,
                                                   qorva_sandbox::SocketRule sockets);
/// The description for this process's settings (QUORVEL_BASH_ALLOW_NETWORK, the sandbox's socket
/// rule), composed at the first call.
[[nodiscard]] std::string_view bash_description();

/// {"type": "object", "properties": {"command": …, "timeout": …}, "required": ["command"]}.
[[nodiscard]] nlohmann::json bash_input_schema();

/// "Execute: " and the first 80 bytes of `command` (cut back to a character boundary); "Execute: "
/// alone when `command` is absent or not a string.
[[nodiscard]] std::string bash_call_summary(const nlohmann::json& input);

/// The effective time limit of a call: a non-negative integer `timeout`, at most 600000;
/// otherwise (absent, negative, fractional, not a number) 120000.
[[nodiscard]] std::uint64_t bash_timeout_ms(const nlohmann::json& input);

struct BashSandboxRequest {
    qorva_sandbox::SandboxPolicy policy;
    qorva_sandbox::SandboxCommand command;
};

/// argv {"/bin/sh", "-c", command} (the text as the model wrote it), no working directory, the
/// scrubbed environment of `parent_env`, the network rule of `bash_network_policy(env)`, no limits
/// and no time-out of the policy's own (the backend's default applies).
[[nodiscard]] BashSandboxRequest
build_bash_sandbox_request(std::string_view command, const qorva_sandbox::EnvPairs& parent_env,
                           const qorva_base::Environment& env);
/// The same from this program's environment.
[[nodiscard]] BashSandboxRequest build_bash_sandbox_request(std::string_view command);

class BashTool final : public Tool {
public:
    /// Where a call gets what it reads at call time. The defaults are the program's own.
    struct Sources {
        /// Chooses the backend, once per call that passes the policy.
        std::function<std::shared_ptr<const qorva_sandbox::SandboxBackend>()> select_backend;
        /// The parent environment that the child's is scrubbed from.
        std::function<qorva_sandbox::EnvPairs()> parent_env;
        /// Where QUORVEL_BASH_ALLOW_NETWORK is read; the process environment when null. Must
        /// outlive the tool.
        const qorva_base::Environment* env = nullptr;
    };

    BashTool();
    explicit BashTool(Sources sources);

    [[nodiscard]] std::string_view name() const override { return "Bash"; }
    /// The description for the settings this tool reads (its `Sources::env`).
    [[nodiscard]] std::string_view description() const override { return m_description; }
    [[nodiscard]] nlohmann::json input_schema() const override;
    [[nodiscard]] bool is_read_only(const nlohmann::json& input) const override;
    [[nodiscard]] ToolOutput execute(nlohmann::json input) const override;
    [[nodiscard]] ToolOutput execute_with_context(nlohmann::json input,
                                                  const ToolContext& context) const override;
    [[nodiscard]] ToolOutput execute_streaming(nlohmann::json input,
                                               ToolStreamSink& sink) const override;
    /// Hands `sink.chunk` one output line at a time (without its line ending, from stdout and
    /// stderr alike) while the command prints.
    [[nodiscard]] ToolOutput execute_streaming_with_context(nlohmann::json input,
                                                            const ToolContext& context,
                                                            ToolStreamSink& sink) const override;
    [[nodiscard]] bool supports_streaming() const override { return true; }
    [[nodiscard]] ToolCategory category() const override { return ToolCategory::Exec; }
    [[nodiscard]] std::string tool_call_summary(const nlohmann::json& input) const override;
    /// `unrunnable_command` of the command (a NUL byte).
    [[nodiscard]] std::optional<std::string>
    refusal_before_asking(const nlohmann::json& input) const override;

private:
    Sources m_sources;
    std::string m_description;
};

} // namespace qorva_tools
