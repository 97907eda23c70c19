#include <qorva_memory/consolidate/dream.hpp>

#include "store_time.hpp"

#include <qorva_base/log.hpp>
#include <qorva_base/text.hpp>
#include <qorva_memory/db/sqlite.hpp>
#include <qorva_memory/decay/decay.hpp>
#include <qorva_memory/kg/graph.hpp>
#include <qorva_memory/kg/schema.hpp>
#include <qorva_memory/partition/episodic.hpp>
#include <qorva_memory/partition/prefixspan.hpp>
#include <qorva_memory/router/router.hpp>

#include <fmt/format.h>

#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <map>

namespace qorva_memory {

namespace {

constexpr std::string_view log_target = "qorva_memory::consolidate";
constexpr std::size_t chunk_items = 20;
/// What one cycle mines and stages at most, so that a session end stays short however large the
/// memory has grown: the patterns mined (each one already staged costs an update), and the new
/// procedures written (the next cycle stages the next ones, the written ones being reinforced).
constexpr std::size_t max_mined_patterns = 2000;
constexpr std::size_t max_new_procedures = 100;
/// And the episodes whose score the decay step rewrites (the stalest first; the periodic pass
/// has no such limit).
constexpr std::size_t max_decay_writes = 4000;

/// The texts of the first column of every row (unreadable rows skipped; a failing step keeps the
/// rows read so far). Only a statement that cannot be prepared is an error.
template <class RowFn>
MemoryResult<void> each_row(const db::TierDb& tier_db, std::string_view sql, RowFn&& on_row) {
    auto lock = tier_db.lock();
    auto stmt = db::Statement::prepare(lock.get(), sql);
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    for (;;) {
        auto row = stmt->step();
        if (!row || !*row) return {};
        on_row(*stmt);
    }
}

Procedure staged(const PartitionRouter& router, std::string name, std::string description) {
    Procedure p;
    p.id = qorva_base::Uuid::new_v7(router.clock());
    p.tier = MemoryTier::Project;
    p.ts = unix_now(router.clock());
    p.name = std::move(name);
    p.description = std::move(description);
    p.status = ProcedureStatus::Staged;
    p.created_by = "evolution";
    return p;
}

/// Runs one update on `tier_db`; whether it changed a row.
MemoryResult<bool> update_one(const db::TierDb& tier_db, std::string_view sql,
                              const std::function<void(db::Statement&)>& bind) {
    auto lock = tier_db.lock();
    auto stmt = db::Statement::prepare(lock.get(), sql);
    if (!stmt) return std::unexpected(MemoryError::db(stmt.error()));
    bind(*stmt);
    if (auto done = stmt->run(); !done) return std::unexpected(MemoryError::db(done.error()));
    return sqlite3_changes(lock.get()) > 0;
}

/// A fact the cycle derived again, while the same one (tier, subject, predicate and object) is
/// stored, current or superseded: that one is reinforced (its time now, its confidence the higher
/// of the two; a current one before a superseded one) instead of a second copy written, and which
/// fact is current stays as it was. Episodes that state several preferences on one subject
/// derive each of them at every cycle: written again, each would supersede the last. False when
/// there is no such fact.
MemoryResult<bool> reinforce_fact(const db::TierDb& tier_db, const Fact& fact) {
    return update_one(tier_db,
                      "UPDATE facts SET ts = ?1, confidence = max(confidence, ?2) WHERE rowid = "
                      "(SELECT rowid FROM facts WHERE tier = ?3 AND subject = ?4 AND predicate = "
                      "?5 AND object = ?6 ORDER BY superseded_by IS NULL DESC, ts DESC LIMIT 1)",
                      [&](db::Statement& stmt) {
                          stmt.bind_int64(1, fact.ts)
                              .bind_double(2, fact.confidence)
                              .bind_text(3, tier_name(fact.tier))
                              .bind_text(4, fact.subject)
                              .bind_text(5, fact.predicate)
                              .bind_text(6, fact.object);
                      });
}

/// A procedure the cycle crystallised again, while one of the same name is in the tier: that
/// one is reinforced (its time now; while it is still staged, the new description with the new
/// counts) and keeps its status and counters, whatever the user made of it. False when there is
/// none.
MemoryResult<bool> reinforce_procedure(const db::TierDb& tier_db, const Procedure& procedure) {
    return update_one(tier_db,
                      "UPDATE procedures SET ts = ?1, description = CASE WHEN status = 'staged' "
                      "THEN ?2 ELSE description END WHERE tier = ?3 AND name = ?4",
                      [&](db::Statement& stmt) {
                          stmt.bind_int64(1, procedure.ts)
                              .bind_text(2, procedure.description)
                              .bind_text(3, tier_name(procedure.tier))
                              .bind_text(4, procedure.name);
                      });
}

/// Stages `procedure` unless one of its name is there already (reinforced instead); whether it
/// was written.
MemoryResult<bool> stage_once(const PartitionRouter& router, const db::TierDb& project,
                              Procedure procedure) {
    auto reinforced = reinforce_procedure(project, procedure);
    if (!reinforced) return std::unexpected(reinforced.error());
    if (*reinforced) return false;
    auto written = router.procedural()->insert(std::move(procedure));
    if (!written) return std::unexpected(written.error());
    return true;
}

MemoryResult<std::uint64_t> write_summaries(const PartitionRouter& router) {
    const auto items = router.working()->snapshot();
    std::uint64_t written = 0;
    for (std::size_t start = 0; start < items.size(); start += chunk_items) {
        const std::vector<WorkingItem> chunk(
            items.begin() + static_cast<std::ptrdiff_t>(start),
            items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), start + chunk_items)));
        Episode episode;
        episode.id = qorva_base::Uuid::new_v7(router.clock());
        episode.tier = MemoryTier::Project;
        episode.ts = unix_now(router.clock());
        episode.episode_type = "session_summary";
        episode.summary = summarize_working_items(chunk);
        episode.source = "consolidate";
        episode.source_product = "qorva-consolidate";
        if (auto id = router.episodic()->insert(std::move(episode)); !id)
            return std::unexpected(id.error());
        ++written;
    }
    return written;
}

