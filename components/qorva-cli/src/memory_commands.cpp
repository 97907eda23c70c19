/*
 * Serves two commands over the memory of the project in the current directory: one moves a
 * procedure from one status to another, the other prints what memory holds for a session. Both
 * resolve the working directory first and open the partitioned store from it, and both hand a
 * failure back as an error that the caller has to show. The status change is a read, check and
 * write of one whole record, while the listing goes through the tiers and prints section by
 * section, so a late failure leaves the earlier sections already written.
 */
#include <qorva_cli/memory_commands.hpp>

#include <qorva_json/writer.hpp>
#include <qorva_memory/listing/listing.hpp>
#include <qorva_memory/paths/paths.hpp>
#include <qorva_memory/router/router.hpp>

#include <algorithm>

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace qorva_cli {

namespace {

using qorva_memory::CallerToken;
using qorva_memory::MemoryTier;
using qorva_memory::ProcedureStatus;

// Uses the error_code overload, so a working directory that was deleted or cannot be read comes
// back as an error value instead of an exception.
std::expected<std::filesystem::path, qorva_base::Error> working_dir() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(qorva_base::Error(ec.message()));
    return dir;
}

} // namespace

// The whole rule set for status changes, which change_procedure_status asks before it writes. A
// status never leads to itself: promoting a procedure that is already Active is refused, while
// Pinned to Active passes.
bool procedure_transition_allowed(ProcedureStatus from, ProcedureStatus to) {
    switch (from) {
    case ProcedureStatus::Staged:
        return to == ProcedureStatus::Active || to == ProcedureStatus::Archived;
    case ProcedureStatus::Active:
        return to == ProcedureStatus::Archived || to == ProcedureStatus::Pinned;
    case ProcedureStatus::Pinned:
        return to == ProcedureStatus::Active || to == ProcedureStatus::Archived;
    case ProcedureStatus::Archived:
        // Archived is final: it leaves the switch and gets the same false as a value that matches
        // no case.
        break;
    }
    return false;
}

// Finds the procedure by id, checks the move and writes the record back with only its status
// changed. Every refusal returns before the upsert, so a rejected call changes no procedure.
RunResult change_procedure_status(std::string_view id_text, ProcedureStatus target,
                                  const OutputWriter& out) {
    // Only Active reads as "promote"; every other target is worded as "archive". Both verbs end in
    // "e", which lets the success message form "promoted" or "archived" by adding a "d".
    const std::string_view verb = target == ProcedureStatus::Active ? "promote" : "archive";
    // Parsed before the store is opened, so a mistyped id fails without touching memory.
    auto id = qorva_base::Uuid::parse(id_text);
    if (!id) {
        return std::unexpected(qorva_base::Error(fmt::format(
            "invalid procedure id '{}': not a valid UUID ({})", id_text, id.error().display())));
    }
    auto dir = working_dir();
    if (!dir) return std::unexpected(dir.error());
    auto memory = qorva_memory::open_partitioned_memory(*dir, "cli-skills-cmd");
    if (!memory) {
        return std::unexpected(qorva_base::Error(
            fmt::format("failed to open project memory: {}", memory.error().display())));
    }
    auto listed = memory->list_procedures(MemoryTier::Project, CallerToken::system());
    if (!listed) {
        return std::unexpected(qorva_base::Error(
            fmt::format("failed to list procedures: {}", listed.error().display())));
    }
    // The search covers just the project tier's list, so an id that exists only in another tier
    // ends in the "no procedure" error.
    auto found = std::find_if(listed->begin(), listed->end(),
                              [&](const qorva_memory::Procedure& p) { return p.id == *id; });
    if (found == listed->end()) {
        return std::unexpected(qorva_base::Error(
            fmt::format("no procedure with id '{}' found at Tier::Project", id_text)));
    }
    // A full copy, because the upsert takes the whole record and the other fields must go back as
    // they were read.
    qorva_memory::Procedure procedure = *found;
    // Both names are taken before the status is overwritten below; read later, "from" would show
    // the target and the message would say "active → active".
    const auto from = qorva_memory::procedure_status_name(procedure.status);
    const auto to = qorva_memory::procedure_status_name(target);
    if (!procedure_transition_allowed(procedure.status, target)) {
        return std::unexpected(qorva_base::Error(
            fmt::format("cannot {} procedure '{}' (id={}): {} → {} is not a valid transition", verb,
                        procedure.name, id->to_string(), from, to)));
    }
    procedure.status = target;
    // The record is moved into the upsert on the next line, so the name that the success message
    // needs is copied out first.
    const std::string name = procedure.name;
    if (auto written = memory->upsert_procedure(std::move(procedure), CallerToken::system());
        !written) {
        return std::unexpected(qorva_base::Error(
            fmt::format("failed to upsert procedure: {}", written.error().display())));
    }
    out(fmt::format("{}d procedure '{}' (id={}): {} → {}\n", verb, name, id->to_string(), from, to));
    return 0u;
}

