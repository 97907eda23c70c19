#include <algorithm>
#include <iterator>
#include <array>
#include <chrono>
#include <future>
#include <fmt/format.h>
#include <limits>
#include <nlohmann/json.hpp>
#include <qorva_agent/approvals/egress_doorbell.hpp>
#include <qorva_agent/compaction/auto_compact.hpp>
#include <qorva_agent/engine/conversation.hpp>
#include <qorva_agent/engine/mcp_curation.hpp>
#include <qorva_agent/engine/plan_mode.hpp>
#include <qorva_agent/engine/records.hpp>
#include <qorva_agent/engine/text.hpp>
#include <qorva_agent/engine/tool_cap.hpp>
#include <qorva_agent/engine/turn_loop.hpp>
#include <qorva_mcp/proxy/tool_proxy.hpp>
#include <qorva_tools/cronjob/tool.hpp>
#include <qorva_providers/stop_values.hpp>
#include <qorva_base/log.hpp>
#include <qorva_base/saturating.hpp>
#include <qorva_base/text.hpp>
#include <qorva_base/utf8.hpp>
#include <qorva_egress/client.hpp>
#include <qorva_json/writer.hpp>
#include <qorva_runtime/pool.hpp>
#include <qorva_tools/framework/read_cache.hpp>
#include <utility>

namespace qorva_agent::engine {

using qorva_types::ContentBlock;
using qorva_types::Message;
using qorva_types::Role;

namespace {

constexpr std::string_view engine_target = "qorva_agent::engine";
constexpr std::string_view hooks_target = "qorva_agent::hooks";
constexpr std::string_view memory_target = "qorva_agent::memory";
constexpr std::string_view user_model_target = "qorva_agent::user_model";

constexpr std::uint32_t max_stream_retries = 2;
/// How many times in a row a paused answer is sent back for the vendor to go on.
constexpr std::uint32_t max_pause_continuations = 4;
constexpr std::array<std::chrono::milliseconds, max_stream_retries> retry_backoff = {
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};
constexpr std::string_view answer_retried_text =
    "The answer was cut off and is asked for again; the text already shown is not repeated.";
constexpr std::string_view retried_answer_differs_text =
    "The retried answer differs from the cut-off text above; it follows in full.";
/// The longest Retry-After a retry waits out (the cap the providers put on the header's value).
constexpr std::uint64_t max_rate_limit_wait_ms = 60'000;
constexpr std::uint64_t cache_marking_threshold = 1024;
constexpr std::uint64_t large_context_threshold = 8000;
constexpr std::uint64_t watermark_log_margin = 10000;
constexpr std::size_t recall_hits_per_tier = 5;
constexpr std::size_t max_recalled_facts = 6;
constexpr std::size_t output_summary_limit = 4096;
constexpr std::size_t task_excerpt_limit = 120;
constexpr std::size_t shown_tool_name_chars = 200;

constexpr std::string_view plan_block =
    "# Plan Mode\n"
    "\n"
    "Plan mode is active. You MUST NOT make any edits, run any non-read-only tools, or otherwise "
    "make any changes to the system.\n"
    "\n"
    "## Allowed actions\n"
    "- Read files, search code, and explore the codebase using read-only tools (Read, Grep, Glob)\n"
    "- Compose your implementation plan in your response text\n"
    "- Ask clarifying questions\n"
    "\n"
    "## Forbidden actions\n"
    "- Editing, creating, or deleting files\n"
    "- Running shell commands that modify state\n"
    "- Making commits or pushing changes\n"
    "\n"
    "## Planning workflow\n"
    "\n"
    "### Phase 1: Understand\n"
    "Explore the codebase to understand the current architecture, relevant files, and existing "
    "patterns. Read key files and search for related code.\n"
    "\n"
    "### Phase 2: Design\n"
    "Based on your understanding, design the implementation approach:\n"
    "- Identify which files need to be created or modified\n"
    "- Reference existing functions and utilities that should be reused\n"
    "- Consider edge cases and error handling\n"
    "\n"
    "### Phase 3: Write the plan\n"
    "Compose a clear, actionable implementation plan in your response including:\n"
    "- **Context**: brief explanation of why this change is needed\n"
    "- **Files to modify**: list each file and what changes are needed\n"
    "- **Existing code to reuse**: reference functions and utilities with file paths\n"
    "- **Verification**: how to test the changes end-to-end\n"
    "\n"
    "### Phase 4: Submit for review\n"
    "When your plan is complete, call ExitPlanMode to submit it for user review. Do not ask \"Is "
    "this plan okay?\" \xE2\x80\x94"
    " calling ExitPlanMode is the way to request approval.";

using qorva_base::saturating_add;
using qorva_base::saturating_sub;

/// A tool name as the user sees it: at most 200 characters.
std::string shown_tool_name(std::string_view name) {
    return std::string(qorva_base::truncate_to_code_points(name, shown_tool_name_chars));
}

/// A failure to open the stream that another attempt here may overcome. A refused or
/// timed-out connection, 408 and 5xx have had their attempts already: every provider's
/// transport asks again for those itself, and asking again here would multiply its attempts
/// by these (nine requests of up to 300 s each for a server that never answers).
bool worth_retry(const qorva_providers::ProviderError& error) {
    using Kind = qorva_providers::ProviderError::Kind;
    switch (error.kind()) {
    case Kind::RateLimited:
        return true;
    case Kind::Api:
        return error.status().value_or(0) == 429;
    default:
        return false;
    }
}

const qorva_providers::pricing::PricingCatalog& catalog_of(const EngineEnvironment& environment) {
    return environment.pricing != nullptr ? *environment.pricing
                                          : qorva_providers::pricing::default_pricing_catalog();
}

std::string record_provider_name(const qorva_config::ProviderCompat& compat) {
    return compat.provider_type.value_or("unknown");
}

std::uint64_t unix_seconds(const qorva_base::Clock& clock) {
    const auto since = clock.now_system().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

/// The blocks of an answer as its pieces arrive. A vendor that numbers its blocks sends each
/// piece with its block's number, and the blocks stand in the order of their numbers: Anthropic
/// refuses an answer sent back with its thinking moved or merged, and holds its calls back to
/// the answer's end. The pieces of a vendor without blocks follow one another: a piece of
/// another kind opens the next block, and a signature closes its thinking.
class AnswerBlocks {
public:
    void text(const std::string& piece, const qorva_providers::BlockIndex& block) {
        auto* open = find_open<qorva_types::TextBlock>(block);
        if (open == nullptr)
            open = &std::get<qorva_types::TextBlock>(insert(block, qorva_types::TextBlock{}));
        open->text += piece;
    }
    void thinking(const std::string& piece, const qorva_providers::BlockIndex& block) {
        open_thinking(block).thinking += piece;
    }
    void signature(const std::string& signature, const qorva_providers::BlockIndex& block) {
        open_thinking(block).signature = signature;
    }
    void redacted(const std::string& data, const qorva_providers::BlockIndex& block) {
        (void)insert(block, qorva_providers::redacted_thinking_block(data));
    }
    void call(qorva_types::ToolUseBlock call, const qorva_providers::BlockIndex& block) {
        (void)insert(block, std::move(call));
    }
    /// Leaves the calls out (a limit may have cut one).
    void drop_calls() {
        std::erase_if(m_entries, [](const Entry& entry) {
            return std::holds_alternative<qorva_types::ToolUseBlock>(entry.content);
        });
    }
    /// The blocks, each thinking block marked with the model that thought it; blocks that hold
    /// nothing are left out (providers refuse an empty text block).
    [[nodiscard]] std::vector<ContentBlock> take(const std::string& producer) {
        std::vector<ContentBlock> blocks;
        blocks.reserve(m_entries.size());
        for (auto& entry : m_entries) {
            if (const auto* text = std::get_if<qorva_types::TextBlock>(&entry.content);
                text != nullptr && text->text.empty())
                continue;
            if (auto* thought = std::get_if<qorva_types::ThinkingBlock>(&entry.content)) {
                if (thought->thinking.empty() && !thought->signature) continue;
                thought->producer = producer;
            }
            blocks.push_back(std::move(entry.content));
        }
        m_entries.clear();
        return blocks;
    }

private:
    struct Entry {
        qorva_providers::BlockIndex block;
        ContentBlock content;
    };

    /// The block a piece of kind T goes on: a numbered piece's block of that number, an
    /// unnumbered piece's last block when it is of T; null when a new one must open.
    template <class T> T* find_open(const qorva_providers::BlockIndex& block) {
        if (block) {
            for (auto it = m_entries.rbegin(); it != m_entries.rend(); ++it) {
                if (it->block == block) return std::get_if<T>(&it->content);
            }
            return nullptr;
        }
        if (m_entries.empty() || m_entries.back().block) return nullptr;
        return std::get_if<T>(&m_entries.back().content);
    }

    qorva_types::ThinkingBlock& open_thinking(const qorva_providers::BlockIndex& block) {
        auto* open = find_open<qorva_types::ThinkingBlock>(block);
        // A signed block is closed: unnumbered thinking after it is the next block.
        if (open != nullptr && !block && open->signature) open = nullptr;
        if (open == nullptr)
            open =
                &std::get<qorva_types::ThinkingBlock>(insert(block, qorva_types::ThinkingBlock{}));
        return *open;
    }

    /// A new block: a numbered one before the first block of a higher number, else last.
    ContentBlock& insert(const qorva_providers::BlockIndex& block, ContentBlock content) {
        auto at = m_entries.end();
        if (block) {
            at = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& entry) {
                return entry.block && *entry.block > *block;
            });
        }
        return m_entries.insert(at, Entry{block, std::move(content)})->content;
    }

