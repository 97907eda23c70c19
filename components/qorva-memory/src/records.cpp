/*
 * Converts episode and procedure statuses to their text names, and procedure names back to
 * statuses.
 */
#include <array>
#include <fmt/format.h>
#include <qorva_memory/records.hpp>

namespace qorva_memory {

namespace {
// Indexed by the numeric value of ProcedureStatus in both directions, so the order here must match
// the enum.
constexpr std::array<std::string_view, 4> kProcedureStatusNames = {"staged", "active", "archived",
                                                                   "pinned"};
} // namespace

std::string_view episode_status_name(EpisodeStatus status) {
    return status == EpisodeStatus::Archived ? "archived" : "active";
}

std::string_view procedure_status_name(ProcedureStatus status) {
    // A value outside the table throws std::out_of_range.
    return kProcedureStatusNames.at(static_cast<std::size_t>(status));
}

std::expected<ProcedureStatus, std::string> parse_procedure_status(std::string_view text) {
    for (std::size_t i = 0; i < kProcedureStatusNames.size(); ++i) {
        // The match is exact, including case.
        if (kProcedureStatusNames[i] == text) return static_cast<ProcedureStatus>(i);
    }
    return std::unexpected(fmt::format("unknown procedure status: {}", text));
}

} // namespace qorva_memory
