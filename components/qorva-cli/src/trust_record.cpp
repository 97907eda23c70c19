#include <qorva_cli/trust_record.hpp>

#include <qorva_agent/session/store.hpp>

#include <memory>

namespace qorva_cli {

qorva_config::RecordLock trust_record_lock() {
    return [](const std::filesystem::path& lock_path) -> std::expected<std::shared_ptr<void>, std::string> {
        auto lock = qorva_agent::session::acquire_index_lock(lock_path);
        if (!lock) return std::unexpected(lock_path.string() + ": " + lock.error().display());
        return std::static_pointer_cast<void>(std::make_shared<qorva_agent::session::IndexLock>(std::move(*lock)));
    };
}

} // namespace qorva_cli
