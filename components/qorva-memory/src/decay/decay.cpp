#include <qorva_memory/decay/decay.hpp>

#include "store_time.hpp"

#include <qorva_base/log.hpp>
#include <qorva_memory/cdc/cdc.hpp>
#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/router/router.hpp>
#include <qorva_runtime/timer.hpp>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace qorva_memory {

namespace {

constexpr std::string_view log_target = "qorva_memory::decay";
constexpr double seconds_per_day = 86400.0;
constexpr double decay_divisor = -7.0;
constexpr double archive_age_days = 30.0;
/// The rows rescored in one transaction: one commit per row made a pass over tens of thousands
/// of episodes take seconds, and a few hundred keep another operation's wait for the connection
/// to a few milliseconds.
constexpr std::size_t rows_per_commit = 500;

struct ActiveRow {
    std::string id;
    std::int64_t ts = 0;
};

MemoryResult<std::vector<ActiveRow>> active_rows(const db::TierDb& tier_db, MemoryTier tier) {
    auto lock = tier_db.lock();
    auto stmt = db::Statement::prepare(
        lock.get(),
        "SELECT id, ts, decay_score FROM episodes WHERE tier = ?1 AND status = 'active'");
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    stmt->bind_text(1, tier_name(tier));
    std::vector<ActiveRow> rows;
    auto read = stmt->for_each_row([&](const db::Statement& row) {
        rows.push_back({row.column_text(0), row.column_int64(1)});
    });
    if (!read) return std::unexpected(MemoryError::db(read.error()));
    return rows;
}

MemoryResult<std::uint64_t> decay_tier(const PartitionRouter& router, const db::TierDb& tier_db,
                                       MemoryTier tier, std::int64_t now) {
    auto rows = active_rows(tier_db, tier);
    if (!rows) return std::unexpected(rows.error());
    std::uint64_t count = 0;
    struct Archived {
        std::string id;
        double score;
    };
    for (std::size_t start = 0; start < rows->size(); start += rows_per_commit) {
        const std::size_t end = std::min(rows->size(), start + rows_per_commit);
        std::vector<Archived> archived;
        {
            auto lock = tier_db.lock();
            sqlite3* conn = lock.get();
            auto fail = [conn](const DbError& error) {
                (void)db::exec(conn, "ROLLBACK");
                return std::unexpected(MemoryError::db(error));
            };
            if (auto begun = db::exec(conn, "BEGIN"); !begun) return std::unexpected(MemoryError::db(begun.error()));
            auto rescore = db::Statement::prepare(conn, "UPDATE episodes SET decay_score = ?1 WHERE id = ?2");
            if (!rescore) return fail(rescore.error());
            auto archive = db::Statement::prepare(
                conn, "UPDATE episodes SET decay_score = ?1, status = 'archived' WHERE id = ?2");
            if (!archive) return fail(archive.error());
            for (std::size_t i = start; i < end; ++i) {
                const ActiveRow& row = (*rows)[i];
                const std::int64_t age_seconds = now > row.ts ? now - row.ts : 0;
                const double age_days = static_cast<double>(age_seconds) / seconds_per_day;
                const double score = std::exp(age_days / decay_divisor);
                const bool archives = age_days >= archive_age_days;
                db::Statement& stmt = archives ? *archive : *rescore;
                stmt.reset();
                stmt.bind_double(1, score).bind_text(2, row.id);
                if (auto done = stmt.run(); !done) return fail(done.error());
                if (archives) archived.push_back({row.id, score});
            }
            if (auto committed = db::exec(conn, "COMMIT"); !committed) return fail(committed.error());
        }
        // The change records follow the commit, outside the connection's lock.
        for (const Archived& row : archived) {
            if (auto id = qorva_base::Uuid::parse(row.id)) {
                if (auto logged = cdc_episode_decay_archived(*router.cdc(), tier, *id, row.score); !logged)
                    return std::unexpected(logged.error());
            }
        }
        count += end - start;
    }
    return count;
}

} // namespace

MemoryResult<std::uint64_t> decay_pass(const PartitionRouter& router) {
    const std::int64_t now = unix_now(router.clock());
    const auto& databases = *router.databases();
    const std::pair<MemoryTier, db::SharedTierDb> tiers[] = {
        {MemoryTier::Session, databases.session()},
        {MemoryTier::Project, databases.project()},
        {MemoryTier::Global, databases.global()},
    };
    std::uint64_t total = 0;
    for (const auto& [tier, tier_db] : tiers) {
        if (!tier_db) continue;
        auto count = decay_tier(router, *tier_db, tier, now);
        if (!count) return std::unexpected(count.error());
        total += *count;
    }
    return total;
}

std::optional<qorva_runtime::JoinHandle<void>>
spawn_decay_scheduler(const TracedMemory& memory, std::chrono::seconds period,
                      qorva_runtime::Runtime& runtime) {
    auto router = partition_router_of(memory);
    if (!router) return std::nullopt;
    if (period <= std::chrono::seconds::zero()) {
        QLOG_WARN(log_target, "memory.decay_interval_secs is 0; decay scheduler not started");
        return std::nullopt;
    }
    // The timer counts in nanoseconds; a longer period than it holds would wrap around.
    const auto longest = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::nanoseconds::max());
    if (period > longest) period = longest;
    return runtime.spawn_blocking(
        [router = std::move(router), period](const qorva_runtime::CancelToken& token) {
            qorva_runtime::Interval interval(period);
            // The first tick is due at once; the first pass runs one period after the start.
            if (interval.tick(token) != qorva_runtime::WaitStatus::Elapsed) return;
            while (interval.tick(token) == qorva_runtime::WaitStatus::Elapsed) {
                if (auto pass = decay_pass(*router); !pass) {
                    QLOG_WARN(log_target, "decay scheduler tick failed; continuing",
                              {{"error", pass.error().display()}});
                }
            }
        });
}

} // namespace qorva_memory
