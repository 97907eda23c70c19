#pragma once
// The starting configuration that `--init-config` writes for a new user: every section most
// users need, a few settings active and the rest commented out.
//
//     auto done = qorva_config::init_config_file();   // "Config created: /…/config.toml" on stderr

#include <qorva_base/env.hpp>

#include <expected>
#include <functional>
#include <string_view>
#include <system_error>

namespace qorva_config {

/// The template: 141 lines, each ending in a line feed.
[[nodiscard]] std::string_view default_config_template();

/// Writes the template to `user_config_path(env)` unless something (a file or a directory) is
/// already there. Prints "Config already exists: <path>" or "Config created: <path>" through
/// `print` (a line to standard error when empty). The data home is created 0700 when missing,
/// the file 0600 (users add their keys to it).
/// Errors: the operating system's error of creating the directory or writing the file.
[[nodiscard]] std::expected<void, std::error_code>
init_config_file(const qorva_base::Environment& env = qorva_base::process_environment(),
                 const std::function<void(std::string_view)>& print = {});

} // namespace qorva_config