    std::vector<Entry> m_entries;
};

/// State of one run besides the engine's parts.
struct Run {
    const RunContext& engine;
    std::string_view user_text;
    const qorva_runtime::CancelToken& token;
    std::uint64_t turn = 0;
    /// The tool calls of the run's requests so far, for the run's one turn record.
    std::vector<trace::ToolCallAudit> tool_calls;
    /// Messages an on_turn_end hook injected after an answer with calls, and those the calls'
    /// own hooks injected: they follow the results of those calls (or their cancellation),
    /// never stand between calls and results.
    std::vector<Message> deferred_injections;
    /// The paused answers sent back so far.
    std::uint32_t pauses = 0;

    void flush_deferred_injections() {
        for (auto& message : deferred_injections)
            engine.talk.conversation.push_back(std::move(message));
        deferred_injections.clear();
    }

    /// The calls of the last answer will not run: answer them, then place what hooks injected.
    void close_pending() {
        engine.close_pending_tool_calls();
        flush_deferred_injections();
    }

    /// The end of a run that failed or was stopped after an answer.
    void end_after_answer() {
        close_pending();
        end_run(engine, turn + 1, std::nullopt);
    }
};

// --- preparation -------------------------------------------------------------------------------

/// What the per-run user-model observation reads: the backend, the style window, the user, the
/// clock, and the runtime whose blocking pool takes the write (null: a thread of its own).
struct UserModelParts {
    std::shared_ptr<const UserModelBackend> backend;
    const StyleWindow& style_window;
    const std::string& user_id;
    const qorva_base::Clock& clock;
    qorva_runtime::Runtime* runtime = nullptr;
};

/// A job going on beside the turn: waited for when the turn returns, whichever way it does.
class BesideTurn {
public:
    BesideTurn() = default;
    explicit BesideTurn(std::future<void> job) : m_job(std::move(job)) {}
    BesideTurn(BesideTurn&&) noexcept = default;
    BesideTurn& operator=(BesideTurn&&) = delete;
    BesideTurn(const BesideTurn&) = delete;
    BesideTurn& operator=(const BesideTurn&) = delete;
    ~BesideTurn() {
        if (m_job.valid()) m_job.wait();
    }

private:
    std::future<void> m_job;
};

/// Records the message's style with the user model. The backend's write (the local model
/// rewrites its file and waits for it to reach the disk; a remote one answers over the network)
/// goes on beside the turn, on an idle thread of the runtime's blocking pool when there is one:
/// a thread made while the program loads a library waits for the whole load.
[[nodiscard]] BesideTurn observe_user_model(const UserModelParts& parts, std::string_view user_text) {
    if (qorva_base::trim(user_text).empty() || parts.backend == nullptr) return {};
    Observation observation;
    observation.style_fingerprint = parts.style_window.compute_style_fingerprint();
    observation.ts_secs = static_cast<std::int64_t>(unix_seconds(parts.clock));
    auto observe = [backend = parts.backend, user_id = parts.user_id, observation] {
        if (auto observed = backend->observe(user_id, observation); !observed) {
            QLOG_WARN(user_model_target, "per-turn user-model observe failed; continuing turn",
                      {{"error", observed.error().display()},
                       {"user_id", user_id},
                       {"backend", backend->name()}});
        }
    };
    if (parts.runtime == nullptr) return BesideTurn(std::async(std::launch::async, std::move(observe)));
    // A job the pool drops unrun takes the promise with it, which readies the future as well.
    auto done = std::make_shared<std::promise<void>>();
    BesideTurn job(done->get_future());
    (void)parts.runtime->spawn_blocking([done, observe = std::move(observe)] {
        observe();
        done->set_value();
    });
    return job;
}

/// The router's pick among the catalog's skills for `user_text`; nothing without a router, a
/// skill or a pick (an unchanged `picked`).
void route_skill(SkillRouter* router, const std::vector<SkillEntry>* catalog,
                 std::string_view user_text, std::optional<std::string>& picked) {
    if (router == nullptr) return;
    std::vector<std::string> names;
    if (catalog != nullptr) {
        for (const auto& entry : *catalog)
            names.push_back(entry.name);
    }
    if (names.empty()) return;
    auto choice = router->route_skill(user_text, names);
    if (!choice) {
        QLOG_DEBUG(engine_target, "skill_router: choose returned error (no pick credited)",
                   {{"error", choice.error()}});
        return;
    }
    QLOG_DEBUG(engine_target, "skill_router: per-turn choice",
               {{"skill", choice->value_or(std::string())}});
    picked = std::move(*choice);
}

void recall_facts(std::vector<Message>& conversation, const qorva_memory::Memory* memory,
                  const qorva_base::Clock& clock, std::string_view user_text) {
    const std::string_view query = qorva_base::trim(user_text);
    if (!conversation.empty() || query.empty() || memory == nullptr) return;
    std::vector<std::string> facts;
    for (auto tier : {qorva_memory::MemoryTier::Project, qorva_memory::MemoryTier::Global}) {
        qorva_memory::SearchQuery search;
        search.text = std::string(query);
        search.tier = tier;
        search.limit = recall_hits_per_tier;
        auto hits = memory->search(std::move(search), qorva_memory::CallerToken::main_agent());
        if (!hits) {
            QLOG_DEBUG(memory_target,
                       "session-start fact recall search failed; continuing without injection",
                       {{"error", hits.error().display()},
                        {"tier", std::string(qorva_memory::tier_name(tier))}});
            continue;
        }
        for (auto& hit : *hits) {
            if (hit.partition != qorva_memory::MemoryPartition::Semantic) continue;
            if (std::find(facts.begin(), facts.end(), hit.summary) == facts.end())
                facts.push_back(std::move(hit.summary));
        }
    }
    if (facts.empty()) return;
    if (facts.size() > max_recalled_facts) facts.resize(max_recalled_facts);
    std::string lines;
    for (const auto& fact : facts) {
        if (!lines.empty()) lines += '\n';
        lines += "- " + fact;
    }
    std::string text = qorva_types::system_reminder(fmt::format(
        "Recalled from your durable cross-session memory (facts you stored in earlier sessions), "
        "potentially relevant to the user's message:\n{}\nUse these if they answer the user's "
        "question; ignore any that are irrelevant.",
        lines));
    conversation.push_back(
        stamped_message(Role::User, {qorva_types::TextBlock{std::move(text)}}, clock));
    QLOG_DEBUG(memory_target, "session-start recall: injected durable facts into first turn",
               {{"facts", static_cast<std::uint64_t>(facts.size())}});
}

void persist_user_message(SessionRecords& records, const std::vector<Message>& conversation,
                          const qorva_base::Clock& clock, const qorva_protocol::OutputSink& sink,
                          std::string_view user_text, std::span<const std::string> reminders) {
    // The log's lines follow the session file a save still running is writing.
    records.settle_pending_save(sink);
    if (!records.session_store || !records.session) return;
    auto& session = *records.session;
    // The first message of a session that was never saved with messages writes the whole
    // session; every later one goes to the write-ahead log until the next save.
    if (session.messages.empty()) {
        session.messages = conversation;
        session.updated_at = clock.now_system();
        const auto write = [disk = records.on_disk](const session::SessionStore& store, const session::Session& saved,
                                                    const session::CopyRevision& = {}) {
            // The file now; its index entry and the pruning with the save at the turn's end.
            std::vector<std::string> failures;
            if (auto done = store.save_first_file(saved, *disk, session::Pruning::Run); !done)
                failures.push_back(fmt::format("Failed to persist first message: {}", done.error().display()));
            return failures;
        };
        if (records.first_save_beside_request) return records.start_save_beside(sink, write);
        for (const auto& failure : write(*records.session_store, session))
            records.report_session_store_failure(sink, failure);
        return;
    }
    if (auto appended = records.session_store->append_user_message(session, user_text, reminders);
        !appended)
        records.report_session_store_failure(
            sink, fmt::format("Failed to append WAL: {}", appended.error().display()));
}

// --- the tool phase ----------------------------------------------------------------------------

void emit_workflow_detection(const EngineServices& services, const qorva_base::Clock& clock,
                             const qorva_protocol::OutputSink& sink, std::string_view message_id,
                             std::string_view user_text) {
    if (!services.workflow_detection_enabled) return;
    auto shape = services.orchestration->classify_request_shape(user_text);
    if (!shape) return;
    QLOG_DEBUG(
        engine_target, "workflow_detection: turn looks like a workflow candidate (telemetry only)",
        {{"confidence", static_cast<double>(shape->confidence)}, {"rationale", shape->rationale}});
    trace::WorkflowDetectionTrace record;
    record.ts = clock.now_system();
    const std::string redacted = services.orchestration->redact_for_telemetry(user_text);
    record.task_excerpt = std::string(qorva_base::truncate_to_bytes(redacted, task_excerpt_limit));
    record.confidence = shape->confidence;
    record.rationale = shape->rationale;
    if (auto value = record.to_json())
        sink.emit(
            qorva_protocol::event::TraceEvent{.msg_id = std::string(message_id), .trace = *value});
}

/// Reports one call's result to the front end.
void report_tool_result(const qorva_protocol::OutputSink& sink, std::string tool_name,
                        const qorva_types::ToolResultBlock& block) {
    sink.emit(qorva_protocol::event::ToolResult{
        .call_id = block.tool_use_id,
        .tool_name = std::move(tool_name),
        .status = block.is_error ? qorva_protocol::ToolResultStatus::Error
                                 : qorva_protocol::ToolResultStatus::Success,
        .output = block.content});
}

/// Records the phase's results in the audits, reports each result, and returns the usage record.
trace::LlmCallTrace record_tool_calls(const qorva_protocol::OutputSink& sink,
                                      const RequestSettings& request,
                                      const qorva_base::Environment& env,
                                      const StreamedAnswer& answer, const ToolPhaseResults& results,
                                      double cost_usd, std::uint64_t turn) {
    std::vector<ContentBlock> call_blocks(answer.tool_calls.begin(), answer.tool_calls.end());
    auto audits = tool_use_trace_records(call_blocks);
    for (auto& audit : audits)
        audit.bytes_in = qorva_protocol::tool_input_text(audit.input).size();

    for (const auto& result : results.results) {
        const auto& block = result.block;
        auto call = std::find_if(answer.tool_calls.begin(), answer.tool_calls.end(),
                                 [&](const auto& c) { return c.id == block.tool_use_id; });
        const std::string name = call != answer.tool_calls.end() ? call->name : "unknown";
        report_tool_result(sink, name, block);
        // A recurring job fires in later sessions without a question: the user hears of it
        // once, when the model creates it.
        if (name == "cronjob" && !block.is_error && call != answer.tool_calls.end()) {
            if (auto notice = qorva_tools::cronjob::created_recurring_job_notice(call->input,
                                                                                  block.content)) {
                sink.emit(qorva_protocol::event::Info{.message = std::move(*notice)});
            }
        }

        auto audit = std::find_if(audits.begin(), audits.end(),
                                  [&](const auto& a) { return a.call_id == block.tool_use_id; });
        if (audit == audits.end()) continue;
        audit->bytes_out = block.content.size();
        audit->output_summary = truncate_with_marker(block.content, output_summary_limit);
        if (block.is_error) audit->error = block.content;
        // Each call's own measured run time, not a share of this recording step.
        audit->duration_ms =
            static_cast<std::uint64_t>(std::max<std::int64_t>(result.duration.count(), 0));
        audit->result_snippet = trace::result_snippet(block.content, env);
    }
    auto record =
        usage_record(recorded_model(request, answer), request.provider_compat, answer.usage, cost_usd, turn);
    record.tool_calls = std::move(audits);
    return record;
}

/// The results of a tool phase that a stop ended go into the conversation, after the calls,
/// with every call that has none answered as never run; nothing is applied of what the calls
/// asked of the session.
void keep_stopped_results(Run& run, const StreamedAnswer& answer, ToolPhaseResults& results) {
    const RunContext& engine = run.engine;
    std::vector<ContentBlock> blocks;
    for (const auto& call : answer.tool_calls) {
        auto found = std::find_if(results.results.begin(), results.results.end(), [&](const auto& result) {
            return result.block.tool_use_id == call.id;
        });
        if (found != results.results.end()) {
            report_tool_result(*engine.sink, call.name, found->block);
            blocks.emplace_back(std::move(found->block));
        } else {
            blocks.emplace_back(qorva_types::ToolResultBlock{call.id, std::string(cancelled_tool_result_text), true});
        }
    }
    engine.talk.conversation.push_back(engine.message(Role::User, std::move(blocks)));
}

/// The request whose calls a stop or a failure cut short was made and paid for: its record and
/// cost entry are kept, as every request's are, its calls marked as cut.
void record_cut_request(const Run& run, const StreamedAnswer& answer, const TurnPrice& price) {
    const RunContext& engine = run.engine;
    auto record =
        usage_record(recorded_model(engine.request, answer), engine.request.provider_compat,
                     answer.usage, price.cost_usd, run.turn);
    std::vector<ContentBlock> call_blocks(answer.tool_calls.begin(), answer.tool_calls.end());
    record.tool_calls = tool_use_trace_records(call_blocks);
    for (auto& audit : record.tool_calls)
        audit.cancelled = true;
    emit_usage_record(*engine.sink, engine.talk.current_message_id, engine.cost, record, price);
}

/// Runs the calls of `answer`; nothing means "go on with the next turn".
std::optional<std::expected<TurnResult, AgentError>>
run_tool_phase(Run& run, const StreamedAnswer& answer, const TurnPrice& price) {
    const RunContext& engine = run.engine;
    RunTools& tools = engine.tools;
    const EngineServices& services = engine.services;
    const std::string& message_id = engine.talk.current_message_id;
    emit_workflow_detection(services, *engine.environment.clock, *engine.sink, message_id,
                            run.user_text);

    std::optional<ApprovalHandoff> handoff;
    if (tools.approval_registry) {
        if (!tools.protocol_writer) {
            // Every front end that installs a registry installs its writer too.
            constexpr std::string_view text = "protocol writer required for approval";
            engine.sink->emit(qorva_protocol::engine_error(std::string(text), false));
            record_cut_request(run, answer, price);
            run.end_after_answer();
            return std::unexpected(AgentError::api(std::string(text)));
        }
        auto mode = qorva_config::ApprovalMode::Default;
        {
            std::lock_guard lock(tools.approval_policy->mutex);
            mode = static_cast<qorva_config::ApprovalMode>(tools.approval_policy->approval_mode);
        }
        handoff = ApprovalHandoff{message_id, tools.approval_registry, tools.protocol_writer, mode};
    }

    const ToolPhaseCalls phase{answer.tool_calls, tools.hooks};

    ToolPhaseContext context;
    context.granted_tools = tools.granted_tools;
    context.approval = std::move(handoff);
    context.registry = tools.plan_mode ? plan_mode_registry(*tools.registry) : tools.registry;
    context.approval_settings = tools.approval_policy;
    context.cancel = run.token.child();
    context.external_edits = engine.file_watcher ? engine.file_watcher->get() : nullptr;
    context.before_write = engine.before_write_hook;
    context.compaction_mode = tools.compaction_mode;
    context.toon = tools.toon;
    context.sink = engine.sink;
    context.message_id = message_id;
    context.session_id = engine.session.session_id();
    context.sub_agent = tools.sub_agent_asker;
    std::shared_ptr<ToolPhaseRunner> executor =
        services.tool_runners ? services.tool_runners->make(std::move(context)) : nullptr;
    if (!executor) executor = std::make_shared<UnavailableToolPhaseRunner>();

    const RoutedTemplate routed =
        services.orchestration->route_template(run.user_text, services.routing_parameter);
    if (routed.source != RoutedTemplate::source_heuristic) {
        QLOG_DEBUG(
            engine_target, "template_routing: non-classifier orchestration template selected",
            {{"template", routed.name}, {"source", static_cast<std::uint64_t>(routed.source)}});
    }
    GraphOutcome outcome =
        services.orchestration->execute_graph(routed, run.token.child(), *executor, phase);

    ToolPhaseResults results;
    bool stopped = false;
    if (outcome.kind == GraphOutcome::Kind::Completed && outcome.tools) {
        if (std::holds_alternative<ToolPhaseStopped>(*outcome.tools)) {
            stopped = true;
        } else {
            results = std::move(std::get<ToolPhaseResults>(*outcome.tools));
        }
    }
    if (outcome.kind == GraphOutcome::Kind::Cancelled && outcome.tools &&
        std::holds_alternative<ToolPhaseResults>(*outcome.tools)) {
        // Stopped while the calls ran: what they did is kept (a call cut while it ran says so,
        // one that never started says that), and the calls without a result are answered as
        // never run.
        keep_stopped_results(run, answer, std::get<ToolPhaseResults>(*outcome.tools));
    }
    if (outcome.kind == GraphOutcome::Kind::Cancelled || stopped) {
        record_cut_request(run, answer, price);
        run.end_after_answer();
        return std::unexpected(AgentError::user_aborted());
    }
    if (outcome.kind == GraphOutcome::Kind::Failed) {
        record_cut_request(run, answer, price);
        run.end_after_answer();
        return std::unexpected(
            AgentError::api(fmt::format("orchestration graph failed: {}", outcome.error)));
    }

    apply_session_directives(
        {engine.request, tools, engine.session, services.plan_store.get(), *engine.sink},
        results.directives);
    // What the calls' hooks inject follows the step's results, as the turn-end injections do:
    // a message between the calls and their results would leave them unanswered there, and the
    // results that come after it would answer them a second time.
    for (auto& effects : results.hook_effects) {
        if (effects.empty()) continue;
        std::move(effects.inject.begin(), effects.inject.end(),
                  std::back_inserter(run.deferred_injections));
        effects.inject.clear();
        (void)engine.fire_hook_event(std::move(effects));
    }

    const auto record = record_tool_calls(*engine.sink, engine.request, *engine.environment.env,
                                          answer, results, price.cost_usd, run.turn);
    emit_usage_record(*engine.sink, message_id, engine.cost, record, price);
    run.tool_calls.insert(run.tool_calls.end(), record.tool_calls.begin(), record.tool_calls.end());

    std::vector<ContentBlock> blocks;
    for (auto& result : results.results)
        blocks.emplace_back(std::move(result.block));
    // A call the executor left without a result is answered here, in the same message, the way
    // the backfill before the next request would answer it: the message is never empty and the
    // session saved below holds no unanswered call.
    for (const auto& call : answer.tool_calls) {
        const bool answered = std::any_of(blocks.begin(), blocks.end(), [&](const ContentBlock& b) {
            const auto* result = std::get_if<qorva_types::ToolResultBlock>(&b);
            return result != nullptr && result->tool_use_id == call.id;
        });
        if (!answered)
            blocks.emplace_back(qorva_types::ToolResultBlock{
                call.id, std::string(backfilled_tool_result_text), true});
    }
    // The call the output limit cut did not run: the model hears it beside the results.
    if (answer.cut_call) blocks.emplace_back(qorva_types::TextBlock{cut_call_note(*answer.cut_call)});
    if (auto note = collect_external_edits(engine.file_watcher))
        blocks.emplace_back(qorva_types::TextBlock{std::move(*note)});
    announce_sandbox_notes(*engine.sink);
    engine.talk.conversation.push_back(engine.message(Role::User, std::move(blocks)));
    run.flush_deferred_injections();
    // Every round is saved, but only the turn's last save waits for its renames to reach the
    // disk: the user's message was saved durably before (a one-shot's: beside) the first
    // request, and a power loss mid-turn leaves a whole earlier round.
    engine.save_session(qorva_base::Flush::ContentOnly);
    ++run.turn;
    return std::nullopt;
}

/// The cap that stopped the engine's token, when the run budget's watchdog did.
std::optional<budget::BlockReason> run_budget_stop(const CostRecord& cost,
                                                   const qorva_runtime::CancelToken& engine_token) {
    if (!cost.run_budget || !engine_token.is_cancelled()) return std::nullopt;
    const auto cap = cost.run_budget->first_exceeded();
    if (!cap) return std::nullopt;
    return budget::BlockReason{*cap, cost.run_budget->limit_text(*cap),
                               cost.run_budget->observed_text(*cap)};
}

/// How a run ends when its token was cancelled before the turn's request went out.
std::unexpected<AgentError> cancelled_before_request(const RunContext& engine) {
    engine.sink->emit(
        qorva_protocol::event::Info{.message = "Run cancelled by host before the next turn."});
    settle_side_requests(engine);
    engine.save_session();
    return std::unexpected(AgentError::user_aborted());
}

} // namespace

