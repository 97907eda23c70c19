#pragma once
// Whether the folders the program keeps the user's state in, and the configuration and
// credentials files in them, are the user's to trust before a run reads any of it.
//
//     if (auto safe = qorva_config::check_private_state(); !safe) return fail(safe.error());
//     // "the data home /srv/q cannot be used: /srv/q is owned by mallory (uid 1001) with mode
//     //  0777, not by you or root; ..."
//
// Checked (qorva_base::check_owned_path): the data home, the program's folder, and
// `config.toml` and `credentials.toml` in the data home. A configuration someone else may change
// could point the run's keys at his server or start his hooks as the user, so the run stops
// instead of going on without it. A data home of the user's own that group or others may read
// is narrowed to 0700. A missing folder whose nearest folder is a shared sticky one (a home under
// /tmp) is made now, 0700, so that no one else can make it first. For a run that writes state (a
// prompt, a session, a server, the scheduler), an existing data home the user cannot write into
// and enter (what one `sudo -E` run leaves) stops the run too, before any request: found out after
// the answer, the turn would be lost. Nothing is made to find out: it is an access check.

#include <qorva_base/env.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace qorva_config {

/// Whether the run about to start writes the user's state, or only reads it (`--help`,
/// `--version`, `--doctor`, `models list`).
enum class StateUse : std::uint8_t { Read = 0, Write = 1 };

/// The check above; the error is the one line to stop the run with.
[[nodiscard]] std::expected<void, std::string>
check_private_state(const qorva_base::Environment& env = qorva_base::process_environment(),
                    StateUse use = StateUse::Read);

} // namespace qorva_config
