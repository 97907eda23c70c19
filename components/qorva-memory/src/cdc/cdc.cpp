/*
 * Writes the memory store's change log: one JSON object per line, appended to a separate file for
 * the session, project and global tiers. Opening fixes which tiers have a file, and the writer
 * owns those descriptors until it is destroyed. The typed functions further down turn an episode,
 * fact, procedure or user-model change into a payload and pass it through one shared append, which
 * numbers, timestamps and writes it. Files and per-tier counters are shared state, and a mutex
 * held for the whole append keeps the numbers in the same order as the lines in a file.
 */
#include <qorva_memory/cdc/cdc.hpp>

#include "store_time.hpp"

#include <qorva_base/fs.hpp>
#include <qorva_json/writer.hpp>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

namespace qorva_memory {

namespace {

// An absent value becomes an explicit JSON null, so the payload has the same keys whether or not
// the episode carries a session or project root.
nlohmann::json optional_text(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// The counterpart of optional_text for the outer record, which is built as text and not as a JSON
// object; present text goes through append_quoted so that quotes and control characters cannot
// break the line.
void append_optional(std::string& line, const std::optional<std::string>& text) {
    if (text)
        qorva_json::append_quoted(line, *text);
    else
        line += "null";
}

} // namespace

// Creates missing parent directories and opens one descriptor per tier that has a path. The first
// failure ends the whole call with an Io error for a directory or a Changelog error for a file;
// directories and files already made stay on disk. Nothing is read back from an existing file, so
// numbering does not continue from its last record.
MemoryResult<std::shared_ptr<CdcWriter>>
CdcWriter::open(const std::optional<std::filesystem::path>& session,
                const std::optional<std::filesystem::path>& project,
                const std::optional<std::filesystem::path>& global,
                const qorva_base::Clock& clock) {
    std::shared_ptr<CdcWriter> writer(new CdcWriter(clock));
    const std::pair<MemoryTier, const std::optional<std::filesystem::path>*> files[] = {
        {MemoryTier::Session, &session}, {MemoryTier::Project, &project}, {MemoryTier::Global, &global}};
    for (const auto& [tier, path] : files) {
        // A tier without a path gets no entry in m_files, and append treats that as a tier whose
        // changes are not logged.
        if (!*path) continue;
        // A bare file name has an empty parent path, for which there is no directory to make.
        if ((*path)->has_parent_path()) {
            if (auto made = qorva_base::ensure_dir((*path)->parent_path(), qorva_base::kPrivateDirMode);
                !made)
                return std::unexpected(MemoryError::io(qorva_base::io_error_display(made.error())));
        }
        // O_APPEND puts each write at the current end of the file, so records of earlier runs are
        // kept. O_CLOEXEC keeps the descriptor out of programs this process executes. Mode 0600
        // applies only when the file is created here; an existing file keeps its permissions.
        const int fd = ::open((*path)->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            // errno is captured before the formatting below, since later library calls may
            // overwrite it.
            const std::error_code ec(errno, std::generic_category());
            // `writer` closes the files opened so far.
            return std::unexpected(MemoryError::text(
                MemoryError::Kind::Changelog,
                fmt::format("open {}: {}", (*path)->string(), qorva_base::io_error_display(ec))));
        }
        writer->m_files[tier] = fd;
    }
    return writer;
}

CdcWriter::~CdcWriter() {
    for (const auto& [tier, fd] : m_files) ::close(fd);
}

// A tier without a file succeeds without writing. Otherwise the full line is built in memory
// first, so a serialisation failure leaves the file untouched, and only then handed to a single
// write_all call.
MemoryResult<void> CdcWriter::append(MemoryTier tier, std::string_view partition,
                                     std::string_view op,
                                     const std::optional<std::string>& target_id,
                                     const std::optional<std::string>& source_product,
                                     const nlohmann::json& payload) const {
    // Held through the write as well as the numbering: releasing it earlier would let a second
    // thread put a higher number into the file first.
    std::lock_guard lock(m_mutex);
    // The counter moves before the outcome is known, so a number is used up even when the record
    // is not written. If the second record of a tier fails to serialise, the file goes from seq 1
    // to seq 3.
    const std::uint64_t seq = ++m_sequences[tier];
    const std::int64_t ts = unix_now(*m_clock);
    const auto file = m_files.find(tier);
    if (file == m_files.end()) return {};
    std::string line;
    try {
        // The envelope is assembled by hand to fix its field order (seq, ts, tier, partition, op,
        // target_id, source_product, payload); a default nlohmann::json object would sort the
        // keys. The doubled brace is fmt's escape for a single one.
        line = fmt::format("{{\"seq\":{},\"ts\":{},\"tier\":", seq, ts);
        qorva_json::append_quoted(line, tier_name(tier));
        line += ",\"partition\":";
        qorva_json::append_quoted(line, partition);
        line += ",\"op\":";
        qorva_json::append_quoted(line, op);
        line += ",\"target_id\":";
        append_optional(line, target_id);
        line += ",\"source_product\":";
        append_optional(line, source_product);
        line += ",\"payload\":";
        qorva_json::append_compact(line, payload);
        // The newline ends the record, so it must stay the last thing added before the write.
        line += "}\n";
    } catch (const std::exception& e) {
        return std::unexpected(
            MemoryError::text(MemoryError::Kind::Changelog, fmt::format("serialize: {}", e.what())));
    }
    if (auto ec = qorva_base::write_all(file->second, line)) {
        return std::unexpected(MemoryError::text(
            MemoryError::Kind::Changelog,
            fmt::format("write {}: {}", tier_name(tier), qorva_base::io_error_display(ec))));
    }
    return {};
}

MemoryResult<void> append_cdc(const CdcWriter& writer, MemoryTier tier, std::string_view partition,
                              std::string_view op, const std::optional<std::string>& target_id,
                              const std::optional<std::string>& source_product,
                              const nlohmann::json& payload) {
    return writer.append(tier, partition, op, target_id, source_product, payload);
}

// The id and source product appear both in the envelope and in the payload, so the payload
// describes the episode without the fields around it.
MemoryResult<void> cdc_episode_inserted(const CdcWriter& writer, const Episode& episode) {
    const std::string id = episode.id.to_string();
    nlohmann::json payload = {{"atomic_facts", episode.atomic_facts},
                              {"episode_type", episode.episode_type},
                              {"id", id},
                              {"project_root", optional_text(episode.project_root)},
                              {"session_id", optional_text(episode.session_id)},
                              {"source", episode.source},
                              {"source_product", episode.source_product},
                              {"summary", episode.summary},
                              {"tier", tier_name(episode.tier)},
                              {"ts", episode.ts}};
    return append_cdc(writer, episode.tier, "episodic", "insert", id, episode.source_product,
                      payload);
}

// Takes the tier separately because an id alone does not say which file the record belongs in.
// Only the new score is logged.
MemoryResult<void> cdc_episode_decay_archived(const CdcWriter& writer, MemoryTier tier,
                                              const qorva_base::Uuid& id, double new_score) {
    return append_cdc(writer, tier, "episodic", "decay_archive", id.to_string(), std::nullopt,
                      nlohmann::json{{"new_score", new_score}});
}

MemoryResult<void> cdc_fact_inserted(const CdcWriter& writer, const Fact& fact) {
    const std::string id = fact.id.to_string();
    nlohmann::json payload = {{"confidence", fact.confidence}, {"id", id},
                              {"object", fact.object},         {"predicate", fact.predicate},
                              {"subject", fact.subject},       {"tier", tier_name(fact.tier)},
                              {"ts", fact.ts}};
    return append_cdc(writer, fact.tier, "semantic", "insert", id, std::nullopt, payload);
}

// The record is filed under the replaced fact: target_id is the old id, and the payload names both
// ends of the replacement.
MemoryResult<void> cdc_fact_superseded(const CdcWriter& writer, MemoryTier tier,
                                       const qorva_base::Uuid& old_id,
                                       const qorva_base::Uuid& new_id) {
    return append_cdc(writer, tier, "semantic", "supersede", old_id.to_string(), std::nullopt,
                      nlohmann::json{{"new", new_id.to_string()}, {"old", old_id.to_string()}});
}

MemoryResult<void> cdc_procedure_inserted(const CdcWriter& writer, const Procedure& procedure) {
    const std::string id = procedure.id.to_string();
    nlohmann::json payload = {{"created_by", procedure.created_by},
                              {"id", id},
                              {"name", procedure.name},
                              {"status", procedure_status_name(procedure.status)},
                              {"tier", tier_name(procedure.tier)},
                              {"ts", procedure.ts}};
    return append_cdc(writer, procedure.tier, "procedural", "insert", id, std::nullopt, payload);
}

// alpha and beta are logged as the caller passes them; nothing is computed from the outcome here.
MemoryResult<void> cdc_procedure_used(const CdcWriter& writer, MemoryTier tier,
                                      const qorva_base::Uuid& id, double alpha, double beta,
                                      bool succeeded) {
    return append_cdc(writer, tier, "procedural", "use", id.to_string(), std::nullopt,
                      nlohmann::json{{"alpha", alpha}, {"beta", beta}, {"succeeded", succeeded}});
}

// The user model is logged under the global tier whatever the caller's session or project, and
// target_id holds the entry's key, not a UUID as in the other records.
MemoryResult<void> cdc_user_model_delta(const CdcWriter& writer, std::string_view key,
                                        const nlohmann::json& old_value,
                                        const nlohmann::json& new_value) {
    return append_cdc(writer, MemoryTier::Global, "core", "delta", std::string(key), std::nullopt,
                      nlohmann::json{{"key", key}, {"new", new_value}, {"old", old_value}});
}

} // namespace qorva_memory
