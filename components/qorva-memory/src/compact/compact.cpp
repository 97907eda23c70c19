/*
 * Shrinks the working partition when its estimated size exceeds a token budget. The oldest items
 * are folded into one project-tier episode, and a short bookmark carrying that episode's id takes
 * their place. Size is estimated by counting words, and the summary is built from the items'
 * leading words without calling a model. The episode is stored before the working items are
 * touched, so a failed insert leaves them as they were.
 */
#include <qorva_memory/compact/compact.hpp>

#include "store_time.hpp"

#include <qorva_base/saturating.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_memory/consolidate/dream.hpp>
#include <qorva_memory/partition/episodic.hpp>
#include <qorva_memory/router/router.hpp>

#include <fmt/format.h>

namespace qorva_memory {

namespace {

constexpr std::string_view prompt = "Summarize the following turns into a single P2 episode";
constexpr std::size_t bookmark_chars = 120;

std::uint64_t words(std::string_view text) {
    return qorva_base::split_whitespace(text).size();
}

std::uint64_t estimate(const std::vector<WorkingItem>& items) {
    std::uint64_t total = 0;
    for (const auto& item : items) total += estimate_item_tokens(item);
    return total;
}

std::string atomic_fact(const WorkingItem& item) {
    switch (item.kind) {
    case WorkingItem::Kind::Turn:
        return fmt::format("{}: {}", item.label, item.body);
    case WorkingItem::Kind::Tool:
        return fmt::format("tool:{} {}", item.label, item.body);
    case WorkingItem::Kind::Bookmark:
        break;
    }
    // Reached for bookmarks, whose label is left out of the fact.
    return fmt::format("bookmark: {}", item.body);
}

} // namespace

// A turn labelled "user" with the body "fix the build" counts 1 + 3 = 4. A bookmark's label is an
// episode id, not prose, so only its body counts.
std::uint64_t estimate_item_tokens(const WorkingItem& item) {
    if (item.kind == WorkingItem::Kind::Bookmark) return words(item.body);
    return words(item.label) + words(item.body);
}

// The prompt parameter is unnamed and has no effect on the result. At most eight items are quoted,
// by their first six words for turns and four for the others; with 11 items the text ends in "+3
// more".
MemoryResult<std::string> DefaultSummarizer::summarize(std::string_view,
                                                       const std::vector<WorkingItem>& items) const {
    std::string out = "[Zidod compaction: ";
    for (std::size_t i = 0; i < items.size() && i < 8; ++i) {
        const auto& item = items[i];
        if (i > 0) out += " | ";
        switch (item.kind) {
        case WorkingItem::Kind::Turn:
            out += fmt::format("{}: {}", item.label, first_words(item.body, 6));
            break;
        case WorkingItem::Kind::Tool:
            out += fmt::format("{}: {}", item.label, first_words(item.body, 4));
            break;
        case WorkingItem::Kind::Bookmark:
            out += fmt::format("bookmark: {}", first_words(item.body, 4));
            break;
        }
    }
    if (items.size() > 8) out += fmt::format(" | \u2026+{} more", items.size() - 8);
    out += "]";
    return out;
}

MemoryResult<CompactionReport> compact_working(const PartitionRouter& router, std::uint64_t budget) {
    // snapshot → select the oldest items over budget → summarise → episode → bookmark rewrite.
    WorkingPartition& working = *router.working();
    // Two overlapping runs would fold the same oldest items twice.
    const auto one_at_a_time = working.compaction_lock();
    const auto items = working.snapshot();
    if (items.empty()) return CompactionReport{};
    const std::uint64_t total = estimate(items);
    if (total <= budget) return CompactionReport{total, total, 0, 0};

    std::vector<WorkingItem> selection;
    // Tracks what would be left after folding. With items of 40, 30 and 50 tokens and a budget of
    // 60, it goes 120, 80, 50 and the loop stops with two items selected.
    std::uint64_t remaining = total;
    for (const auto& item : items) {
        if (remaining <= budget) break;
        const std::uint64_t tokens = estimate_item_tokens(item);
        remaining = qorva_base::saturating_sub(remaining, tokens);
        selection.push_back(item);
    }
    auto summary = DefaultSummarizer().summarize(prompt, selection);
    if (!summary) return std::unexpected(summary.error());

    Episode episode;
    episode.id = qorva_base::Uuid::new_v7(router.clock());
    episode.tier = MemoryTier::Project;
    episode.ts = unix_now(router.clock());
    episode.episode_type = "zidod_compaction";
    episode.summary = *summary;
    // The summary is abridged, so the full label and body of turns and tools are kept here as
    // facts.
    for (const auto& item : selection) episode.atomic_facts.push_back(atomic_fact(item));
    episode.source = "compact";
    episode.source_product = "qorva-compact-internal";
    auto id = router.episodic()->insert(std::move(episode));
    if (!id) return std::unexpected(id.error());

    WorkingItem bookmark;
    bookmark.kind = WorkingItem::Kind::Bookmark;
    bookmark.ts = unix_now(router.clock());
    bookmark.label = id->to_string();
    bookmark.body = std::string(qorva_base::truncate_to_code_points(*summary, bookmark_chars));
    // Items are named by serial, not position, so one added after the snapshot is not in the list
    // to be folded.
    std::vector<std::uint64_t> folded;
    for (const auto& item : selection) folded.push_back(item.serial);
    working.replace_folded(folded, std::move(bookmark));

    // The size afterwards comes from a fresh snapshot, so it includes the bookmark's own words.
    return CompactionReport{total, estimate(working.snapshot()), selection.size(), 1};
}

} // namespace qorva_memory
