#pragma once
// The turn loop: one user message handled as a run of turns, each turn one model request, until
// the model answers without tool calls or a stop condition holds. Every front end drives the
// engine through `engine_turn_body`.
//
//     qorva_runtime::CancelToken run = engine.new_run_token();   // a host stop cancels it
//     auto outcome = qorva_agent::engine::engine_turn_body(engine, text, "msg-7", run);
//     if (!outcome) show_error(outcome.error().display());
//
// A run: preparation once (style, user model, skill choice, stream start, fact recall on the
// first message, the user message and its persistence, a live workflow when it applies); then
// per turn the stop conditions (cancellation, turn limit), the on_turn_start hooks, compaction
// and the emergency check, the request (tools, system text, cache fingerprint, size guard, cache
// mode, backfill, route hint, pre_prompt hooks), the stream with at most two retries, accounting
// (usage, cost, budget, watermark, cache check), the answer and the on_turn_end hooks, the budget
// stop, and then the end of the run or the tool phase and the next turn.
//
// A run works over its engine's `RunContext`, built once per user message. The run-level steps
// (preparation, the tool phase, the end of the run) take that context; each phase takes only its
// parts (`RequestParts`, `StreamParts`, `AccountingParts`, the sink and the cost list of a usage
// record), and each service the view of the records it uses.
//
// Cancellation is cooperative: the run looks at its token before each turn; a request already
// streaming is not cut short, and a tool phase's calls that have not started by then are
// answered "Turn cancelled before this tool ran.".

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <qorva_agent/engine/engine.hpp>
#include <qorva_agent/engine/pricing.hpp>
#include <qorva_providers/provider.hpp>
#include <qorva_runtime/cancel.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qorva_agent::engine {

/// How a request asks the provider to mark its prompt for caching.
enum class PromptCacheMode { Ephemeral, EphemeralOneHour, Off };

/// The provider request field for a mode: Ephemeral is the five-minute marker.
[[nodiscard]] qorva_providers::CacheTtl cache_ttl_of(PromptCacheMode mode);

/// The system-text block of plan mode (1475 characters).
[[nodiscard]] std::string_view plan_mode_block();

/// One turn's request, built fresh and resent unchanged on every retry.
struct AssembledRequest {
    qorva_providers::ChatRequest request;
    /// The token estimate of the request (conversation, system text and tools).
    std::uint64_t estimate = 0;
    /// The conversation's share of it, as the request sends the conversation (backfilled results
    /// included): the answer's accounting reads it instead of counting the conversation again.
    std::uint64_t conversation_estimate = 0;
    PromptCacheMode cache_mode = PromptCacheMode::Off;
    /// "cheap:simple", "premium:tool_heavy" or "premium:large_context". Providers that route
    /// by tier read it here; the provider request record has no field for it.
    std::string route_hint;
    /// How many tools the provider's limit (`tool_limit`, 0 for none) left out of the request.
    std::size_t tools_left_out = 0;
    std::size_t tool_limit = 0;
};

/// The size guard refused the request: the estimate reached the ceiling.
struct RequestTooLarge {
    std::uint64_t estimate = 0;
    std::uint64_t ceiling = 0;
    friend bool operator==(const RequestTooLarge&, const RequestTooLarge&) = default;
};

/// The error that stops a run at the request-size ceiling. It says that compaction "could not
/// reduce it further" only when `compaction_ran` (a summary was asked for before this request);
/// otherwise it says why compaction did not run: switched off, or stopped by its breaker.
[[nodiscard]] std::string ceiling_stop_text(const RequestTooLarge& refused,
                                            const CompactionState& compaction, bool compaction_ran);

/// `PromptCacheMode::Off` below 1024 estimated tokens, else `EphemeralOneHour`.
[[nodiscard]] PromptCacheMode cache_mode_for(std::uint64_t estimate);

/// "premium:large_context" over 8000 estimated tokens, else "cheap:simple" for at most two
/// tool_use blocks in the conversation, else "premium:tool_heavy".
[[nodiscard]] std::string route_hint_for(std::uint64_t estimate, std::uint64_t tool_uses);

/// What the system text of a request is made of. It stays the same from turn to turn (the
/// vendors' prompt caches keep what leads a request); what the engine says for one turn goes
/// into that turn's user message instead (`skill_hint`).
struct SystemTextParts {
    std::string_view system_prompt;
    bool plan_mode = false;
};

/// The run's system prompt and plan mode.
[[nodiscard]] SystemTextParts system_text_parts(const RunContext& run);

