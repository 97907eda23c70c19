/*
 * Supplies the project trust code with a file lock, and adds to a trust review the memory database
 * that the repository tracks.
 */
#include <qorva_cli/trust_record.hpp>

#include <qorva_agent/session/store.hpp>
#include <qorva_memory/router/router.hpp>

#include <memory>

namespace qorva_cli {

qorva_config::RecordLock trust_record_lock() {
    return [](const std::filesystem::path& lock_path) -> std::expected<std::shared_ptr<void>, std::string> {
        auto lock = qorva_agent::session::acquire_index_lock(lock_path);
        if (!lock) return std::unexpected(lock_path.string() + ": " + lock.error().display());
        // The void pointer still destroys a real IndexLock, when its last copy goes.
        return std::static_pointer_cast<void>(std::make_shared<qorva_agent::session::IndexLock>(std::move(*lock)));
    };
}

std::expected<qorva_config::ProjectTrustReview, std::string> review_trust(const std::filesystem::path& project_root) {
    auto review = qorva_config::review_project_trust(project_root);
    if (!review) return review;
    // Compares path text only: /p/a/db under folder /p becomes a/db.
    if (auto tracked = qorva_memory::repository_tracked_project_database(review->folder))
        review->tracked_memory = tracked->lexically_relative(review->folder);
    return review;
}

} // namespace qorva_cli