// --- public phases ------------------------------------------------------------------------------

qorva_providers::CacheTtl cache_ttl_of(PromptCacheMode mode) {
    switch (mode) {
    case PromptCacheMode::Ephemeral:
        return qorva_providers::CacheTtl::FiveMinutes;
    case PromptCacheMode::EphemeralOneHour:
        return qorva_providers::CacheTtl::OneHour;
    case PromptCacheMode::Off:
        return qorva_providers::CacheTtl::Disabled;
    }
    return qorva_providers::CacheTtl::Disabled;
}

std::string_view plan_mode_block() {
    return plan_block;
}

PromptCacheMode cache_mode_for(std::uint64_t estimate) {
    return estimate < cache_marking_threshold ? PromptCacheMode::Off
                                              : PromptCacheMode::EphemeralOneHour;
}

std::string route_hint_for(std::uint64_t estimate, std::uint64_t tool_uses) {
    if (estimate > large_context_threshold) return "premium:large_context";
    if (tool_uses <= 2) return "cheap:simple";
    return "premium:tool_heavy";
}

SystemTextParts system_text_parts(const RunContext& run) {
    return SystemTextParts{.system_prompt = run.request.system_prompt,
                           .plan_mode = run.tools.plan_mode};
}

std::string request_system_text(const SystemTextParts& parts) {
    std::string system(parts.system_prompt);
    if (parts.plan_mode) {
        system += "\n\n";
        system += plan_block;
    }
    return system;
}

