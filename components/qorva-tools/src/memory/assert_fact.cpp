/*
 * Stores a subject, predicate and object triple as a fact in memory. The arguments are read and
 * checked first, then a fact is stamped with an id and a time from the injected clock and handed
 * to the store. Nothing is written when a required text is missing or the tier is unknown.
 */
#include <qorva_tools/memory/assert_fact.hpp>

#include "memory/memory_tool_support.hpp"

#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace qorva_tools::assert_fact {

using nlohmann::json;
namespace support = memory_tool_support;

// The clock is kept as a pointer to the caller's object, so it must outlive the tool; the memory
// is shared.
AssertFactTool::AssertFactTool(std::shared_ptr<const qorva_memory::Memory> memory,
                               const qorva_base::Clock& clock)
    : CatalogTool(ToolKind::AssertFact), m_memory(std::move(memory)), m_clock(&clock) {}

// The default confidence shown here repeats the one set in execute, so both must change together.
json AssertFactTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", json::array({"subject", "predicate", "object"})},
        {"properties",
         {{"subject",
           {{"type", "string"},
            {"description", "The entity the fact is about (e.g. 'user', 'project', a name)."}}},
          {"predicate",
           {{"type", "string"},
            {"description", "The relation/attribute (e.g. 'prefers', 'uses', 'deploys_to')."}}},
          {"object",
           {{"type", "string"},
            {"description", "The value of the relation (e.g. 'dark mode', 'Rust')."}}},
          {"confidence",
           {{"type", "number"},
            {"description", "0.0–1.0 confidence in the fact. Defaults to 0.9."},
            {"default", 0.9}}},
          {"tier", support::tier_property("Memory tier. 'global' for user-wide truths, 'project' "
                                          "(default) for project-scoped.")}}},
    };
}

ToolOutput AssertFactTool::execute(json input) const {
    // subject, predicate, object → tier → confidence → store → answer.
    std::string parts[3];
    // The order matches the indexes used to fill the fact below. The first bad name ends the loop,
    // so one error is reported at a time.
    const char* names[3] = {"subject", "predicate", "object"};
    for (int i = 0; i < 3; ++i) {
        auto text = support::required_text_param(input, names[i]);
        if (!text) return ToolOutput::error("assert_fact: " + text.error() + ".");
        parts[i] = std::move(*text);
    }
    auto tier = support::read_tier(input, "assert_fact");
    if (!tier) return ToolOutput::error(std::move(tier.error()));
    double confidence = 0.9;
    // The required texts were found, so input is an object here. A confidence that is not a
    // number, such as "0.5" in quotes, keeps 0.9.
    if (const auto given = input.find("confidence"); given != input.end() && given->is_number())
        confidence = given->get<double>();
    // Out-of-range numbers are pulled in, not refused: 1.7 becomes 1.0 and -0.2 becomes 0.0.
    confidence = std::clamp(confidence, 0.0, 1.0);

    qorva_memory::Fact fact;
    fact.id = qorva_base::Uuid::new_v7(*m_clock);
    fact.tier = *tier;
    fact.ts = support::now_seconds(*m_clock);
    // The parts are copied, not moved, because the answer joins them again after the fact has been
    // given away.
    fact.subject = parts[0];
    fact.predicate = parts[1];
    fact.object = parts[2];
    fact.confidence = confidence;

    auto stored = m_memory->assert_fact(std::move(fact), qorva_memory::CallerToken::main_agent());
    if (!stored) {
        return ToolOutput::error("assert_fact: memory backend error: " + stored.error().display());
    }
    // The id comes from the store's reply, since fact has been moved from by now.
    return ToolOutput::success(qorva_json::to_compact(
        json{{"fact_id", stored->to_string()},
             {"success", true},
             {"triple", parts[0] + " " + parts[1] + " " + parts[2]}}));
}

} // namespace qorva_tools::assert_fact
