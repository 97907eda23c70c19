/*
 * Stores procedures by tier, keeps success and failure counts for skills, and ranks procedures by
 * Thompson sampling. Recording an outcome finds or creates the skill's row in the Project tier,
 * raises its counters and logs the new values. Ranking draws one random number per procedure from
 * the Beta distribution that its alpha and beta describe, and sorts by the draws. A procedure with
 * few outcomes has widely spread draws and so still gets a turn at the top now and then.
 */
#include <qorva_memory/partition/procedural.hpp>

#include "store_time.hpp"

#include <qorva_memory/db/sqlite.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <numeric>

namespace qorva_memory {

namespace {

// Lets stored text that does not parse as an id, tier or status reach the caller as a database
// error.
MemoryError conversion_error(std::string text) {
    return MemoryError::db(DbError{20 /* SQLITE_MISMATCH */, std::move(text)});
}

} // namespace

ProceduralPartition::ProceduralPartition(std::shared_ptr<const db::TierDbSet> databases,
                                         std::shared_ptr<const CdcWriter> cdc,
                                         const qorva_base::Clock& clock)
    : m_databases(std::move(databases)), m_cdc(std::move(cdc)), m_clock(&clock) {}

// Lists the newest first, which record_outcome relies on. One row that cannot be converted fails
// the whole call, so a caller never takes a partial list for a complete one.
MemoryResult<std::vector<Procedure>> ProceduralPartition::query(MemoryTier tier) const {
    const auto tier_db = db::conn_to_read(*m_databases, tier);
    // A tier that is off this run has no procedures to list.
    if (!tier_db) return std::vector<Procedure>{};
    auto lock = tier_db->lock();
    auto stmt = db::Statement::prepare(
        lock.get(), "SELECT id, tier, ts, name, description, artifact, status, created_by, "
                    "thompson_alpha, thompson_beta, use_count, success_count FROM procedures "
                    "WHERE tier = ?1 ORDER BY ts DESC");
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    stmt->bind_text(1, tier_name(tier));
    std::vector<Procedure> out;
    // Stepped by hand, so that a bad row can return its own conversion error from inside the loop.
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(MemoryError::db(row.error()));
        if (!*row) break;
        auto id = qorva_base::Uuid::parse(stmt->column_text(0));
        if (!id) return std::unexpected(conversion_error(id.error().display()));
        auto row_tier = parse_tier(stmt->column_text(1));
        if (!row_tier) return std::unexpected(conversion_error(row_tier.error()));
        auto status = parse_procedure_status(stmt->column_text(6));
        if (!status) return std::unexpected(conversion_error(status.error()));
        Procedure p;
        p.id = *id;
        p.tier = *row_tier;
        p.ts = stmt->column_int64(2);
        p.name = stmt->column_text(3);
        p.description = stmt->column_text(4);
        p.artifact = stmt->column_text(5);
        p.status = *status;
        p.created_by = stmt->column_text(7);
        p.thompson_alpha = stmt->column_double(8);
        p.thompson_beta = stmt->column_double(9);
        p.use_count = stmt->column_int64(10);
        p.success_count = stmt->column_int64(11);
        out.push_back(std::move(p));
    }
    return out;
}