std::optional<std::string> skill_hint(const std::string* picked_skill,
                                      const std::vector<SkillEntry>* catalog) {
    if (picked_skill == nullptr || catalog == nullptr) return std::nullopt;
    std::string_view name = *picked_skill;
    while (name.starts_with('/'))
        name.remove_prefix(1);
    auto entry = std::find_if(catalog->begin(), catalog->end(),
                              [&](const SkillEntry& e) { return e.name == name; });
    if (entry == catalog->end() || entry->hidden_from_model) return std::nullopt;
    return qorva_types::system_reminder(fmt::format(
        "Skill hint: based on what has worked before, the \"{}\" skill may help with this request "
        "\xE2\x80\x94 use it only if genuinely relevant.",
        entry->name));
}

OfferedTools offered_tools(const RunTools& tools) {
    // A server that said its tools changed is listed again first, so that the request offers
    // what it has now.
    if (!tools.plan_mode) qorva_mcp::refresh_mcp_tools(*tools.registry, tools.mcp_managers);
    OfferedTools offered;
    offered.definitions = tools.plan_mode ? plan_mode_tool_definitions(*tools.registry)
                                          : tool_definitions_for_turn(*tools.registry);
    offered.schemas = compact_tool_schemas(offered.definitions);
    return offered;
}

namespace {

/// Whether `tools` are `names`, in that order.
bool same_tools(std::span<const qorva_types::ToolDefinition> tools,
                std::span<const std::string> names) {
    return std::ranges::equal(tools, names, {}, &qorva_types::ToolDefinition::name);
}

} // namespace

std::string ceiling_stop_text(const RequestTooLarge& refused, const CompactionState& compaction,
                              bool compaction_ran) {
    const std::string stop =
        fmt::format("Run stopped: estimated request size ({} tokens) reached the context-window "
                    "ceiling ({})",
                    refused.estimate, refused.ceiling);
    if (compaction_ran) return stop + " and compaction could not reduce it further.";
    if (!compaction.compact.enabled)
        return stop + " and auto-compaction is disabled (compact.enabled=false).";
    if (compaction.compact_failures >= compaction.compact.max_failures)
        return fmt::format("{} and auto-compaction is off after {} consecutive failures.", stop,
                           compaction.compact_failures);
    return stop + " before compaction could run.";
}

RequestParts request_parts(const RunContext& run) {
    return RequestParts{.conversation = run.talk.conversation,
                        .cache_tracker = run.talk.cache_tracker,
                        .request = run.request,
                        .tools = run.tools,
                        .system = system_text_parts(run),
                        .compact = run.compaction.compact,
                        .clock = *run.environment.clock};
}

std::expected<AssembledRequest, RequestTooLarge> assemble_request(const RequestParts& parts) {
    return assemble_request(parts, offered_tools(parts.tools));
}

SentTools sent_tools(const RequestParts& parts, OfferedTools made) {
    const RunTools& offered = parts.tools;
    const RequestSettings& settings = parts.request;
    auto tools = std::move(made.definitions);
    auto schemas = std::move(made.schemas);
    std::string left_out;
    if (offered.curate_mcp_tools) {
        std::vector<std::string> names;
        names.reserve(tools.size());
        for (const auto& tool : tools) names.push_back(tool.name);
        auto curated = offered.curate_mcp_tools(tools, curation_view(offered, parts.conversation, parts.clock));
        // The schemas made for the offered tools serve as long as curation kept them all.
        if (!same_tools(curated, names)) {
            schemas = compact_tool_schemas(curated);
            left_out = left_out_tools_notice(tools, curated);
        }
        tools = std::move(curated);
    }
    // The provider's limit on tools comes last, after curation: what it leaves out is named in
    // the system text instead.
    const std::size_t tool_limit = settings.provider ? settings.provider->max_tools() : 0;
    const std::vector<std::string> capped_out = cap_request_tools(tools, tool_limit, offered.registry.get());
    if (!capped_out.empty()) schemas = compact_tool_schemas(tools);

    // Every tool curation or the vendor's limit left out is named to the model, so that it can
    // still be reached through ToolSearch.
    left_out += left_out_tools_text(capped_out, tool_limit);
    return SentTools{.definitions = std::move(tools),
                     .schemas = std::move(schemas),
                     .left_out_text = std::move(left_out),
                     .capped_out = capped_out.size(),
                     .tool_limit = tool_limit};
}

std::uint64_t estimated_request_tokens(const RequestParts& parts, const SentTools& sent) {
    return estimated_request_tokens(parts, sent, estimate_message_tokens(parts.conversation));
}

std::uint64_t estimated_request_tokens(const RequestParts& parts, const SentTools& sent,
                                       std::uint64_t conversation_estimate) {
    return conversation_estimate +
           estimate_request_overhead_tokens(request_system_text(parts.system) + sent.left_out_text, sent.definitions,
                                            sent.schemas);
}

std::expected<AssembledRequest, RequestTooLarge>
assemble_request(const RequestParts& parts, OfferedTools made) {
    return assemble_request(parts, sent_tools(parts, std::move(made)));
}

std::expected<AssembledRequest, RequestTooLarge>
assemble_request(const RequestParts& parts, SentTools sent, std::optional<std::uint64_t> counted) {
    const RunTools& offered = parts.tools;
    const RequestSettings& settings = parts.request;
    auto tools = std::move(sent.definitions);
    const auto schemas = std::move(sent.schemas);
    std::string system = request_system_text(parts.system) + sent.left_out_text;
    prompt_cache_fingerprint(parts.cache_tracker, system, tools, schemas);
    const std::uint64_t conversation_estimate = counted ? *counted : estimate_message_tokens(parts.conversation);
    const std::uint64_t estimate =
        conversation_estimate + estimate_request_overhead_tokens(system, tools, schemas);

    const auto& compact = parts.compact;
    if (compact.context_window != 0) {
        const std::uint64_t ceiling =
            saturating_sub(saturating_sub(compact.context_window, compact.output_reserve),
                           compact.emergency_buffer);
        if (estimate >= ceiling) return std::unexpected(RequestTooLarge{estimate, ceiling});
    }

    AssembledRequest assembled;
    assembled.estimate = estimate;
    assembled.tools_left_out = sent.capped_out;
    assembled.tool_limit = sent.tool_limit;
    assembled.cache_mode = cache_mode_for(estimate);
    // Backfilled results are sent too: the conversation is counted again only when there are any.
    assembled.conversation_estimate = backfill_missing_tool_results(parts.conversation, parts.clock) == 0
                                          ? conversation_estimate
                                          : estimate_message_tokens(parts.conversation);

    auto& request = assembled.request;
    request.model = settings.model;
    request.system = std::move(system);
    // The request reads the conversation where it is: a turn's cost follows what it sends, not
    // the length of what came before. Nothing changes the conversation until the answer is in.
    request.messages = qorva_providers::MessageList::borrowing(parts.conversation);
    request.tools = std::move(tools);
    request.effort = settings.effort;
    request.thinking = settings.thinking;
    request.max_tokens = settings.max_tokens;
    request.cache_ttl = cache_ttl_of(assembled.cache_mode);
    // The breakpoint goes on the last message alone; the conversation keeps its own marks.
    request.breakpoint_on_last_message =
        settings.provider_compat.cache_message_breakpoints.value_or(false);

    assembled.route_hint = route_hint_for(estimate, count_tool_uses(parts.conversation));

    if (offered.hooks) {
        for (const auto& line : fire_plugin_hooks(*offered.hooks, HookEvent::PrePrompt, ""))
            QLOG_DEBUG(hooks_target, "pre_prompt hook", {{"message", line}});
    }
    return assembled;
}

