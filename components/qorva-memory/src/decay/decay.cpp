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

/// How far a stored score may be from the one its age gives (relative to the new one) and still
/// be left as it is: every update of an episode moves its full-text entries too (the table's
/// update trigger), which made rewriting an unchanged score the costliest part of a pass.
constexpr double score_tolerance = 0.01;

struct ActiveRow {
    std::string id;
    std::int64_t ts = 0;
    double stored = 0.0;
};

/// One row's new score, and whether it is to be written.
struct Rescore {
    const ActiveRow* row = nullptr;
    double score = 0.0;
    bool archive = false;
    double staleness = 0.0; ///< how far the stored score is off, relative to the new one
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
        rows.push_back({row.column_text(0), row.column_int64(1), row.column_double(2)});
    });
    if (!read) return std::unexpected(MemoryError::db(read.error()));
    return rows;
}

/// The rows of `rows` whose stored score is off by more than the tolerance (or that are
/// archived now), at most `budget` of them: archived ones first, then the stalest. `current`
/// counts the rows whose stored score stands.
std::vector<Rescore> rows_to_write(const std::vector<ActiveRow>& rows, std::int64_t now, std::size_t budget,
                                   std::uint64_t& current) {
    std::vector<Rescore> out;
    for (const ActiveRow& row : rows) {
        const std::int64_t age_seconds = now > row.ts ? now - row.ts : 0;
        const double age_days = static_cast<double>(age_seconds) / seconds_per_day;
        Rescore rescore{&row, std::exp(age_days / decay_divisor), age_days >= archive_age_days, 0.0};
        rescore.staleness = std::abs(row.stored - rescore.score) / rescore.score;
        // A NaN stored score fails the comparison and is written.
        if (!rescore.archive && rescore.staleness <= score_tolerance) {
            ++current;
            continue;
        }
        out.push_back(rescore);
    }
    if (out.size() > budget) {
        const auto first = [](const Rescore& a, const Rescore& b) {
            if (a.archive != b.archive) return a.archive;
            return a.staleness > b.staleness;
        };
        std::partial_sort(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(budget), out.end(), first);
        out.resize(budget);
        // In the order read, as a pass without a limit writes them.
        std::sort(out.begin(), out.end(), [](const Rescore& a, const Rescore& b) { return a.row < b.row; });
    }
    return out;
}

MemoryResult<std::uint64_t> decay_tier(const PartitionRouter& router, const db::TierDb& tier_db,
                                       MemoryTier tier, std::int64_t now, std::size_t& budget) {
    auto rows = active_rows(tier_db, tier);
    if (!rows) return std::unexpected(rows.error());
    std::uint64_t count = 0;
    const std::vector<Rescore> writes = rows_to_write(*rows, now, budget, count);
    budget -= writes.size();
    for (std::size_t start = 0; start < writes.size(); start += rows_per_commit) {
        const std::size_t end = std::min(writes.size(), start + rows_per_commit);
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
                db::Statement& stmt = writes[i].archive ? *archive : *rescore;
                stmt.reset();
                stmt.bind_double(1, writes[i].score).bind_text(2, writes[i].row->id);
                if (auto done = stmt.run(); !done) return fail(done.error());
            }
            if (auto committed = db::exec(conn, "COMMIT"); !committed) return fail(committed.error());
        }
        // The change records follow the commit, outside the connection's lock.
        for (std::size_t i = start; i < end; ++i) {
            if (!writes[i].archive) continue;
            if (auto id = qorva_base::Uuid::parse(writes[i].row->id)) {
                if (auto logged = cdc_episode_decay_archived(*router.cdc(), tier, *id, writes[i].score); !logged)
                    return std::unexpected(logged.error());
            }
        }
        count += end - start;
    }
    return count;
}

} // namespace

MemoryResult<std::uint64_t> decay_pass(const PartitionRouter& router, std::size_t max_writes) {
    const std::int64_t now = unix_now(router.clock());
    const auto& databases = *router.databases();
    const std::pair<MemoryTier, db::SharedTierDb> tiers[] = {
        {MemoryTier::Session, databases.session()},
        // A read-only session's project records are a snapshot nothing writes.
        {MemoryTier::Project, databases.project_writes_refused() ? nullptr : databases.project()},
        {MemoryTier::Global, databases.global()},
    };
    std::uint64_t total = 0;
    for (const auto& [tier, tier_db] : tiers) {
        if (!tier_db) continue;
        auto count = decay_tier(router, *tier_db, tier, now, max_writes);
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
