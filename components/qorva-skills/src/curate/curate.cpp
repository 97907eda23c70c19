/*
 * Thins out the stored project procedures by archiving weaker near-copies and those that fail too
 * often. Curator::run ranks staged and active procedures by score, keeps the best of each group
 * with similar descriptions, and then tests the kept ones against the success threshold. Archiving
 * writes to the store at once, so an error midway returns no report but leaves earlier changes in
 * place.
 */
#include <qorva_skills/curate/curate.hpp>

#include <qorva_skills/audit/audit.hpp>

#include <algorithm>
#include <cmath>

namespace qorva_skills {
namespace {

using Status = qorva_memory::ProcedureStatus;

// A procedure without uses gets the neutral rate 0.5, which also avoids a division by zero.
double success_rate(const qorva_memory::Procedure& p) {
    if (p.use_count <= 0) return 0.5;
    return static_cast<double>(p.success_count) / static_cast<double>(p.use_count);
}

// The logarithm damps sheer use: 9 successes in 10 uses score about 2.16, ahead of 40 in 100 with
// about 1.85. Unused procedures score 0. Negative counts are raised to 0 to keep log1p within its
// domain.
double score(const qorva_memory::Procedure& p) {
    const double uses = static_cast<double>(std::max<std::int64_t>(p.use_count, 0));
    return std::log1p(uses) * success_rate(p);
}

} // namespace

// Archived and pinned procedures are left alone and count as success. The others are written back
// as a copy, so the caller's object keeps its old status.
qorva_memory::MemoryResult<void> Curator::archive_procedure(const qorva_memory::Procedure& procedure) const {
    if (procedure.status == Status::Archived || procedure.status == Status::Pinned) return {};
    qorva_memory::Procedure copy = procedure;
    copy.status = Status::Archived;
    auto written = store.upsert_procedure(std::move(copy), qorva_memory::CallerToken::system());
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

qorva_memory::MemoryResult<CurationReport> Curator::run() const {
    auto listed = store.list_procedures(qorva_memory::MemoryTier::Project,
                                        qorva_memory::CallerToken::system());
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<qorva_memory::Procedure> candidates;
    for (auto& p : *listed) {
        if (p.status == Status::Staged || p.status == Status::Active) candidates.push_back(std::move(p));
    }
    // Best first, so that a later near-copy is the one to be archived. Equal scores keep the order
    // in which the store listed them.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return score(a) > score(b); });

    CurationReport report;
    // These pointers refer into candidates, which must not grow or be reordered from here on.
    std::vector<const qorva_memory::Procedure*> kept;
    // Each description is decoded once; a comparison only asks whether the distance is within
    // the limit, which a band of the edit-distance table answers.
    std::vector<std::vector<char32_t>> kept_text;
    for (const auto& candidate : candidates) {
        const auto text = text_code_points(candidate.description);
        // Only kept descriptions are compared. If B is close to A and is archived, a C that is
        // close to B but not to A is still kept.
        const auto near_text = std::find_if(kept_text.begin(), kept_text.end(), [&](const auto& better) {
            return within_edit_distance(better, text, duplicate_distance);
        });
        if (near_text == kept_text.end()) {
            kept.push_back(&candidate);
            kept_text.push_back(text);
            continue;
        }
        // kept and kept_text grow together, so a position in one is valid in the other.
        const auto near = kept.begin() + (near_text - kept_text.begin());
        report.merged.emplace_back((*near)->name, candidate.name);
        if (auto archived = archive_procedure(candidate); !archived) return std::unexpected(archived.error());
        report.archived.push_back(candidate.name);
    }
    for (const auto* p : kept) {
        // Staged procedures are not judged by success, nor are active ones with fewer than
        // min_uses uses.
        const bool failing = p->status == Status::Active && p->use_count >= min_uses &&
                             success_rate(*p) < min_success_rate;
        if (!failing) {
            report.kept.push_back(p->name);
            continue;
        }
        if (auto archived = archive_procedure(*p); !archived) return std::unexpected(archived.error());
        report.archived.push_back(p->name);
    }
    return report;
}

} // namespace qorva_skills
