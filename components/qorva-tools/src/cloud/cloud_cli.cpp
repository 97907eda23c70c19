/*
 * Runs a cloud command-line program in a sandbox and turns its result into tool output. The
 * gcloud_run, aws_run and kubectl_run builders fill a CloudCliRun with the arguments, a scrubbed
 * environment, time limit, message texts, output rule and writable directories. run_cloud_cli
 * consumes that description: it makes the sandbox policy and bounds, executes the command, and
 * formats either a failure or the exit code with both streams. The builders touch the file system
 * only to find or create the state directories; nothing is started until run_cloud_cli.
 */
#include <qorva_tools/cloud/cloud_cli.hpp>

#include <qorva_base/utf8.hpp>
#include <qorva_tools/services/service_tool.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <system_error>
#include <utility>

namespace qorva_tools::cloud {
namespace {

constexpr std::string_view truncated_marker = "\n... [output truncated]";

// The sandbox's own wall-clock limit stays out of the way of the runner's: the runner's deadline
// ends the run and gives the tool's time-out text.
constexpr std::chrono::seconds sandbox_limit_margin{30};

// The cut point is never above the text's size, so this resize can only shrink the text.
std::string cut(std::string text) {
    text.resize(cloud_cut_point(text));
    return text;
}

// Covers runs that gave no exit code. A program that ran and failed is reported by run_cloud_cli
// in the normal output layout instead, whichever form is set.
ToolOutput error_in_form(ErrorForm form, std::string_view text) {
    if (form == ErrorForm::ErrorOnlyJson) return error_only_result_json(text);
    return ToolOutput::error(std::string(text));
}

/// `dir` when it is a directory; otherwise, when `parent` is one, `dir` created (the program would
/// make it itself on its first run); nothing when neither exists.
std::vector<std::filesystem::path> state_directory(const std::filesystem::path& dir,
                                                   const std::filesystem::path& parent) {
    // The error_code overloads keep file system failures from throwing; an unreadable path counts
    // as no directory.
    std::error_code error;
    if (std::filesystem::is_directory(dir, error)) return {dir};
    if (!std::filesystem::is_directory(parent, error)) return {};
    std::filesystem::create_directories(dir, error);
    if (error) return {};
    // Reached only for a directory created here, which becomes accessible to its owner alone. One
    // that already existed returned earlier and keeps its mode.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, error);
    return {dir};
}

} // namespace

// Steps back to a character boundary so that a cut never splits a UTF-8 sequence. With limit 10
// and a two-byte character in bytes 9 and 10 (counted from 0), the result is 9.
std::size_t cloud_cut_point(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    return qorva_base::floor_char_boundary(text, limit);
}

std::string cloud_outcome_text(std::int32_t exit_code, std::string_view stdout_bytes,
                               std::string_view stderr_bytes, OutputLimitRule rule) {
    // Conversion comes before measuring because the limits count UTF-8 bytes, and replacing
    // invalid bytes can change the length.
    std::string out = qorva_base::to_utf8_lossy(stdout_bytes);
    std::string err = qorva_base::to_utf8_lossy(stderr_bytes);
    // Cutting before formatting keeps the STDERR section present however long STDOUT is. The
    // joined text may therefore exceed cloud_output_limit, and the switch below leaves it as it
    // is.
    if (rule == OutputLimitRule::CutEachStream) {
        out = cut(std::move(out));
        err = cut(std::move(err));
    }
    std::string text = fmt::format("Exit code: {}\nSTDOUT:\n{}\nSTDERR:\n{}", exit_code, out, err);
    if (text.size() <= cloud_output_limit) return text;
    switch (rule) {
    case OutputLimitRule::CutWithMarker:
        // The marker is added after the cut, so the result can be longer than the limit by the
        // marker's length.
        text = cut(std::move(text));
        text += truncated_marker;
        return text;
    case OutputLimitRule::CutWithCount: {
        // The total must be read before the resize. For a 2500-byte text cut at 998, the suffix
        // reads "998 of 2500 bytes shown".
        const std::size_t total = text.size();
        const std::size_t kept = cloud_cut_point(text);
        text.resize(kept);
        text += fmt::format("\n... [truncated: {} of {} bytes shown]", kept, total);
        return text;
    }
    case OutputLimitRule::CutEachStream:
        break;
    }
    return text;
}

ToolOutput run_cloud_cli(CloudCliRun run, const qorva_sandbox::SandboxBackend& backend,
                         const qorva_runtime::CancelToken& cancel) {
    qorva_sandbox::SandboxPolicy policy;
    policy.env = std::move(run.env);
    policy.network = qorva_sandbox::NetworkPolicy::allow_all();
    // With a 120-second run limit the sandbox gets 150 seconds, while the deadline in `bounds`
    // stays at 120.
    policy.timeout = run.time_limit + sandbox_limit_margin;
    policy.writable_paths = std::move(run.writable_paths);
    qorva_sandbox::SandboxCommand command{.argv = std::move(run.argv), .cwd = std::nullopt};
    qorva_sandbox::RunBounds bounds{.cancel = cancel,
                                    .deadline = std::chrono::steady_clock::now() + run.time_limit};

    auto result = backend.execute(policy, std::move(command), bounds);
    if (!result) {
        // Abandoned covers both cancellation and a passed deadline, and the token tells them
        // apart. If both happened, cancellation is reported.
        if (result.error().kind() == qorva_sandbox::SandboxError::Kind::Abandoned) {
            if (cancel.is_cancelled())
                return error_in_form(run.error_form, run.failure_text + "cancelled by the caller");
            return error_in_form(run.error_form, run.timeout_text);
        }
        return error_in_form(run.error_form, run.failure_text + result.error().display());
    }
    // A non-zero exit code marks the output as an error but keeps both streams, since the
    // program's own message is usually there.
    return ToolOutput{cloud_outcome_text(result->exit_code, result->stdout_bytes,
                                         result->stderr_bytes, run.output_rule),
                      result->exit_code != 0};
}

// Lenient by design of its checks: a missing key or a non-array gives an empty list, and elements
// that are not strings are skipped, so ["a", 3, "b"] becomes "a", "b".
std::vector<std::string> string_array_param(const nlohmann::json& input, std::string_view key) {
    std::vector<std::string> values;
    if (!input.is_object()) return values;
    const auto found = input.find(key);
    if (found == input.end() || !found->is_array()) return values;
    for (const auto& element : *found) {
        if (element.is_string()) values.push_back(element.get<std::string>());
    }
    return values;
}

CloudCliRun gcloud_run(std::vector<std::string> argv, const qorva_sandbox::EnvPairs& parent_env,
                       const std::optional<std::filesystem::path>& home) {
    static constexpr std::array<std::string_view, 1> prefixes{"CLOUDSDK_"};
    CloudCliRun run;
    run.argv = std::move(argv);
    run.env = qorva_sandbox::build_scrubbed_env_with_prefixes({}, prefixes, parent_env);
    // The time-out text below spells out the same limit in milliseconds by hand, so the two have
    // to change together. The other builders follow the same pattern.
    run.time_limit = std::chrono::seconds(120);
    run.timeout_text = "gcloud command timed out after 120000ms";
    run.failure_text = "Failed to execute gcloud: ";
    run.error_form = ErrorForm::PlainText;
    run.output_rule = OutputLimitRule::CutEachStream;
    // gcloud's whole configuration lives in this directory: without it there is nothing to
    // keep (and no credentials to refresh), and it is not made for a program that may be absent.
    std::optional<std::filesystem::path> config_dir;
    // An empty or relative CLOUDSDK_CONFIG is passed over in favour of the directory under home.
    if (auto config = qorva_sandbox::find_env(parent_env, "CLOUDSDK_CONFIG");
        config && !config->empty() && std::filesystem::path(*config).is_absolute()) {
        config_dir = *config;
    } else if (home) {
        config_dir = *home / ".config" / "gcloud";
    }
    // Passing the same path as directory and parent switches off creation in state_directory: if
    // it is not a directory, the parent test fails too and the list stays empty.
    if (config_dir) run.writable_paths = state_directory(*config_dir, *config_dir);
    return run;
}

CloudCliRun aws_run(std::vector<std::string> argv, const qorva_sandbox::EnvPairs& parent_env,
                    const std::optional<std::filesystem::path>& home) {
    static constexpr std::array<std::string_view, 6> named{
        "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
        "AWS_PROFILE",       "AWS_REGION",            "AWS_DEFAULT_REGION"};
    static constexpr std::array<std::string_view, 1> prefixes{"AWS_"};
    CloudCliRun run;
    run.argv = std::move(argv);
    run.env = qorva_sandbox::build_scrubbed_env_with_prefixes(named, prefixes, parent_env);
    run.time_limit = std::chrono::seconds(120);
    run.timeout_text = "aws CLI command timed out after 120000ms";
    run.failure_text = "Failed to execute aws CLI: ";
    run.error_form = ErrorForm::ErrorOnlyJson;
    run.output_rule = OutputLimitRule::CutWithMarker;
    // Only the cache directory is listed as writable, not ~/.aws itself. It is created when ~/.aws
    // exists; without that parent the list stays empty.
    if (home) run.writable_paths = state_directory(*home / ".aws" / "cli" / "cache", *home / ".aws");
    return run;
}

CloudCliRun kubectl_run(std::vector<std::string> argv, const qorva_sandbox::EnvPairs& parent_env,
                        const std::optional<std::filesystem::path>& home) {
    static constexpr std::array<std::string_view, 1> named{"KUBECONFIG"};
    CloudCliRun run;
    run.argv = std::move(argv);
    // Uses the variant without prefixes, so KUBECONFIG is the only variable this builder asks for
    // by name.
    run.env = qorva_sandbox::build_scrubbed_env(named, parent_env);
    run.time_limit = std::chrono::seconds(60);
    run.timeout_text = "kubectl timed out after 60000ms";
    run.failure_text = "Failed to execute kubectl: ";
    run.error_form = ErrorForm::PlainText;
    run.output_rule = OutputLimitRule::CutWithCount;
    if (home) run.writable_paths = state_directory(*home / ".kube" / "cache", *home / ".kube");
    return run;
}

} // namespace qorva_tools::cloud
