#pragma once
// Episodes lose weight as they age: the decay pass gives every active episode the score
// e^(age in days ÷ −7) and archives those 30 days old or older; the scheduler runs the pass
// once per period.
//
//     auto task = qorva_memory::spawn_decay_scheduler(memory, std::chrono::seconds(3600), runtime);
//     if (task) engine.push_background_task(std::move(*task));
//
// The pass takes each tier's own database (session, project, global; no fallback to the global
// one) and reads the tier's active rows in one query before it updates them, a few hundred rows
// to a transaction, so other operations wait for one such batch, never for the whole pass. A
// stored score within 1% of the new one is left as it is.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <qorva_memory/memory.hpp>
#include <qorva_runtime/pool.hpp>

namespace qorva_memory {

class PartitionRouter;

/// The rows rescored over all tiers, archived ones included: those written, and those whose
/// stored score is within 1% of the new one (left as they are). At most `max_writes` rows are
/// written, archived ones first, then the stalest; the rest wait for the next pass and are not
/// counted. Errors: `Db` (rows already updated stay updated), `Changelog` (the episode is already
/// archived).
[[nodiscard]] MemoryResult<std::uint64_t>
decay_pass(const PartitionRouter& router, std::size_t max_writes = std::numeric_limits<std::size_t>::max());

/// Starts the periodic pass on `runtime`'s blocking pool: the first pass one period after the
/// start, failures logged as "decay scheduler tick failed; continuing" (target
/// qorva_memory::decay). Nothing when `memory` has no router, or when the period is 0 (the
/// warning "memory.decay_interval_secs is 0; decay scheduler not started"; the memory works on).
/// The task holds its own share of the router and runs until the runtime shuts down.
[[nodiscard]] std::optional<qorva_runtime::JoinHandle<void>>
spawn_decay_scheduler(const TracedMemory& memory, std::chrono::seconds period,
                      qorva_runtime::Runtime& runtime);

} // namespace qorva_memory