MemoryResult<std::uint64_t> extract_preferences(const PartitionRouter& router,
                                                const db::TierDb& project) {
    std::vector<std::string> summaries;
    if (auto read = each_row(project,
                             "SELECT summary FROM episodes WHERE tier = 'project' AND status = "
                             "'active' ORDER BY ts DESC LIMIT 50",
                             [&](const db::Statement& s) { summaries.push_back(s.column_text(0)); });
        !read)
        return std::unexpected(read.error());
    std::uint64_t accepted = 0;
    for (const auto& summary : summaries) {
        auto preference = parse_preference(summary);
        if (!preference) continue;
        Fact fact;
        fact.id = qorva_base::Uuid::new_v7(router.clock());
        fact.tier = MemoryTier::Project;
        fact.ts = unix_now(router.clock());
        fact.subject = preference->subject;
        fact.predicate = preference->predicate;
        fact.object = preference->object;
        fact.confidence = preference->confidence;
        auto reinforced = reinforce_fact(project, fact);
        if (!reinforced) return std::unexpected(reinforced.error());
        if (*reinforced) continue;
        if (auto written = router.semantic()->write_fact(std::move(fact)); !written)
            return std::unexpected(written.error());
        ++accepted;
    }
    return accepted;
}

MemoryResult<std::uint64_t> stage_procedures(const PartitionRouter& router,
                                             const db::TierDb& project) {
    std::vector<std::pair<std::string, std::int64_t>> types;
    if (auto read = each_row(project,
                             "SELECT episode_type, COUNT(*) AS c FROM episodes WHERE tier = "
                             "'project' AND status = 'active' GROUP BY episode_type HAVING c >= 3",
                             [&](const db::Statement& s) {
                                 types.emplace_back(s.column_text(0), s.column_int64(1));
                             });
        !read)
        return std::unexpected(read.error());
    std::uint64_t staged_count = 0;
    for (const auto& [type, count] : types) {
        if (type == "session_summary" || type == "legacy_yaml") continue;
        auto written = stage_once(
            router, project,
            staged(router, fmt::format("pattern:{}", type),
                   fmt::format("auto-crystallized from {} episodes of type {}", count, type)));
        if (!written) return std::unexpected(written.error());
        if (*written) ++staged_count;
    }

    std::map<std::string, std::vector<std::string>> sessions;
    if (auto read = each_row(
            project,
            "SELECT session_id, atomic_facts FROM episodes WHERE tier = 'project' AND status = "
            "'active' AND session_id IS NOT NULL ORDER BY ts ASC LIMIT 500",
            [&](const db::Statement& s) {
                auto& sequence = sessions[s.column_text(0)];
                for (const auto& fact : parse_atomic_facts(s.column_text(1))) {
                    if (!fact.starts_with("tool:")) continue;
                    const auto words = qorva_base::split_whitespace(std::string_view(fact).substr(5));
                    if (!words.empty()) sequence.emplace_back(words.front());
                }
            });
        !read)
        return std::unexpected(read.error());
    std::vector<LabeledSequence> sequences;
    for (auto& [id, items] : sessions) {
        if (!items.empty()) sequences.push_back({id, std::move(items)});
    }
    // Only patterns of three sessions or more are staged: mining stops at that support (a
    // pattern's prefixes are as frequent as it is, so the same patterns come out), and after
    // `max_mined_patterns` of them.
    std::size_t new_procedures = 0;
    for (const auto& pattern : prefixspan_mine({10, 3, max_mined_patterns}, sequences)) {
        if (new_procedures == max_new_procedures) {
            QLOG_DEBUG(log_target, "dream cycle: staging limit reached; the next cycle stages the rest",
                       {{"limit", max_new_procedures}});
            break;
        }
        std::string name = "seq:";
        for (std::size_t i = 0; i < pattern.items.size(); ++i) {
            if (i > 0) name += "\u2192";
            name += pattern.items[i];
        }
        auto written = stage_once(
            router, project,
            staged(router, std::move(name),
                   fmt::format("auto-mined by PrefixSpan: support={} confidence={:.3f}",
                               pattern.support, pattern.confidence)));
        if (!written) return std::unexpected(written.error());
        if (*written) {
            ++staged_count;
            ++new_procedures;
        }
    }
    return staged_count;
}

