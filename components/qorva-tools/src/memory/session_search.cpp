/*
 * Searches memory for a phrase and returns at most one hit per known session. The query, limit and
 * tier are settled first, then the store is asked once and its hits are thinned out in the order
 * they came. The same limit bounds the request and the final list.
 */
#include <qorva_tools/memory/session_search.hpp>

#include "memory/memory_tool_support.hpp"

#include <qorva_base/text.hpp>
#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace qorva_tools::session_search {
namespace {

using nlohmann::json;
namespace support = memory_tool_support;

// The schema states this default and the maximum below in its own text, so a change here must be
// made there too.
constexpr std::size_t default_limit = 3;
constexpr std::uint64_t max_limit = 5;

// The names are part of the tool's answer, so renaming one changes what callers read.
std::string_view variant_name(qorva_memory::MemoryPartition partition) {
    switch (partition) {
    case qorva_memory::MemoryPartition::Working: return "Working";
    case qorva_memory::MemoryPartition::Episodic: return "Episodic";
    case qorva_memory::MemoryPartition::Semantic: return "Semantic";
    case qorva_memory::MemoryPartition::Procedural: return "Procedural";
    case qorva_memory::MemoryPartition::Core: return "Core";
    }
    // Reached for a value outside the listed partitions; the function still has to return a name.
    return "Episodic";
}

/// A non-negative JSON integer held to 1..5; anything else 3.
std::size_t limit_of(const json& input) {
    const auto given = input.find("limit");
    if (given == input.end()) return default_limit;
    // Clamped as a 64-bit value before the cast, so a huge number cannot wrap: 0 gives 1, 4 stays
    // 4 and 9 gives 5.
    if (given->is_number_unsigned()) {
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(given->get<std::uint64_t>(),
                                                                  1, max_limit));
    }
    // Covers integers held in signed form. A negative one fails this test and gets the default of
    // 3, not the minimum of 1.
    if (given->is_number_integer() && given->get<std::int64_t>() >= 0) {
        return static_cast<std::size_t>(
            std::clamp<std::int64_t>(given->get<std::int64_t>(), 1, max_limit));
    }
    // Fractions, texts and null end up here, so 2.5 gives 3.
    return default_limit;
}

} // namespace

SessionSearchTool::SessionSearchTool(std::shared_ptr<const qorva_memory::Memory> memory)
    : CatalogTool(ToolKind::SessionSearch), m_memory(std::move(memory)) {}

json SessionSearchTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", json::array({"query"})},
        {"properties",
         {{"query",
           {{"type", "string"},
            {"description", "Search query — keywords or phrases to find in past sessions."}}},
          {"limit",
           {{"type", "integer"},
            {"description", "Max sessions to return (default: 3, max: 5)."},
            {"default", 3}}},
          {"tier", support::tier_property("Which memory tier to search. Defaults to 'project' "
                                          "(cross-session recall).")}}},
    };
}

ToolOutput SessionSearchTool::execute(json input) const {
    // query → limit → tier → store → one hit per session → answer.
    const auto query = input.is_object() ? input.find("query") : input.end();
    // Tests the object first, so the iterator is not used for other inputs. A query of the wrong
    // type gets the same message as a missing one.
    if (!input.is_object() || query == input.end() || !query->is_string())
        return ToolOutput::error("session_search: missing required parameter `query`.");
    const std::string text(qorva_base::trim(query->get_ref<const std::string&>()));
    // A blank query is told apart from a missing one and gets its own message.
    if (text.empty()) {
        return ToolOutput::error("session_search requires a non-empty `query` (recent-sessions "
                                 "browsing is not supported by MemoryApi).");
    }
    const std::size_t limit = limit_of(input);
    auto tier = support::read_tier(input, "session_search");
    if (!tier) return ToolOutput::error(std::move(tier.error()));

    qorva_memory::SearchQuery request;
    request.text = text;
    request.limit = limit;
    request.tier = *tier;
    request.kg_depth = 1;
    auto hits = m_memory->search(std::move(request), qorva_memory::CallerToken::main_agent());
    if (!hits) {
        return ToolOutput::error("session_search: memory backend error: " +
                                 hits.error().display());
    }

    // Points into hits instead of copying, so hits must stay unchanged until the results are
    // built.
    std::vector<const qorva_memory::SearchHit*> kept;
    for (const auto& hit : *hits) {
        if (kept.size() == limit) break;
        // The first hit of a session wins. Hits without a session id are not treated as repeats of
        // one another: sessions A, A, none, none keep three hits.
        const bool repeat = hit.session_id && std::ranges::any_of(kept, [&](const auto* taken) {
                                return taken->session_id == hit.session_id;
                            });
        // Dropped repeats are not replaced by a second search, so the answer can hold fewer than
        // limit entries.
        if (!repeat) kept.push_back(&hit);
    }
    json results = json::array();
    for (const auto* hit : kept) {
        // A score that is not finite and a missing session id are written as null, so each result
        // has the same keys.
        results.push_back({
            {"id", hit->id},
            {"partition", std::string(variant_name(hit->partition))},
            {"preview", hit->summary},
            {"score", std::isfinite(hit->score) ? json(hit->score) : json(nullptr)},
            {"session_id", hit->session_id ? json(*hit->session_id) : json(nullptr)},
            {"tier", std::string(qorva_memory::tier_name(hit->tier))},
        });
    }
    // The count is taken after repeats are dropped and so equals the length of results. The query
    // is shown as searched, without its outer blanks.
    return ToolOutput::success(qorva_json::to_compact(json{{"count", kept.size()},
                                                           {"query", text},
                                                           {"results", std::move(results)},
                                                           {"success", true}}));
}

} // namespace qorva_tools::session_search
