#pragma once
// The data home and the configuration paths below it.
//
//     auto home = qorva_config::config_home_dir();                  // the process environment
//     qorva_base::MapEnvironment env{{"QUORVEL_HOME", "/srv/q"}};
//     qorva_config::user_config_path(env);                          // "/srv/q/config.toml"
//
// Nothing here touches the file system but `browser_helper_dir`, which looks at the runtime
// directory's owner and mode: the paths are computed afresh on every call from the environment,
// so a change of a variable between two calls is seen by the second.

#include <qorva_base/env.hpp>

#include <filesystem>
#include <vector>
#include <optional>
#include <string>

namespace qorva_config {

/// The data home, the first of:
///   1. QUORVEL_HOME, taken as it is (the empty value too: then every path below is relative);
///   2. XDG_DATA_HOME joined with "quorvel-core" (an empty value gives "quorvel-core");
///   3. the user's data directory, HOME joined with ".local/share", joined with "quorvel-core";
///      when HOME is unset or empty, the account's home directory from the user database;
///   4. "quorvel-core/quorvel-core", relative to the working directory, when there is no home.
/// A variable whose value is not valid UTF-8 counts as unset.
[[nodiscard]] std::filesystem::path
config_home_dir(const qorva_base::Environment& env = qorva_base::process_environment());

/// The user's home directory: HOME when it is set, valid UTF-8 and not empty, else the account's
/// home directory from the user database; nothing when neither is known.
[[nodiscard]] std::optional<std::filesystem::path>
user_home_dir(const qorva_base::Environment& env = qorva_base::process_environment());

/// The program's own folder of the user's files that are not data (agents, channels, the cron
/// store, sign-in tokens, plugin signing keys): QUORVEL_HOME when it is set (taken as it is, as
/// for the data home), else the user's home joined with ".quorvel"; nothing without a home.
/// One rule for all of them: QUORVEL_HOME moves the data home and this folder together.
[[nodiscard]] std::optional<std::filesystem::path>
program_dir(const qorva_base::Environment& env = qorva_base::process_environment());

/// Where on-disk plugins live: QUORVEL_PLUGINS_DIR when it is set, valid UTF-8 and not empty,
/// else the data home joined with "plugins".
[[nodiscard]] std::filesystem::path
plugins_dir(const qorva_base::Environment& env = qorva_base::process_environment());

/// The plugins folder of earlier releases, XDG_DATA_HOME (else the home's ".local/share") joined
/// with "quorvel/plugins": still read when it exists, never written. Nothing without a home.
[[nodiscard]] std::optional<std::filesystem::path>
legacy_plugins_dir(const qorva_base::Environment& env = qorva_base::process_environment());

/// The data home joined with "config.toml".
[[nodiscard]] std::filesystem::path
user_config_path(const qorva_base::Environment& env = qorva_base::process_environment());

/// The data home joined with "sessions", as text: bytes of the path that are not valid UTF-8
/// become U+FFFD. The default of `[session]` `directory`.
[[nodiscard]] std::string
sessions_dir(const qorva_base::Environment& env = qorva_base::process_environment());

/// The data home joined with "credentials.toml", the file of the plain credentials backend.
[[nodiscard]] std::filesystem::path
credentials_path(const qorva_base::Environment& env = qorva_base::process_environment());

/// The browser helper's private folder: XDG_RUNTIME_DIR joined with "quorvel-browser" when
/// XDG_RUNTIME_DIR is an absolute folder of the user's that group and others cannot write; else
/// the home's ".quorvel-core/browser/runtime" (HOME when it is absolute, else the account's home
/// directory); "/tmp/quorvel-browser-<uid>" only without any home.
[[nodiscard]] std::filesystem::path
browser_helper_dir(const qorva_base::Environment& env = qorva_base::process_environment());

/// `browser_helper_dir` joined with "token": the secret the helper demands of every request.
[[nodiscard]] std::filesystem::path
browser_helper_token_path(const qorva_base::Environment& env = qorva_base::process_environment());

/// The folders of the program's private state: the data home and the per-user folder
/// (QUORVEL_HOME when set, and HOME joined with ".quorvel"), absolute ones only. Everything
/// the program creates in them is for the user alone (`qorva_base::set_private_roots_source`).
[[nodiscard]] std::vector<std::filesystem::path>
private_state_dirs(const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_config