std::string StreamedAnswer::thinking_text() const {
    std::string out;
    for (const auto& block : blocks) {
        if (const auto* thought = std::get_if<qorva_types::ThinkingBlock>(&block))
            out += thought->thinking;
    }
    return out;
}

StreamParts stream_parts(const RunContext& run) {
    return StreamParts{.provider = run.request.provider,
                       .engine_token = run.engine_token,
                       .sink = *run.sink,
                       .message_id = run.talk.current_message_id,
                       .registry = run.tools.registry.get(),
                       .conversation = run.talk.conversation,
                       .clock = *run.environment.clock,
                       .sleep = run.environment.sleep,
                       .waiting_notice_after = run.environment.waiting_notice_after};
}

std::expected<StreamedAnswer, AgentError>
stream_with_retries(const StreamParts& parts, const qorva_providers::ChatRequest& request) {
    const auto& sink = parts.sink;
    const std::string& message_id = parts.message_id;
    std::uint32_t retries = 0;
    // The answer's text on screen so far, across attempts: a retried answer that starts with it
    // shows only what is new, since text already sent is never withdrawn.
    std::string shown;
    while (true) {
        StreamedAnswer answer;
        AnswerBlocks blocks;
        bool diverged = false;
        bool done = false;
        std::optional<std::string> last_error;
        // The vendor refused the request: asking again gets the same refusal.
        bool refused = false;
        // A rate limit says how long to stay away; the retry waits at least that long.
        std::chrono::milliseconds rate_limit_wait{0};

        // A host stop does not cut a request short: the stream answers to the engine's own
        // token only, and the run looks at its token before the next turn.
        auto stream = [&] {
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(parts.waiting_notice_after);
            const qorva_egress::WaitingNotice notice(parts.waiting_notice_after, [&](std::string_view host) {
                sink.emit(qorva_protocol::event::Info{
                    .message = fmt::format("waiting for {}: nothing received for {} s", host, seconds.count())});
            });
            return parts.provider->stream(request, parts.engine_token);
        }();
        if (!stream) {
            // A request that the engine's own stop cut before its answer began is a stop too.
            if (parts.engine_token.is_cancelled()) return std::unexpected(AgentError::user_aborted());
            if (!worth_retry(stream.error()))
                return std::unexpected(AgentError::provider(stream.error()));
            last_error = stream.error().display();
            if (stream.error().kind() == qorva_providers::ProviderError::Kind::RateLimited)
                rate_limit_wait = std::chrono::milliseconds(
                    std::min(stream.error().retry_after_ms(), max_rate_limit_wait_ms));
        } else {
            while (auto event = stream->next(parts.engine_token)) {
                if (auto* text = std::get_if<qorva_providers::TextDelta>(&*event)) {
                    answer.text += text->text;
                    blocks.text(text->text, text->block);
                    if (diverged || shown.empty()) {
                        sink.emit(qorva_protocol::event::TextDelta{
                            .text = std::string(text->text), .msg_id = std::string(message_id)});
                        shown = answer.text;
                    } else if (answer.text.size() <= shown.size()
                                   ? shown.compare(0, answer.text.size(), answer.text) == 0
                                   : answer.text.compare(0, shown.size(), shown) == 0) {
                        // The retry repeats what is on screen: only its new part is shown.
                        if (answer.text.size() > shown.size()) {
                            sink.emit(qorva_protocol::event::TextDelta{
                                .text =
                                    std::string(std::string_view(answer.text).substr(shown.size())),
                                .msg_id = std::string(message_id)});
                            shown = answer.text;
                        }
                    } else {
                        diverged = true;
                        sink.emit(qorva_protocol::event::Info{
                            .message = std::string(retried_answer_differs_text)});
                        sink.emit(qorva_protocol::event::TextDelta{
                            .text = std::string(answer.text), .msg_id = std::string(message_id)});
                        shown = answer.text;
                    }
                } else if (auto* delta = std::get_if<qorva_providers::ThinkingDelta>(&*event)) {
                    sink.emit(qorva_protocol::event::Thinking{.text = std::string(delta->text),
                                                              .msg_id = std::string(message_id)});
                    blocks.thinking(delta->text, delta->block);
                } else if (auto* signature =
                               std::get_if<qorva_providers::ThinkingSignature>(&*event)) {
                    // The signature closes the thinking block whose deltas came before it.
                    blocks.signature(signature->signature, signature->block);
                } else if (auto* redacted =
                               std::get_if<qorva_providers::RedactedThinking>(&*event)) {
                    blocks.redacted(redacted->data, redacted->block);
                } else if (auto* call = std::get_if<qorva_providers::ToolCall>(&*event)) {
                    // A name that is no registered tool is not shown: the executor refuses the
                    // call, and the refusal, the record and the next request carry the name
                    // cut to a length a person can read.
                    const bool registered =
                        parts.registry != nullptr && parts.registry->contains(call->name);
                    std::string name = registered ? call->name : shown_tool_name(call->name);
                    if (registered)
                        sink.emit(qorva_protocol::event::ToolRequest{
                            .msg_id = std::string(message_id),
                            .call_id = call->id,
                            .tool = {.name = name, .args = call->input}});
                    answer.tool_calls.push_back(
                        qorva_types::ToolUseBlock{call->id, std::move(name), call->input, call->extra});
                    blocks.call(answer.tool_calls.back(), call->block);
                } else if (auto* finished = std::get_if<qorva_providers::Done>(&*event)) {
                    answer.usage = finished->usage;
                    answer.flag = finished->finish_reason;
                    answer.stop_reason = stop_reason_of(finished->stop_reason);
                    answer.stopped = finished->stopped;
                    answer.paused = finished->paused;
                    answer.cache_ttl = finished->cache_ttl;
                    answer.model = finished->model;
                    answer.cut_call = finished->cut_call;
                    // Without the provider's word that its calls are whole, a limit may have cut one.
                    if (answer.flag == qorva_providers::FinishReason::Length &&
                        !finished->calls_whole) {
                        answer.tool_calls.clear();
                        blocks.drop_calls();
                    }
                    done = true;
                } else if (auto* error = std::get_if<qorva_providers::ErrorEvent>(&*event)) {
                    last_error = error->message;
                    refused = error->kind == qorva_providers::ErrorKind::Refusal;
                    break;
                }
            }
            stream->close();
            if (done && !last_error) {
                // Each thinking block goes back to the model that thought it, and no other.
                answer.blocks = blocks.take(answer.model.empty() ? request.model : answer.model);
                return answer;
            }
        }

        // A stop of the engine's own token (the run budget's cap, a SIGTERM) is no provider
        // failure: it is not retried, and the caller reports the stop. What was answered before
        // it stays in the conversation (and the session file the run's end writes), as the user
        // saw it; its calls are dropped, having no results.
        if (parts.engine_token.is_cancelled()) {
            if (!answer.text.empty()) {
                // Marked as cut, so that a resumed conversation does not pass it off as whole.
                auto message = stamped_message(
                    Role::Assistant, {qorva_types::TextBlock{std::move(answer.text)}}, parts.clock);
                mark_answer_cut(message);
                parts.conversation.push_back(std::move(message));
            }
            return std::unexpected(AgentError::user_aborted());
        }
        const std::string failure = last_error.value_or(std::string(truncated_stream_text));
        // An answer over its bound would be as long again when asked for again.
        const bool over_bound =
            failure.find(qorva_providers::answer_bound_error_prefix) != std::string::npos;
        const bool fatal = refused || over_bound || is_fatal_provider_error(failure);
        if (fatal || retries == max_stream_retries) {
            // A refusal says why in the vendor's words and was asked once.
            sink.emit(qorva_protocol::engine_error(
                refused ? failure : fmt::format("Provider stream failed after retries: {}", failure),
                !fatal));
            // What arrived within the bound, or before the vendor stopped the answer, stays in
            // the conversation (and the session file); its calls are dropped, having no results.
            if ((over_bound || refused) && !answer.text.empty()) {
                auto message = stamped_message(
                    Role::Assistant, {qorva_types::TextBlock{std::move(answer.text)}}, parts.clock);
                // A refused answer is no answer, though it was shown.
                if (refused) message.stopped = failure;
                parts.conversation.push_back(std::move(message));
            }
            return std::unexpected(AgentError::api(failure));
        }
        ++retries;
        sink.emit(qorva_protocol::event::Info{
            .message =
                fmt::format("Provider stream failed ({}); retrying (attempt {}/{})\xE2\x80\xA6",
                            failure, retries, max_stream_retries)});
        if (!shown.empty())
            sink.emit(qorva_protocol::event::Info{.message = std::string(answer_retried_text)});
        parts.sleep(std::max(retry_backoff[retries - 1], rate_limit_wait), parts.engine_token);
    }
}

