/*
 * Runs the hooks around a tool call and gathers their effects in a HookReport. Before and after
 * the call the order is the same: in-process hooks, plugin registrations, then the configured
 * commands that match. Before the call a hook can change the input or stop the call; afterwards it
 * can only add messages, switch the model or leave lines to show. route_hook_lines then divides
 * the collected lines between the debug log and an error stream, and leaves the other effects in
 * the report for the caller.
 */
#include <qorva_agent/orchestration/tool_hooks.hpp>

#include "orchestration/support.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <ostream>
#include <qorva_agent/engine/text.hpp>
#include <qorva_base/link_target.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_tools/framework/path_guard.hpp>

namespace qorva_agent::orchestration {
namespace {

constexpr std::string_view hooks_target = "qorva_agent::hooks";

std::string payload_for(std::string_view tool_name) {
    return fmt::format("for tool \"{}\"", tool_name);
}

// Plugin lines become notices, which route_hook_lines sends to the debug log and not to the error
// stream.
void add_plugin_lines(const Hooks& hooks, HookReport& report, std::uint8_t event,
                      std::string_view event_name, std::string_view tool_name) {
    if (!hooks.plugins) return;
    for (auto& line : hooks.plugins->fire(event, event_name, payload_for(tool_name))) {
        report.notices.push_back(std::move(line));
    }
}

/// What the hooks of `defs` are matched against for one call: every name of the tool, and the
/// file its input names as the path guard resolves it and as a write through it lands (looked up
/// only when a hook tests files).
qorva_config::HookTarget target_of(const std::vector<qorva_config::HookDef>& defs,
                                   std::string_view tool_name,
                                   std::span<const std::string> other_names,
                                   const qorva_json::Value& input) {
    qorva_config::HookTarget target;
    target.tool_names.emplace_back(tool_name);
    target.tool_names.insert(target.tool_names.end(), other_names.begin(), other_names.end());
    // Resolving a path and following its links is skipped unless at least one hook has a file
    // pattern. Without a string `file_path` in the input, or when the path guard rejects it, the
    // target carries the tool names alone.
    const bool tests_files = std::any_of(defs.begin(), defs.end(), [](const qorva_config::HookDef& def) {
        return !def.file_match.empty();
    });
    if (!tests_files || !input.is_object()) return target;
    const auto path = input.find("file_path");
    if (path == input.end() || !path->is_string()) return target;
    auto resolved = qorva_tools::guard_tool_path(path->get_ref<const std::string&>());
    if (!resolved) return target;
    // Both paths are kept: the one the guard resolved and, if there is one, the place behind its
    // links. A hook can thus be tested against either.
    target.resolved_file_path = resolved->string();
    // Where the file tools' writer lands, links followed as it follows them, read now: a link
    // made earlier in the turn (by Bash) is seen.
    if (auto behind = qorva_base::file_behind_links(*resolved))
        target.linked_file_path = behind->string();
    return target;
}

} // namespace

bool HookReport::empty() const {
    return injected.empty() && outputs.empty() && notices.empty() && !blocked && !switch_model &&
           !modified_input;
}

// A refusal reaches the caller in two ways. A Block from an in-process hook comes back as a normal
// report with `blocked` set, while a configured command that refuses or cannot run comes back as a
// HookError. The caller has to check both before it runs the tool.
std::expected<HookReport, qorva_config::HookError>
run_pre_tool_use(const Hooks& hooks, std::string_view tool_name, const qorva_json::Value& input,
                 const qorva_runtime::CancelToken& cancel, std::span<const std::string> other_names) {
    HookReport report;
    for (const auto& hook : hooks.in_process) {
        // Each hook is given the caller's input, not the change of an earlier hook. If two hooks
        // return ModifyInput, the later value replaces the earlier one; the two are not merged.
        auto outcome = hook->pre_tool_use(tool_name, input);
        if (auto* modified = std::get_if<qorva_config::HookOutcome::ModifyInput>(&outcome.value)) {
            report.modified_input = std::move(modified->input);
        } else if (auto* block = std::get_if<qorva_config::HookOutcome::Block>(&outcome.value)) {
            // The first Block ends everything: later in-process hooks, the plugins and the
            // configured commands do not run. Notices gathered so far stay in the report.
            report.blocked = std::move(block->reason);
            return report;
        } else if (std::holds_alternative<qorva_config::HookOutcome::InjectMessage>(outcome.value)) {
            report.notices.push_back(fmt::format(
                "[hook:{}] InjectMessage ignored on pre_tool_use (subscribe to on_turn_start)",
                hook->name()));
        } else if (std::holds_alternative<qorva_config::HookOutcome::SwitchModel>(outcome.value)) {
            report.notices.push_back(fmt::format(
                "[hook:{}] SwitchModel ignored on pre_tool_use (subscribe to on_turn_start)",
                hook->name()));
        }
    }
    add_plugin_lines(hooks, report, pre_tool_use_event, "pre_tool_use", tool_name);

    // From here on the commands are matched against, and given, the input the tool would get. The
    // target is computed after the in-process hooks because a modified input may name another
    // file. This is a reference into the report, so modified_input must not be reassigned below.
    const qorva_json::Value& effective = report.modified_input ? *report.modified_input : input;
    const auto target = target_of(hooks.config.pre_tool_use, tool_name, other_names, effective);
    for (const auto& def : hooks.config.pre_tool_use) {
        if (!qorva_config::hook_matches(def, target, effective)) continue;
        // A veto judges the whole input or the call does not run.
        auto ran = qorva_config::run_hook_command(def.command,
                                                  qorva_config::hook_env(tool_name, effective),
                                                  def.timeout_ms, cancel,
                                                  qorva_config::OversizeValue::Refuse);
        // An input too large to hand over counts as a refusal by this hook and carries its name.
        // Other errors in running the command are passed on unchanged, and they stop the call as
        // well.
        if (!ran && ran.error().kind() == qorva_config::HookError::Kind::TooLarge)
            return std::unexpected(qorva_config::HookError::blocked(def.name, ran.error().display()));
        if (!ran) return std::unexpected(std::move(ran.error()));
        // A command that ran without success vetoes the call, with its output as the reason.
        // Commands after it are not started.
        if (!ran->success) {
            return std::unexpected(
                qorva_config::HookError::blocked(def.name, std::move(ran->output)));
        }
    }
    return report;
}

// The call has already happened, so nothing here can stop it or return an error. Block and
// ModifyInput turn into notices, and a command that fails to run turns into an output line.
HookReport run_post_tool_use(const Hooks& hooks, std::string_view tool_name,
                             std::string_view call_id, const qorva_json::Value& input,
                             std::string_view output, bool is_error,
                             const qorva_runtime::CancelToken& cancel,
                             std::span<const std::string> other_names) {
    HookReport report;
    for (const auto& hook : hooks.in_process) {
        auto outcome = hook->post_tool_use(tool_name, call_id, input, output, is_error);
        if (std::holds_alternative<qorva_config::HookOutcome::ModifyInput>(outcome.value)) {
            report.notices.push_back(
                fmt::format("[hook:{}] ModifyInput ignored on post_tool_use", hook->name()));
        } else if (auto* block = std::get_if<qorva_config::HookOutcome::Block>(&outcome.value)) {
            report.notices.push_back(
                fmt::format("[hook:{}] post-block ignored: {}", hook->name(), block->reason));
        } else if (auto* inject = std::get_if<qorva_config::HookOutcome::InjectMessage>(&outcome.value)) {
            report.injected.push_back(std::move(inject->message));
        } else if (auto* model = std::get_if<qorva_config::HookOutcome::SwitchModel>(&outcome.value)) {
            // The last hook to ask for a model wins, whereas injected messages add up in hook
            // order.
            report.switch_model = std::move(model->model);
        }
    }
    add_plugin_lines(hooks, report, post_tool_use_event, "post_tool_use", tool_name);

    const auto target = target_of(hooks.config.post_tool_use, tool_name, other_names, input);
    for (const auto& def : hooks.config.post_tool_use) {
        if (!qorva_config::hook_matches(def, target, input)) continue;
        auto env = qorva_config::hook_env(tool_name, input);
        // The environment is built anew for each command and then gets the tool's output.
        // `is_error` is passed to the in-process hooks only.
        env["TOOL_OUTPUT"] = std::string(output);
        // It cannot block: it runs with what fits, and says what it did not get.
        auto ran = qorva_config::run_hook_command(def.command, env, def.timeout_ms, cancel,
                                                  qorva_config::OversizeValue::Cut);
        if (!ran) {
            report.outputs.push_back(
                fmt::format("[hook:{}] error: {}", def.name, ran.error().display()));
            // One command that cannot run does not keep the following ones from running.
            continue;
        }
        for (const auto& cut : ran->cut) {
            report.outputs.push_back(fmt::format(
                "[hook:{}] {} is {} bytes, more than a hook can be given; it got the first {}",
                def.name, cut.name, cut.bytes, cut.kept));
        }
        // Output is reported whether or not the command succeeded; `success` is not consulted
        // here.
        if (!ran->output.empty()) {
            report.outputs.push_back(
                fmt::format("[hook:{}] {}", def.name, qorva_base::trim(ran->output)));
        }
    }
    return report;
}

// Notices all go to the debug log. Output lines are split: those that is_hook_notice recognises go
// to the log too, the rest are written to `err`.
void route_hook_lines(HookReport& report, std::ostream& err) {
    for (const auto& notice : report.notices)
        QLOG_DEBUG(hooks_target, notice);
    for (const auto& line : report.outputs) {
        if (engine::is_hook_notice(line)) {
            QLOG_DEBUG(hooks_target, line);
        } else {
            detail::write_line(err, line);
        }
    }
    // Clearing both lists keeps a second call on the same report from writing the lines twice. It
    // also means that empty() afterwards reflects only the remaining effects.
    report.notices.clear();
    report.outputs.clear();
}

} // namespace qorva_agent::orchestration
