/*
 * Hashes the system prompt and the tool list into two separate fingerprints, and keeps the
 * previous pair beside the current one so that a change can be traced to either half.
 */
#include <nlohmann/json.hpp>
#include <qorva_agent/engine/prompt_cache.hpp>
#include <qorva_base/siphash.hpp>
#include <qorva_json/writer.hpp>

namespace qorva_agent::engine {

PromptFingerprints fingerprint_prompt(std::string_view system,
                                      std::span<const qorva_tools::ToolDefinition> tools) {
    qorva_base::SipHasher13 system_hash;
    system_hash.write_str(system);
    qorva_base::SipHasher13 tools_hash;
    std::string schema;
    // Tool order counts: the same tools in another order give another hash.
    for (const auto& tool : tools) {
        tools_hash.write_str(tool.name);
        tools_hash.write_str(tool.description);
        schema.clear();
        qorva_json::append_compact(schema, tool.input_schema);
        tools_hash.write_str(schema);
        tools_hash.write_u8(tool.deferred ? 1 : 0);
    }
    return PromptFingerprints{system_hash.finish(), tools_hash.finish()};
}

void prompt_cache_fingerprint(PromptCacheTracker& tracker, std::string_view system,
                              std::span<const qorva_tools::ToolDefinition> tools) {
    // The shift must come first, or the old pair is overwritten before it is kept.
    tracker.previous = tracker.current;
    tracker.current = fingerprint_prompt(system, tools);
}

} // namespace qorva_agent::engine
