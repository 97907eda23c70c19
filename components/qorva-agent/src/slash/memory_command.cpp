// The `memory` command: a short report of the procedural and core memory, and, for `clear`, word
// that the store deletes nothing with every file to remove instead. Memory operations block until
// done, so the handler simply calls them one after another on the loop's thread.

#include <array>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <qorva_agent/slash/commands.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_memory/memory.hpp>
#include <qorva_memory/paths/paths.hpp>
#include <qorva_memory/router/router.hpp>
#include <span>

namespace qorva_agent::slash {

namespace {

// Limits each section of the report. With 13 procedures, ten are listed and the section ends with
// "... +3 more".
constexpr std::size_t kReportRows = 10;

using qorva_memory::MemoryPartition;
using qorva_memory::MemoryTier;

// Accepts the lower-case names exactly as written; another spelling gives nullopt, which the
// caller turns into a refusal that lists the valid words. The refusal texts repeat these names, so
// keep them in step.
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

/// What `/memory clear` answers: the store deletes nothing, so it says so and names every file
/// that holds memory (its payloads, secrets included, are in the change logs and the user model
/// too, not only in the databases), which the user can remove while no session runs.
std::string clear_partition_report(const qorva_memory::Memory& memory, MemoryPartition partition) {
    // The partition appears only in this first sentence. The files named below are the same
    // whichever partition was asked for.
    std::string out = fmt::format(
        "/memory clear {}: clearing memory is not supported; nothing was deleted.\n"
        "To remove what memory holds, end every session of the program and delete these files:\n",
        qorva_memory::partition_name(partition));
    // The router, which knows the real paths, is reachable only through a TracedMemory. For
    // another kind of Memory the cast gives null, and the report falls back to general locations.
    const auto* traced = dynamic_cast<const qorva_memory::TracedMemory*>(&memory);
    const auto router = traced ? qorva_memory::partition_router_of(*traced) : nullptr;
    if (!router) {
        return out + "  - the project's database: .quorvel-core/memory/memory.db in the project, with its -wal and "
                     "-shm files\n"
                     "  - the memory/ folder of the data home (or of QORVA_MEMORY_DIR): its databases and change logs\n"
                     "  - projects/<project>/memory/ there: user-model.json and MEMORY.md\n";
    }
    // The project root is optional. Without one, the database is named by its path relative to the
    // project and the file memory line at the end is left out.
    const auto& root = router->project_root();
    const std::filesystem::path project_db =
        root ? qorva_memory::project_memory_db_path(*root) : std::filesystem::path(".quorvel-core/memory/memory.db");
    // The companion names are built from the file name alone, so memory.db is shown with
    // memory.db-wal and memory.db-shm.
    out += fmt::format("  - the project's database: {}, with {}-wal and {}-shm beside it\n", project_db.string(),
                       project_db.filename().string(), project_db.filename().string());
    // The folder is derived from the global database's own path by dropping the file name, so it
    // follows wherever that database was opened.
    out += fmt::format("  - the memory folder: {}/ (memory.db and audit.db, sessions/*.db, "
                       "changelog/*.changelog.jsonl, each database with its -wal and -shm)\n",
                       router->databases()->global()->path().parent_path().string());
    // Two cases leave this line out: there is no root to ask about, or the lookup gives no
    // directory.
    if (const auto files = root ? qorva_memory::project_auto_memory_dir(*root, router->environment()) : std::nullopt)
        out += fmt::format("  - the project's file memory: {}/ (user-model.json, MEMORY.md and its topic files)\n",
                           files->string());
    return out;
}

} // namespace

// The two sections are read one after the other and stand alone: if one read fails, its error is
// printed in its place and the other section still appears. So this returns text and never an
// error result.
std::string slash_memory_report(const qorva_memory::Memory& memory) {
    std::string out = "Memory partitions (procedural / core / per-partition counts)\n";

    // Only the project tier is listed, and the read is made under the system caller token.
    const auto procedures =
        memory.list_procedures(MemoryTier::Project, qorva_memory::CallerToken::system());
    if (procedures) {
        out += fmt::format("  Procedural [project]: {} entries\n", procedures->size());
        for (std::size_t i = 0; i < procedures->size() && i < kReportRows; ++i) {
            const auto& procedure = (*procedures)[i];
            // Successes come before total uses, so a procedure that worked 3 times out of 5 shows
            // uses=3/5.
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
            // Core values are JSON, so they are serialised in compact form to sit beside their
            // key.
            out += fmt::format("    - {} = {}\n", entry.key, qorva_json::to_compact(entry.value));
        }
        if (core->size() > kReportRows)
            out += fmt::format("    ... +{} more\n", core->size() - kReportRows);
    } else {
        out += fmt::format("  Core (user_model): error: {}\n", core.error().display());
    }
    return out;
}

// A bare /memory means show, and words after "show" are not read. The empty test comes first in
// the condition, which makes args[0] valid there and in the rest of the function.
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
        // Has to come before args[1] is read. A missing partition is refused with or without a
        // memory store.
        if (args.size() < 2)
            return std::unexpected(SlashError::bad_invocation(
                "/memory clear requires a partition (working / episodic / semantic / procedural / "
                "core)"));
        const std::string& word = args[1];
        // With no store attached the word is only echoed; it is checked against the partition
        // names once there is a store to report on.
        if (!m_memory)
            return SlashOutcome(SlashReply{fmt::format(
                "[noop] would clear partition '{}' (confirmation prompt arrives in 3.C.4)", word)});
        const auto partition = parse_partition(word);
        if (!partition)
            return std::unexpected(SlashError::bad_invocation(fmt::format(
                "unknown partition '{}' (valid: working / episodic / semantic / procedural / core)",
                word)));
        // The store is passed only so that its file paths can be looked up; the answer is a text.
        return SlashOutcome(SlashReply{clear_partition_report(*m_memory, *partition)});
    }
    return std::unexpected(SlashError::bad_invocation(
        fmt::format("/memory: unknown sub-action '{}'. Try: /memory show [partition] | /memory "
                    "clear <partition>",
                    args[0])));
}

} // namespace qorva_agent::slash
