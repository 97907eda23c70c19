// The `memory` command: a short report of the procedural and core memory, and, for `clear`, word
// that the store deletes nothing with the files to remove instead. Memory operations block until
// done, so the handler simply calls them one after another on the loop's thread.

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_agent/slash/commands.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_memory/memory.hpp>
#include <qorva_memory/router/router.hpp>
#include <span>

namespace qorva_agent::slash {

namespace {

constexpr std::size_t kReportRows = 10;

using qorva_memory::MemoryPartition;
using qorva_memory::MemoryTier;

std::optional<MemoryPartition> parse_partition(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, MemoryPartition>, 5> words{{
        {"working", MemoryPartition::Working},
        {"episodic", MemoryPartition::Episodic},
        {"semantic", MemoryPartition::Semantic},
        {"procedural", MemoryPartition::Procedural},
        {"core", MemoryPartition::Core},
    }};
    for (const auto& [name, partition] : words)
        if (word == name) return partition;
    return std::nullopt;
}

/// What `/memory clear` answers: the store deletes nothing, so it says so and names the files
/// that hold memory, which the user can remove while no session runs.
std::string clear_partition_report(const qorva_memory::Memory& memory, MemoryPartition partition) {
    std::string out = fmt::format(
        "/memory clear {}: clearing memory is not supported; nothing was deleted.\n"
        "To remove what memory holds, end every session of the program and delete its files:\n",
        qorva_memory::partition_name(partition));
    const auto* traced = dynamic_cast<const qorva_memory::TracedMemory*>(&memory);
    const auto router = traced ? qorva_memory::partition_router_of(*traced) : nullptr;
    if (router) {
        const auto& databases = *router->databases();
        if (databases.project())
            out += fmt::format("  - project tier: {}\n", databases.project()->path().string());
        out += fmt::format("  - global tier: {}\n", databases.global()->path().string());
        out += fmt::format("  - session tier: the files in {}\n",
                           (databases.global()->path().parent_path() / "sessions").string());
    } else {
        out += "  - project tier: .quorvel-core/memory/memory.db in the project\n"
               "  - global and session tiers: the memory folder of the data home\n";
    }
    out += "  (with the -wal and -shm files beside each database)\n";
    return out;
}

} // namespace

std::string slash_memory_report(const qorva_memory::Memory& memory) {
    std::string out = "Memory partitions (procedural / core / per-partition counts)\n";

    const auto procedures =
        memory.list_procedures(MemoryTier::Project, qorva_memory::CallerToken::system());
    if (procedures) {
        out += fmt::format("  Procedural [project]: {} entries\n", procedures->size());
        for (std::size_t i = 0; i < procedures->size() && i < kReportRows; ++i) {
            const auto& procedure = (*procedures)[i];
            out += fmt::format("    - {} [{}] uses={}/{}\n", procedure.name,
                               qorva_memory::procedure_status_name(procedure.status),
                               procedure.success_count, procedure.use_count);
        }
        if (procedures->size() > kReportRows)
            out += fmt::format("    ... +{} more\n", procedures->size() - kReportRows);
    } else {
        out += fmt::format("  Procedural [project]: error: {}\n", procedures.error().display());
    }

    const auto core = memory.user_model(qorva_memory::CallerToken::system());
    if (core) {
        out += fmt::format("  Core (user_model): {} entries\n", core->size());
        for (std::size_t i = 0; i < core->size() && i < kReportRows; ++i) {
            const auto& entry = (*core)[i];
            out += fmt::format("    - {} = {}\n", entry.key, qorva_json::to_compact(entry.value));
        }
        if (core->size() > kReportRows)
            out += fmt::format("    ... +{} more\n", core->size() - kReportRows);
    } else {
        out += fmt::format("  Core (user_model): error: {}\n", core.error().display());
    }
    return out;
}

SlashResult MemoryCommand::run(const SlashInvocation& invocation) const {
    const auto& args = invocation.args;
    if (args.empty() || args[0] == "show") {
        if (!m_memory)
            return SlashOutcome(SlashReply{
                "/memory show: not yet routed to qorva_memory in v0.7.0; use `quorvel-core "
                "--memory-show <session-id>` from the CLI."});
        return SlashOutcome(SlashReply{slash_memory_report(*m_memory)});
    }
    if (args[0] == "clear") {
        if (args.size() < 2)
            return std::unexpected(SlashError::bad_invocation(
                "/memory clear requires a partition (working / episodic / semantic / procedural / "
                "core)"));
        const std::string& word = args[1];
        if (!m_memory)
            return SlashOutcome(SlashReply{fmt::format(
                "[noop] would clear partition '{}' (confirmation prompt arrives in 3.C.4)", word)});
        const auto partition = parse_partition(word);
        if (!partition)
            return std::unexpected(SlashError::bad_invocation(fmt::format(
                "unknown partition '{}' (valid: working / episodic / semantic / procedural / core)",
                word)));
        return SlashOutcome(SlashReply{clear_partition_report(*m_memory, *partition)});
    }
    return std::unexpected(SlashError::bad_invocation(
        fmt::format("/memory: unknown sub-action '{}'. Try: /memory show [partition] | /memory "
                    "clear <partition>",
                    args[0])));
}

} // namespace qorva_agent::slash
