#pragma once
// The bootstrap's memory step: the tiered store or the null memory, the trace observer and the
// decay task.
//
//     auto memory = qorva_agent::bootstrap::open_memory_step(config, working_dir, trace_sink, runtime);
//     engine.memory = memory.memory;
//     if (memory.decay_task) engine.push_background_task(std::move(*memory.decay_task));
//
// The store opens when `[memory]` is enabled (the skills lifecycle alone does not open it: the
// user's off switch holds), under the session key "boot" until the engine rebinds it at session
// start (the boot session's database is opened only if it is used before that). Nothing here stops the start-up: a store that cannot be opened is the warning
// "Memory::open failed under skills_lifecycle / memory.enabled; falling back to NullMemory (no
// decay scheduler)" in the log, one line on standard error naming the file and the cause, and
// the null memory (which refuses writes) with `opened` false.

#include <qorva_agent/engine/session_end.hpp>
#include <qorva_observability/observability.hpp>
#include <qorva_config/loader.hpp>
#include <qorva_memory/db/tier_db.hpp>
#include <qorva_memory/memory.hpp>
#include <qorva_runtime/pool.hpp>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>

namespace qorva_agent::bootstrap {

struct MemoryStep {
    /// The memory switch is on. Later steps (user model, skill tool) read it.
    bool wired = false;
    /// The store really opened: the memory tools are offered and the engine gets it.
    bool opened = false;
    /// Always present: the opened store or a `NullMemory`.
    std::shared_ptr<const qorva_memory::Memory> memory;
    /// The decay task, when the store opened with `[memory]` enabled and a non-zero interval.
    std::optional<qorva_runtime::JoinHandle<void>> decay_task;
    /// The store's tier databases (their session slot), when it opened.
    std::shared_ptr<const qorva_memory::db::TierDbSet> tier_dbs;
};

/// The session end's learning through the memory store: the fact extractor's patterns over each
/// text block, and the user model inferred from the trajectories' tool names (oldest first).
class MemorySessionLearning final : public qorva_agent::engine::SessionLearning {
public:
    using SessionLearning::SessionLearning;
    [[nodiscard]] std::vector<qorva_agent::engine::ExtractedFact>
    extract_facts(std::string_view text) const override;
    [[nodiscard]] std::vector<qorva_agent::engine::UserModelPair>
    infer_core_user_model(const qorva_memory::Memory& memory,
                          std::span<const qorva_agent::engine::Trajectory> trajectories) const override;
};

/// The store's databases being opened on the blocking pool while the steps before the memory
/// step run; empty when `[memory]` is off. The memory step takes the result at its place, or
/// opens the store itself when the job has not begun by then (`claimed` tells who opens it).
struct MemoryOpening {
    std::optional<qorva_runtime::JoinHandle<std::optional<qorva_memory::MemoryResult<qorva_memory::TracedMemory>>>>
        store;
    std::shared_ptr<std::atomic<bool>> claimed;
};

/// Starts opening the store for `working_dir` (session key "boot") when `[memory]` is enabled.
[[nodiscard]] MemoryOpening start_memory_opening(const qorva_config::LoadedConfig& config,
                                                 const std::filesystem::path& working_dir,
                                                 qorva_runtime::Runtime& runtime);

/// Runs the step for `working_dir`; `trace_sink` may be null. With `opening` from
/// start_memory_opening, the store it opened is used; without, the step opens it itself.
[[nodiscard]] MemoryStep open_memory_step(const qorva_config::LoadedConfig& config,
                                          const std::filesystem::path& working_dir,
                                          std::shared_ptr<const qorva_observability::TraceSink> trace_sink,
                                          qorva_runtime::Runtime& runtime,
                                          std::shared_ptr<qorva_memory::MemoryOpObserver> observer = nullptr,
                                          MemoryOpening opening = {});

} // namespace qorva_agent::bootstrap
