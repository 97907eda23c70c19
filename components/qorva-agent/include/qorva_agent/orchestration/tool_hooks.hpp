#pragma once
// The two hook stages around every tool call: `pre_tool_use` before the tool is looked up (may
// block the call or change its input) and `post_tool_use` after its result has been shaped (may
// ask for injected messages or a model switch). Each stage asks, in this order, the in-process
// hooks, the plugin hook observers and the configured hook commands of `[hooks]`.
//
//     auto pre = run_pre_tool_use(hooks, "Bash", input, cancel);
//     if (!pre) return blocked("Blocked by hook: " + pre.error().display());
//     if (pre->blocked) return blocked("Blocked by hook: " + *pre->blocked);
//     route_hook_lines(*pre, std::cerr);
//
// Hook commands run through `/bin/sh -c` exactly as configured; the call's values reach them only
// through their environment (TOOL_NAME, TOOL_INPUT, TOOL_INPUT_FILE_PATH, TOOL_INPUT_COMMAND,
// TOOL_INPUT_PATTERN, and TOOL_OUTPUT after the call), never as text of the command line, so a
// crafted path cannot run anything. A command is killed with its process group at its
// `timeout_ms` or when the stage's token is cancelled.
//
// A hook's `tool_match` is tested against every name of the tool (the name called, and an MCP
// tool's "mcp__<server>__<tool>"), its `file_match` against the `file_path` as given, as the
// path guard resolves it ("x.py/" is the file x.py) and as the file behind its links (a link
// into a vetoed folder, or to a vetoed file, is vetoed too). A `pre_tool_use` command whose value
// would not reach it whole (past what the kernel starts a program with) blocks the call unrun; a
// `post_tool_use` command gets the value cut, and a notice names it.

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <memory>
#include <optional>
#include <span>
#include <qorva_config/hook_commands.hpp>
#include <qorva_config/in_process_hook.hpp>
#include <qorva_config/sections/hooks.hpp>
#include <qorva_json/value.hpp>
#include <qorva_runtime/cancel.hpp>
#include <qorva_types/message.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::orchestration {

/// The plugin hooks: what they report for one event (they run no code here). The plugin
/// subsystem installs its implementation; without one, nothing is reported.
class PluginHookObserver {
public:
    virtual ~PluginHookObserver() = default;
    /// One line per plugin hook subscribed to the event (index 4 "pre_tool_use", 5
    /// "post_tool_use"), in registration order.
    [[nodiscard]] virtual std::vector<std::string>
    fire(std::uint8_t event_index, std::string_view event_name, std::string_view payload) const = 0;
};

/// Reports nothing: the observer of an engine without plugin hooks.
class NoPluginHooks final : public PluginHookObserver {
public:
    [[nodiscard]] std::vector<std::string> fire(std::uint8_t, std::string_view,
                                                std::string_view) const override {
        return {};
    }
};

/// The hook set of an engine, lent to the calls of a tool phase.
struct Hooks {
    /// Asked first, in order; shared with other threads (implementations are thread-safe).
    std::vector<std::shared_ptr<const qorva_config::Hook>> in_process;
    /// The configured commands (`stop` is not used by the tool stages).
    qorva_config::HooksConfig config;
    /// May be null: no plugin hooks.
    std::shared_ptr<const PluginHookObserver> plugins;
};

/// What a stage collected.
struct HookReport {
    std::vector<qorva_types::Message> injected;      ///< post stage: in-process InjectMessage
    std::vector<std::string> outputs;                ///< post stage: hook command lines
    std::vector<std::string> notices;                ///< ignored outcomes and plugin lines
    std::optional<std::string> blocked;              ///< pre stage: an in-process Block
    std::optional<std::string> switch_model;         ///< post stage: the last SwitchModel
    std::optional<qorva_json::Value> modified_input; ///< pre stage: the last ModifyInput

    [[nodiscard]] bool empty() const;
    friend bool operator==(const HookReport&, const HookReport&) = default;
};

inline constexpr std::uint8_t pre_tool_use_event = 4;
inline constexpr std::uint8_t post_tool_use_event = 5;

/// The pre stage. Every in-process hook sees the input as the model sent it; the first Block
/// ends the stage at once (report.blocked). The matching `pre_tool_use` commands then run in
/// order with the effective input: a failing exit blocks with HookError Blocked {name, output},
/// a value too long to give the command whole with Blocked {name, the TooLarge text}, a command
/// that cannot start or outlives its time limit with that HookError. `other_names`: the tool's
/// names besides `tool_name` (`qorva_tools::Tool::other_names`), matched as well.
[[nodiscard]] std::expected<HookReport, qorva_config::HookError>
run_pre_tool_use(const Hooks& hooks, std::string_view tool_name, const qorva_json::Value& input,
                 const qorva_runtime::CancelToken& cancel, std::span<const std::string> other_names = {});

/// The post stage; never blocks. Every matching `post_tool_use` command runs, with TOOL_OUTPUT
/// set to `output`: non-empty output becomes "[hook:{name}] {trimmed output}", a failure
/// "[hook:{name}] error: {error}", each variable it got cut "[hook:{name}] {variable} is {N}
/// bytes, more than a hook can be given; it got the first {kept}".
[[nodiscard]] HookReport run_post_tool_use(const Hooks& hooks, std::string_view tool_name,
                                           std::string_view call_id, const qorva_json::Value& input,
                                           std::string_view output, bool is_error,
                                           const qorva_runtime::CancelToken& cancel,
                                           std::span<const std::string> other_names = {});

/// Empties `notices` into the debug log (target qorva_agent::hooks) and `outputs` into the same
/// log when they are hook notices, else onto `err`, one line each.
void route_hook_lines(HookReport& report, std::ostream& err);

} // namespace qorva_agent::orchestration
