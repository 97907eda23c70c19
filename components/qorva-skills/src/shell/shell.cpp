/*
 * Finds shell commands embedded in a text body, runs a command through a sandbox backend and
 * shapes its output into one string. extract_shell_commands returns the commands in body order
 * with byte ranges that do not overlap, so each can be matched to its place in the body.
 * run_shell_command takes a single command text and knows nothing of those ranges. Its failures
 * come back as a ShellError that carries the command and a reason.
 */
#include <qorva_skills/shell/shell.hpp>

#include "regex_matches.hpp"

#include <qorva_base/env.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_sandbox/env.hpp>
#include <qorva_sandbox/select.hpp>

#include <algorithm>
#include <fmt/format.h>

namespace qorva_skills {
namespace {

// The fenced form needs a line break after its opening, lets the dot cross lines and stops at the
// first closing fence. The inline forms want the marker at a line start or after a space or tab,
// so x!`ls` matches neither. In after_blank, group 1 is that blank, which is why the marker itself
// is group 2.
struct Patterns {
    RE2 fenced{"(?s)```!" QORVA_RE_SPACE "*\\n(.*?)\\n?```"};
    RE2 line_start{"(?m)^(!`([^`]+)`)"};
    RE2 after_blank{"([ \\t])(!`([^`]+)`)"};
};

// The static local compiles the expressions once, on first use, and its initialisation is
// thread-safe.
const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

struct Span {
    std::size_t start;
    std::size_t end;
};

// The part must be a view into the same buffer as the text, as the offset is a plain pointer
// difference.
std::size_t offset_in(std::string_view text, std::string_view part) {
    return static_cast<std::size_t>(part.data() - text.data());
}

// Ranges are half-open, so [0,5) and [5,8) only touch and do not overlap.
bool overlaps(const Span& a, const std::vector<Span>& blocks) {
    return std::any_of(blocks.begin(), blocks.end(),
                       [&](const Span& b) { return a.start < b.end && a.end > b.start; });
}

// Decoding comes first because the cap applies to the decoded text, which can differ in length
// from the raw bytes. The truncation notice is added after the cut, so a capped result is longer
// than the limit by the notice.
std::string decoded_and_capped(const std::string& bytes) {
    std::string text = qorva_base::to_utf8_lossy(bytes);
    if (text.size() > max_shell_output_bytes) {
        text.resize(qorva_base::truncate_to_bytes(text, max_shell_output_bytes).size());
        text += shell_output_truncated;
    }
    return text;
}

} // namespace

std::string ShellError::display() const {
    return fmt::format("Shell command failed for pattern \"{}\": {}", pattern, reason);
}

std::vector<ShellCommand> extract_shell_commands(std::string_view body) {
    std::vector<ShellCommand> found;
    std::vector<Span> blocks;
    detail::for_each_match<1>(patterns().fenced, body, [&](const auto& g) {
        const std::size_t start = offset_in(body, g[0]);
        found.push_back({std::string(g[0]), std::string(qorva_base::trim(g[1])), start,
                         start + g[0].size()});
        blocks.push_back({start, start + g[0].size()});
    });
    detail::for_each_match<2>(patterns().line_start, body, [&](const auto& g) {
        const Span span{offset_in(body, g[1]), offset_in(body, g[1]) + g[1].size()};
        // An inline marker inside a fenced block belongs to that block's script and must not run a
        // second time on its own.
        if (!overlaps(span, blocks))
            found.push_back({std::string(g[1]), std::string(g[2]), span.start, span.end});
    });
    detail::for_each_match<3>(patterns().after_blank, body, [&](const auto& g) {
        const Span span{offset_in(body, g[2]), offset_in(body, g[2]) + g[2].size()};
        if (!overlaps(span, blocks))
            found.push_back({std::string(g[2]), std::string(g[3]), span.start, span.end});
    });
    // The three passes append pattern by pattern, so sorting by start brings the commands back
    // into body order.
    std::stable_sort(found.begin(), found.end(),
                     [](const ShellCommand& a, const ShellCommand& b) { return a.start < b.start; });
    std::vector<ShellCommand> result;
    // Keeps a command only if it starts at or after the end of the last one kept: of [0,9), [4,12)
    // and [12,15), the first and third stay.
    std::size_t running_end = 0;
    for (auto& command : found) {
        if (command.start < running_end) continue;
        running_end = command.end;
        result.push_back(std::move(command));
    }
    return result;
}

// Runs the full extraction, so the answer cannot disagree with what extract_shell_commands would
// return.
bool has_shell_markers(std::string_view body) { return !extract_shell_commands(body).empty(); }

std::string format_shell_output(std::string_view out, std::string_view err) {
    if (!out.empty() && !err.empty()) return fmt::format("{}\n[stderr]\n{}", out, err);
    if (!out.empty()) return std::string(out);
    if (!err.empty()) return fmt::format("[stderr]\n{}", err);
    return {};
}

std::expected<std::string, ShellError>
run_shell_command(std::string_view command, const std::filesystem::path& cwd,
                  const qorva_runtime::CancelToken& cancel, const ShellEnv& extra_env,
                  std::shared_ptr<const qorva_sandbox::SandboxBackend> backend) {
    auto failure = [&](std::string reason) {
        return std::unexpected(ShellError{std::string(command), std::move(reason)});
    };
    // A null backend means the default selection is made for this call.
    if (!backend) backend = qorva_sandbox::select_sandbox_backend();

    qorva_sandbox::SandboxPolicy policy;
    // The scrubbed environment is the base, and the caller's pairs are appended to it without a
    // check for names already present.
    policy.env = qorva_sandbox::build_scrubbed_env({});
    for (const auto& pair : extra_env) policy.env.push_back(pair);
    policy.network =
        qorva_sandbox::env_switch_on(qorva_base::get_env("QUORVEL_BASH_ALLOW_NETWORK"))
            ? qorva_sandbox::NetworkPolicy::allow_all()
            : qorva_sandbox::NetworkPolicy::deny();
    // Markers have no time limit of their own: the tool call that runs them bounds them.
    policy.timeout = std::chrono::hours(24);

    std::error_code ec;
    // The error-code overload does not throw; if the path cannot be made absolute, the directory
    // is used as given.
    std::filesystem::path workdir = std::filesystem::absolute(cwd, ec);
    if (ec) workdir = cwd;
    qorva_sandbox::SandboxCommand sandbox_command{
        {"/bin/sh", "-c", std::string(command)}, std::move(workdir)};
    auto ran = backend->execute(policy, std::move(sandbox_command), {.cancel = cancel});
    if (!ran) {
        const auto& error = ran.error();
        // An abandoned run is reported with the fixed word "cancelled", and a failed child with
        // its bare detail; other errors use their full display text.
        if (error.kind() == qorva_sandbox::SandboxError::Kind::Abandoned) return failure("cancelled");
        if (error.kind() == qorva_sandbox::SandboxError::Kind::ChildFailed)
            return failure(error.detail());
        return failure(error.display());
    }
    const std::string out = decoded_and_capped(ran->stdout_bytes);
    const std::string err = decoded_and_capped(ran->stderr_bytes);
    // A non-zero exit is a failure only when both streams are empty: a grep with no match gives
    // "exit code 1", while a command that printed something returns its output as a success. The
    // test precedes trimming, so a lone newline counts as output.
    if (ran->exit_code != 0 && out.empty() && err.empty())
        return failure(fmt::format("exit code {}", ran->exit_code));
    return format_shell_output(qorva_base::trim_end(out), qorva_base::trim_end(err));
}

} // namespace qorva_skills
