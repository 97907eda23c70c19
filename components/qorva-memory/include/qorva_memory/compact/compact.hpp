#pragma once
// Memory compaction keeps the working partition within a token budget (tokens counted as
// white-space-separated words): the oldest items beyond it are folded into one episode and
// replaced by a bookmark item pointing at it.
//
//     auto report = qorva_memory::compact_working(router, 2000);   // what `compact` runs
//
// One compaction runs at a time per working partition, and the rewrite removes exactly the
// items it folded, so items added meanwhile, and items another run folded, are never lost or
// folded twice.

#include <cstdint>
#include <qorva_memory/memory.hpp>
#include <qorva_memory/partition/working.hpp>
#include <string>
#include <vector>

namespace qorva_memory {

class PartitionRouter;

/// Turns working items into the text of an episode.
class Summarizer {
public:
    virtual ~Summarizer() = default;
    [[nodiscard]] virtual MemoryResult<std::string> summarize(std::string_view prompt,
                                                              const std::vector<WorkingItem>& items) const = 0;
};

/// "[Zidod compaction: " and up to 8 pieces joined by " | ", " | …+N more" beyond, "]".
class DefaultSummarizer final : public Summarizer {
public:
    MemoryResult<std::string> summarize(std::string_view prompt,
                                        const std::vector<WorkingItem>& items) const override;
};

/// The words of the item's texts (a bookmark's body only).
[[nodiscard]] std::uint64_t estimate_item_tokens(const WorkingItem& item);

[[nodiscard]] MemoryResult<CompactionReport> compact_working(const PartitionRouter& router,
                                                             std::uint64_t budget);

} // namespace qorva_memory
