/*
 * Stores a short account of an event as an episode in memory. Both execute methods lead to record
 * and differ in whether a session id is attached. The summary and tier can stop the call before
 * anything is stored, while unusable optional fields are passed over in silence.
 */
#include <qorva_tools/memory/record_episode.hpp>

#include "memory/memory_tool_support.hpp"

#include <qorva_base/text.hpp>
#include <qorva_json/writer.hpp>

#include <nlohmann/json.hpp>

namespace qorva_tools::record_episode {

using nlohmann::json;
namespace support = memory_tool_support;

// Keeps the address of the clock, which must therefore live at least as long as the tool.
RecordEpisodeTool::RecordEpisodeTool(std::shared_ptr<const qorva_memory::Memory> memory,
                                     const qorva_base::Clock& clock)
    : CatalogTool(ToolKind::RecordEpisode), m_memory(std::move(memory)), m_clock(&clock) {}

json RecordEpisodeTool::input_schema() const {
    return {
        {"type", "object"},
        {"required", json::array({"summary"})},
        {"properties",
         {{"summary",
           {{"type", "string"},
            {"description", "Concise description of what happened and why it matters."}}},
          {"episode_type",
           {{"type", "string"},
            {"description", "Short category label, e.g. 'decision', 'bugfix', 'preference', "
                            "'milestone'. Defaults to 'note'."}}},
          {"atomic_facts",
           {{"type", "array"},
            {"items", {{"type", "string"}}},
            {"description", "Optional list of discrete facts extracted from the event."}}},
          {"tier", support::tier_property(
                       "Memory tier. Defaults to 'project' (this project, across sessions).")}}},
    };
}

// There is no context on this path, so the episode is stored without a session id.
ToolOutput RecordEpisodeTool::execute(json input) const {
    return record(input, std::nullopt);
}

ToolOutput RecordEpisodeTool::execute_with_context(json input, const ToolContext& context) const {
    return record(input, context.session_id);
}

// Builds the whole episode before the single store call, so an argument error leaves memory
// untouched.
ToolOutput RecordEpisodeTool::record(const json& input,
                                     const std::optional<std::string>& session_id) const {
    // summary → tier → label → facts → store → answer.
    auto summary = support::required_text_param(input, "summary");
    if (!summary) {
        return ToolOutput::error("record_episode: missing or empty required parameter `summary`.");
    }
    auto tier = support::read_tier(input, "record_episode");
    // The message already begins with the tool's name, so it is passed on as it is.
    if (!tier) return ToolOutput::error(std::move(tier.error()));

    qorva_memory::Episode episode;
    // The id and the timestamp are two separate readings of the same clock. A version 7 UUID has
    // its time in front, so ids sort by creation time.
    episode.id = qorva_base::Uuid::new_v7(*m_clock);
    episode.tier = *tier;
    episode.ts = support::now_seconds(*m_clock);
    episode.episode_type = "note";
    // The label is trimmed for the blank test alone: "  " keeps "note", while " fix " is stored
    // with its blanks. The input is known to be an object, because a summary was found.
    if (const auto label = input.find("episode_type");
        label != input.end() && label->is_string() &&
        !qorva_base::trim(label->get_ref<const std::string&>()).empty()) {
        episode.episode_type = label->get<std::string>();
    }
    if (const auto facts = input.find("atomic_facts"); facts != input.end() && facts->is_array()) {
        for (const auto& fact : *facts) {
            // Items that are not texts are skipped without an error, so ["a", 3, "b"] stores two
            // facts, in their given order.
            if (fact.is_string()) episode.atomic_facts.push_back(fact.get<std::string>());
        }
    }
    // Copied because the answer repeats the summary after the episode has been moved into the
    // store.
    episode.summary = *summary;
    episode.source = "agent";
    episode.source_product = "qorva-agent";
    episode.session_id = session_id;
    episode.decay_score = 0.0;
    episode.status = qorva_memory::EpisodeStatus::Active;

    auto stored = m_memory->record_episode(std::move(episode),
                                           qorva_memory::CallerToken::main_agent());
    if (!stored) {
        return ToolOutput::error("record_episode: memory backend error: " +
                                 stored.error().display());
    }
    // Returns the id the store gave back, with the summary in its trimmed form.
    return ToolOutput::success(qorva_json::to_compact(
        json{{"episode_id", stored->to_string()}, {"success", true}, {"summary", *summary}}));
}

} // namespace qorva_tools::record_episode
