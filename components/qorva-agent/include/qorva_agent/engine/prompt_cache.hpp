#pragma once
// What the engine remembers of its prompt cache between requests: fingerprints of the system
// text and of the tool list of the current and the previous request, and the cache usage of the
// previous answer. A changed fingerprint explains a cache miss.
//
//     qorva_agent::engine::prompt_cache_fingerprint(engine.cache_tracker, request.system,
//                                                   request.tools);

#include <cstdint>
#include <optional>
#include <qorva_tools/tool.hpp>
#include <span>
#include <string_view>

namespace qorva_agent::engine {

struct PromptFingerprints {
    std::uint64_t system = 0; ///< SipHash-1-3 (keys 0) of the system text and one byte 0xFF
    std::uint64_t tools = 0;  ///< the same over every tool: name, description, schema, deferred
    friend bool operator==(const PromptFingerprints&, const PromptFingerprints&) = default;
};

struct CacheUsage {
    std::uint64_t input = 0;
    std::uint64_t read = 0;
    std::uint64_t creation = 0;
    friend bool operator==(const CacheUsage&, const CacheUsage&) = default;
};

struct PromptCacheTracker {
    std::optional<PromptFingerprints> previous;
    std::optional<PromptFingerprints> current;
    std::optional<CacheUsage> previous_usage;
    friend bool operator==(const PromptCacheTracker&, const PromptCacheTracker&) = default;
};

/// The fingerprints of one request. The tools' hash takes, per tool in order, the name, the
/// description and the schema as compact JSON, each followed by 0xFF, then the deferred flag as
/// one byte.
[[nodiscard]] PromptFingerprints
fingerprint_prompt(std::string_view system, std::span<const qorva_tools::ToolDefinition> tools);

/// Moves the tracker's current fingerprints to `previous` and stores those of this request.
void prompt_cache_fingerprint(PromptCacheTracker& tracker, std::string_view system,
                              std::span<const qorva_tools::ToolDefinition> tools);

} // namespace qorva_agent::engine
