#pragma once
// Environments for the children that tools start for the model.
//
// Two steps. A tool first asks for a scrubbed copy of this program's environment: a short list
// of harmless names plus what the tool names itself, never a name that looks like a secret
// (provider keys, tokens, the vault passphrase):
//
//     qorva_sandbox::EnvPairs env = qorva_sandbox::build_scrubbed_env({});      // the Bash tool
//     qorva_sandbox::EnvPairs kube = qorva_sandbox::build_scrubbed_env({"KUBECONFIG"});
//
// That list goes into `SandboxPolicy::env`. The bubblewrap backend then builds the child's actual
// environment from it: a few system names copied from the parent, the caller's pairs, the
// private temporary directory, validated, de-duplicated and sorted by name:
//
//     auto pairs = qorva_sandbox::sandbox_child_env_pairs(policy.env, parent);
//     auto block = qorva_sandbox::sandbox_env_block(pairs);   // {"HOME=/home/u", "PATH=…", …}
//
// Every function here that reads "the environment" has an overload taking the parent's
// variables as an explicit list, so tests can be exact without touching the process.

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorva_sandbox {

/// One variable: (name, value).
using EnvPair = std::pair<std::string, std::string>;
/// Variables in order; a name may in principle repeat (later pairs win where it matters).
using EnvPairs = std::vector<EnvPair>;

/// This program's environment in the order the system lists it. Entries without "=" and
/// entries whose name or value is not valid UTF-8 are left out (a child never gets them).
[[nodiscard]] EnvPairs process_env_pairs();

/// The value of the first pair named exactly `name`; nothing when there is none.
[[nodiscard]] std::optional<std::string> find_env(const EnvPairs& env, std::string_view name);

/// True when a switch variable's value is "1", or "true" in any ASCII letter case. Unset,
/// empty, any other text and text that is not valid UTF-8 are false.
[[nodiscard]] bool env_switch_on(const std::optional<std::string>& value);

// ---- secret-name scrubbing -------------------------------------------------------------------

/// Names every child may get (compared with ASCII letter case folded): harmless system names,
/// and the variables that only say where an installed toolchain lies (Rust's, Go's, Java's,
/// Python's environments, nvm's), without which its commands are not found.
inline constexpr std::array<std::string_view, 34> passthrough_env_names{
    "PATH",
    "HOME",
    "USER",
    "LOGNAME",
    "LANG",
    "LANGUAGE",
    "LC_ALL",
    "LC_CTYPE",
    "TERM",
    "TZ",
    "TMPDIR",
    "TEMP",
    "TMP",
    "SHELL",
    "PWD",
    "COLUMNS",
    "LINES",
    "XDG_RUNTIME_DIR",
    "XDG_CACHE_HOME",
    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME",
    "SSL_CERT_FILE",
    "SSL_CERT_DIR",
    "CURL_CA_BUNDLE",
    "SYSTEMROOT",
    "RUSTUP_HOME",
    "CARGO_HOME",
    "GOPATH",
    "GOROOT",
    "JAVA_HOME",
    "VIRTUAL_ENV",
    "CONDA_PREFIX",
    "PYENV_ROOT",
    "NVM_DIR",
};

/// Substrings that make a name secret-looking, in the order tested (after ASCII upper-casing).
inline constexpr std::array<std::string_view, 12> secret_name_markers{
    "API_KEY",    "APIKEY",      "SECRET",     "TOKEN",      "PASSWORD",    "PASSWD",
    "PASSPHRASE", "PRIVATE_KEY", "ACCESS_KEY", "CREDENTIAL", "SESSION_KEY", "AUTH",
};

/// Every name that begins with this (after ASCII upper-casing) is secret: the credentials vault's
/// variables, its passphrase among them.
inline constexpr std::string_view vault_env_prefix = "QUORVEL_VAULT";

/// True when `name`, ASCII-upper-cased, begins with the vault prefix or contains one of the
/// markers anywhere (no word boundaries: AUTHOR and TOKENIZERS_PARALLELISM are secret too).
[[nodiscard]] bool is_secret_env_name(std::string_view name);

/// The pairs of `parent`, in order, whose name is not secret-looking and equals (ASCII case
/// folded) a pass-through name or one of `extra_names`. A secret-looking name is left out even
/// when it is among `extra_names`. Names and values are copied unchanged.
[[nodiscard]] EnvPairs build_scrubbed_env(std::span<const std::string_view> extra_names,
                                          const EnvPairs& parent);
/// The same over this program's environment, read now.
[[nodiscard]] EnvPairs build_scrubbed_env(std::span<const std::string_view> extra_names);

/// The pairs of `parent`, in order, kept when the name (ASCII case folded) is one of
/// `always_passed` (secret-looking or not); otherwise when it is not secret-looking and either a
/// pass-through name or begins with one of `prefixes` (ASCII case folded).
[[nodiscard]] EnvPairs
build_scrubbed_env_with_prefixes(std::span<const std::string_view> always_passed,
                                 std::span<const std::string_view> prefixes,
                                 const EnvPairs& parent);
/// The same over this program's environment, read now.
[[nodiscard]] EnvPairs
build_scrubbed_env_with_prefixes(std::span<const std::string_view> always_passed,
                                 std::span<const std::string_view> prefixes);

// ---- the child environment of the bubblewrap backend -----------------------------------------

/// System names the sandboxed child gets from the parent whatever the caller passes (exact
/// names: Linux environments are case-sensitive).
inline constexpr std::array<std::string_view, 11> inherited_env_names{
    "PATH",     "HOME",   "USER",     "LOGNAME", "SHELL", "LANG",
    "LANGUAGE", "LC_ALL", "LC_CTYPE", "TZ",      "TERM",
};

/// Names whose values may not hold a tab, a line feed or a carriage return.
inline constexpr std::array<std::string_view, 4> security_relevant_env_names{"PATH", "SHELL",
                                                                             "HOME", "TMPDIR"};

/// The sandbox's private temporary directory, as the child sees it.
inline constexpr std::string_view sandbox_temp_dir = "/tmp";
/// npm's cache and logs, in that directory: the home is read-only to the child, and npm writes
/// there even to install a local tarball.
inline constexpr std::string_view sandbox_npm_cache = "/tmp/.npm";

/// The child's pairs, in order: each inherited name that `parent` sets (to valid UTF-8); then
/// the caller's `policy_env`; then the private temporary directory: TMPDIR always, and TEMP and
/// TMP when one of the earlier pairs sets them, all to "/tmp", and npm_config_cache to
/// `sandbox_npm_cache`. These come last because the parent's folders are ones the child cannot
/// write.
[[nodiscard]] EnvPairs sandbox_child_env_pairs(const EnvPairs& policy_env, const EnvPairs& parent);

/// Validates `pairs` and turns them into the child's environment entries "NAME=value", sorted by
/// name in byte order, one per name (the last pair for a name wins). The first pair that breaks a
/// rule gives its text, and nothing may be started:
///   "env key is empty";
///   "env key {} contains '=' or a control character or NUL";
///   "env value for {} contains NUL";
///   "env value for security-relevant key {} contains a newline or tab";
/// where {} is the name in double quotes with escapes.
[[nodiscard]] std::expected<std::vector<std::string>, std::string>
sandbox_env_block(const EnvPairs& pairs);

/// True when a pair's value may be written to a trace log: its name, ASCII-upper-cased, is one
/// of the inherited names. Other values are logged only as their byte count.
[[nodiscard]] bool is_loggable_env_key(std::string_view name);

} // namespace qorva_sandbox
