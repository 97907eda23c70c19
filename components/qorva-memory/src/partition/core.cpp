/*
 * Keeps the user model, a table of JSON values by key in the global tier's database, and derives a
 * set of such entries from the tools used in recent turns. An update passes through a caller
 * check, a comparison with the stored value, the table write and then the changelog, in that
 * order. The inference touches no database: it returns pairs and leaves storing them to its
 * caller.
 */
#include <qorva_memory/partition/core.hpp>

#include "store_time.hpp"

#include <qorva_json/writer.hpp>
#include <qorva_memory/db/sqlite.hpp>

#include <algorithm>
#include <cstdint>
#include <map>

namespace qorva_memory {

namespace {

// Unparsable text becomes JSON null instead of an exception, so one damaged row does not stop the
// rest of the model from being read.
nlohmann::json parse_or_null(const std::string& text) {
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

} // namespace

CorePartition::CorePartition(std::shared_ptr<const db::TierDbSet> databases,
                             std::shared_ptr<const CdcWriter> cdc, const qorva_base::Clock& clock)
    : m_databases(std::move(databases)), m_cdc(std::move(cdc)), m_clock(&clock) {}

MemoryResult<std::vector<UserModelEntry>> CorePartition::entries() const {
    auto lock = m_databases->global()->lock();
    auto stmt = db::Statement::prepare(lock.get(),
                                       "SELECT key, value_json, ts FROM user_model ORDER BY key ASC");
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    std::vector<UserModelEntry> out;
    auto read = stmt->for_each_row([&](const db::Statement& row) {
        out.push_back({row.column_text(0), parse_or_null(row.column_text(1)), row.column_int64(2)});
    });
    if (!read) return std::unexpected(MemoryError::db(read.error()));
    return out;
}

// Only a System caller may write, and this is checked before the database is touched. If the
// changelog write at the end fails, its error is returned although the table already holds the new
// value.
MemoryResult<void> CorePartition::update(const std::string& key, const nlohmann::json& value,
                                         const CallerToken& caller) const {
    if (caller.kind() != CallerToken::Kind::System) {
        return std::unexpected(
            MemoryError::access_denied("core", "global", "user_model write requires SystemToken"));
    }
    const std::int64_t now = unix_now(*m_clock);
    const auto& global = m_databases->global();
    nlohmann::json old_value = nullptr;
    // Tells a missing key from a stored null, since old_value is null in both cases. Without it, a
    // first write of null would look like no change and never reach the table.
    bool stored = false;
    {
        auto lock = global->lock();
        auto stmt = db::Statement::prepare(lock.get(),
                                           "SELECT value_json FROM user_model WHERE key = ?1");
        if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
        stmt->bind_text(1, key);
        auto row = stmt->step();
        if (!row) return std::unexpected(MemoryError::db(row.error()));
        if (*row) {
            stored = true;
            old_value = parse_or_null(stmt->column_text(0));
        }
    }
    // A value the model already holds is no change: neither the table (whose time says when the
    // value was learned) nor the changelog, which lists what changed, is written.
    if (stored && old_value == value) return {};
    // Serialized before the second lock is taken, so a value that cannot be written as text leaves
    // the table and the changelog as they were.
    std::string text;
    try {
        text = qorva_json::to_compact(value);
    } catch (const std::exception& e) {
        return std::unexpected(MemoryError::text(MemoryError::Kind::Consolidation,
                                                 std::string("user_model serialize: ") + e.what()));
    }
    {
        auto lock = global->lock();
        auto stmt = db::Statement::prepare(
            lock.get(), "INSERT INTO user_model (key, value_json, ts) VALUES (?1, ?2, ?3) ON "
                        "CONFLICT(key) DO UPDATE SET value_json = excluded.value_json, ts = "
                        "excluded.ts");
        if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
        stmt->bind_text(1, key).bind_text(2, text).bind_int64(3, now);
        if (auto done = stmt->run(); !done) return std::unexpected(MemoryError::db(done.error()));
    }
    return cdc_user_model_delta(*m_cdc, key, old_value, value);
}

// Ranks tools twice, by plain count and by a score that favours the latest turns. For the turns
// [A, A], [B], [B] both counts are 2, so A leads the first list because it was used first; the
// scores are A = 1 + 1 = 2 and B = 2 + 3 = 5, so B leads the second. No turns give no entries at
// all.
std::vector<std::pair<std::string, nlohmann::json>>
infer_core_user_model(const std::vector<TurnTools>& turns) {
    if (turns.empty()) return {};
    struct Stats {
        std::uint64_t count = 0;
        std::size_t first_turn = 0;
        double score = 0.0;
    };
    std::map<std::string, Stats> stats;
    const std::size_t n = turns.size();
    for (std::size_t turn = 0; turn < n; ++turn) {
        // The last turn weighs 3, the one before it 2 and earlier ones 1. A single turn counts as
        // the last and weighs 3.
        const double weight = turn + 1 == n ? 3.0 : (turn + 2 == n ? 2.0 : 1.0);
        for (const auto& tool : turns[turn]) {
            auto [it, inserted] = stats.try_emplace(tool);
            if (inserted) it->second.first_turn = turn;
            it->second.count += 1;
            it->second.score += weight;
        }
    }
    // Pointers into the map stay valid because nothing is added to or removed from it after this
    // point.
    std::vector<const std::pair<const std::string, Stats>*> tools;
    for (const auto& entry : stats) tools.push_back(&entry);
    // Equal ranks go to the tool seen in the earlier turn. If that ties too, the stable sort keeps
    // the map's order, which is by name, so the same turns give the same list each time.
    auto top5 = [&](auto better) {
        auto order = tools;
        std::stable_sort(order.begin(), order.end(), [&](const auto* a, const auto* b) {
            if (better(a->second, b->second)) return true;
            if (better(b->second, a->second)) return false;
            return a->second.first_turn < b->second.first_turn;
        });
        nlohmann::json names = nlohmann::json::array();
        for (std::size_t i = 0; i < order.size() && i < 5; ++i) names.push_back(order[i]->first);
        return names;
    };
    // The last two entries are fixed and do not depend on the turns. The nested braces of the
    // final one become a JSON object, because each inner pair starts with a string.
    return {
        {"preferences.tool_order", top5([](const Stats& a, const Stats& b) { return a.count > b.count; })},
        {"tool_habits.recent_top5", top5([](const Stats& a, const Stats& b) { return a.score > b.score; })},
        {"language.primary", "en"},
        {"working_hours.local_tz_window", {{"start", "00:00"}, {"end", "23:59"}}},
    };
}

} // namespace qorva_memory
