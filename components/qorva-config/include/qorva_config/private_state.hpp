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
// /tmp) is made now, 0700, so that no one else can make it first.

#include <qorva_base/env.hpp>

#include <expected>
#include <string>

namespace qorva_config {

/// The check above; the error is the one line to stop the run with.
[[nodiscard]] std::expected<void, std::string>
check_private_state(const qorva_base::Environment& env = qorva_base::process_environment());

} // namespace qorva_config
