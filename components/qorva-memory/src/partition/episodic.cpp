/*
 * Stores episodes with an embedding of their summary and finds them again by id across the tiers.
 * An insert fills in the time, computes the embedding, writes the row to the episode's own tier
 * and then records it in the changelog. A lookup walks the tiers in a fixed order, asks the access
 * policy before reading each one, and stops at the first tier that refuses or holds the episode.
 */
#include <qorva_memory/partition/episodic.hpp>

#include "store_time.hpp"

#include <qorva_json/writer.hpp>
#include <qorva_memory/db/sqlite.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace qorva_memory {

namespace {

// The order decides which copy wins if an id exists in more than one tier, and which refusal a
// caller meets first.
constexpr MemoryTier lookup_order[] = {MemoryTier::Project, MemoryTier::Global, MemoryTier::Session};

MemoryError not_found(std::string_view text) {
    return MemoryError::text(MemoryError::Kind::Consolidation, std::string(text));
}

} // namespace

// Facts that cannot be serialized are stored as an empty list, so they never make an episode's
// insert fail.
std::string atomic_facts_json(const std::vector<std::string>& facts) {
    try {
        return qorva_json::to_compact(nlohmann::json(facts));
    } catch (const std::exception&) {
        return "[]";
    }
}

// All or nothing: text that is not a JSON array, or an array with one item that is not a string,
// gives an empty list. For example, ["a", 1, "b"] yields no facts, not two.
std::vector<std::string> parse_atomic_facts(std::string_view text) {
    const auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    std::vector<std::string> facts;
    if (!value.is_array()) return facts;
    for (const auto& item : value) {
        if (!item.is_string()) return {};
        facts.push_back(item.get<std::string>());
    }
    return facts;
}

EpisodicPartition::EpisodicPartition(std::shared_ptr<const db::TierDbSet> databases,
                                     std::shared_ptr<const Embedder> embedder,
                                     std::shared_ptr<const CdcWriter> cdc,
                                     const qorva_base::Clock& clock)
    : m_databases(std::move(databases)), m_embedder(std::move(embedder)), m_cdc(std::move(cdc)),
      m_clock(&clock) {}

// A ts of 0 means not set and is replaced by the current time. If the changelog write fails, the
// caller gets an error although the row is already stored.
MemoryResult<qorva_base::Uuid> EpisodicPartition::insert(Episode episode) const {
    if (episode.ts == 0) episode.ts = unix_now(*m_clock);
    // Done before the tier is locked, so other users of the database do not wait for the embedder.
    // A failure here leaves nothing stored.
    auto vector = m_embedder->embed(episode.summary);
    if (!vector) return std::unexpected(vector.error());
    const auto found = db::conn_for_tier(*m_databases, episode.tier);
    if (!found) return std::unexpected(found.error());
    const auto& tier_db = *found;
    const std::string id = episode.id.to_string();
    const std::string facts = atomic_facts_json(episode.atomic_facts);
    // Encoded outside the lock as well, which leaves only the database work inside it.
    const auto blob = encode_embedding(*vector);
    {
        auto lock = tier_db->lock();
        auto stmt = db::Statement::prepare(
            lock.get(), "INSERT INTO episodes (id, tier, ts, episode_type, summary, atomic_facts, "
                        "source, source_product, session_id, project_root, decay_score, status, "
                        "embedding) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
        if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
        stmt->bind_text(1, id)
            .bind_text(2, tier_name(episode.tier))
            .bind_int64(3, episode.ts)
            .bind_text(4, episode.episode_type)
            .bind_text(5, episode.summary)
            .bind_text(6, facts)
            .bind_text(7, episode.source)
            .bind_text(8, episode.source_product)
            .bind_optional_text(9, episode.session_id)
            .bind_optional_text(10, episode.project_root)
            .bind_double(11, episode.decay_score)
            .bind_text(12, episode_status_name(episode.status))
            .bind_blob(13, blob);
        if (auto done = stmt->run(); !done) return std::unexpected(MemoryError::db(done.error()));
    }
    if (auto logged = cdc_episode_inserted(*m_cdc, episode); !logged)
        return std::unexpected(logged.error());
    return episode.id;
}

// On return, tier_label names the tier that answered: the one holding the episode, the one that
// refused access, or "-" when none had it. It is set on every path out, so the caller can use it
// for failures too.
MemoryResult<Episode> EpisodicPartition::get(const AccessPolicy& policy,
                                             const qorva_base::Uuid& id,
                                             const CallerToken& caller,
                                             std::string& tier_label) const {
    const std::string id_text = id.to_string();
    for (MemoryTier tier : lookup_order) {
        // A refusal ends the whole lookup; later tiers are not tried even if the caller could read
        // them. Tiers after a match are never checked, so an episode found in Project needs no
        // right to Global or Session.
        if (auto ok = policy.check_memory_read(caller, MemoryPartition::Episodic, tier); !ok) {
            tier_label = std::string(tier_name(tier));
            return std::unexpected(ok.error());
        }
        const auto tier_db = db::conn_to_read(*m_databases, tier);
        if (!tier_db) continue; // a tier that is off this run holds nothing to find
        // Lives for one pass of the loop, so no two tiers are locked at the same time.
        auto lock = tier_db->lock();
        auto stmt = db::Statement::prepare(
            lock.get(), "SELECT id, tier, ts, episode_type, summary, atomic_facts, source, "
                        "source_product, session_id, project_root, decay_score, status FROM "
                        "episodes WHERE id = ?1");
        if (!stmt) continue;
        stmt->bind_text(1, id_text);
        auto row = stmt->step();
        if (!row || !*row) continue; // not found or failed here: the next tier is tried
        auto parsed_id = qorva_base::Uuid::parse(stmt->column_text(0));
        auto parsed_tier = parse_tier(stmt->column_text(1));
        // A row whose id or tier cannot be parsed is treated as not found here, and the search
        // moves on.
        if (!parsed_id || !parsed_tier) continue;
        Episode episode;
        episode.id = *parsed_id;
        episode.tier = *parsed_tier;
        episode.ts = stmt->column_int64(2);
        episode.episode_type = stmt->column_text(3);
        episode.summary = stmt->column_text(4);
        episode.atomic_facts = parse_atomic_facts(stmt->column_text(5));
        episode.source = stmt->column_text(6);
        episode.source_product = stmt->column_text(7);
        episode.session_id = stmt->column_optional_text(8);
        episode.project_root = stmt->column_optional_text(9);
        episode.decay_score = stmt->column_double(10);
        // Any text other than "archived" reads as Active, so an unknown status does not make the
        // episode unreadable.
        episode.status = stmt->column_text(11) == "archived" ? EpisodeStatus::Archived
                                                            : EpisodeStatus::Active;
        tier_label = std::string(tier_name(tier));
        return episode;
    }
    tier_label.assign(1, '-'); // (assigning the literal trips a false -Wrestrict in g++ 12)
    return std::unexpected(not_found(fmt::format("episode {} not found in any tier", id_text)));
}

} // namespace qorva_memory
