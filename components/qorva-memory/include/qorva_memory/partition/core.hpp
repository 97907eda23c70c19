#pragma once
// P5, the user model: keyed JSON values about the person the agent works for, in the global
// database only; only the system caller writes them. And the session-end inference of four keys
// from the tools the session's turns called.
//
//     CorePartition core(databases, cdc);
//     auto entries = core.entries();                            // by key
//     auto pairs = qorva_memory::infer_core_user_model({{"Read", "Read"}, {"Bash"}});

#include <memory>
#include <qorva_json/value.hpp>
#include <qorva_base/clock.hpp>
#include <qorva_memory/cdc/cdc.hpp>
#include <qorva_memory/db/tier_db.hpp>
#include <qorva_memory/memory.hpp>
#include <string>
#include <utility>
#include <vector>

namespace qorva_memory {

class CorePartition {
public:
    CorePartition(std::shared_ptr<const db::TierDbSet> databases,
                  std::shared_ptr<const CdcWriter> cdc,
                  const qorva_base::Clock& clock = qorva_base::system_clock());

    /// Every entry by key; a stored value that is not JSON reads as null. Errors: `Db`.
    [[nodiscard]] MemoryResult<std::vector<UserModelEntry>> entries() const;
    /// Sets `key` (system caller only: anyone else gets AccessDenied "user_model write requires
    /// SystemToken") and appends the delta record with the old value (null when new). A value
    /// equal to the stored one writes nothing and appends no record.
    [[nodiscard]] MemoryResult<void> update(const std::string& key, const nlohmann::json& value,
                                            const CallerToken& caller) const;

private:
    std::shared_ptr<const db::TierDbSet> m_databases;
    std::shared_ptr<const CdcWriter> m_cdc;
    const qorva_base::Clock* m_clock;
};

/// One turn's tool names, in call order.
using TurnTools = std::vector<std::string>;

/// "preferences.tool_order" (most called first, ties by first turn), "tool_habits.recent_top5"
/// (weighted 3, 2, 1 for the last, second-last and older turns), "language.primary" "en" and
/// "working_hours.local_tz_window" {"end": "23:59", "start": "00:00"}; nothing without turns.
[[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>>
infer_core_user_model(const std::vector<TurnTools>& turns);

} // namespace qorva_memory