RunResult show_memory(std::string_view session_id, const OutputWriter& out) {
    auto dir = working_dir();
    if (!dir) return std::unexpected(dir.error());
    // The session's own database is read when it exists; an id that names no session creates
    // none.
    const auto session_path = qorva_memory::session_memory_db_path(session_id);
    std::error_code ec;
    // The path is tested before it is dereferenced, and an error while checking for the file
    // counts as "does not exist", which leads to the unbound open.
    const bool known_session = session_path && std::filesystem::exists(*session_path, ec);
    auto memory = known_session ? qorva_memory::open_partitioned_memory(*dir, session_id)
                                : qorva_memory::open_partitioned_memory_unbound(*dir, session_id);
    if (!memory) {
        return std::unexpected(qorva_base::Error(fmt::format(
            "failed to open memory for session '{}': {}", session_id, memory.error().display())));
    }
    const auto router = qorva_memory::partition_router_of(*memory);
    if (!router) return std::unexpected(qorva_base::Error("memory store without tier databases"));
    const auto& databases = *router->databases();
    out(fmt::format("Session: {}\n\n", session_id));

    // Episodes of the session: its own database first, then the project's (each database once).
    std::vector<qorva_memory::EpisodeLine> episodes;
    std::vector<const qorva_memory::db::TierDb*> seen;
    // For an unknown session the first entry is null and is skipped, leaving the project database.
    // The list keeps both handles for the whole loop, so the raw addresses kept in "seen" stay
    // comparable.
    for (const auto& tier_db : {known_session ? databases.session() : nullptr,
                                qorva_memory::db::conn_to_read(databases, MemoryTier::Project)}) {
        if (!tier_db || std::ranges::find(seen, tier_db.get()) != seen.end()) continue;
        seen.push_back(tier_db.get());
        auto found = qorva_memory::episodes_of_session(*tier_db, session_id);
        if (!found) {
            return std::unexpected(qorva_base::Error(
                fmt::format("failed to list episodes: {}", found.error().display())));
        }
        // Appending keeps the session's rows ahead of the project's: 2 from the first and 3 from
        // the second give a header of 5 entries.
        episodes.insert(episodes.end(), found->begin(), found->end());
    }
    std::string text = fmt::format("Episodes (session + project tiers): {} entries\n", episodes.size());
    for (const auto& e : episodes)
        text += fmt::format("  - [{}] {} ({}, {}): {}\n", e.tier, e.id, e.episode_type, e.status, e.summary);
    // Both conditions are needed: a known session may simply have no episodes yet, and an id
    // without its own database may still have episodes in the project's.
    if (episodes.empty() && !known_session)
        text += fmt::format("  No session '{}' is known to memory: nothing is recorded under that id.\n",
                            session_id);
    out(text + "\n");

    // Every tier a request recalls from is shown, each fact marked with its tier. A tier that is
    // off this run (its database cannot be opened, or is not trusted yet) lists no facts.
    std::vector<std::pair<MemoryTier, qorva_memory::FactLine>> facts;
    for (const auto tier : {MemoryTier::Project, MemoryTier::Global}) {
        const auto tier_db = qorva_memory::db::conn_to_read(databases, tier);
        if (!tier_db) continue;
        auto found = qorva_memory::facts_of_tier(*tier_db, tier);
        if (!found) {
            return std::unexpected(
                qorva_base::Error(fmt::format("failed to list facts: {}", found.error().display())));
        }
        // The tier is stored beside the fact because the rows of both tiers end up in one list,
        // and the printing loop needs it for the mark.
        for (auto& fact : *found) facts.emplace_back(tier, std::move(fact));
    }
    text = fmt::format("Facts (project and global tiers): {} entries\n", facts.size());
    // Superseded facts are printed too and are part of the count above. Confidence is rounded to
    // two decimals, so 0.876 shows as 0.88.
    for (const auto& [tier, f] : facts)
        text += fmt::format("  - [{}] {} {} {}  confidence={:.2f}{}\n", qorva_memory::tier_name(tier), f.subject,
                            f.predicate, f.object, f.confidence, f.current ? "" : "  (superseded)");
    out(text + "\n");

    auto procedures = memory->list_procedures(MemoryTier::Project, CallerToken::system());
    if (!procedures) {
        return std::unexpected(qorva_base::Error(
            fmt::format("failed to list procedures: {}", procedures.error().display())));
    }
    text = fmt::format("Procedures (project tier): {} entries\n", procedures->size());
    for (const auto& p : *procedures) {
        // Successes come first, then total uses: 3 successes in 4 uses print as "uses=3/4".
        text += fmt::format("  - {} [{}]  uses={}/{}\n", p.name,
                            qorva_memory::procedure_status_name(p.status), p.success_count,
                            p.use_count);
    }
    out(text + "\n");
    auto entries = memory->user_model(CallerToken::system());
    if (!entries) {
        return std::unexpected(qorva_base::Error(
            fmt::format("failed to read user model: {}", entries.error().display())));
    }
    text = fmt::format("User model: {} entries\n", entries->size());
    // Values are JSON, so they go through the writer instead of being formatted directly.
    for (const auto& entry : *entries)
        text += fmt::format("  - {} = {}\n", entry.key, qorva_json::to_compact(entry.value));
    out(text);
    return 0u;
}

} // namespace qorva_cli
