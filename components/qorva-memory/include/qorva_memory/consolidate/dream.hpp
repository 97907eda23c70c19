#pragma once
// The dream cycle, the store's offline consolidation, in five steps: working-memory summaries as
// episodes, stated preferences ("user prefers …", "user wants …") as facts, recurring episode
// types and mined tool sequences as staged procedures, knowledge-graph inference, decay.
//
//     auto report = qorva_memory::dream_cycle(router);   // what `dream_now` runs
//
// It writes through the partitions directly (no access check); a failing write ends it with that
// error, records already written stay. A failing graph inference is logged and counts 0.
//
// Running it again over the same memory adds nothing: a preference fact stored already, current
// or superseded (same tier, subject, predicate, object), is reinforced (time now, the higher
// confidence) and which fact is current stays as it was, and a procedure whose name the tier holds
// already is reinforced (time now; a staged one takes the new description) and keeps its status
// and counters. Only new records are counted in the report.
//
// One cycle does a bounded share of the work, so that a session end stays short on a large
// memory: it mines at most 2,000 sequence patterns, stages at most 100 new procedures from them
// and rewrites at most 4,000 decay scores (the stalest first); the next cycle does the rest. A
// project tier that is off for the run (its database cannot be opened) is left out of the first
// three steps.

#include <cstdint>
#include <optional>
#include <qorva_memory/memory.hpp>
#include <qorva_memory/partition/working.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace qorva_memory {

class PartitionRouter;

[[nodiscard]] MemoryResult<DreamReport> dream_cycle(const PartitionRouter& router);

/// The first `n` white-space-separated words joined by single spaces.
[[nodiscard]] std::string first_words(std::string_view text, std::size_t n);
/// One line for a run of working items: "label: 12 words", "tool:Name 8 words",
/// "bookmark: 8 words", joined by "; ".
[[nodiscard]] std::string summarize_working_items(const std::vector<WorkingItem>& items);

struct Preference {
    std::string subject;
    std::string predicate;
    std::string object;
    double confidence = 0.0;
    friend bool operator==(const Preference&, const Preference&) = default;
};
/// "user prefers X" (0.8) or "user wants X" (0.7), lower-cased, trailing full stops dropped,
/// spaces in X as hyphens.
[[nodiscard]] std::optional<Preference> parse_preference(std::string_view summary);

} // namespace qorva_memory
