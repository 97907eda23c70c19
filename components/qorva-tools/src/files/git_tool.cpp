#include <qorva_tools/files/git_tool.hpp>

#include "files/file_tool_support.hpp"

#include <qorva_base/env.hpp>
#include <qorva_base/error.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_runtime/process.hpp>

#include <nlohmann/json.hpp>

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

namespace qorva_tools::git {
namespace {

namespace support = file_tool_support;

/// What git prints is kept up to this size per stream; the result cap is far below it.
constexpr std::size_t capture_bytes = std::size_t{8} << 20;

/// The exit code shown for a git that a signal ended.
constexpr int signal_exit_code = -1;

/// The repository's configuration is read up to this size when looking for settings to override.
constexpr std::size_t config_list_bytes = std::size_t{1} << 20;

using Setting = std::pair<std::string, std::string>;

/// Git runs on the host, outside any sandbox, in a repository whose hooks and configuration the
/// model (or whoever made the clone) may have written. These hold for every call: no hook runs,
/// no fsmonitor program is started, and output never goes through a pager.
const Setting always_set[] = {
    {"core.hooksPath", "/dev/null"},
    {"core.fsmonitor", "false"},
    {"core.pager", "cat"},
};

/// What a setting of the repository's own configuration that names a program to run is replaced
/// with, or nothing for a setting that runs nothing. `name` is as `git config --list` gives it:
/// section and key in lower case, a subsection (between them) as written. Settings that only a
/// transport uses (ssh, proxies, upload-pack) are left out but for core.sshCommand: no operation
/// of the tool talks to a remote. External diff programs and textconv are kept off by the
/// diff and blame command lines.
std::optional<std::string_view> neutral_value(std::string_view name) {
    const auto first = name.find('.');
    const auto last = name.rfind('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto section = name.substr(0, first);
    const auto key = name.substr(last + 1);
    const bool plain = first == last; // no subsection
    const auto subsection = plain ? std::string_view{} : name.substr(first + 1, last - first - 1);
    if (plain && section == "core") {
        if (key == "sshcommand") return "ssh";
        if (key == "askpass") return "";
        if (key == "editor") return "true";
    }
    if (plain && section == "sequence" && key == "editor") return "true";
    if (plain && section == "pager") return "false";
    // An empty helper clears the list of helpers gathered so far.
    if (section == "credential" && key == "helper") return "";
    if (section == "gpg" && key == "program") {
        if (plain || subsection == "openpgp") return "gpg";
        if (subsection == "x509") return "gpgsm";
        if (subsection == "ssh") return "ssh-keygen";
        return std::nullopt;
    }
    if (!plain && section == "filter") {
        // An empty command is no filter; a filter that cannot run must not fail the operation.
        if (key == "clean" || key == "smudge" || key == "process") return "";
        if (key == "required") return "false";
    }
    if (!plain && section == "merge" && key == "driver") return "false";
    return std::nullopt;
}

/// The settings that the repository's own configuration files (local and worktree, with what
/// they include) give a program to run, each with its neutral value. Listing the configuration
/// runs nothing. Settings given on the command line or through the environment win over those
/// files, so these are passed that way (through GIT_CONFIG_COUNT, which takes a name and value
/// apart: a subsection may hold any character, '=' included).
std::vector<Setting> repository_overrides(const std::string& cwd, const qorva_runtime::CancelToken& cancel) {
    std::vector<Setting> overrides;
    auto list = qorva_runtime::ProcessBuilder("git")
                    .args({"config", "--list", "--name-only", "--includes", "--show-scope", "-z"})
                    .cwd(cwd)
                    .stdin_null()
                    .stdout_capture(config_list_bytes)
                    .stderr_null();
    const auto output = qorva_runtime::run(list, cancel);
    if (!output || !output->success()) return overrides;
    const auto fields = qorva_base::split(output->out.bytes, std::string_view("\0", 1));
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        const auto scope = fields[i];
        if (scope != "local" && scope != "worktree") continue;
        if (auto value = neutral_value(fields[i + 1])) overrides.emplace_back(std::string(fields[i + 1]), std::string(*value));
    }
    return overrides;
}

/// Adds `settings` after any that this program's own environment already passes to git.
void pass_settings(qorva_runtime::ProcessBuilder& builder, const std::vector<Setting>& settings) {
    std::size_t count = 0;
    if (auto given = qorva_base::get_env("GIT_CONFIG_COUNT")) {
        const auto* end = given->data() + given->size();
        if (std::from_chars(given->data(), end, count).ptr != end) count = 0;
    }
    for (const auto& [name, value] : settings) {
        builder.env("GIT_CONFIG_KEY_" + std::to_string(count), name);
        builder.env("GIT_CONFIG_VALUE_" + std::to_string(count), value);
        ++count;
    }
    builder.env("GIT_CONFIG_COUNT", std::to_string(count));
}

std::expected<std::vector<std::string>, std::string> arguments_for(const std::string& op,
                                                                   const nlohmann::json& input) {
    using Args = std::vector<std::string>;
    if (op == "status") {
        return Args{"status", "--porcelain=v1", "--branch"};
    }
    if (op == "diff") {
        // The repository may name diff programs and text converters for its files.
        Args args{"diff", "--no-ext-diff", "--no-textconv"};
        if (support::true_member(input, "staged")) {
            args.emplace_back("--staged");
        }
        if (const auto* path = support::string_member(input, "path"); path && !path->empty()) {
            args.emplace_back("--");
            args.push_back(*path);
        }
        return args;
    }
    if (op == "log") {
        const auto limit = support::unsigned_member(input, "limit").value_or(20);
        return Args{"log", "--pretty=format:%H%x09%an%x09%s", "-n", std::to_string(limit)};
    }
    if (op == "blame") {
        const auto* path = support::string_member(input, "path");
        if (path == nullptr) {
            return std::unexpected("Git::Blame requires 'path'");
        }
        const auto line = std::to_string(support::unsigned_member(input, "line").value_or(1));
        return Args{"blame", "--no-textconv", "-L", line + "," + line, "--", *path};
    }
    if (op == "branch_list") {
        return Args{"branch", "--format=%(refname:short)"};
    }
    if (op == "branch_current") {
        return Args{"rev-parse", "--abbrev-ref", "HEAD"};
    }
    if (op == "add_all") {
        return Args{"add", "-A"};
    }
    if (op == "add_paths") {
        Args args{"add", "--"};
        if (input.is_object()) {
            if (auto paths = input.find("paths"); paths != input.end() && paths->is_array()) {
                for (const auto& item : *paths) {
                    if (item.is_string()) {
                        args.push_back(item.get<std::string>());
                    }
                }
            }
        }
        if (args.size() == 2) {
            return std::unexpected("Git::AddPaths requires non-empty 'paths'");
        }
        return args;
    }
    if (op == "commit") {
        const auto* message = support::string_member(input, "message");
        if (message == nullptr || message->empty()) {
            return std::unexpected("Git::Commit requires non-empty 'message'");
        }
        return Args{"commit", "-m", *message};
    }
    if (op == "branch_checkout") {
        const auto* name = support::string_member(input, "name");
        if (name == nullptr) {
            return std::unexpected("Git::BranchCheckout requires 'name'");
        }
        if (support::true_member(input, "create")) {
            // "-b" takes the name as its value, so a leading dash is no option.
            return Args{"checkout", "-b", *name, "--"};
        }
        if (!name->empty() && name->front() == '-') {
            // No branch name begins with a dash; `switch` honours the end-of-options marker
            // (this git's `checkout` does not), so git answers for the name instead of taking it
            // for an option.
            return Args{"switch", "--end-of-options", *name};
        }
        // Before "--", git reads the name as a branch, never as a path.
        return Args{"checkout", *name, "--"};
    }
    if (op == "stash_save") {
        return Args{"stash", "push", "-m", "qorva-stash"};
    }
    if (op == "stash_pop") {
        return Args{"stash", "pop"};
    }
    return std::unexpected("Git: unknown op '" + op + "'");
}

} // namespace

std::expected<std::vector<std::string>, std::string> git_arguments(const nlohmann::json& input) {
    const auto* op = support::string_member(input, "op");
    if (op == nullptr) {
        return std::unexpected("Git: missing 'op' field");
    }
    return arguments_for(*op, input);
}

ToolOutput run_git(const std::string& cwd, const std::vector<std::string>& args,
                   const qorva_runtime::CancelToken& cancel) {
    std::vector<Setting> settings(std::begin(always_set), std::end(always_set));
    for (auto& setting : repository_overrides(cwd, cancel)) settings.push_back(std::move(setting));
    auto builder = qorva_runtime::ProcessBuilder("git")
                       .args(args)
                       .cwd(cwd)
                       .stdin_null()
                       .stdout_capture(capture_bytes)
                       .stderr_capture(capture_bytes);
    pass_settings(builder, settings);
    auto output = qorva_runtime::run(builder, cancel);
    if (!output) {
        const auto& error = output.error();
        const auto text =
            error.os_error() != 0
                ? support::os_error_text(std::error_code(error.os_error(), std::generic_category()))
                : error.display();
        return ToolOutput::error("Git: failed to spawn git: " + text);
    }
    if (output->reason != qorva_runtime::StopReason::Exited) {
        return ToolOutput::error("Git: cancelled");
    }
    const int code = output->status.code().value_or(signal_exit_code);
    if (code != 0) {
        const auto err = qorva_base::to_utf8_lossy(output->err.bytes);
        return ToolOutput::error("git exited " + std::to_string(code) + ": " +
                                 std::string(qorva_base::trim(err)));
    }
    if (!output->out.bytes.empty()) {
        return ToolOutput::success(qorva_base::to_utf8_lossy(output->out.bytes));
    }
    return ToolOutput::success(qorva_base::to_utf8_lossy(output->err.bytes));
}

GitTool::GitTool() : CatalogTool(ToolKind::Git) {}

nlohmann::json GitTool::input_schema() const {
    return {
        {"type", "object"},
        {"properties",
         {
             {"op", {{"type", "string"}}},
             {"path", {{"type", "string"}}},
             {"staged", {{"type", "boolean"}}},
             {"limit", {{"type", "integer"}}},
             {"line", {{"type", "integer"}}},
             {"paths", {{"type", "array"}, {"items", {{"type", "string"}}}}},
             {"message", {{"type", "string"}}},
             {"name", {{"type", "string"}}},
             {"create", {{"type", "boolean"}}},
             {"cwd", {{"type", "string"}}},
         }},
        {"required", nlohmann::json::array({"op"})},
    };
}

std::string GitTool::tool_call_summary(const nlohmann::json& input) const {
    const auto* op = support::string_member(input, "op");
    return "Git::" + (op ? *op : std::string("(missing op)"));
}

ToolOutput GitTool::execute(nlohmann::json input) const {
    return run(input, qorva_runtime::CancelToken::never());
}

ToolOutput GitTool::execute_with_context(nlohmann::json input, const ToolContext& context) const {
    const auto* cwd = support::string_member(input, "cwd");
    const std::string directory = cwd ? *cwd : std::string(".");
    if (auto exists = support::fs_of(context).exists(directory); !exists) {
        return ToolOutput::error("Git refused: cwd " + qorva_base::debug_quote(directory) +
                                 " rejected by sandbox: " + exists.error().display());
    }
    return run(input, context.cancel);
}

ToolOutput GitTool::run(const nlohmann::json& input,
                        const qorva_runtime::CancelToken& cancel) const {
    auto args = git_arguments(input);
    if (!args) {
        return ToolOutput::error(std::move(args.error()));
    }
    const auto* cwd = support::string_member(input, "cwd");
    return run_git(cwd ? *cwd : std::string("."), *args, cancel);
}

} // namespace qorva_tools::git
