#pragma once
// Auto-compaction: when the last request came close to the model's context window, the model
// summarises the conversation and the summary replaces it.
//
//     engine.compaction = std::make_shared<qorva_agent::compact::ContextCompaction>();
//     // before each request the turn loop calls, under the run's token
//     bool compacted = engine.compaction->compact_before_request(engine, turn, run_token);
//
// The decision reads `engine.last_input_tokens` (the watermark of the last response) and
// `engine.compact_failures`, a consecutive-failure breaker: `max_failures` failed compactions
// in a row stop auto-compaction for the rest of the engine's life; a success resets it. A
// summary request stopped by the run's token is not a failure: it leaves the breaker alone.

#include <cstdint>
#include <optional>
#include <qorva_agent/engine/services.hpp>
#include <qorva_config/sections/compact.hpp>
#include <qorva_providers/error.hpp>
#include <qorva_runtime/cancel.hpp>
#include <string>

namespace qorva_agent::compact {

/// Why one auto-compaction failed. Every failure is reported once ("Autocompact failed: {}")
/// and counted toward the breaker; the conversation is left as it was. A summary request that
/// the run's stop ended is none of these: it is neither reported nor counted.
class CompactError {
public:
    enum class Kind {
        Provider,      ///< the summary request was refused: "LLM provider error: {}"
        PromptTooLong, ///< still too long after the retry cuts: "Prompt too long after {} retries"
        EmptyResponse, ///< no done event, or a blank reply: "Empty response from LLM"
        Stream,        ///< an error event in the reply: "Stream error: {}"
    };

    [[nodiscard]] static CompactError provider(qorva_providers::ProviderError error);
    [[nodiscard]] static CompactError prompt_too_long(std::uint32_t retries);
    [[nodiscard]] static CompactError empty_response();
    [[nodiscard]] static CompactError stream(std::string text);

    [[nodiscard]] Kind kind() const { return m_kind; }
    [[nodiscard]] std::string display() const;

private:
    explicit CompactError(Kind kind) : m_kind(kind) {}
    Kind m_kind;
    std::optional<qorva_providers::ProviderError> m_provider;
    std::uint32_t m_retries = 0;
    std::string m_text;
};

/// (context_window - output_reserve) - autocompact_buffer, each step 0 when negative.
[[nodiscard]] std::uint64_t auto_compact_threshold(const qorva_config::CompactConfig& config);

/// The estimate every request must stay below: (context_window - output_reserve) -
/// emergency_buffer, each step 0 when negative; nothing for a window of 0 (no ceiling). The turn
/// loop refuses a request that reaches it, and a summary request never does: a conversation
/// whose summary request would is summarised in parts that fit, and the parts' summaries are
/// then summarised together.
[[nodiscard]] std::optional<std::uint64_t> request_ceiling(const qorva_config::CompactConfig& config);

/// The summary request's output limit.
inline constexpr std::uint32_t summary_max_tokens = 20000;
/// "Prompt too long" refusals answered with a cut before the compaction gives up.
inline constexpr std::uint32_t max_retry_cuts = 2;

/// Summarises `context.conversation` through the context's provider when `last_input_tokens`
/// has reached the threshold, compaction is enabled and the breaker is closed; reports on the
/// context's sink. True when the conversation was replaced.
///
/// The summary request runs under `cancel` (the run's token) and ends as soon as it is
/// cancelled; nothing is sent when it already is. A cancelled compaction answers false, leaves
/// the conversation and `compact_failures` as they were and reports nothing.
///
/// The compacted conversation is one user message holding the marker with the metadata, the
/// continuation text, and the blocks of the trailing user message that was set aside. When that
/// message answers tool calls, the assistant message that made them stays between the summary
/// and the results (the calls would otherwise live only in the summary, and providers refuse
/// results without their calls); a result whose call cannot be kept becomes a text block.
[[nodiscard]] bool auto_compact(const engine::CompactionContext& context,
                                const qorva_runtime::CancelToken& cancel);

/// The turn loop's compaction step: micro-compaction (with its info line when it cleared
/// anything), then `auto_compact`.
class ContextCompaction final : public engine::Compaction {
public:
    [[nodiscard]] bool compact_before_request(const engine::CompactionContext& context,
                                              std::uint64_t turn,
                                              const qorva_runtime::CancelToken& cancel) override;
};

} // namespace qorva_agent::compact
