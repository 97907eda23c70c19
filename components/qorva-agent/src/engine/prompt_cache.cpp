/*
 * Watches how well a provider's prompt cache is used and names a likely cause when it stops
 * helping. Each request's system prompt and tools are hashed into a tracker that holds the current
 * and the previous fingerprints. next_cache_report then compares the request's token usage with
 * the usage kept from the one before, and asks the tracker for a cause if the cache did worse. The
 * fingerprints must therefore be updated before the report is made. show_cache_report turns the
 * result into events.
 */
#include <qorva_agent/engine/prompt_cache.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <qorva_base/siphash.hpp>
#include <qorva_json/writer.hpp>

namespace qorva_agent::engine {

namespace {

/// The fingerprints, with `schema_of(i)` the compact JSON of the i-th tool's schema.
template <class SchemaOf>
PromptFingerprints fingerprints(std::string_view system,
                                std::span<const qorva_types::ToolDefinition> tools,
                                SchemaOf&& schema_of) {
    qorva_base::SipHasher13 system_hash;
    system_hash.write_str(system);
    qorva_base::SipHasher13 tools_hash;
    // The hash takes the tools in the order given, so the same tools in another order count as a
    // change, as does a flipped deferred flag.
    for (std::size_t i = 0; i < tools.size(); ++i) {
        const auto& tool = tools[i];
        tools_hash.write_str(tool.name);
        tools_hash.write_str(tool.description);
        tools_hash.write_str(schema_of(i));
        tools_hash.write_u8(tool.deferred ? 1 : 0);
    }
    return PromptFingerprints{system_hash.finish(), tools_hash.finish()};
}

} // namespace

PromptFingerprints fingerprint_prompt(std::string_view system,
                                      std::span<const qorva_types::ToolDefinition> tools) {
    std::string schema;
    // One buffer serves every schema, so the returned view holds only until the next call. That
    // suffices because each view is hashed before the next schema is asked for.
    return fingerprints(system, tools, [&](std::size_t i) -> std::string_view {
        schema.clear();
        qorva_json::append_compact(schema, tools[i].input_schema);
        return schema;
    });
}

// Takes schemas already written as JSON. There must be one for each tool, in the same order, since
// the index is not checked. Their text must match what append_compact writes, or the two overloads
// give different fingerprints for equal tools.
PromptFingerprints fingerprint_prompt(std::string_view system,
                                      std::span<const qorva_types::ToolDefinition> tools,
                                      std::span<const std::string> schemas) {
    return fingerprints(system, tools, [&](std::size_t i) -> std::string_view { return schemas[i]; });
}

void prompt_cache_fingerprint(PromptCacheTracker& tracker, std::string_view system,
                              std::span<const qorva_types::ToolDefinition> tools) {
    // The current pair has to move to previous before it is overwritten, else both would be equal
    // and no change could be seen.
    tracker.previous = tracker.current;
    tracker.current = fingerprint_prompt(system, tools);
}

void prompt_cache_fingerprint(PromptCacheTracker& tracker, std::string_view system,
                              std::span<const qorva_types::ToolDefinition> tools,
                              std::span<const std::string> schemas) {
    tracker.previous = tracker.current;
    tracker.current = fingerprint_prompt(system, tools, schemas);
}

std::string_view cache_break_cause_name(CacheBreakCause cause) {
    switch (cause) {
    case CacheBreakCause::SystemPromptChanged: return "SystemPromptChanged";
    case CacheBreakCause::ToolsChanged: return "ToolsChanged";
    case CacheBreakCause::TtlExpiry: return "TtlExpiry";
    case CacheBreakCause::FirstRequest: return "FirstRequest";
    }
    return "FirstRequest";
}

// The order decides when several things changed: a new system prompt is named even if the tools
// differ too. TtlExpiry is what remains when both fingerprints match; no time is measured here.
CacheBreakCause classify_cache_break(const PromptCacheTracker& tracker) {
    if (!tracker.previous || !tracker.current) return CacheBreakCause::FirstRequest;
    if (tracker.previous->system != tracker.current->system)
        return CacheBreakCause::SystemPromptChanged;
    if (tracker.previous->tools != tracker.current->tools) return CacheBreakCause::ToolsChanged;
    return CacheBreakCause::TtlExpiry;
}

CacheReport next_cache_report(std::optional<CacheUsage>& kept, CacheUsage now,
                              const PromptCacheTracker& tracker) {
    auto rate = [&] {
        return now.input == 0 ? 0.0 : static_cast<double>(now.read) / static_cast<double>(now.input);
    };
    CacheReport report;
    // Without earlier usage, or with no cache activity in either request, there is nothing that
    // could have been lost.
    if (!kept || (now.creation == 0 && now.read == 0 && kept->read == 0 && kept->creation == 0)) {
        report = CacheReport{CacheReportKind::Ok, 0.0, std::nullopt};
    } else if (kept->read == 0) {
        // The last request read nothing but wrote entries, so this one should have found them;
        // reading nothing now is a full miss. If nothing was written either, a miss was to be
        // expected.
        if (now.read == 0 && kept->creation != 0)
            report = CacheReport{CacheReportKind::FullMiss, 0.0, std::nullopt};
        else
            report = CacheReport{CacheReportKind::Ok, rate(), std::nullopt};
    } else if (now.read == 0) {
        report = CacheReport{CacheReportKind::FullMiss, 0.0, std::nullopt};
    } else {
        // Compares tokens read, not hit rates. From 1000 down to 900 the drop is 0.1 and is
        // reported; down to 960 it is 0.04 and passes as Ok. Reading more than before makes it
        // negative, also Ok.
        const double drop =
            1.0 - static_cast<double>(now.read) / static_cast<double>(kept->read);
        report = CacheReport{drop > 0.05 ? CacheReportKind::Drop : CacheReportKind::Ok, rate(),
                             std::nullopt};
    }
    // Each report other than Ok gets a cause here, and show_cache_report relies on it when it
    // dereferences the optional.
    if (report.kind != CacheReportKind::Ok) report.cause = classify_cache_break(tracker);
    // Replaced only after the comparison, and after a miss as well, so the next request is
    // measured against this one.
    kept = now;
    return report;
}

void show_cache_report(const CacheReport& report, bool cache_diagnostics,
                       const qorva_protocol::OutputSink& sink) {
    switch (report.kind) {
    case CacheReportKind::Ok:
        if (cache_diagnostics)
            sink.emit(qorva_protocol::event::Info{
                .message = fmt::format("Cache: {:.0f}% hit rate", report.hit_rate * 100.0)});
        return;
    case CacheReportKind::Drop:
        if (cache_diagnostics)
            sink.emit(qorva_protocol::event::Info{
                .message =
                    fmt::format("Cache: {:.0f}% hit rate (cause: {})", report.hit_rate * 100.0,
                                cache_break_cause_name(*report.cause))});
        return;
    // Unlike the other two kinds, a full miss is shown even with cache_diagnostics off.
    case CacheReportKind::FullMiss:
        sink.emit(qorva_protocol::engine_error(
            fmt::format("Cache full miss: {}", cache_break_cause_name(*report.cause)), false));
        return;
    }
}

} // namespace qorva_agent::engine