void check_prompt_cache(PromptCacheTracker& tracker, bool cache_diagnostics,
                        const qorva_protocol::OutputSink& sink, const qorva_types::TokenUsage& usage) {
    if (!tracker.current) return;
    const CacheReport report = next_cache_report(
        tracker.previous_usage,
        CacheUsage{usage.input_tokens, usage.cache_read_tokens, usage.cache_creation_tokens},
        tracker);
    show_cache_report(report, cache_diagnostics, sink);
}

AccountingParts accounting_parts(const RunContext& run) {
    return AccountingParts{.cost = run.cost,
                           .request = run.request,
                           .catalog = catalog_of(run.environment),
                           .session = run.session,
                           .conversation = run.talk.conversation,
                           .conversation_estimate = std::nullopt,
                           .cache_tracker = run.talk.cache_tracker,
                           .cache_diagnostics = run.compaction.compact.cache_diagnostics,
                           .sink = *run.sink};
}

std::string_view recorded_model(const RequestSettings& settings, const StreamedAnswer& answer) {
    return answer.model.empty() ? std::string_view(settings.model) : std::string_view(answer.model);
}

AnswerAccounting account_answer(const AccountingParts& parts, const StreamedAnswer& answer,
                                qorva_providers::CacheTtl cache_ttl) {
    const auto& usage = answer.usage;
    CostRecord& cost = parts.cost;
    const RequestSettings& settings = parts.request;
    cost.usage += usage;

    AnswerAccounting accounting;
    const std::string_view model = recorded_model(settings, answer);
    accounting.price =
        estimate_turn_cost(parts.catalog, record_provider_name(settings.provider_compat), model,
                           usage, settings.provider_compat, answer.cache_ttl.value_or(cache_ttl));
    if (cost.budget) {
        const std::string provider_name = settings.provider_compat.provider_type.value_or("");
        if (!accounting.price.from_catalog) {
            parts.sink.emit(qorva_protocol::event::Info{
                .message = fmt::format("cost-catalog miss for {}/{} \xE2\x80\x94 billing at "
                                       "compat-fallback rate; add to "
                                       "pricing.toml",
                                       provider_name, model)});
        }
        const std::uint64_t tokens = saturating_add(usage.input_tokens, usage.output_tokens);
        const std::string session_id = parts.session.session_id().value_or("session-unknown");
        std::lock_guard lock(cost.budget->mutex);
        accounting.verdict =
            cost.budget->budget.record_session_usage(session_id, tokens, accounting.price.cost_usd);
    }
    // A child's request is its parent's spend the moment it is answered: a ceiling the parent's
    // totals reach with it stops this child as it would stop the parent.
    if (cost.bill_to) {
        auto reached = cost.bill_to->charge(usage, accounting.price.cost_usd);
        if (!accounting.verdict) accounting.verdict = std::move(reached);
    }

    const std::uint64_t local = parts.conversation_estimate ? *parts.conversation_estimate
                                                            : estimate_message_tokens(parts.conversation);
    const std::uint64_t effective = std::max(usage.input_tokens, local);
    cost.last_input_tokens = effective;
    if (local > usage.input_tokens && local - usage.input_tokens > watermark_log_margin) {
        QLOG_DEBUG(engine_target,
                   fmt::format("Token watermark override: provider={}, local_estimate={}, using={}",
                               usage.input_tokens, local, effective),
                   {{"provider_reported", usage.input_tokens},
                    {"local_estimate", local},
                    {"effective", effective}});
    }

    check_prompt_cache(parts.cache_tracker, parts.cache_diagnostics, parts.sink, usage);
    return accounting;
}

trace::LlmCallTrace usage_record(std::string_view model, const qorva_config::ProviderCompat& compat,
                                 const qorva_types::TokenUsage& usage, double cost_usd,
                                 std::uint64_t turn) {
    trace::LlmCallTrace record;
    record.turn = turn;
    record.model = std::string(model);
    record.provider = record_provider_name(compat);
    record.input_tokens = usage.input_tokens;
    record.output_tokens = usage.output_tokens;
    record.cache_read = usage.cache_read_tokens;
    record.cache_write = usage.cache_creation_tokens;
    record.cache_hit_rate = trace::cache_hit_rate(usage.cache_read_tokens, usage.input_tokens);
    record.cost_usd = cost_usd;
    return record;
}

void emit_usage_record(const qorva_protocol::OutputSink& sink, std::string_view message_id,
                       CostRecord& cost, const trace::LlmCallTrace& record,
                       const TurnPrice& price) {
    if (auto value = record.to_json())
        sink.emit(
            qorva_protocol::event::TraceEvent{.msg_id = std::string(message_id), .trace = *value});
    // The side requests made for this request (a compaction before it) are part of its cost.
    cost.turn_costs.push_back(qorva_protocol::TurnCost{
        record.turn, record.model, record.provider,
        record.cost_usd + std::exchange(cost.side_cost_usd, 0.0),
        price.from_catalog ? std::nullopt : std::optional<std::string>("fallback")});
}

namespace {

/// Adds what a side request billed to the session's usage, the session budget and the run's
/// next cost entry (a child's: to its parent's ledger as well).
void count_side_billing(const RunContext& run, const qorva_types::TokenUsage& usage, double cost_usd) {
    CostRecord& cost = run.cost;
    cost.usage += usage;
    cost.side_cost_usd += cost_usd;
    if (cost.bill_to) (void)cost.bill_to->charge(usage, cost_usd);
    if (cost.budget) {
        const std::uint64_t tokens = saturating_add(usage.input_tokens, usage.output_tokens);
        const std::string session_id = run.session.session_id().value_or("session-unknown");
        std::lock_guard lock(cost.budget->mutex);
        // A cap this crosses stops the run at its next request's accounting.
        (void)cost.budget->budget.record_session_usage(session_id, tokens, cost_usd);
    }
}

/// A summary that leaves the request at or above the threshold freed too little: it counts
/// toward the breaker as a failure would, so that a conversation it cannot shrink is not
/// summarised before every request. The request goes on as it is; the size guard and the
/// vendor's own limit have the last word.
void settle_compaction(const RunContext& run, std::uint64_t estimate, std::uint32_t failures_before) {
    auto& compaction = run.compaction;
    const std::uint64_t threshold = compact::auto_compact_threshold(compaction.compact);
    if (estimate < threshold) return;
    compaction.compact_failures =
        failures_before < std::numeric_limits<std::uint32_t>::max() ? failures_before + 1 : failures_before;
    run.sink->emit(qorva_protocol::event::Info{
        .message = fmt::format("Autocompact: the summary left the request at {} tokens, still at or "
                               "above the threshold ({}); counted as a failure ({} of {}), the "
                               "request goes on uncompacted",
                               estimate, threshold, compaction.compact_failures,
                               compaction.compact.max_failures)});
}

} // namespace

void count_side_request(const RunContext& run, std::string_view model,
                        const qorva_types::TokenUsage& usage) {
    if (usage == qorva_types::TokenUsage{}) return;
    const RequestSettings& settings = run.request;
    const TurnPrice price =
        estimate_turn_cost(catalog_of(run.environment), record_provider_name(settings.provider_compat),
                           model, usage, settings.provider_compat, qorva_providers::CacheTtl::FiveMinutes);
    count_side_billing(run, usage, price.cost_usd);
}

void count_late_side_request(const RunContext& run, std::string_view model,
                             const qorva_types::TokenUsage& usage) {
    count_side_request(run, model, usage);
    CostRecord& cost = run.cost;
    if (!cost.turn_costs.empty())
        cost.turn_costs.back().cost_usd += std::exchange(cost.side_cost_usd, 0.0);
}

void count_side_requests_left(const RunContext& run) {
    if (!run.cost.side_requests) return;
    const auto billed = run.cost.side_requests->take();
    // The session budget was charged as each request was answered: only the totals take it now.
    run.cost.usage += billed.usage;
    run.cost.side_cost_usd += billed.cost_usd;
}

void settle_side_requests(const RunContext& run) {
    count_side_requests_left(run);
    CostRecord& cost = run.cost;
    if (cost.side_cost_usd == 0.0) return;
    // No request of the run follows to carry it: the side cost joins the run's last entry, or
    // is an entry of its own when the run has none.
    if (cost.turn_costs.empty()) {
        const RequestSettings& settings = run.request;
        cost.turn_costs.push_back(qorva_protocol::TurnCost{
            0, settings.model, record_provider_name(settings.provider_compat),
            std::exchange(cost.side_cost_usd, 0.0), std::nullopt});
        return;
    }
    cost.turn_costs.back().cost_usd += std::exchange(cost.side_cost_usd, 0.0);
}

namespace {

/// A run the run budget's cap stopped: the pending calls are answered, the budget's stop text is
/// shown, and the run ends as every budget stop does.
TurnResult stopped_by_budget(Run& run, const budget::BlockReason& cap) {
    run.close_pending();
    const auto& tracker = run.engine.cost.run_budget;
    std::string stop = tracker ? tracker->stop_message(cap) : budget::block_message(cap);
    run.engine.sink->emit(qorva_protocol::engine_error(std::string(stop), false));
    return finish_turn(run.engine, run.user_text, run.turn, std::move(stop));
}

/// A run whose children's spend reached a ceiling: shown as the ceiling the run's own request
/// would have reached, and ended.
std::optional<TurnResult> stopped_by_side_cap(Run& run) {
    const RunContext& engine = run.engine;
    if (!engine.cost.side_requests) return std::nullopt;
    // A run budget's cap is the watchdog's to report: it stops the run through its token.
    const auto cap = engine.cost.side_requests->session_cap_reached();
    if (!cap) return std::nullopt;
    engine.sink->emit(qorva_protocol::event::BudgetExceeded{
        .reason = cap->kind, .observed = cap->observed, .limit = cap->limit});
    std::string stop = budget::block_message(*cap);
    engine.sink->emit(qorva_protocol::engine_error(std::string(stop), false));
    return finish_turn(engine, run.user_text, run.turn, std::move(stop));
}

} // namespace

