#pragma once
// The check that every file-touching tool applies to a path named by the model, before it opens
// anything.
//
//     qorva_tools::PathGuard guard({.denied_files = qorva_tools::credential_files(storage, env)});
//     auto path = guard.check(input_path);             // expected<std::filesystem::path, …>
//     if (!path)
//         return ToolOutput::error("Refused to read " + input_path + ": " +
//         path.error().display());
//     read(*path);                                     // always the normalised path
//
// Accepted are absolute paths without NUL and without `..` components. They come back normalised
// (`.` and repeated separators dropped). Refused are paths that lead, directly, through an
// existing link anywhere along them, or through a chain of up to 8 links at their end, into
// system credential stores, private keys, the user's cloud and package-manager credentials, the
// program's own credential files (the fixed names, and the actual paths of this installation's
// plain and encrypted credential files given at construction) or its scheduled-job directory.
//
// The guard keeps no state between calls and may be used from any number of threads. It reads
// the environment (`QUORVEL_HOME`, `HOME`) and resolves paths on every call, so a change of the
// data directory is seen at once.

#include <qorva_base/env.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_config {
struct CredentialsStorageConfig;
} // namespace qorva_config

namespace qorva_tools {

/// Why `PathGuard::check` refused a path. Each kind carries one path, shown in its debug form
/// (between double quotes, with `\"`, `\\`, `\t`, `\r`, `\n` and `\u{…}` escapes).
class PathGuardError {
public:
    enum class Kind {
        NotAbsolute, ///< "path must be absolute: {input}"
        NullByte,    ///< "path contains null byte: {input}"
        Traversal,   ///< "path contains traversal (..): {input}"
        Denied,      ///< "path targets a denied system location: {the path that matched}"
    };

    PathGuardError(Kind kind, std::string path) : m_kind(kind), m_path(std::move(path)) {}

    [[nodiscard]] Kind kind() const { return m_kind; }
    /// The carried path as text.
    [[nodiscard]] const std::string& path() const { return m_path; }
    [[nodiscard]] std::string display() const;

    friend bool operator==(const PathGuardError&, const PathGuardError&) = default;

private:
    Kind m_kind;
    std::string m_path;
};

/// What the bootstrap tells the guard about this installation.
struct PathGuardOptions {
    /// Files denied besides the fixed rules, as configured (a relative path counts from the
    /// current directory): the plain credentials file, the encrypted credentials file and its
    /// key-parameter file. Each is denied at its own path and at its resolved path, together with
    /// every path whose text begins with either (backups such as "credentials.toml.bak").
    std::vector<std::filesystem::path> denied_files;
    /// Where `QUORVEL_HOME` and `HOME` are read for the cron rule; the process environment when
    /// null. Must outlive the guard.
    const qorva_base::Environment* environment = nullptr;
};

/// The deny rules as they stand at one moment: the fixed prefixes and fragments, the resolved
/// cron directories and the resolved denied files. Built by `PathGuard::rules` for checking many
/// paths at once (a listing of search results) without resolving anything per path.
class DenyRules {
public:
    /// True when a normalised absolute path is denied (rules only, no link is followed).
    [[nodiscard]] bool denies(const std::filesystem::path& path) const;

private:
    friend class PathGuard;
    std::vector<std::string> m_cron_dirs;    // normalised; denied at and below
    std::vector<std::string> m_denied_files; // normalised; denied as text prefixes
};

class PathGuard {
public:
    /// The fixed rules and the cron rule over the process environment, no extra files.
    PathGuard();
    explicit PathGuard(PathGuardOptions options);

    /// The normalised form of `path`, or why it is refused. Steps, the first refusal winning:
    /// NUL, not absolute, a `..` component, the normalised path denied, the path through its
    /// nearest existing ancestor resolved and denied, the end of a link chain (at most 8 hops,
    /// dangling links included) denied. File-system errors only end the step they occur in.
    [[nodiscard]] std::expected<std::filesystem::path, PathGuardError>
    check(std::string_view path) const;

    /// Rules a (prefixes), b (fragments), c (cron directory) and the denied files, on `path` as
    /// it is.
    [[nodiscard]] bool is_denied(const std::filesystem::path& path) const;

    /// A snapshot of the rules for many checks.
    [[nodiscard]] DenyRules rules() const;

    [[nodiscard]] const std::vector<std::filesystem::path>& denied_files() const {
        return m_options.denied_files;
    }

private:
    PathGuardOptions m_options;
};

/// The guard with the fixed rules only (what `PathGuard()` builds), shared.
[[nodiscard]] const PathGuard& default_path_guard();
/// `default_path_guard().check(path)`.
[[nodiscard]] std::expected<std::filesystem::path, PathGuardError>
guard_tool_path(std::string_view path);
/// `default_path_guard().is_denied(path)`.
[[nodiscard]] bool is_denied_path(const std::filesystem::path& path);

/// The purely textual normalisation: the root kept, `.` dropped, `..` removing the last
/// component added (nothing at the root or at the start of a relative path), repeated and
/// trailing separators gone. No file-system access.
[[nodiscard]] std::filesystem::path normalize_lexically(const std::filesystem::path& path);

/// The credential files of this installation for `PathGuardOptions::denied_files`: the plain
/// credentials file of the data home (`qorva_config::credentials_path`), and, when the
/// configured backend is the encrypted file, its cipher and key-parameter files as configured.
[[nodiscard]] std::vector<std::filesystem::path>
credential_files(const qorva_config::CredentialsStorageConfig& storage,
                 const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_tools
