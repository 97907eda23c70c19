#pragma once
// What the engine remembers of its prompt cache between requests: fingerprints of the system
// text and of the tool list of the current and the previous request, and the cache usage of the
// previous answer. A changed fingerprint explains a cache miss.
//
//     qorva_agent::engine::prompt_cache_fingerprint(engine.cache_tracker, request.system,
//                                                   request.tools);

#include <cstdint>
#include <optional>
#include <qorva_protocol/output_sink.hpp>
#include <qorva_types/tool_definition.hpp>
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
fingerprint_prompt(std::string_view system, std::span<const qorva_types::ToolDefinition> tools);

/// The same over `schemas`, the compact JSON of each tool's schema in the tools' order.
[[nodiscard]] PromptFingerprints
fingerprint_prompt(std::string_view system, std::span<const qorva_types::ToolDefinition> tools,
                   std::span<const std::string> schemas);

/// Moves the tracker's current fingerprints to `previous` and stores those of this request.
void prompt_cache_fingerprint(PromptCacheTracker& tracker, std::string_view system,
                              std::span<const qorva_types::ToolDefinition> tools);

/// The same over the tools' compact `schemas`.
void prompt_cache_fingerprint(PromptCacheTracker& tracker, std::string_view system,
                              std::span<const qorva_types::ToolDefinition> tools,
                              std::span<const std::string> schemas);

enum class CacheBreakCause { SystemPromptChanged, ToolsChanged, TtlExpiry, FirstRequest };
/// "SystemPromptChanged", "ToolsChanged", "TtlExpiry", "FirstRequest".
[[nodiscard]] std::string_view cache_break_cause_name(CacheBreakCause cause);

/// FirstRequest without both fingerprints; SystemPromptChanged when the system hashes differ;
/// ToolsChanged when only the tools hashes differ; TtlExpiry when both are equal.
[[nodiscard]] CacheBreakCause classify_cache_break(const PromptCacheTracker& tracker);

enum class CacheReportKind { Ok, Drop, FullMiss };

struct CacheReport {
    CacheReportKind kind = CacheReportKind::Ok;
    double hit_rate = 0;
    /// Drop and FullMiss only.
    std::optional<CacheBreakCause> cause;

    friend bool operator==(const CacheReport&, const CacheReport&) = default;
};

/// The report for an answer's counts `now`, given the counts `kept` of the answer before (absent
/// at first); `kept` then holds `now`. A drop of more than 5% of the cache reads is a Drop, no
/// reads after reads (or after a cache write) a FullMiss; both name the cause the tracker's
/// fingerprints give.
[[nodiscard]] CacheReport next_cache_report(std::optional<CacheUsage>& kept, CacheUsage now,
                                            const PromptCacheTracker& tracker);

/// Ok: the info "Cache: {:.0}% hit rate"; Drop: the same with " (cause: {})" — both only while
/// `cache_diagnostics` is on; FullMiss always, as the error "Cache full miss: {cause}".
void show_cache_report(const CacheReport& report, bool cache_diagnostics,
                       const qorva_protocol::OutputSink& sink);

} // namespace qorva_agent::engine