/// The system text of a request: the system prompt and the plan-mode block in plan mode.
[[nodiscard]] std::string request_system_text(const SystemTextParts& parts);

/// The skill hint of a turn, as a system reminder for the turn's user message: when the picked
/// skill (leading "/" stripped) names a catalog entry exactly and that entry is visible to the
/// model. Nothing without a pick or a catalog.
[[nodiscard]] std::optional<std::string> skill_hint(const std::string* picked_skill,
                                                    const std::vector<SkillEntry>* catalog);

/// What building a request reads and writes: the conversation (backfilled), the prompt-cache
/// fingerprints, the request settings (model, effort, thinking, output limit, compatibility),
/// the tools (registry, plan mode, MCP curation, the hooks of pre_prompt), the system text's
/// parts, the compaction settings of the size guard and the clock of backfilled results.
struct RequestParts {
    std::vector<qorva_types::Message>& conversation;
    PromptCacheTracker& cache_tracker;
    const RequestSettings& request;
    const RunTools& tools;
    SystemTextParts system;
    const qorva_config::CompactConfig& compact;
    const qorva_base::Clock& clock;
};

/// The run's parts of its next request.
[[nodiscard]] RequestParts request_parts(const RunContext& run);

/// The tools a request offers before MCP curation, with the compact JSON of each one's schema
/// in the same order (what the size estimate and the prompt-cache fingerprint read).
struct OfferedTools {
    std::vector<qorva_types::ToolDefinition> definitions;
    std::vector<std::string> schemas;
};

/// The plan-mode set in plan mode, else the turn's set.
[[nodiscard]] OfferedTools offered_tools(const RunTools& tools);

/// The tools a request sends: what MCP curation kept of the offered ones and the provider's
/// limit let through, with the compact JSON of each one's schema, and the system text's note of
/// what either left out (so that ToolSearch can still reach them).
struct SentTools {
    std::vector<qorva_types::ToolDefinition> definitions;
    std::vector<std::string> schemas;
    /// Appended to the request's system text; empty when nothing was left out.
    std::string left_out_text;
    /// How many tools the provider's limit (`tool_limit`, 0 for none) left out.
    std::size_t capped_out = 0;
    std::size_t tool_limit = 0;
};

/// What the request built now over `offered` would send of it.
[[nodiscard]] SentTools sent_tools(const RequestParts& parts, OfferedTools offered);

/// The token estimate of the request built now: the conversation, the system text and the tools
/// it sends. Tools that curation or the provider's limit leave out count for nothing.
[[nodiscard]] std::uint64_t estimated_request_tokens(const RequestParts& parts, const SentTools& sent);
/// The same with the conversation counted already (`estimate_message_tokens`).
[[nodiscard]] std::uint64_t estimated_request_tokens(const RequestParts& parts, const SentTools& sent,
                                                     std::uint64_t conversation_estimate);

/// Builds the request of the next turn (steps: tools with MCP curation, system text, cache
/// fingerprint, estimate, size guard, cache mode, backfill, the request record with its cache
/// breakpoint, route hint, pre_prompt plugin hooks). Changes the cache fingerprints and the
/// conversation (backfilled results); the size guard changes nothing further.
[[nodiscard]] std::expected<AssembledRequest, RequestTooLarge>
assemble_request(const RequestParts& parts);

/// The same over `offered`, what `offered_tools` gave for this request: the turn makes every
/// tool's definition and compact schema once for its estimate and its request.
[[nodiscard]] std::expected<AssembledRequest, RequestTooLarge>
assemble_request(const RequestParts& parts, OfferedTools offered);

/// The same over `sent`, what `sent_tools` gave for this request, so that the estimate that
/// decides compaction and the request are made from one tool list.
[[nodiscard]] std::expected<AssembledRequest, RequestTooLarge>
assemble_request(const RequestParts& parts, SentTools sent,
                 std::optional<std::uint64_t> conversation_estimate = std::nullopt);

