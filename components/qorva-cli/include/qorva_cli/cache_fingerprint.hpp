#pragma once
// The prompt cache fingerprint: before every model request the engine hashes the system prompt
// and the tool definitions it sends; when a reply's cache statistics drop, comparing the last
// two fingerprints names the cause.
//
//     qorva_cli::PromptCacheFingerprint fingerprint;
//     qorva_cli::prompt_cache_fingerprint(fingerprint, system_prompt, definitions);
//     ... reply with usage ...
//     auto report = qorva_cli::next_cache_report(kept, {input, read, created}, fingerprint);
//     qorva_cli::show_cache_report(report, cache_report_setting, sink);

#include <qorva_protocol/output_sink.hpp>
#include <qorva_tools/tool.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace qorva_cli {

struct PromptCacheFingerprint {
    /// (prompt hash, tools hash) of the request before, and of the latest request.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> previous;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> current;
};

enum class CacheBreakCause { SystemPromptChanged, ToolsChanged, TtlExpiry, FirstRequest };
/// "SystemPromptChanged", "ToolsChanged", "TtlExpiry", "FirstRequest".
[[nodiscard]] std::string_view cache_break_cause_name(CacheBreakCause cause);

/// SipHash-1-3 (zero keys) of the prompt's bytes and 0xFF.
[[nodiscard]] std::uint64_t prompt_hash(std::string_view system_prompt);
/// SipHash-1-3 (zero keys) of, per definition in order: name, description, the compact JSON of
/// the input schema (each text followed by 0xFF), then the deferred flag as one byte.
[[nodiscard]] std::uint64_t tools_hash(std::span<const qorva_tools::ToolDefinition> definitions);

/// Moves `current` into `previous` and stores the new pair as `current`.
void prompt_cache_fingerprint(PromptCacheFingerprint& fingerprint, std::string_view system_prompt,
                              std::span<const qorva_tools::ToolDefinition> definitions);

/// FirstRequest without a previous pair; SystemPromptChanged when the prompt hashes differ;
/// ToolsChanged when only the tools hashes differ; TtlExpiry when both are equal.
[[nodiscard]] CacheBreakCause classify_cache_break(const PromptCacheFingerprint& fingerprint);

/// The token counts of one reply that the report compares.
struct CacheUsage {
    std::uint64_t input = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_creation = 0;
};

enum class CacheReportKind { Ok, Drop, FullMiss };

struct CacheReport {
    CacheReportKind kind = CacheReportKind::Ok;
    double hit_rate = 0;
    /// Drop and FullMiss only.
    std::optional<CacheBreakCause> cause;

    friend bool operator==(const CacheReport&, const CacheReport&) = default;
};

/// The report for a reply `now`, given the counts `kept` from the reply before (absent at
/// first); `kept` then holds `now`.
[[nodiscard]] CacheReport next_cache_report(std::optional<CacheUsage>& kept, CacheUsage now,
                                            const PromptCacheFingerprint& fingerprint);

/// Ok: the info "Cache: {:.0}% hit rate"; Drop: the same with " (cause: {})" — both only while
/// `cache_report_setting` is on; FullMiss always, as the error "Cache full miss: {cause}".
void show_cache_report(const CacheReport& report, bool cache_report_setting,
                       const qorva_protocol::OutputSink& sink);

} // namespace qorva_cli
