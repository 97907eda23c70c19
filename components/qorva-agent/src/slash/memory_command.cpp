// The `memory` command: a short report of the procedural and core memory, and the clearing of
// one partition in every tier that holds it. Memory operations block until done, so the
// handler simply calls them one after another on the loop's thread.

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_agent/slash/commands.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_memory/memory.hpp>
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

/// The tiers that hold `partition`, in the order in which they are cleared.
std::span<const MemoryTier> tiers_of(MemoryPartition partition) {
    static constexpr std::array<MemoryTier, 1> session{MemoryTier::Session};
    static constexpr std::array<MemoryTier, 3> all{MemoryTier::Session, MemoryTier::Project,
                                                   MemoryTier::Global};
    static constexpr std::array<MemoryTier, 2> durable{MemoryTier::Project, MemoryTier::Global};
    static constexpr std::array<MemoryTier, 1> global{MemoryTier::Global};
    switch (partition) {
    case MemoryPartition::Working:
        return session;
    case MemoryPartition::Episodic:
        return all;
    case MemoryPartition::Semantic:
    case MemoryPartition::Procedural:
        return durable;
    case MemoryPartition::Core:
        return global;
    }
    return {};
}

std::string clear_partition_report(const qorva_memory::Memory& memory, MemoryPartition partition) {
    std::uint64_t total = 0;
    std::string lines;
    for (const MemoryTier tier : tiers_of(partition)) {
        const auto cleared =
            memory.clear_partition(partition, tier, qorva_memory::CallerToken::system());
        if (cleared) {
            total += *cleared;
            lines +=
                fmt::format("  - {} tier: {} deleted\n", qorva_memory::tier_name(tier), *cleared);
        } else {
            lines += fmt::format("  - {} tier: error: {}\n", qorva_memory::tier_name(tier),
                                 cleared.error().display());
        }
    }
    return fmt::format("/memory clear {}: cleared {} rows\n{}",
                       qorva_memory::partition_name(partition), total, lines);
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