std::uint64_t infer_kg(const PartitionRouter& router) {
    if (!kg_enabled(router.environment())) return 0;
    const auto session = router.databases()->session();
    if (!session) return 0;
    auto lock = session->lock();
    auto outcome = infer_kg_transitive(lock.get());
    if (!outcome) {
        QLOG_WARN(log_target, "dream cycle: infer_kg failed", {{"error", outcome.error().display()}});
        return 0;
    }
    return outcome->added;
}

} // namespace

std::string first_words(std::string_view text, std::size_t n) {
    std::string out;
    std::size_t taken = 0;
    for (std::string_view word : qorva_base::split_whitespace(text)) {
        if (taken == n) break;
        if (taken > 0) out += ' ';
        out += word;
        ++taken;
    }
    return out;
}

std::string summarize_working_items(const std::vector<WorkingItem>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto& item = items[i];
        if (i > 0) out += "; ";
        switch (item.kind) {
        case WorkingItem::Kind::Turn:
            out += fmt::format("{}: {}", item.label, first_words(item.body, 12));
            break;
        case WorkingItem::Kind::Tool:
            out += fmt::format("tool:{} {}", item.label, first_words(item.body, 8));
            break;
        case WorkingItem::Kind::Bookmark:
            out += fmt::format("bookmark: {}", first_words(item.body, 8));
            break;
        }
    }
    return out;
}

std::optional<Preference> parse_preference(std::string_view summary) {
    const std::string lowered = qorva_base::to_lowercase(summary);
    std::string_view rest = lowered;
    Preference preference{"user", "", "", 0.0};
    if (rest.starts_with("user prefers ")) {
        preference.predicate = "prefers";
        preference.confidence = 0.8;
        rest.remove_prefix(13);
    } else if (rest.starts_with("user wants ")) {
        preference.predicate = "wants";
        preference.confidence = 0.7;
        rest.remove_prefix(11);
    } else {
        return std::nullopt;
    }
    rest = qorva_base::trim(rest);
    while (rest.ends_with('.')) rest.remove_suffix(1);
    if (rest.empty()) return std::nullopt;
    std::string object(rest);
    for (char& c : object)
        if (c == ' ') c = '-';
    preference.object = std::move(object);
    return preference;
}

MemoryResult<DreamReport> dream_cycle(const PartitionRouter& router) {
    const auto start = router.clock().now_steady();
    DreamReport report;
    // The first three steps write the project tier: one that is off this run (its database
    // cannot be opened) takes nothing and has nothing to read. The rest goes on.
    if (const auto project = db::conn_for_tier(*router.databases(), MemoryTier::Project)) {
        auto summaries = write_summaries(router);
        if (!summaries) return std::unexpected(summaries.error());
        report.summaries_written = *summaries;
        auto facts = extract_preferences(router, **project);
        if (!facts) return std::unexpected(facts.error());
        report.facts_extracted = *facts;
        auto procedures = stage_procedures(router, **project);
        if (!procedures) return std::unexpected(procedures.error());
        report.procedures_staged = *procedures;
    }
    report.kg_edges_inferred = infer_kg(router);
    auto rescored = decay_pass(router, max_decay_writes);
    if (!rescored) return std::unexpected(rescored.error());
    report.episodes_rescored = *rescored;
    const auto end = router.clock().now_steady();
    report.duration_ms = end < start ? 0
                                     : static_cast<std::uint64_t>(
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               end - start)
                                               .count());
    return report;
}

} // namespace qorva_memory