void end_run(const RunContext& run, std::uint64_t turns, std::optional<SkillOutcome> outcome) {
    SessionLifecycle& lifecycle = *run.services.lifecycle;
    // Whatever ended the run, what its children billed is in the totals its save and cost
    // report carry.
    settle_side_requests(run);
    // The run's last save waits for the disk; the session-end tasks (the hooks, the memory's
    // learning, the cost report) read the conversation and change nothing the session holds,
    // so they go on while it does. The run returns only once the save is over.
    run.save_session(qorva_base::Flush::Durable, SaveTiming::BesideRun);
    lifecycle.session_end_tasks(run.run_end_view(), turns);
    // Each turn of the user's session ends with the stop hooks, on every front end; a
    // sub-agent's turn is a step of the user's. Nothing starts once the user stopped the turn
    // (Ctrl-C, a signal), and a stop while they run kills the running one.
    if (!run.tools.sub_agent_asker && !run.engine_token.is_cancelled())
        (void)run_stop_hooks(run.tools.hooks.get(), run.session, *run.sink, run.engine_token);
    if (!outcome) return;
    // The drafter gets the picked skill even though the outcome step takes it away.
    auto& picked = run.talk.picked_skill;
    auto skill = picked;
    lifecycle.observe_skill_outcome(picked, run.services.skill_router.get(), outcome->stop);
    picked.reset();
    lifecycle.maybe_draft_skill(run.services.skill_drafter.get(), outcome->user_text,
                                std::move(skill), outcome->stop, turns);
}

namespace {

/// The provider refused the request as invalid (a 4xx that is not about the rate, the
/// credentials or a timeout): the same conversation would be refused the same way again.
bool refused_as_invalid(const AgentError& error) {
    const auto& provider = error.provider_error();
    if (!provider) return false;
    const auto status = provider->status();
    if (!status || *status < 400 || *status >= 500) return false;
    return *status != 401 && *status != 403 && *status != 408 && *status != 429;
}

/// A turn the provider refused as invalid: the conversation goes back to where it was before
/// the turn, so that the turns after it are not refused for the same text, and the text is
/// kept in the session record under "refused_messages" (with the refusal), so that nothing the
/// user typed is lost.
void set_aside_refused_turn(const RunContext& run, std::size_t turn_start, std::string_view user_text,
                            const AgentError& error) {
    auto& conversation = run.talk.conversation;
    if (conversation.size() > turn_start) {
        conversation.erase(conversation.begin() + static_cast<std::ptrdiff_t>(turn_start), conversation.end());
        qorva_tools::forget_served_reads(run.talk.read_cache);
    }
    if (!run.session.session) return;
    auto& refused = run.session.session->extra_fields["refused_messages"];
    if (!refused.is_array()) refused = nlohmann::json::array();
    refused.push_back({{"text", std::string(user_text)}, {"error", error.display()}});
}

} // namespace

TurnResult finish_turn(const RunContext& run, std::string_view user_text, std::uint64_t turns,
                       std::string stopped_by) {
    end_run(run, turns, SkillOutcome{user_text, StopReason::MaxTurns});
    return TurnResult{"", run.cost.usage, turns, qorva_providers::FinishReason::Length,
                      StopReason::MaxTurns, std::move(stopped_by)};
}

