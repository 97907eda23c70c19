/*
 * Explains how well the provider's prompt cache worked from one request to the next.
 * prompt_cache_fingerprint records the hashes of the prompt and the tools, next_cache_report
 * compares the new usage with the kept one and names a cause for a loss, and show_cache_report
 * prints the result. The fingerprint has to be updated before the report is made, because the
 * cause is read from its last two entries.
 */
#include <qorva_cli/cache_fingerprint.hpp>

#include <qorva_agent/engine/prompt_cache.hpp>

#include <fmt/format.h>


namespace qorva_cli {

std::string_view cache_break_cause_name(CacheBreakCause cause) {
    switch (cause) {
    case CacheBreakCause::SystemPromptChanged: return "SystemPromptChanged";
    case CacheBreakCause::ToolsChanged: return "ToolsChanged";
    case CacheBreakCause::TtlExpiry: return "TtlExpiry";
    case CacheBreakCause::FirstRequest: return "FirstRequest";
    }
    return "FirstRequest";
}

// The hashes are the engine's own, so the report and the turn loop judge one fingerprint.
std::uint64_t prompt_hash(std::string_view system_prompt) {
    // The tools are left empty and only the system part of the result is taken, so a change of
    // tools does not alter this hash.
    return qorva_agent::engine::fingerprint_prompt(system_prompt, {}).system;
}

std::uint64_t tools_hash(std::span<const qorva_tools::ToolDefinition> definitions) {
    return qorva_agent::engine::fingerprint_prompt({}, definitions).tools;
}

void prompt_cache_fingerprint(PromptCacheFingerprint& fingerprint, std::string_view system_prompt,
                              std::span<const qorva_tools::ToolDefinition> definitions) {
    // Shifts before it overwrites. Call it once per request: a second call with the same input
    // makes both entries equal and hides a change from classify_cache_break.
    fingerprint.previous = fingerprint.current;
    fingerprint.current = std::pair{prompt_hash(system_prompt), tools_hash(definitions)};
}

// The prompt is compared first, so when prompt and tools both changed the prompt is named. Equal
// hashes leave expiry as the remaining explanation.
CacheBreakCause classify_cache_break(const PromptCacheFingerprint& fingerprint) {
    if (!fingerprint.previous || !fingerprint.current) return CacheBreakCause::FirstRequest;
    if (fingerprint.previous->first != fingerprint.current->first)
        return CacheBreakCause::SystemPromptChanged;
    if (fingerprint.previous->second != fingerprint.current->second)
        return CacheBreakCause::ToolsChanged;
    return CacheBreakCause::TtlExpiry;
}

CacheReport next_cache_report(std::optional<CacheUsage>& kept, CacheUsage now,
                              const PromptCacheFingerprint& fingerprint) {
    auto rate = [&] {
        return now.input == 0 ? 0.0
                              : static_cast<double>(now.cache_read) / static_cast<double>(now.input);
    };
    CacheReport report;
    // With nothing to compare, or no cache activity in either request, the report is Ok with rate
    // 0.
    if (!kept || (now.cache_creation == 0 && now.cache_read == 0 && kept->cache_read == 0 &&
                  kept->cache_creation == 0)) {
        report = CacheReport{CacheReportKind::Ok, 0.0, std::nullopt};
    } else if (kept->cache_read == 0) {
        // The last request wrote to the cache and this one read nothing back, which counts as a
        // full miss.
        if (now.cache_read == 0 && kept->cache_creation != 0)
            report = CacheReport{CacheReportKind::FullMiss, 0.0, std::nullopt};
        else
            report = CacheReport{CacheReportKind::Ok, rate(), std::nullopt};
    } else if (now.cache_read == 0) {
        report = CacheReport{CacheReportKind::FullMiss, 0.0, std::nullopt};
    } else {
        // If the kept read was 1000 tokens, 940 now is a drop of 0.06 and reported, while 960 is
        // 0.04 and Ok. More than before gives a negative drop, also Ok.
        const double drop = 1.0 - static_cast<double>(now.cache_read) /
                                      static_cast<double>(kept->cache_read);
        report = CacheReport{drop > 0.05 ? CacheReportKind::Drop : CacheReportKind::Ok, rate(),
                             std::nullopt};
    }
    // Each kind other than Ok gets a cause here; show_cache_report dereferences it for those kinds
    // without a test.
    if (report.kind != CacheReportKind::Ok) report.cause = classify_cache_break(fingerprint);
    kept = now;
    return report;
}

void show_cache_report(const CacheReport& report, bool cache_report_setting,
                       const qorva_protocol::OutputSink& sink) {
    switch (report.kind) {
    case CacheReportKind::Ok:
        if (cache_report_setting)
            sink.emit_info(fmt::format("Cache: {:.0f}% hit rate", report.hit_rate * 100.0));
        return;
    case CacheReportKind::Drop:
        if (cache_report_setting)
            sink.emit_info(fmt::format("Cache: {:.0f}% hit rate (cause: {})",
                                       report.hit_rate * 100.0,
                                       cache_break_cause_name(*report.cause)));
        return;
    // Shown whatever the setting says, unlike the two cases above.
    case CacheReportKind::FullMiss:
        sink.emit_error(fmt::format("Cache full miss: {}", cache_break_cause_name(*report.cause)),
                        false);
        return;
    }
}

} // namespace qorva_cli