/// A streamed answer, complete.
struct StreamedAnswer {
    /// The answer's text as shown: every text piece, joined.
    std::string text;
    /// The answer's blocks in the order they streamed (text, thinking, redacted thinking and
    /// calls where each stood): what the assistant message records and the vendor gets back.
    /// The thinking texts joined are `thinking_text()`.
    std::vector<qorva_types::ContentBlock> blocks;
    /// The calls to run, in the order they came.
    std::vector<qorva_types::ToolUseBlock> tool_calls;
    qorva_types::TokenUsage usage;
    qorva_providers::FinishReason flag = qorva_providers::FinishReason::Stop;
    StopReason stop_reason = StopReason::EndTurn;
    /// The vendor's stop value when it refused, filtered or broke off the answer.
    std::optional<std::string> stopped{};
    /// The vendor paused the turn: the answer goes back to have it continue.
    bool paused = false;
    /// The lifetime the request's cache markers carried, when the provider says.
    std::optional<qorva_providers::CacheTtl> cache_ttl{};
    /// The model the request named, when the provider filled in its default.
    std::string model{};
    /// The call the output limit cut (not run), when the answer was cut inside one.
    std::optional<std::string> cut_call{};

    [[nodiscard]] std::string thinking_text() const;
};

/// What the model and the user are told of a call that the output limit cut: it did not run.
[[nodiscard]] std::string cut_call_note(std::string_view tool_name);

/// The text of a failure of a stream that ended without its Done event.
inline constexpr std::string_view truncated_stream_text =
    "provider stream closed before a Done event (truncated response)";

/// What streaming an answer reads and writes: the provider and the engine's own token it streams
/// under, the sink and message id of the pieces, the registry that tells shown calls, the
/// conversation that keeps the text of an answer over its bound, the clock that stamps it and
/// the pause between retries.
struct StreamParts {
    const qorva_providers::SharedProvider& provider;
    const qorva_runtime::CancelToken& engine_token;
    const qorva_protocol::OutputSink& sink;
    const std::string& message_id;
    const qorva_tools::ToolRegistry* registry = nullptr;
    std::vector<qorva_types::Message>& conversation;
    const qorva_base::Clock& clock;
    const std::function<void(std::chrono::milliseconds, const qorva_runtime::CancelToken&)>& sleep;
    /// After how long without a response a request says on the sink that it is still waiting.
    std::chrono::milliseconds waiting_notice_after = default_waiting_notice_after;
};

/// The run's parts of a stream.
[[nodiscard]] StreamParts stream_parts(const RunContext& run);

/// Sends `request` and reads the answer, forwarding its pieces to the sink as they arrive; a
/// failed attempt is retried at most twice (after 0.5 s and 1.0 s) unless its text is fatal.
/// A failure to open the stream that the provider's transport retries itself (a refused or
/// timed-out connection, 408 and 5xx) is not asked again here: its attempts are already made,
/// and the two counts are not multiplied. While the request has received nothing for
/// `waiting_notice_after`, an Info "waiting for <host>: nothing received for <n> s" says so.
/// Errors: Provider when opening failed with an error not worth a retry (nothing on the sink);
/// Api with the failure text after "Provider stream failed after retries: {}" on the sink; Api
/// with the vendor's refusal (an ErrorEvent of ErrorKind::Refusal), asked once, its text alone
/// on the sink and the answer's text so far kept in the conversation.
[[nodiscard]] std::expected<StreamedAnswer, AgentError>
stream_with_retries(const StreamParts& parts, const qorva_providers::ChatRequest& request);

/// The model a request named: the provider's default it filled in, else the settings' model.
[[nodiscard]] std::string_view recorded_model(const RequestSettings& settings,
                                              const StreamedAnswer& answer);

/// What accounting an answer found.
struct AnswerAccounting {
    /// The price of the request (catalog, else the compatibility rates).
    TurnPrice price;
    /// The session budget's verdict: the exceeded cap, if any.
    std::optional<budget::BlockReason> verdict;
};

/// What accounting an answer reads and writes: the cost record, the model and compatibility
/// record it is priced by, the pricing catalog, the session the budget charges, the conversation
/// of the local estimate, the prompt-cache fingerprints, whether the hit rate is reported, and
/// the sink of the notices.
struct AccountingParts {
    CostRecord& cost;
    const RequestSettings& request;
    const qorva_providers::pricing::PricingCatalog& catalog;
    const SessionRecords& session;
    const std::vector<qorva_types::Message>& conversation;
    /// The estimate of `conversation` as it was sent (`AssembledRequest::conversation_estimate`);
    /// without it the conversation is counted.
    std::optional<std::uint64_t> conversation_estimate;
    PromptCacheTracker& cache_tracker;
    bool cache_diagnostics = false;
    const qorva_protocol::OutputSink& sink;
};

/// The run's parts of accounting.
[[nodiscard]] AccountingParts accounting_parts(const RunContext& run);

