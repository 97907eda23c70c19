#pragma once
// The lock of the record of trusted projects: the session index's lock (its bounded wait, and a
// lock whose holder is gone or that is older than its age taken over), on the file beside
// `trusted-projects.json`.
//
//     auto done = qorva_config::record_project_trust(dir, qorva_cli::trust_record_lock());
//
// and the review that `trust` and the UI's question show before it.

#include <qorva_config/project_trust.hpp>

namespace qorva_cli {

[[nodiscard]] qorva_config::RecordLock trust_record_lock();

/// What trusting `project_root` turns on (`qorva_config::review_project_trust`), with the project
/// memory database its repository tracks (`qorva_memory::repository_tracked_project_database`),
/// which memory leaves alone until the project is trusted.
[[nodiscard]] std::expected<qorva_config::ProjectTrustReview, std::string>
review_trust(const std::filesystem::path& project_root);

} // namespace qorva_cli