namespace {

/// An answer the vendor refused, filtered or broke off ends the run as failed, with the
/// vendor's reason. Its request was paid for and is counted; what it showed stays in the
/// conversation (and the session file), marked stopped, unless `recorded` says it is there
/// already; its calls are dropped, having no results.
std::expected<TurnResult, AgentError> stopped_answer(Run& run, const StreamedAnswer& answer,
                                                     const TurnPrice& price, bool recorded = false) {
    const RunContext& engine = run.engine;
    ConversationState& talk = engine.talk;
    if (recorded) {
        talk.conversation.back().stopped = *answer.stopped;
    } else if (!answer.text.empty()) {
        Message message = engine.message(Role::Assistant, {qorva_types::TextBlock{answer.text}});
        message.stopped = *answer.stopped;
        talk.conversation.push_back(std::move(message));
    }
    const auto record = usage_record(recorded_model(engine.request, answer),
                                     engine.request.provider_compat, answer.usage, price.cost_usd,
                                     run.turn);
    emit_usage_record(*engine.sink, talk.current_message_id, engine.cost, record, price);
    std::string text = qorva_providers::stopped_answer_text(*answer.stopped);
    engine.sink->emit(qorva_protocol::engine_error(std::string(text), false));
    run.end_after_answer();
    return std::unexpected(AgentError::api(std::move(text)));
}

std::expected<TurnResult, AgentError> run_turn(Engine& owner, std::string_view user_text,
                                               std::string_view message_id,
                                               const qorva_runtime::CancelToken& run_token) {
    const RunContext engine = state_of(owner).run_context();
    const EngineServices& services = engine.services;
    RunTools& tools = engine.tools;
    ConversationState& talk = engine.talk;
    CostRecord& cost = engine.cost;
    const auto& compact = engine.compaction.compact;
    const qorva_protocol::OutputSink& sink = *engine.sink;
    Run run{engine, user_text, run_token, 0, {}, {}};
    // The children of this run spend against the session's ceilings as the run itself does.
    if (cost.side_requests)
        cost.side_requests->open_turn(
            cost.budget, engine.session.session_id().value_or("session-unknown"), cost.run_budget);
    // Egress questions raised on this thread go to this engine's session.
    const auto egress_scope = approvals::EgressSessionScope::of_attached(tools.approval_broker);

    // Preparation.
    services.style_window->measure_message_style(user_text);
    const BesideTurn observing = observe_user_model({.backend = services.user_model,
                                                     .style_window = *services.style_window,
                                                     .user_id = engine.user_id,
                                                     .clock = *engine.environment.clock,
                                                     .runtime = engine.session.save_runtime},
                                                    user_text);
    route_skill(services.skill_router.get(), services.skill_catalog.get(), user_text,
                talk.picked_skill);
    talk.current_message_id = std::string(message_id);
    sink.emit(qorva_protocol::event::StreamStart{.msg_id = std::string(message_id)});
    const std::size_t turn_start = talk.conversation.size();
    recall_facts(talk.conversation, engine.memory.get(), *engine.environment.clock, user_text);
    talk.run_prompt = std::string(user_text);
    talk.run_start = talk.conversation.size();
    // What the engine tells the model for this turn alone (the skill hint) rides in the turn's
    // user message after the user's words, stored with it: the system text stays as it was, and
    // every later request repeats the message byte for byte.
    std::vector<std::string> reminders;
    if (services.skill_router && talk.picked_skill && !qorva_base::trim(user_text).empty()) {
        if (auto hint = skill_hint(&*talk.picked_skill, services.skill_catalog.get()))
            reminders.push_back(std::move(*hint));
    }
    push_user_message(talk.conversation, user_text, *engine.environment.clock, reminders);
    persist_user_message(engine.session, talk.conversation, *engine.environment.clock, sink,
                         user_text, reminders);
    // What the user changed since the last run ended is told before the first request, so
    // that the turn is answered from the files as they are now, not a turn later.
    if (auto notice = collect_external_edits(engine.file_watcher))
        talk.conversation.push_back(
            engine.message(Role::User, {qorva_types::TextBlock{std::move(*notice)}}));
    if (services.workflow_live_mode && tools.approval_registry && tools.protocol_writer &&
        services.live_workflow && services.orchestration->classify_request_shape(user_text)) {
        if (auto result = services.live_workflow->synthesize(engine.live_workflow_view(), user_text,
                                                             run_token))
            return *result;
    }
    run.turn = 0;

    while (true) {
        // Stop conditions.
        if (run_token.is_cancelled()) {
            if (auto cap = run_budget_stop(cost, engine.engine_token))
                return stopped_by_budget(run, *cap);
            return cancelled_before_request(engine);
        }
        const auto& max_turns = engine.request.max_turns;
        if (max_turns && run.turn >= *max_turns) {
            std::string stop =
                fmt::format("Run stopped: reached the configured max_turns limit ({}).", *max_turns);
            sink.emit(qorva_protocol::event::Info{.message = stop});
            return finish_turn(engine, user_text, run.turn, std::move(stop));
        }

        if (tools.hooks) {
            auto effects = collect_turn_start_effects(
                *tools.hooks, run.turn,
                TurnStartContext{engine.request.model, run.turn, talk.conversation.size()});
            // The turn-start point refuses Block outcomes (they only leave a log line), so a
            // reason never comes back here.
            (void)engine.fire_hook_event(std::move(effects));
            (void)fire_plugin_hooks(
                *tools.hooks, HookEvent::PreCompact,
                fmt::format("(turn {}, {} messages)", run.turn, talk.conversation.size()));
        }

        // What the sub-agents of the last tool phase billed belongs to this turn; a ceiling
        // their spend reached ends it before another request.
        count_side_requests_left(engine);
        if (auto ended = stopped_by_side_cap(run)) return std::move(*ended);

        // The tools' definitions and their schemas as compact JSON (every tool makes its schema
        // anew) serve the estimate below and the request itself. The estimate of the request the
        // engine would make now is built once for both of its uses.
        // The estimate counts what the request sends: the tools MCP curation and the
        // provider's limit leave out count for nothing.
        SentTools sent = sent_tools(request_parts(engine), offered_tools(tools));
        const std::uint64_t conversation_estimate = estimate_message_tokens(talk.conversation);
        const std::uint64_t request_estimate =
            estimated_request_tokens(request_parts(engine), sent, conversation_estimate);
        // A resumed or restored conversation has no measured size yet; the decision goes on
        // the estimate of the request it would make, so a long one is compacted, not refused.
        if (cost.last_input_tokens == 0) cost.last_input_tokens = request_estimate;

        // The last measured count knows nothing of what was added since (a long pasted turn)
        // nor of the system text and tool schemas the ceiling counts: the decision goes on the
        // larger of the two, so that a request that would cross the ceiling is compacted first.
        auto compaction_view = engine.compaction_view();
        compaction_view.last_input_tokens =
            std::max(compaction_view.last_input_tokens, request_estimate);
        // What is counted of the conversation holds for the request too where the compaction
        // is sure it changed nothing.
        bool conversation_untouched = false;
        compaction_view.conversation_untouched = &conversation_untouched;
        const std::uint64_t attempts_before = engine.compaction.summary_attempts;
        const std::uint32_t failures_before = engine.compaction.compact_failures;

        // The summary request of a compaction stops with the run. A stop during it is a stop,
        // not a compaction that left the context full: the run ends as cancelled, and the turn's
        // request is not sent.
        const bool compacted =
            services.compaction->compact_before_request(compaction_view, run.turn, run_token);
        if (run_token.is_cancelled()) return cancelled_before_request(engine);
        const bool compaction_ran = engine.compaction.summary_attempts != attempts_before;
        if (compaction_ran) {
            count_side_request(engine, engine.request.model,
                               std::exchange(engine.compaction.summary_usage, {}));
            // The summary replaced what the cache held: the next request's miss is expected.
            if (compacted) talk.cache_tracker.previous_usage.reset();
        }
        const std::uint64_t emergency_limit =
            saturating_sub(compact.context_window, compact.emergency_buffer);
        if (!compacted && cost.last_input_tokens >= emergency_limit) {
            end_run(engine, run.turn, std::nullopt);
            return std::unexpected(
                AgentError::context_window_full(cost.last_input_tokens, emergency_limit));
        }

        // A summary request takes its time: the request offers the tools registered by then,
        // curated over the conversation as it is now.
        if (compaction_ran) sent = sent_tools(request_parts(engine), offered_tools(tools));
        if (compacted)
            settle_compaction(engine, estimated_request_tokens(request_parts(engine), sent),
                              failures_before);
        auto assembled = assemble_request(request_parts(engine), std::move(sent),
                                          conversation_untouched && !compacted
                                              ? std::optional<std::uint64_t>(conversation_estimate)
                                              : std::nullopt);
        if (!assembled) {
            // A compaction that found nothing to summarise was tried too, though it sent nothing.
            const bool compaction_tried =
                compaction_ran || engine.compaction.compact_failures != failures_before;
            std::string stop = ceiling_stop_text(assembled.error(), engine.compaction, compaction_tried);
            sink.emit(qorva_protocol::engine_error(std::string(stop), false));
            return finish_turn(engine, user_text, run.turn, std::move(stop));
        }
        if (assembled->tools_left_out > 0 && !talk.told_tools_left_out) {
            talk.told_tools_left_out = true;
            sink.emit(qorva_protocol::event::Info{
                .message = left_out_tools_notice(assembled->tools_left_out, assembled->tool_limit)});
        }

        auto streamed = stream_with_retries(stream_parts(engine), assembled->request);
        if (!streamed) {
            if (auto cap = run_budget_stop(cost, engine.engine_token))
                return stopped_by_budget(run, *cap);
            if (refused_as_invalid(streamed.error()))
                set_aside_refused_turn(engine, turn_start, user_text, streamed.error());
            // A failed request still ends the run through the session end, whose cost report
            // covers the requests already paid for.
            end_run(engine, run.turn, std::nullopt);
            return std::unexpected(std::move(streamed.error()));
        }
        const StreamedAnswer& answer = *streamed;
        AccountingParts accounting_view = accounting_parts(engine);
        accounting_view.conversation_estimate = assembled->conversation_estimate;
        const AnswerAccounting accounting =
            account_answer(accounting_view, answer,
                           assembled->request.cache_ttl.value_or(qorva_providers::CacheTtl::FiveMinutes));

        if (answer.stopped) {
            if (auto cap = run_budget_stop(cost, engine.engine_token))
                return stopped_by_budget(run, *cap);
            return stopped_answer(run, answer, accounting.price);
        }

        // The answer. An empty one is not recorded: providers refuse a message without blocks
        // on every later request.
        auto blocks = answer.blocks;
        if (answer.cut_call) {
            sink.emit(qorva_protocol::event::Info{.message = cut_call_note(*answer.cut_call)});
            // Without whole calls the run ends here: the answer itself says what was cut.
            if (answer.tool_calls.empty()) blocks.emplace_back(qorva_types::TextBlock{cut_call_note(*answer.cut_call)});
        }
        const bool recorded = !blocks.empty();
        if (recorded) talk.conversation.push_back(engine.message(Role::Assistant, std::move(blocks)));

        const bool has_calls = !answer.tool_calls.empty();
        if (tools.hooks) {
            auto effects = collect_turn_end_effects(
                *tools.hooks, run.turn,
                TurnEndSummary{run.turn, answer.tool_calls.size(), answer.usage.input_tokens,
                               answer.usage.output_tokens});
            if (has_calls) run.deferred_injections = std::exchange(effects.inject, {});
            (void)engine.fire_hook_event(std::move(effects));
        }

        if (accounting.verdict) {
            // The request was made and paid for: its record and cost entry come first.
            auto record = usage_record(recorded_model(engine.request, answer), engine.request.provider_compat,
                                       answer.usage, accounting.price.cost_usd, run.turn);
            std::vector<ContentBlock> call_blocks(answer.tool_calls.begin(),
                                                  answer.tool_calls.end());
            record.tool_calls = tool_use_trace_records(call_blocks);
            for (auto& audit : record.tool_calls)
                audit.cancelled = true;
            emit_usage_record(sink, talk.current_message_id, cost, record,
                              accounting.price);

            run.close_pending();
            const auto& cap = *accounting.verdict;
            sink.emit(qorva_protocol::event::BudgetExceeded{.reason = std::string(cap.kind),
                                                            .observed = std::string(cap.observed),
                                                            .limit = std::string(cap.limit)});
            std::string stop = budget::block_message(cap);
            sink.emit(qorva_protocol::engine_error(std::string(stop), false));
            return finish_turn(engine, user_text, run.turn + 1, std::move(stop));
        }

        if (answer.paused && !has_calls) {
            // The vendor paused a long turn: the paused answer goes back as it is, and the
            // vendor goes on from there. A vendor that keeps pausing is stopped.
            if (run.pauses == max_pause_continuations) {
                StreamedAnswer stopped = answer;
                stopped.stopped = "pause_turn";
                return stopped_answer(run, stopped, accounting.price, recorded);
            }
            ++run.pauses;
            const auto record = usage_record(recorded_model(engine.request, answer),
                                             engine.request.provider_compat, answer.usage,
                                             accounting.price.cost_usd, run.turn);
            emit_usage_record(sink, talk.current_message_id, cost, record,
                              accounting.price);
            engine.save_session(qorva_base::Flush::ContentOnly);
            ++run.turn;
            continue;
        }

        if (!has_calls) {
            const auto record = usage_record(recorded_model(engine.request, answer), engine.request.provider_compat,
                                             answer.usage, accounting.price.cost_usd, run.turn);
            emit_usage_record(sink, talk.current_message_id, cost, record,
                              accounting.price);
            // The run's one turn record: the last request's, with every call of the run.
            auto run_record = record;
            run_record.tool_calls = std::move(run.tool_calls);
            services.lifecycle->stage_drafted_skill(run_record, engine.skill_staging_view(),
                                                    talk.current_message_id);
            if (auto notice = collect_external_edits(engine.file_watcher))
                talk.conversation.push_back(
                    engine.message(Role::User, {qorva_types::TextBlock{std::move(*notice)}}));
            end_run(engine, run.turn + 1, SkillOutcome{user_text, answer.stop_reason});
            return TurnResult{answer.text, cost.usage, run.turn + 1, answer.flag,
                              answer.stop_reason};
        }

        if (auto ended = run_tool_phase(run, answer, accounting.price))
            return std::move(*ended);
    }
}

} // namespace

std::string cut_call_note(std::string_view tool_name) {
    return fmt::format("[The answer reached its output limit while writing a call to {}; that call was "
                       "cut off and did not run.]",
                       tool_name);
}

std::expected<TurnResult, AgentError>
engine_turn_body(Engine& owner, std::string_view user_text, std::string_view message_id,
                 const qorva_runtime::CancelToken& run_token) {
    auto result = run_turn(owner, user_text, message_id, run_token);
    // However the run ended, a save it left running is over before it returns (the front end
    // reads the store's failures, and the process may end next), unless the front end takes it.
    EngineState& state = state_of(owner);
    if (!state.last_save_beside_exit) state.settle_pending_save(*state.sink);
    return result;
}

std::expected<TurnResult, AgentError> engine_turn_body(Engine& engine, std::string_view user_text,
                                                       std::string_view message_id) {
    const auto token = engine.new_run_token();
    return engine_turn_body(engine, user_text, message_id, token);
}

} // namespace qorva_agent::engine
