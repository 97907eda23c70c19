#pragma once
// The per-user secret that the browser helper demands of every request, kept in a 0600 file in
// a 0700 folder of the user's own (the runtime directory, else the home), never at a name in a
// shared folder that another user could make first, so that web pages and other users of the
// machine cannot drive the helper.
//
//     auto token = qorva_browser::load_or_create_helper_token();   // expected<string, string>
//     request.bearer_auth(*token);

#include <expected>
#include <filesystem>
#include <string>

namespace qorva_browser {

/// `qorva_config::browser_helper_dir` of this process's environment: $XDG_RUNTIME_DIR/quorvel-browser
/// when XDG_RUNTIME_DIR is an absolute folder of the user's that group and others cannot write;
/// else the home's `.quorvel-core/browser/runtime` (HOME, else the account's home directory);
/// /tmp/quorvel-browser-<uid> only without any home.
[[nodiscard]] std::filesystem::path helper_runtime_dir();
/// helper_runtime_dir() / "token", the file the protected-path list masks in the sandbox.
[[nodiscard]] std::filesystem::path helper_token_path();

/// Creates `dir` 0700 when missing; refuses a symlink, a non-directory or a directory of
/// another owner, and narrows a looser mode of our own to 0700.
[[nodiscard]] std::expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

/// The token in the file, or a new random one written there (0600) when the file is missing.
[[nodiscard]] std::expected<std::string, std::string> load_or_create_helper_token();

} // namespace qorva_browser
