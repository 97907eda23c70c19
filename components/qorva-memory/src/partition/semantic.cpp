/*
 * Stores a fact in its tier's database and settles what becomes of the current fact with the same
 * subject and predicate. It embeds the text, reads that prior under the connection lock, picks a
 * decision, then writes the row, its vector index entry and any supersession in one transaction.
 * The change log follows after the commit. The id returned is the prior's when the prior wins, so
 * a caller cannot assume its own fact was stored.
 */
#include <qorva_memory/partition/semantic.hpp>

#include "store_time.hpp"

#include <qorva_base/utf8.hpp>
#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/retrieve/fact_index.hpp>

#include <sqlite3.h>

#include <optional>

namespace qorva_memory {

namespace {

struct Prior {
    std::string id;
    std::string object;
    double confidence = 0.0;
    std::int64_t rowid = 0;
};

// Insert and Coexist add a row and leave any prior current, Supersede adds a row and retires the
// prior, and PriorWins writes nothing.
enum class Decision { Insert, Supersede, Coexist, PriorWins };

MemoryError non_uuid_prior() {
    return MemoryError::text(MemoryError::Kind::Consolidation, "non-uuid prior fact id");
}

} // namespace

SemanticPartition::SemanticPartition(std::shared_ptr<const db::TierDbSet> databases,
                                     std::shared_ptr<const Embedder> embedder,
                                     std::shared_ptr<const CdcWriter> cdc,
                                     const qorva_base::Clock& clock,
                                     const qorva_base::Environment& env)
    : m_databases(std::move(databases)), m_embedder(std::move(embedder)), m_cdc(std::move(cdc)),
      m_clock(&clock), m_env(&env) {}

MemoryResult<qorva_base::Uuid> SemanticPartition::write_fact(Fact fact) const {
    // ts → embed → look up the current fact → decide → insert (and supersede) → change log.
    if (fact.ts == 0) fact.ts = unix_now(*m_clock);
    // Embedding runs before any lock is taken, so a slow embedder does not hold up other users of
    // the connection, and a failure leaves the store untouched.
    auto vector = m_embedder->embed(fact.subject + " " + fact.predicate + " " + fact.object);
    if (!vector) return std::unexpected(vector.error());
    const auto blob = encode_embedding(*vector);
    const auto found = db::conn_for_tier(*m_databases, fact.tier);
    if (!found) return std::unexpected(found.error());
    const auto& tier_db = *found;

    std::optional<Prior> prior;
    {
        auto lock = tier_db->lock();
        // Coexisting facts can leave several current rows for one subject and predicate; only the
        // one with the highest ts is compared, and only that one can be superseded.
        auto stmt = db::Statement::prepare(
            lock.get(), "SELECT id, object, confidence, rowid FROM facts WHERE tier = ?1 AND subject = ?2 "
                        "AND predicate = ?3 AND superseded_by IS NULL ORDER BY ts DESC LIMIT 1");
        if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
        stmt->bind_text(1, tier_name(fact.tier)).bind_text(2, fact.subject).bind_text(3, fact.predicate);
        auto row = stmt->step();
        if (!row) return std::unexpected(MemoryError::db(row.error()));
        if (*row)
            prior = Prior{stmt->column_text(0), stmt->column_text(1), stmt->column_double(2),
                          stmt->column_int64(3)};
    }

    Decision decision = Decision::Insert;
    // A repeat of the same object stays at Insert: it gets a row of its own and the earlier one
    // stays current.
    if (prior && prior->object != fact.object) {
        const auto contradiction = m_env->get("QUORVEL_CONTRADICTION");
        const bool weighed = contradiction && qorva_base::is_valid_utf8(*contradiction);
        // Unless the variable holds valid UTF-8, the new fact replaces the prior whatever their
        // confidences.
        if (!weighed) {
            decision = Decision::Supersede;
        } else {
            // A new confidence of 0.5 weighs 0.6: a prior at 0.55 is superseded; one at 0.65 is
            // less than 0.1 ahead, so both stay and the new one is stored at 0.4; one at 0.9 wins.
            const double weight = 1.2 * fact.confidence;
            if (weight > prior->confidence) {
                decision = Decision::Supersede;
            } else if (prior->confidence - weight < 0.1) {
                decision = Decision::Coexist;
                fact.confidence *= 0.8;
            } else {
                decision = Decision::PriorWins;
            }
        }
    }
    if (decision == Decision::PriorWins) {
        auto prior_id = qorva_base::Uuid::parse(prior->id);
        if (!prior_id) return std::unexpected(non_uuid_prior());
        return *prior_id;
    }

    const std::string id = fact.id.to_string();
    {
        auto lock = tier_db->lock();
        sqlite3* conn = lock.get();
        if (auto begun = db::exec(conn, "BEGIN DEFERRED"); !begun)
            return std::unexpected(MemoryError::db(begun.error()));
        // Failures after BEGIN leave through here, since the shared connection would otherwise
        // stay inside an open transaction.
        auto fail = [&](const DbError& error) {
            (void)db::exec(conn, "ROLLBACK");
            return std::unexpected(MemoryError::db(error));
        };
        auto insert = db::Statement::prepare(
            conn, "INSERT INTO facts (id, tier, ts, subject, predicate, object, confidence, "
                  "source_episode, superseded_by, embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                  "?8, NULL, ?9)");
        if (!insert) return fail(insert.error());
        insert->bind_text(1, id)
            .bind_text(2, tier_name(fact.tier))
            .bind_int64(3, fact.ts)
            .bind_text(4, fact.subject)
            .bind_text(5, fact.predicate)
            .bind_text(6, fact.object)
            .bind_double(7, fact.confidence)
            .bind_blob(9, blob);
        if (fact.source_episode)
            insert->bind_text(8, fact.source_episode->to_string());
        else
            insert->bind_null(8);
        // The new rowid has to be read before index_fact writes its own tables, because those
        // inserts can change what sqlite3_last_insert_rowid reports.
        if (auto done = insert->run(); !done) return fail(done.error());
        // The vector index follows the table in the same transaction.
        if (auto indexed = index_fact(conn, sqlite3_last_insert_rowid(conn), fact.tier, *vector);
            !indexed)
            return fail(indexed.error().db_error().value_or(DbError{}));
        if (decision == Decision::Supersede) {
            auto update =
                db::Statement::prepare(conn, "UPDATE facts SET superseded_by = ?1 WHERE id = ?2");
            if (!update) return fail(update.error());
            update->bind_text(1, id).bind_text(2, prior->id);
            if (auto done = update->run(); !done) return fail(done.error());
            // The index is keyed by rowid, not by fact id, which is why the lookup fetched both.
            if (auto dropped = unindex_fact(conn, prior->rowid, fact.tier); !dropped)
                return fail(dropped.error().db_error().value_or(DbError{}));
        }
        if (auto committed = db::exec(conn, "COMMIT"); !committed) return fail(committed.error());
    }
    // Logging waits for the commit so that no rolled-back fact is announced; an error from here on
    // is returned although the fact is already stored.
    if (auto logged = cdc_fact_inserted(*m_cdc, fact); !logged) return std::unexpected(logged.error());
    if (decision == Decision::Supersede) {
        auto prior_id = qorva_base::Uuid::parse(prior->id);
        if (!prior_id) return std::unexpected(non_uuid_prior());
        if (auto logged = cdc_fact_superseded(*m_cdc, fact.tier, *prior_id, fact.id); !logged)
            return std::unexpected(logged.error());
    }
    return fact.id;
}

} // namespace qorva_memory
