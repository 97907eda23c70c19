#pragma once
// The one way the cloud command-line tools (`gcloud`, `aws_cli`, `kubectl`) run their program:
// an argument vector (never a shell line), a scrubbed environment, the sandbox backend chosen for
// this run, a time limit, and one plain outcome text "Exit code: N\nSTDOUT:\n…\nSTDERR:\n…" cut
// to about 50000 bytes by the tool's rule.
//
//     qorva_tools::cloud::CloudCliRun run = qorva_tools::cloud::kubectl_run(argv, parent_env, home);
//     auto backend = qorva_sandbox::select_sandbox_backend();
//     qorva_tools::ToolOutput out = qorva_tools::cloud::run_cloud_cli(std::move(run), *backend,
//                                                                    context.cancel);
//
// The child's network is unrestricted (the programs talk to their clouds); the sandbox keeps the
// file system read-only except the program's own state directory (`CloudCliRun::writable_paths`),
// where each program keeps its caches and refreshed credentials. Credentials reach a child only
// through its environment.

#include <qorva_runtime/cancel.hpp>
#include <qorva_sandbox/env.hpp>
#include <qorva_sandbox/sandbox.hpp>
#include <qorva_tools/framework/tool.hpp>

#include <nlohmann/json_fwd.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_tools::cloud {

/// The byte limit of the text a run gives the model.
inline constexpr std::size_t cloud_output_limit = 50000;

/// How the outcome text is kept near `cloud_output_limit`.
enum class OutputLimitRule {
    /// The whole text cut at the limit, then "\n... [output truncated]" (`aws_cli`).
    CutWithMarker,
    /// Standard output and standard error each cut at the limit, no marker (`gcloud`).
    CutEachStream,
    /// The whole text cut at the limit, then "\n... [truncated: K of N bytes shown]" (`kubectl`).
    CutWithCount,
};

/// How the time-out and failure texts are delivered.
enum class ErrorForm {
    PlainText,     ///< the text itself, marked as an error
    ErrorOnlyJson, ///< {"error": text}, marked as an error
};

/// One run, built afresh by the calling tool for each call.
struct CloudCliRun {
    /// The program name first, then its arguments, each handed over as one argument.
    std::vector<std::string> argv;
    /// The child's whole environment.
    qorva_sandbox::EnvPairs env;
    std::chrono::milliseconds time_limit{0};
    /// Returned when the time limit passes first.
    std::string timeout_text;
    /// Put before a sandbox error's text.
    std::string failure_text;
    ErrorForm error_form = ErrorForm::PlainText;
    OutputLimitRule output_rule = OutputLimitRule::CutWithMarker;
    /// The directories the program may write (its state directory); the sandbox binds the ones
    /// that exist writable.
    std::vector<std::filesystem::path> writable_paths;
};

/// Where a cloud tool gets its backend and the environment it scrubs; the process's when unset.
struct CloudCliSources {
    std::function<std::shared_ptr<const qorva_sandbox::SandboxBackend>()> select_backend;
    std::function<qorva_sandbox::EnvPairs()> parent_env;
    /// Overrides the time limit of every run (tests of the time-out path).
    std::optional<std::chrono::milliseconds> time_limit;
};

/// The largest character boundary at or below `limit` of a text longer than `limit`; the text's
/// length otherwise.
[[nodiscard]] std::size_t cloud_cut_point(std::string_view text,
                                          std::size_t limit = cloud_output_limit);

/// "Exit code: N\nSTDOUT:\n<out>\nSTDERR:\n<err>" from the raw streams (invalid UTF-8 as
/// U+FFFD), limited by `rule`.
[[nodiscard]] std::string cloud_outcome_text(std::int32_t exit_code, std::string_view stdout_bytes,
                                             std::string_view stderr_bytes, OutputLimitRule rule);

/// Runs `run` on `backend` (network unrestricted, no policy limits of its own) against its time
/// limit and `cancel`. A finished run gives its outcome text, an error exactly when the exit code
/// is not 0; a run past its limit gives the time-out text, a sandbox failure the failure text and
/// the error's display, both in the run's error form. Never fails otherwise.
[[nodiscard]] ToolOutput run_cloud_cli(CloudCliRun run,
                                       const qorva_sandbox::SandboxBackend& backend,
                                       const qorva_runtime::CancelToken& cancel);

/// The string elements, in order and untrimmed, of the array member `key` of an object input;
/// elements of other types are skipped. Empty for a non-object input, a missing member or a
/// member that is not an array.
[[nodiscard]] std::vector<std::string> string_array_param(const nlohmann::json& input,
                                                          std::string_view key);

/// The runs of the three tools over `argv`: their environments scrubbed from `parent_env`, their
/// limits, texts, output rules and state directories (under `home`, or `CLOUDSDK_CONFIG` for
/// gcloud when it is set; none without a home).
[[nodiscard]] CloudCliRun gcloud_run(std::vector<std::string> argv,
                                     const qorva_sandbox::EnvPairs& parent_env,
                                     const std::optional<std::filesystem::path>& home);
[[nodiscard]] CloudCliRun aws_run(std::vector<std::string> argv,
                                  const qorva_sandbox::EnvPairs& parent_env,
                                  const std::optional<std::filesystem::path>& home);
[[nodiscard]] CloudCliRun kubectl_run(std::vector<std::string> argv,
                                      const qorva_sandbox::EnvPairs& parent_env,
                                      const std::optional<std::filesystem::path>& home);

} // namespace qorva_tools::cloud