// A ts of 0 is replaced by the current time. The row is stored before the changelog is written, so
// an error from the changelog does not mean that nothing was stored.
MemoryResult<qorva_base::Uuid> ProceduralPartition::insert(Procedure procedure) const {
    if (procedure.ts == 0) procedure.ts = unix_now(*m_clock);
    const auto found = db::conn_for_tier(*m_databases, procedure.tier);
    if (!found) return std::unexpected(found.error());
    const auto& tier_db = *found;
    {
        auto lock = tier_db->lock();
        auto stmt = db::Statement::prepare(
            lock.get(), "INSERT OR REPLACE INTO procedures (id, tier, ts, name, description, "
                        "artifact, status, created_by, thompson_alpha, thompson_beta, use_count, "
                        "success_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
        if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
        stmt->bind_text(1, procedure.id.to_string())
            .bind_text(2, tier_name(procedure.tier))
            .bind_int64(3, procedure.ts)
            .bind_text(4, procedure.name)
            .bind_text(5, procedure.description)
            .bind_text(6, procedure.artifact)
            .bind_text(7, procedure_status_name(procedure.status))
            .bind_text(8, procedure.created_by)
            .bind_double(9, procedure.thompson_alpha)
            .bind_double(10, procedure.thompson_beta)
            .bind_int64(11, procedure.use_count)
            .bind_int64(12, procedure.success_count);
        if (auto done = stmt->run(); !done) return std::unexpected(MemoryError::db(done.error()));
    }
    if (auto logged = cdc_procedure_inserted(*m_cdc, procedure); !logged)
        return std::unexpected(logged.error());
    return procedure.id;
}

// Counts one use of a skill, creating its procedure on first use. With alpha and beta both at 1, a
// success makes them 2 and 1, a failure 1 and 2; use_count rises either way. A new skill gives two
// changelog entries, one from insert and one for the use.
MemoryResult<void> ProceduralPartition::record_outcome(std::string_view skill,
                                                       bool succeeded) const {
    const std::string name = fmt::format("skill:{}", skill);
    auto procedures = query(MemoryTier::Project);
    if (!procedures) return std::unexpected(procedures.error());
    std::optional<qorva_base::Uuid> id;
    for (const auto& p : *procedures) {
        // If several procedures share the name, the newest one is updated, because query sorts by
        // ts descending.
        if (p.name == name) {
            id = p.id;
            break;
        }
    }
    if (!id) {
        Procedure created;
        created.id = qorva_base::Uuid::new_v7(*m_clock);
        created.tier = MemoryTier::Project;
        created.name = name;
        created.description = fmt::format("Auto-created on first invocation of skill {}", skill);
        created.status = ProcedureStatus::Active;
        created.created_by = "skill_telemetry";
        auto inserted = insert(std::move(created));
        if (!inserted) return std::unexpected(inserted.error());
        id = *inserted;
    }
    const std::string id_text = id->to_string();
    double alpha = 0.0;
    double beta = 0.0;
    {
        // Locked only now, since query and insert above take the tier's lock themselves and have
        // released it by this point.
        const auto found = db::conn_for_tier(*m_databases, MemoryTier::Project);
        if (!found) return std::unexpected(found.error());
        auto lock = (*found)->lock();
        // The additions are done in SQL on the current row, so counts stored since the query above
        // are not overwritten with older values.
        auto update = db::Statement::prepare(
            lock.get(), "UPDATE procedures SET use_count = use_count + 1, success_count = "
                        "success_count + ?1, thompson_alpha = thompson_alpha + ?2, thompson_beta = "
                        "thompson_beta + ?3 WHERE id = ?4");
        if (!update) return std::unexpected(MemoryError::db(update.error()));
        update->bind_int64(1, succeeded ? 1 : 0)
            .bind_double(2, succeeded ? 1.0 : 0.0)
            .bind_double(3, succeeded ? 0.0 : 1.0)
            .bind_text(4, id_text);
        if (auto done = update->run(); !done) return std::unexpected(MemoryError::db(done.error()));
        // Read back under the same lock, so the changelog gets the totals this update produced. It
        // also catches a vanished row, because an UPDATE that matches nothing still succeeds.
        auto read = db::Statement::prepare(
            lock.get(), "SELECT thompson_alpha, thompson_beta FROM procedures WHERE id = ?1");
        if (!read) return std::unexpected(MemoryError::db(read.error()));
        read->bind_text(1, id_text);
        auto row = read->step();
        if (!row) return std::unexpected(MemoryError::db(row.error()));
        if (!*row) return std::unexpected(MemoryError::db(DbError{100, "Query returned no rows"}));
        alpha = read->column_double(0);
        beta = read->column_double(1);
    }
    return cdc_procedure_used(*m_cdc, MemoryTier::Project, *id, alpha, beta, succeeded);
}

// Fills the generator's large state from eight words of device output spread by seed_seq, instead
// of from a single 32-bit seed.
std::mt19937_64 seeded_generator() {
    std::random_device device;
    std::array<std::uint32_t, 8> seed{}; // 32 bytes
    for (auto& word : seed) word = device();
    std::seed_seq sequence(seed.begin(), seed.end());
    return std::mt19937_64(sequence);
}

// Returns a draw between 0 and 1. With alpha 3 and beta 1, draws of x = 1.5 and y = 0.5 give 1.5 /
// 2.0 = 0.75, which is also the mean for those shapes.
double sample_beta(std::mt19937_64& rng, double alpha, double beta) {
    // Written as a negated test so that NaN is caught too; gamma_distribution requires shapes
    // above zero.
    if (!(alpha > 0.0) || !(beta > 0.0)) return 0.5;
    // Beta(a, b) = X / (X + Y) with X ~ Gamma(a), Y ~ Gamma(b).
    std::gamma_distribution<double> x_dist(alpha, 1.0);
    std::gamma_distribution<double> y_dist(beta, 1.0);
    for (int attempt = 0; attempt < 16; ++attempt) {
        const double x = x_dist(rng);
        const double y = y_dist(rng);
        // Guards the division: a sum of zero would give NaN, which would break the ordering that
        // thompson_rank sorts by. Such a pair is drawn again, up to 16 times.
        if (x + y > 0.0 && std::isfinite(x + y)) return x / (x + y);
    }
    // Shapes so small that both draws underflow: the mass sits at the ends.
    return alpha >= beta ? 1.0 : 0.0;
}

// Returns at most limit procedures, best draw first; a limit of 0 gives none. The order changes
// from call to call as rng advances.
std::vector<Procedure> thompson_rank(std::vector<Procedure> procedures, std::size_t limit,
                                     std::mt19937_64& rng) {
    std::vector<std::pair<double, std::size_t>> draws;
    draws.reserve(procedures.size());
    // Each draw is made once and kept with its index. Drawing inside the comparison would give the
    // sort inconsistent answers.
    for (std::size_t i = 0; i < procedures.size(); ++i)
        draws.emplace_back(sample_beta(rng, procedures[i].thompson_alpha, procedures[i].thompson_beta), i);
    std::stable_sort(draws.begin(), draws.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<Procedure> ranked;
    // Each index occurs once in draws, so no procedure is moved from twice.
    for (std::size_t i = 0; i < draws.size() && ranked.size() < limit; ++i)
        ranked.push_back(std::move(procedures[draws[i].second]));
    return ranked;
}

} // namespace qorva_memory
