#pragma once
// The change log: every change to episodes, facts, procedures and the user model becomes one
// JSON line in its tier's file (`changelog/<tier>.changelog.jsonl`), for outside readers; the
// store never reads it back.
//
//     auto cdc = qorva_memory::CdcWriter::open(session_file, project_file, global_file);
//     (void)qorva_memory::cdc_episode_inserted(**cdc, episode);
//     // {"seq":1,"ts":…,"tier":"project","partition":"episodic","op":"insert",
//     //  "target_id":"0190…","source_product":"qorva-agent","payload":{…keys in byte order…}}
//
// Sequence numbers count per tier from 1 in each writer (each opening of the store); the files
// keep growing across runs, so a line's place in its file is its only total order. Each line is
// one write on a descriptor opened with O_APPEND, so the lines of several writers and programs
// never interleave. A tier without a file still advances its sequence and writes nothing. The
// payload values that are not finite numbers are written as null.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <qorva_json/value.hpp>
#include <optional>
#include <qorva_base/clock.hpp>
#include <qorva_base/ids.hpp>
#include <qorva_memory/memory.hpp>
#include <string>
#include <string_view>

namespace qorva_memory {

class CdcWriter {
public:
    /// Opens the files of the tiers that have a path (session, project, global), creating their
    /// directories (0700) and the files (0600). Errors: `Io` for a directory, `Changelog`
    /// "open {path}: {error}" for a file; nothing stays open then.
    [[nodiscard]] static MemoryResult<std::shared_ptr<CdcWriter>>
    open(const std::optional<std::filesystem::path>& session,
         const std::optional<std::filesystem::path>& project,
         const std::optional<std::filesystem::path>& global,
         const qorva_base::Clock& clock = qorva_base::system_clock());

    ~CdcWriter();
    CdcWriter(const CdcWriter&) = delete;
    CdcWriter& operator=(const CdcWriter&) = delete;

    /// Appends one record. Errors: `Changelog` "serialize: …" or "write {tier}: {error}" (the
    /// sequence number stays used).
    [[nodiscard]] MemoryResult<void> append(MemoryTier tier, std::string_view partition,
                                            std::string_view op,
                                            const std::optional<std::string>& target_id,
                                            const std::optional<std::string>& source_product,
                                            const nlohmann::json& payload) const;

private:
    explicit CdcWriter(const qorva_base::Clock& clock) : m_clock(&clock) {}

    const qorva_base::Clock* m_clock;
    mutable std::mutex m_mutex;
    mutable std::map<MemoryTier, std::uint64_t> m_sequences;
    std::map<MemoryTier, int> m_files; // descriptors
};

/// `CdcWriter::append`.
[[nodiscard]] MemoryResult<void> append_cdc(const CdcWriter& writer, MemoryTier tier,
                                            std::string_view partition, std::string_view op,
                                            const std::optional<std::string>& target_id,
                                            const std::optional<std::string>& source_product,
                                            const nlohmann::json& payload);

/// The builders, one per kind of change.
[[nodiscard]] MemoryResult<void> cdc_episode_inserted(const CdcWriter& writer,
                                                      const Episode& episode);
[[nodiscard]] MemoryResult<void> cdc_episode_decay_archived(const CdcWriter& writer,
                                                            MemoryTier tier,
                                                            const qorva_base::Uuid& id,
                                                            double new_score);
[[nodiscard]] MemoryResult<void> cdc_fact_inserted(const CdcWriter& writer, const Fact& fact);
[[nodiscard]] MemoryResult<void> cdc_fact_superseded(const CdcWriter& writer, MemoryTier tier,
                                                     const qorva_base::Uuid& old_id,
                                                     const qorva_base::Uuid& new_id);
[[nodiscard]] MemoryResult<void> cdc_procedure_inserted(const CdcWriter& writer,
                                                        const Procedure& procedure);
[[nodiscard]] MemoryResult<void> cdc_procedure_used(const CdcWriter& writer, MemoryTier tier,
                                                    const qorva_base::Uuid& id, double alpha,
                                                    double beta, bool succeeded);
/// Always the global tier; `old_value` null when the key was new.
[[nodiscard]] MemoryResult<void> cdc_user_model_delta(const CdcWriter& writer,
                                                      std::string_view key,
                                                      const nlohmann::json& old_value,
                                                      const nlohmann::json& new_value);

} // namespace qorva_memory
