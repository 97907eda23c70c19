#pragma once
// The lock of the record of trusted projects: the session index's lock (its bounded wait, and a
// lock whose holder is gone or that is older than its age taken over), on the file beside
// `trusted-projects.json`.
//
//     auto done = qorva_config::record_project_trust(dir, qorva_cli::trust_record_lock());

#include <qorva_config/project_trust.hpp>

namespace qorva_cli {

[[nodiscard]] qorva_config::RecordLock trust_record_lock();

} // namespace qorva_cli
