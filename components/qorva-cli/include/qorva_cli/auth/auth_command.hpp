#pragma once
// `quorvel-core auth list|add|remove`: provider keys in the `[providers.<slug>]` tables of the
// user `config.toml`, without the terminal UI.
//
//     auto done = qorva_cli::run_auth_command(AuthAdd{"groq", key, false}, path, print);
//     if (!done) fail("quorvel-core auth: " + done.error().display_chain());   // status 1
//
// `add` checks the key live against the provider first (unless asked not to): a rejected key
// never touches the file. Every write replaces the file atomically, readable by its owner only.

#include <qorva_cli/cli.hpp>

#include <qorva_base/env.hpp>
#include <qorva_base/error.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

namespace qorva_cli {

/// Runs one `auth` subcommand on the configuration file at `config_path`, writing its messages
/// to `out`. Key checks read their API bases from `env` (`<SLUG>_API_BASE`).
[[nodiscard]] std::expected<void, qorva_base::Error>
run_auth_command(const AuthCommand& command, const std::filesystem::path& config_path,
                 const std::function<void(std::string_view)>& out,
                 const qorva_base::Environment& env = qorva_base::process_environment());

/// `run_auth_command` on the user configuration file, messages on standard output.
[[nodiscard]] std::expected<void, qorva_base::Error> run_auth(const AuthCommand& command);

} // namespace qorva_cli