/// Accounts a successful answer: the usage, its price, the budget (with a budget only: the
/// catalog-miss notice and the charge), the token watermark and the prompt-cache check. Cache
/// writes are priced for `cache_ttl`, the lifetime the request asked its entries to keep.
[[nodiscard]] AnswerAccounting
account_answer(const AccountingParts& parts, const StreamedAnswer& answer,
               qorva_providers::CacheTtl cache_ttl = qorva_providers::CacheTtl::FiveMinutes);

/// Compares this answer's cache reads with the previous answer's and reports a full miss (an
/// error) or, with `cache_diagnostics`, the hit rate (info).
void check_prompt_cache(PromptCacheTracker& tracker, bool cache_diagnostics,
                        const qorva_protocol::OutputSink& sink, const qorva_types::TokenUsage& usage);

/// The usage record of one request: `model`, the provider ("unknown" when `compat` names
/// none), the tokens, the hit rate, `cost_usd` and `turn`; no tool calls yet.
[[nodiscard]] trace::LlmCallTrace usage_record(std::string_view model,
                                               const qorva_config::ProviderCompat& compat,
                                               const qorva_types::TokenUsage& usage,
                                               double cost_usd, std::uint64_t turn);

/// Sends the record to the sink under `message_id` (when it converts) and appends its TurnCost
/// entry to `cost.turn_costs` (with the side requests' cost not yet in an entry), marked
/// "priced": "fallback" when `price` is no catalog price.
void emit_usage_record(const qorva_protocol::OutputSink& sink, std::string_view message_id,
                       CostRecord& cost, const trace::LlmCallTrace& record,
                       const TurnPrice& price);

/// Counts a request made on the user's behalf beside the turn's own (a compaction's summary):
/// its tokens join the session's usage, its price the session budget and the run's next
/// `turn_costs` entry.
void count_side_request(const RunContext& run, std::string_view model,
                        const qorva_types::TokenUsage& usage);
/// Takes what the session's sub-agents left in `run.cost.side_requests` (at their own prices)
/// into the session's usage and the run's next `turn_costs` entry; the session budget had each
/// of those requests when it was answered.
void count_side_requests_left(const RunContext& run);
/// How every run ends its accounting, whichever way it ends: `count_side_requests_left`, then the
/// side cost no request of the run will carry joins the run's last `turn_costs` entry (an entry of
/// its own when there is none).
void settle_side_requests(const RunContext& run);
/// Counts, as `count_side_request` does, a request made once the run's last request is over (the
/// session end's): its price joins the run's last `turn_costs` entry at once, since no request
/// comes after it to carry it; with no entry yet, the next one does.
void count_late_side_request(const RunContext& run, std::string_view model,
                             const qorva_types::TokenUsage& usage);

/// How a run that reached the session end measures its skill: the user's text and why the run
/// stopped.
struct SkillOutcome {
    std::string_view user_text;
    StopReason stop = StopReason::EndTurn;
};

/// The one end of every run that got past its preparation: the session's end tasks over
/// `turns` turns and the session index entry as the session now stands, then (but for a
/// sub-agent's run, or one the engine's token stopped) the `stop` hooks (`run_stop_hooks`);
/// with an `outcome`
/// (a run that ended with an answer or at a limit), then the picked skill's outcome and the
/// skill drafter.
void end_run(const RunContext& run, std::uint64_t turns, std::optional<SkillOutcome> outcome);

/// The end of a run stopped by a limit: end_run with the MaxTurns outcome, then {empty text,
/// cumulative usage, `turns`, Length, MaxTurns, `stopped_by`} (the line that told the sink which
/// limit stopped the run).
[[nodiscard]] TurnResult finish_turn(const RunContext& run, std::string_view user_text,
                                     std::uint64_t turns, std::string stopped_by = {});

/// One user turn, the run of every front end and of a sub-agent: the engine's run context is
/// built once and the run goes over it, answered through the engine's sink. `run_token` stops
/// it cooperatively (check before each turn, cancelled tool calls).
[[nodiscard]] std::expected<TurnResult, AgentError>
engine_turn_body(Engine& engine, std::string_view user_text, std::string_view message_id,
                 const qorva_runtime::CancelToken& run_token);

/// The same under a fresh `engine.new_run_token()`.
[[nodiscard]] std::expected<TurnResult, AgentError>
engine_turn_body(Engine& engine, std::string_view user_text, std::string_view message_id);

} // namespace qorva_agent::engine
