#include <qorva_cli/memory_commands.hpp>

#include <qorva_json/writer.hpp>
#include <qorva_memory/router/router.hpp>

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

namespace qorva_cli {

namespace {

using qorva_memory::CallerToken;
using qorva_memory::MemoryTier;
using qorva_memory::ProcedureStatus;

std::expected<std::filesystem::path, qorva_base::Error> working_dir() {
    std::error_code ec;
    auto dir = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(qorva_base::Error(ec.message()));
    return dir;
}

} // namespace

bool procedure_transition_allowed(ProcedureStatus from, ProcedureStatus to) {
    switch (from) {
    case ProcedureStatus::Staged:
        return to == ProcedureStatus::Active || to == ProcedureStatus::Archived;
    case ProcedureStatus::Active:
        return to == ProcedureStatus::Archived || to == ProcedureStatus::Pinned;
    case ProcedureStatus::Pinned:
        return to == ProcedureStatus::Active || to == ProcedureStatus::Archived;
    case ProcedureStatus::Archived:
        break;
    }
    return false;
}

RunResult change_procedure_status(std::string_view id_text, ProcedureStatus target,
                                  const OutputWriter& out) {
    const std::string_view verb = target == ProcedureStatus::Active ? "promote" : "archive";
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
    auto found = std::find_if(listed->begin(), listed->end(),
                              [&](const qorva_memory::Procedure& p) { return p.id == *id; });
    if (found == listed->end()) {
        return std::unexpected(qorva_base::Error(
            fmt::format("no procedure with id '{}' found at Tier::Project", id_text)));
    }
    qorva_memory::Procedure procedure = *found;
    const auto from = qorva_memory::procedure_status_name(procedure.status);
    const auto to = qorva_memory::procedure_status_name(target);
    if (!procedure_transition_allowed(procedure.status, target)) {
        return std::unexpected(qorva_base::Error(
            fmt::format("cannot {} procedure '{}' (id={}): {} → {} is not a valid transition", verb,
                        procedure.name, id->to_string(), from, to)));
    }
    procedure.status = target;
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
    auto memory = qorva_memory::open_partitioned_memory(*dir, session_id);
    if (!memory) {
        return std::unexpected(qorva_base::Error(fmt::format(
            "failed to open memory for session '{}': {}", session_id, memory.error().display())));
    }
    out(fmt::format("Session: {}\n\n", session_id));
    auto procedures = memory->list_procedures(MemoryTier::Project, CallerToken::system());
    if (!procedures) {
        return std::unexpected(qorva_base::Error(
            fmt::format("failed to list procedures: {}", procedures.error().display())));
    }
    std::string text = fmt::format("Procedures (project tier): {} entries\n", procedures->size());
    for (const auto& p : *procedures) {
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
    for (const auto& entry : *entries)
        text += fmt::format("  - {} = {}\n", entry.key, qorva_json::to_compact(entry.value));
    out(text);
    return 0u;
}

} // namespace qorva_cli
