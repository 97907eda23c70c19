// The skills curation pass of the session end and the edit distance it compares descriptions by.
#include <algorithm>
#include <cmath>
#include <qorva_agent/engine/session_end.hpp>
#include <qorva_base/utf8.hpp>

namespace qorva_agent::engine {

namespace {

constexpr double low_success_rate = 0.2;
constexpr std::size_t duplicate_distance = 5;
constexpr std::int64_t min_uses_for_low_success = 5;

std::u32string code_points(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = qorva_base::decode_utf8_char(text, i);
        out.push_back(decoded.code_point);
        i += std::max<std::size_t>(decoded.length, 1);
    }
    return out;
}

double success_rate(const qorva_memory::Procedure& procedure) {
    if (procedure.use_count <= 0) return 0.5;
    return static_cast<double>(procedure.success_count) / static_cast<double>(procedure.use_count);
}

double score(const qorva_memory::Procedure& procedure) {
    const double uses = static_cast<double>(std::max<std::int64_t>(procedure.use_count, 0));
    return std::log1p(uses) * success_rate(procedure);
}

/// A copy with the status archived, unless it is archived or pinned already.
qorva_memory::MemoryResult<void> archive(const qorva_memory::Memory& memory,
                                         const qorva_memory::Procedure& procedure) {
    using Status = qorva_memory::ProcedureStatus;
    if (procedure.status == Status::Archived || procedure.status == Status::Pinned) return {};
    qorva_memory::Procedure copy = procedure;
    copy.status = Status::Archived;
    auto written = memory.upsert_procedure(std::move(copy), qorva_memory::CallerToken::system());
    if (!written) return std::unexpected(std::move(written.error()));
    return {};
}

} // namespace

std::size_t levenshtein_distance(std::string_view a, std::string_view b) {
    const std::u32string left = code_points(a);
    const std::u32string right = code_points(b);
    std::vector<std::size_t> row(right.size() + 1);
    for (std::size_t j = 0; j <= right.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= left.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= right.size(); ++j) {
            const std::size_t above = row[j];
            const std::size_t substitution = diagonal + (left[i - 1] == right[j - 1] ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[right.size()];
}

qorva_memory::MemoryResult<void> run_skills_curation(const qorva_memory::Memory& memory) {
    using Status = qorva_memory::ProcedureStatus;
    auto listed = memory.list_procedures(qorva_memory::MemoryTier::Project,
                                         qorva_memory::CallerToken::system());
    if (!listed) return std::unexpected(std::move(listed.error()));

    std::vector<qorva_memory::Procedure> candidates;
    for (auto& procedure : *listed) {
        if (procedure.status == Status::Staged || procedure.status == Status::Active)
            candidates.push_back(std::move(procedure));
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return score(a) > score(b); });

    // Best first, so of a group of near-duplicates the best one survives.
    std::vector<const qorva_memory::Procedure*> kept;
    for (const auto& candidate : candidates) {
        const bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const auto* better) {
            return levenshtein_distance(better->description, candidate.description) <=
                   duplicate_distance;
        });
        if (!duplicate) {
            kept.push_back(&candidate);
            continue;
        }
        if (auto archived = archive(memory, candidate); !archived) return archived;
    }

    for (const auto* procedure : kept) {
        const bool failing = procedure->status == Status::Active &&
                             procedure->use_count >= min_uses_for_low_success &&
                             success_rate(*procedure) < low_success_rate;
        if (!failing) continue;
        if (auto archived = archive(memory, *procedure); !archived) return archived;
    }
    return {};
}

} // namespace qorva_agent::engine
