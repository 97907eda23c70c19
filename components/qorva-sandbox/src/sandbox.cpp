/*
 * Keeps two process-wide stores, a replaceable source of protected paths and a list of notes for
 * the user, and builds streamed execution on top of the blocking `execute`. Each store is a
 * function-local static with its own mutex, so they never wait on each other. Notes are added by
 * one call and removed by the call that reads them, so each kept note is handed out once.
 * Streaming wraps the caller's callback in a line observer and reports the outcome as a closing
 * event, using the error texts defined here.
 */
#include <qorva_sandbox/sandbox.hpp>

#include <qorva_sandbox/home_view.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

namespace qorva_sandbox {

namespace {

struct ProtectedSource {
    std::mutex mutex;
    ProtectedPathsSource source;
};

ProtectedSource& protected_source() {
    static ProtectedSource holder;
    return holder;
}

} // namespace

void set_protected_paths_source(ProtectedPathsSource source) {
    auto& holder = protected_source();
    std::lock_guard lock(holder.mutex);
    holder.source = std::move(source);
}

std::vector<ProtectedPath> process_protected_paths() {
    // The source is copied under the lock and called after its release, so a slow source doesn't
    // block others and one that sets a new source doesn't deadlock.
    ProtectedPathsSource source;
    {
        auto& holder = protected_source();
        std::lock_guard lock(holder.mutex);
        source = holder.source;
    }
    if (!source) return {};
    return source();
}

namespace {

struct UserNotes {
    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, std::string>> kept;
};

UserNotes& user_notes() {
    static UserNotes holder;
    return holder;
}

} // namespace

void keep_user_notes(const std::filesystem::path& workspace, const std::vector<std::string>& notes) {
    auto& holder = user_notes();
    std::lock_guard lock(holder.mutex);
    for (const auto& note : notes) {
        // Only the text is compared, not the workspace: a note already waiting for one workspace
        // is dropped when offered for another. Once taken, the same text can be kept again.
        const bool known = std::any_of(holder.kept.begin(), holder.kept.end(),
                                       [&](const auto& kept) { return kept.second == note; });
        if (!known) holder.kept.emplace_back(workspace, note);
    }
}

std::vector<std::string> take_user_notes(const std::filesystem::path& workspace) {
    auto& holder = user_notes();
    std::lock_guard lock(holder.mutex);
    std::vector<std::string> out;
    // Moving the text out inside the predicate works because each element is tested once and
    // erased when it returns true. Notes come out in the order they were kept.
    std::erase_if(holder.kept, [&](auto& kept) {
        if (!path_at_or_below(kept.first, workspace)) return false;
        out.push_back(std::move(kept.second));
        return true;
    });
    return out;
}

std::string SandboxError::display() const {
    switch (m_kind) {
    case Kind::NotRequired:
        return "sandbox not required for this command (caller should bypass).";
    case Kind::PolicyUnsupported:
        return fmt::format("sandbox policy not supported by this backend: {}", m_detail);
    case Kind::ChildFailed:
        return fmt::format("sandbox child execution failed: {}", m_detail);
    case Kind::Timeout:
        return "sandbox child timed out";
    case Kind::DockerDisabled:
        return "docker backend disabled (feature `live-docker` off)";
    case Kind::DockerIo:
        return fmt::format("docker io: {}", m_detail);
    case Kind::PathNotAllowed:
        return fmt::format("path not on filesystem allowlist: {}", m_detail);
    case Kind::NetworkDenied:
        return fmt::format("network policy denied: {}", m_detail);
    case Kind::BudgetExceeded:
        return fmt::format("resource budget exceeded: {}", m_detail);
    case Kind::ManifestParse:
        return fmt::format("manifest parse: {}", m_detail);
    case Kind::Io:
        return fmt::format("io: {}", m_detail);
    case Kind::Abandoned:
        break;
    }
    // Reached for `Abandoned`, and for a value outside the enumeration.
    return "sandbox run abandoned by its caller";
}

std::expected<SandboxOutput, SandboxError>
SandboxBackend::execute_streaming(const SandboxPolicy& policy, SandboxCommand command,
                                  const RunBounds& bounds,
                                  const StreamEventCallback& on_event) const {
    // Captures by reference, so it must not outlive this call. Each line gets a newline appended:
    // "ok" is sent as three bytes.
    const OutputObserver forward = [&](OutputStream stream, std::string_view line) {
        std::string bytes;
        bytes.reserve(line.size() + 1);
        bytes.append(line);
        bytes.push_back('\n');
        if (stream == OutputStream::Stdout)
            on_event(StdoutEvent{std::move(bytes)});
        else
            on_event(StderrEvent{std::move(bytes)});
    };
    auto result = execute(policy, std::move(command), bounds, forward);
    // A failure sends its text as a stderr event and no exit event; an abandoned run sends
    // neither. The caller gets the result in every case.
    if (result) {
        on_event(ExitEvent{result->kind, result->exit_code});
    } else if (result.error().kind() != SandboxError::Kind::Abandoned) {
        on_event(StderrEvent{
            fmt::format("sandbox execute_streaming failed: {}", result.error().display())});
    }
    return result;
}

} // namespace qorva_sandbox
